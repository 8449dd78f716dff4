#pragma once

// What every test suite needs: waiting for an event, private scratch folders,
// scoped environment changes, whether a process runs, and the end of child processes.
//
// Tests never sleep for a fixed time and never time what the code does: they wait
// for the event they need, with a limit that only a broken build reaches, also on
// a small machine that runs three tests per core.

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace zorva::test
{
    /** How long a test waits for anything before it calls it lost. */
    inline constexpr std::chrono::milliseconds eventTimeout { 60000 };

    /** The per-file limit of scans that mix hanging modules with good ones: each hang
        costs it in full, and a good module must load well within it on a loaded machine. */
    inline constexpr int mixedScanTimeoutSeconds = 10;

    /** Polls the condition until it holds or the limit has passed; true if it held. */
    template <typename Condition>
    bool waitUntil (Condition&& condition, std::chrono::milliseconds timeout = eventTimeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;

        while (! condition())
        {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;

            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }

        return true;
    }

    //==============================================================================
    /** A fresh directory under /tmp, removed with its contents at the end. ctest runs
        tests in parallel processes, so every test gets a folder nobody else uses.
        (Always /tmp, whatever $TMPDIR says: tests point $TMPDIR at folders of their own.)
    */
    class ScratchDirectory
    {
    public:
        explicit ScratchDirectory (const char* prefix = "zorva-test")
        {
            auto pattern = "/tmp/" + std::string (prefix) + "-XXXXXX";

            if (::mkdtemp (pattern.data()) != nullptr)
                path = pattern;
        }

        ~ScratchDirectory()
        {
            if (path.empty())
                return;

            std::error_code ignored;
            std::filesystem::remove_all (path, ignored);
        }

        ScratchDirectory (const ScratchDirectory&) = delete;
        ScratchDirectory& operator= (const ScratchDirectory&) = delete;

        bool isValid() const { return ! path.empty(); }
        juce::File getFile() const { return juce::File (path); }

        juce::Array<juce::File> getContents() const
        {
            return getFile().findChildFiles (juce::File::findFilesAndDirectories, false, "*", juce::File::FollowSymlinks::no);
        }

    private:
        std::string path;
    };

    //==============================================================================
    /** Sets (or, with nullopt, unsets) an environment variable, restoring it at the end. */
    class ScopedEnvironmentVariable
    {
    public:
        ScopedEnvironmentVariable (const char* variableName, std::optional<std::string> value)
            : name (variableName)
        {
            if (const auto* old = std::getenv (name))
                previous = old;

            if (value.has_value())
                ::setenv (name, value->c_str(), 1);
            else
                ::unsetenv (name);
        }

        ~ScopedEnvironmentVariable()
        {
            if (previous.has_value())
                ::setenv (name, previous->c_str(), 1);
            else
                ::unsetenv (name);
        }

        ScopedEnvironmentVariable (const ScopedEnvironmentVariable&) = delete;
        ScopedEnvironmentVariable& operator= (const ScopedEnvironmentVariable&) = delete;

    private:
        const char* name;
        std::optional<std::string> previous;
    };

    //==============================================================================
    /** True when this process has no child processes at all, running or zombie. */
    inline bool hasNoChildProcesses()
    {
        return ::waitpid (-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
    }

    /** True while pid names a process that runs: one that is gone, or a zombie waiting for
        whoever reaps it, does not. */
    inline bool isProcessRunning (pid_t pid)
    {
        const auto stat = juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString();
        return stat.isNotEmpty() && ! stat.fromLastOccurrenceOf (")", false, false).trim().startsWith ("Z");
    }

    /** Waits for a child of this process (any child, with -1) to end and reaps it.
        Returns its raw wait status, or nothing if it still runs at the limit.
    */
    inline std::optional<int> waitForChildExit (pid_t pid, std::chrono::milliseconds timeout = eventTimeout)
    {
        std::optional<int> status;

        waitUntil ([&] {
            int rawStatus = 0;
            const auto result = ::waitpid (pid, &rawStatus, WNOHANG);

            if (result <= 0)
                return result < 0 && errno != EINTR;   // nothing left to wait for

            status = rawStatus;
            return true;
        },
                   timeout);

        return status;
    }

    /** How a process ended, in words, for test messages. */
    inline std::string describeWaitStatus (const std::optional<int>& waitStatus)
    {
        if (! waitStatus.has_value())
            return "still running";

        if (WIFEXITED (*waitStatus))
            return "exited with status " + std::to_string (WEXITSTATUS (*waitStatus));

        if (WIFSIGNALED (*waitStatus))
            return "killed by signal " + std::to_string (WTERMSIG (*waitStatus));

        return "wait status " + std::to_string (*waitStatus);
    }

    /** EXPECT_TRUE (exitedWithStatus (waitForChildExit (pid), 0)) */
    inline ::testing::AssertionResult exitedWithStatus (const std::optional<int>& waitStatus, int expected)
    {
        if (waitStatus.has_value() && WIFEXITED (*waitStatus) && WEXITSTATUS (*waitStatus) == expected)
            return ::testing::AssertionSuccess();

        return ::testing::AssertionFailure() << "the process " << describeWaitStatus (waitStatus)
                                             << ", expected it to exit with status " << expected;
    }

    inline ::testing::AssertionResult killedBySignal (const std::optional<int>& waitStatus, int expected)
    {
        if (waitStatus.has_value() && WIFSIGNALED (*waitStatus) && WTERMSIG (*waitStatus) == expected)
            return ::testing::AssertionSuccess();

        return ::testing::AssertionFailure() << "the process " << describeWaitStatus (waitStatus)
                                             << ", expected it to be killed by signal " << expected;
    }
}
