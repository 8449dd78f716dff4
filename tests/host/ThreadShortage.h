#pragma once

/*  The switches of the thread-shortage library (ThreadShortagePreload.c), which the tests
    preload into scanners to make pthread_create fail with EAGAIN, as it does when a user has
    run out of processes. Plain C, for the library and the tests alike.

      ZORVA_TEST_THREADS_BEFORE_SHORTAGE=N   in a short process, the first N threads start
                                             and every later one fails; unset, nothing fails
      ZORVA_TEST_SHORT_PROCESSES_FILE=path   only as many processes are short as the number
                                             in this file: each that starts takes one, so
                                             the shortage passes once it reaches 0; unset,
                                             every process is short
*/
#define ZORVA_TEST_THREADS_BEFORE_SHORTAGE "ZORVA_TEST_THREADS_BEFORE_SHORTAGE"
#define ZORVA_TEST_SHORT_PROCESSES_FILE "ZORVA_TEST_SHORT_PROCESSES_FILE"
