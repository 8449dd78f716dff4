#pragma once

/** Counts the threads that JUCE failed to create.

    juce::Thread::startThread reports a failure only through its result, and
    ChildProcessWorker drops that result when it starts its connection and ping
    threads: without this count a worker whose threads never ran would look
    connected. The scanner is linked with --wrap=pthread_create, so every thread
    that the code linked into it (JUCE included) starts passes through here;
    plug-ins, loaded later, are not affected.
*/
namespace ThreadCreation
{
    int getNumFailures() noexcept;
}
