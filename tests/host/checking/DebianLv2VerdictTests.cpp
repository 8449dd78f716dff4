// The checker's verdict on each plug-in of Debian's swh-lv2 (107 plug-ins in 94 bundles, old
// code with many faults) against the reference's: the same steps run in-process by plain JUCE
// (zorva-check-in-process), as a host runs them. A check fails each plug-in at the step a JUCE
// host fails it in; at another step, or where the host ran it cleanly, only when memcheck finds
// the host reading memory the plug-in never wrote: the checker patterns its heap and stack, so
// such a plug-in fails where it first reads it, while in a host the same read goes by unseen
// whenever the memory happens to hold zeros, and does its harm wherever the garbage of that run
// leads.

#include "HostTestSupport.h"

#include <TestPlugins.h>

#include <zorva/checking/PluginChecker.h>
#include <zorva/ScannerMessages.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <fcntl.h>
#include <thread>

extern char** environ;

namespace zorva::test
{
    namespace
    {
        namespace Step = ScannerMessages::CheckStep;

        constexpr const char* swhUriPrefix = "http://plugin.org.uk/swh-plugins/";

        /** What the reference made of one plug-in: the last step it began, and how it ended. */
        struct ReferenceVerdict
        {
            juce::String lastStep;
            juce::String verdict;   // "ok", "failed at <step>: <failure>", or empty after a crash
            int waitStatus = 0;
            juce::String errors;    // its standard error
            bool started = true;

            bool passed() const { return WIFEXITED (waitStatus) && WEXITSTATUS (waitStatus) == 0 && verdict == "ok"; }
            bool crashed() const { return WIFSIGNALED (waitStatus); }

            juce::String failedStep() const { return verdict.fromFirstOccurrenceOf ("failed at ", false, false).upToFirstOccurrenceOf (": ", false, false); }

            juce::String describe() const
            {
                if (passed())
                    return "ok";

                if (crashed())
                    return "crashed (signal " + juce::String (WTERMSIG (waitStatus)) + ") in " + lastStep;

                return verdict.isNotEmpty() ? verdict : juce::String (describeWaitStatus (waitStatus));
            }
        };

        /** Runs the reference, or another program with it, to its end. Its standard error goes to a
            file, read at the end: memcheck writes much there, and nobody reads it while it runs. */
        ReferenceVerdict runReference (std::vector<std::string> arguments)
        {
            const juce::TemporaryFile errorFile;
            const auto errorPath = errorFile.getFile().getFullPathName().toStdString();
            int out[2];

            if (::pipe2 (out, O_CLOEXEC) != 0)
                return { {}, "no pipe", 0, {}, false };

            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init (&actions);
            posix_spawn_file_actions_adddup2 (&actions, out[1], STDOUT_FILENO);
            posix_spawn_file_actions_addopen (&actions, STDERR_FILENO, errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

            std::vector<char*> argv;

            for (auto& argument : arguments)
                argv.push_back (argument.data());

            argv.push_back (nullptr);
            pid_t pid = -1;
            const auto spawned = ::posix_spawnp (&pid, argv[0], &actions, nullptr, argv.data(), environ);
            posix_spawn_file_actions_destroy (&actions);
            ::close (out[1]);

            juce::MemoryOutputStream output;
            char chunk[4096];

            for (ssize_t n; (n = ::read (out[0], chunk, sizeof (chunk))) != 0;)
                if (n > 0)
                    output.write (chunk, (size_t) n);
                else if (errno != EINTR)
                    break;

            ::close (out[0]);

            if (spawned != 0)
                return { {}, "could not start " + juce::String (arguments[0]), 0, {}, false };

            int status = -1;

            while (::waitpid (pid, &status, 0) < 0 && errno == EINTR) {}

            ReferenceVerdict verdict { {}, {}, status, errorFile.getFile().loadFileAsString() };

            for (const auto& line : juce::StringArray::fromLines (output.toString()))
            {
                if (line.startsWith ("step "))
                    verdict.lastStep = line.substring (5);
                else if (line.isNotEmpty())
                    verdict.verdict = line;
            }

            return verdict;
        }

        /** Where a verdict stands in the order of the steps: a failure at its step's index (after
            every step for one that is none, "unload"), a pass after all of them. */
        constexpr int passedIndex = (int) std::size (Step::inOrder) + 1;

        int stepIndex (const juce::String& step)
        {
            const auto* begin = std::begin (Step::inOrder);
            const auto* end = std::end (Step::inOrder);
            return (int) (std::find_if (begin, end, [&] (const char* s) { return step == s; }) - begin);
        }

        juce::String describe (const PluginCheckResult& result)
        {
            return result.passed() ? juce::String ("ok") : result.failedStep + ": " + result.failure;
        }

        /** Runs job (i) for every i below count, on as many threads as there are cores, up to 8. */
        void forEachInParallel (size_t count, const std::function<void (size_t)>& job)
        {
            std::atomic<size_t> next { 0 };
            std::vector<std::thread> threads;

            for (unsigned t = 0; t < std::clamp (std::thread::hardware_concurrency(), 1u, 8u); ++t)
                threads.emplace_back ([&] {
                    for (size_t i; (i = next++) < count;)
                        job (i);
                });

            for (auto& thread : threads)
                thread.join();
        }
    }

