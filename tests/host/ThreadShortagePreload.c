/* Preloaded into scanners (LD_PRELOAD) by the tests of a thread shortage: pthread_create fails
   with EAGAIN in the processes and from the call that ThreadShortage.h's variables choose.

   The scanner is linked with --wrap=pthread_create; its __real_pthread_create is an undefined
   reference to pthread_create that the dynamic linker binds like any other, to the first
   definition in the search order, which is this one. So JUCE's threads, the scanner's own
   std::thread and a plug-in's threads all come through here. */
#define _GNU_SOURCE

#include "ThreadShortage.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

typedef int (*CreateThread) (pthread_t*, const pthread_attr_t*, void* (*) (void*), void*);

static int threadsBeforeShortage = -1; /* -1: this process is not short */
static atomic_int numCalls;

/* Takes one of the short processes the file counts, under its lock; 0 when none is left. */
static int takeShortProcess (const char* path)
{
    const int fd = open (path, O_RDWR | O_CLOEXEC);
    char text[32] = { 0 };
    long left = 0;

    if (fd < 0)
        return 0;

    if (flock (fd, LOCK_EX) == 0 && pread (fd, text, sizeof (text) - 1, 0) > 0)
        left = strtol (text, NULL, 10);

    if (left > 0)
    {
        const int length = snprintf (text, sizeof (text), "%ld\n", left - 1);

        if (ftruncate (fd, 0) != 0 || pwrite (fd, text, (size_t) length, 0) != length)
            left = 0;
    }

    close (fd); /* and with it the lock */
    return left > 0;
}

__attribute__ ((constructor)) static void decideWhetherShort (void)
{
    const char* before = getenv (ZORVA_TEST_THREADS_BEFORE_SHORTAGE);
    const char* file = getenv (ZORVA_TEST_SHORT_PROCESSES_FILE);

    if (before != NULL && (file == NULL || takeShortProcess (file)))
        threadsBeforeShortage = atoi (before);
}

int pthread_create (pthread_t* thread, const pthread_attr_t* attributes, void* (*function) (void*), void* argument)
{
    static _Atomic (CreateThread) next;

    if (threadsBeforeShortage >= 0 && atomic_fetch_add (&numCalls, 1) >= threadsBeforeShortage)
        return EAGAIN;

    CreateThread create = atomic_load (&next);

    if (create == NULL)
    {
        create = (CreateThread) dlsym (RTLD_NEXT, "pthread_create");
        atomic_store (&next, create);
    }

    return create != NULL ? create (thread, attributes, function, argument) : EAGAIN;
}
