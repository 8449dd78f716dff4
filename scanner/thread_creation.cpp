/*
 * Passes each wrapped pthread_create call on unchanged, hands back its result, and counts the
 * non-zero ones in an atomic, so that threads failing at the same moment need no lock.
 */
#include "thread_creation.h"

#include <pthread.h>

#include <atomic>

namespace
{
    std::atomic<int> numFailures { 0 };
}

extern "C"
{
    int __real_pthread_create (pthread_t*, const pthread_attr_t*, void* (*) (void*), void*);

    int __wrap_pthread_create (pthread_t* thread, const pthread_attr_t* attributes,
                               void* (*function) (void*), void* argument)
    {
        const auto result = __real_pthread_create (thread, attributes, function, argument);

        if (result != 0)
            ++numFailures;

        return result;
    }
}

namespace ThreadCreation
{
    int getNumFailures() noexcept { return numFailures.load(); }
}