    class DebianLv2VerdictTest : public IsolatedHostTest
    {
    protected:
        static juce::Array<juce::PluginDescription> listSwhPlugins()
        {
            juce::LV2PluginFormat format;
            juce::Array<juce::PluginDescription> plugins;
            auto uris = format.searchPathsForPlugins ({}, true, false);
            uris.sort (false);

            for (const auto& uri : uris)
            {
                juce::OwnedArray<juce::PluginDescription> found;

                if (uri.startsWith (swhUriPrefix))
                    format.findAllTypesForFile (found, uri);

                for (auto* description : found)
                    plugins.add (*description);
            }

            return plugins;
        }

        /** The first use of uninitialised memory that memcheck finds when the reference runs the
            plug-in as a plain host does: empty when it finds none, nothing when valgrind would
            not run (Debian's valgrind package). */
        static std::optional<juce::String> findUninitialisedUse (const juce::String& uri)
        {
            const auto run = runReference ({ "valgrind", "--tool=memcheck", ZORVA_CHECK_IN_PROCESS, uri.toStdString() });

            if (! run.started)
                return std::nullopt;

            for (const auto& line : juce::StringArray::fromLines (run.errors))
                if (line.contains ("uninitialised"))
                    return line.fromFirstOccurrenceOf ("== ", false, false);

            return juce::String();
        }

        PluginChecker checker { juce::File (ZORVA_CHECKER_PATH) };
    };

    TEST_F (DebianLv2VerdictTest, EachSwhPluginFailsInTheCheckerAtTheStepItFailsInAJuceHost)
    {
        const auto plugins = listSwhPlugins();

        if (plugins.isEmpty())
            GTEST_SKIP() << "Debian's swh-lv2 is not installed (apt-get install swh-lv2; scripts/setup.sh installs it)";

        // A sanitizer replaces the heap the checker patterns, which the comparison rests on, and
        // reports the plug-ins' own leaks as the reference's failure; valgrind runs neither.
        if (ZorvaTestPlugins::Checked::checkerIsSanitized)
            GTEST_SKIP() << "a sanitizer build: the checker does not pattern its heap, and valgrind cannot run the reference";

        std::vector<PluginCheckResult> ours ((size_t) plugins.size());
        std::vector<ReferenceVerdict> reference ((size_t) plugins.size());

        forEachInParallel ((size_t) plugins.size(), [&] (size_t i) {
            const auto& plugin = plugins.getReference ((int) i);
            ours[i] = checker.check (plugin);
            reference[i] = runReference ({ ZORVA_CHECK_IN_PROCESS, plugin.fileOrIdentifier.toStdString() });
        });

        std::vector<size_t> uninitialised;   // the plug-ins that fail at another step here than in a JUCE host

        for (size_t i = 0; i < ours.size(); ++i)
        {
            const auto& uri = plugins.getReference ((int) i).fileOrIdentifier;
            const auto name = uri.fromLastOccurrenceOf ("/", false, false);
            const auto& check = ours[i];
            const auto& host = reference[i];
            SCOPED_TRACE ((name + ": ours " + describe (check) + "; a JUCE host's " + host.describe()).toStdString());

            ASSERT_NE (check.outcome, PluginCheckResult::Outcome::notChecked);
            ASSERT_TRUE (host.started) << host.verdict;
            ASSERT_TRUE (host.passed() || host.crashed() || host.verdict.startsWith ("failed at ")) << host.errors;

            const auto hostStep = host.passed() ? passedIndex : stepIndex (host.crashed() ? host.lastStep : host.failedStep());
            const auto ourStep = check.passed() ? passedIndex : stepIndex (check.failedStep);

            // At the same step, a failure is the host's failure, whichever way it shows: an old
            // plug-in that reads past its tables may crash in one run and put out NaN in the next.
            if (ourStep != hostStep)
            {
                // Only memory never written, which the checker patterns and a JUCE host leaves to
                // chance, may bring a fault on sooner, or where the host's heap and stack held zeros;
                // and the same chance may have the host fail sooner than the checker, in a run
                // whose garbage happened to be worse.
                uninitialised.push_back (i);
            }
        }

        std::vector<std::optional<juce::String>> evidence (uninitialised.size());

        forEachInParallel (uninitialised.size(), [&] (size_t i) {
            evidence[i] = findUninitialisedUse (plugins.getReference ((int) uninitialised[i]).fileOrIdentifier);
        });

        for (size_t i = 0; i < uninitialised.size(); ++i)
        {
            SCOPED_TRACE (plugins.getReference ((int) uninitialised[i]).fileOrIdentifier.toStdString());
            ASSERT_TRUE (evidence[i].has_value()) << "fails at another step than in a JUCE host, which only memcheck can explain: valgrind would not run";
            EXPECT_TRUE (evidence[i]->isNotEmpty()) << "fails at another step than in a JUCE host, and memcheck finds that the host reads no uninitialised memory";
        }

        expectNothingLeftBehind();
    }
}
