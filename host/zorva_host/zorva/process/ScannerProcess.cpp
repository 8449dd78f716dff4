#include <zorva/process/ScannerProcess.h>
#include <zorva/process/ProcessStat.h>
#include <zorva/process/ProcessTree.h>

#include <zorva/PosixIo.h>
#include <zorva/ScannerMessages.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace zorva
{
    namespace
    {
        bool isEntryOf (const char* entry, const std::string& name)
        {
            return std::strncmp (entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=';
        }

        /** The environment we run with, with TMPDIR, the mark, the lifeline and the given entries replaced. */
        std::vector<std::string> makeEnvironment (const juce::File& tempDirectory, const std::string& mark, const juce::StringArray& given)
        {
            std::vector<std::string> replaced { "TMPDIR", ScannerProcess::markVariable, ScannerMessages::lifelineVariable }, env;

            for (const auto& entry : given)
                replaced.push_back (entry.upToFirstOccurrenceOf ("=", false, false).toStdString());

            for (auto** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
                if (std::none_of (replaced.begin(), replaced.end(), [&] (const std::string& name) { return isEntryOf (*entry, name); }))
                    env.emplace_back (*entry);

            for (const auto& entry : given)
                env.push_back (entry.toStdString());

            env.push_back ("TMPDIR=" + tempDirectory.getFullPathName().toStdString());
            env.push_back (mark);
            env.push_back (std::string (ScannerMessages::lifelineVariable) + "=" + std::to_string (ScannerMessages::lifelineDescriptor));
            return env;
        }

        std::vector<char*> makePointerArray (std::vector<std::string>& strings)
        {
            std::vector<char*> pointers;

            for (auto& s : strings)
                pointers.push_back (s.data());

            pointers.push_back (nullptr);
            return pointers;
        }
    }

    ScannerProcess::~ScannerProcess()
    {
        kill();

        if (lifelineFd >= 0)
            ::close (lifelineFd);
    }

    juce::Result ScannerProcess::start (const juce::StringArray& arguments, const juce::File& tempDirectory,
                                        const juce::StringArray& environment)
    {
        jassert (state == State::notStarted && ! arguments.isEmpty());

        int fds[2];

        // Close-on-exec, so that scanners started at the same time by other threads
        // do not inherit each other's output pipes (and keep them from reaching EOF).
        if (::pipe2 (fds, O_CLOEXEC) != 0)
        {
            return juce::Result::fail ("cannot create a pipe: " + posix::errorText (errno));
        }

        // The scanner's lifeline: it gets the read end, and only we hold the write end, which the
        // kernel closes however this process ends, so the scanner sees end-of-file the moment
        // we are gone (see ScannerMessages::lifelineVariable).
        int lifeline[2];

        if (::pipe2 (lifeline, O_CLOEXEC) != 0)
        {
            const auto error = errno;
            ::close (fds[0]);
            ::close (fds[1]);
            return juce::Result::fail ("cannot create a pipe: " + posix::errorText (error));
        }

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2 (&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2 (&actions, fds[1], 2);
        posix_spawn_file_actions_adddup2 (&actions, lifeline[0], ScannerMessages::lifelineDescriptor);
        // JUCE opens its FIFOs without O_CLOEXEC: other scanners' pipes must not leak in.
        posix_spawn_file_actions_addclosefrom_np (&actions, ScannerMessages::lifelineDescriptor + 1);

        // A session (and so a process group) of its own, so that a kill also reaches anything a
        // plug-in started, and what moved to a group of its own can still be found by its session;
        // and a clean signal state whatever the host has blocked or ignored.
        posix_spawnattr_t attributes;
        posix_spawnattr_init (&attributes);
        posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        sigset_t signals;
        sigemptyset (&signals);
        posix_spawnattr_setsigmask (&attributes, &signals);

        for (auto sig : { SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGSEGV, SIGABRT })
            sigaddset (&signals, sig);

        posix_spawnattr_setsigdefault (&attributes, &signals);

        std::vector<std::string> args;

        for (auto& a : arguments)
            args.push_back (a.toStdString());

        // Unique to this launch: an inherited value must not pass a host's own scanners for ours.
        mark = std::string (markVariable) + "=" + juce::Uuid().toString().toStdString();
        auto env = makeEnvironment (tempDirectory, mark, environment);
        auto argv = makePointerArray (args);
        auto envp = makePointerArray (env);

        const std::lock_guard<std::mutex> sl (stateLock);

        // Started by a reaper of our own, which tells us how it ended whatever this process does
        // with SIGCHLD, and keeps its zombie (so its pid stays ours to signal) until kill().
        const auto started = reaper.start ({ argv[0], &actions, &attributes, argv.data(), envp.data() }, { fds[1], lifeline[0] });

        posix_spawnattr_destroy (&attributes);
        posix_spawn_file_actions_destroy (&actions);
        ::close (fds[1]);
        ::close (lifeline[0]);

        if (started.failed())
        {
            ::close (fds[0]);
            ::close (lifeline[1]);
            return juce::Result::fail ("cannot start " + arguments[0] + ": " + started.getErrorMessage());
        }

        lifelineFd = lifeline[1];

        pid = reaper.getHelperPid();
        state = State::running;

        // Not reaped yet, so this is surely our process; if it cannot be read, searches look at everything.
        ProcessStat startedStat;
        startTime = ProcessStat::read (pid, startedStat).wasOk() ? startedStat.startTime : 0;
        residentMemory.open (pid);

        if (auto reading = output.start (fds[0]); reading.failed())
        {
            // Under a thread limit: a scanner nobody reads is no use, so it goes at once.
            ::kill (-pid, SIGKILL);
            reaper.waitForEnd (-1);
            reaper.release();

            state = State::reaped;
            residentMemory.close();
            return reading;
        }

        return juce::Result::ok();
    }

    bool ScannerProcess::updateState()
    {
        if (state != State::running)
            return state != State::notStarted;

        if (const auto end = reaper.waitForEnd (0))
            noteEnd (*end);

        return state != State::running;
    }

    void ScannerProcess::noteEnd (const Reaper::End& end)
    {
        exitSignal = end.signal;
        exitCode = end.known ? end.exitStatus : unknownExitStatus;

        // Nobody holds an unknown end's zombie: its pid may be another's by now.
        state = end.known ? State::exited : State::reaped;
    }

    bool ScannerProcess::isRunning()
    {
        const std::lock_guard<std::mutex> sl (stateLock);
        return state == State::running && ! updateState();
    }

    bool ScannerProcess::isStopped()
    {
        ProcessStat stat;
        return isRunning() && ProcessStat::read (pid, stat).wasOk() && stat.isStopped();
    }

    juce::int64 ScannerProcess::getResidentBytes()
    {
        const std::lock_guard<std::mutex> sl (stateLock);
        return state == State::running && ! updateState() ? residentMemory.readBytes() : 0;
    }

    bool ScannerProcess::waitForExit (int timeoutMs)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) juce::jmax (0, timeoutMs);

        for (;;)
        {
            {
                const std::lock_guard<std::mutex> sl (stateLock);

                if (state == State::notStarted || updateState())
                    return true;
            }

            const auto now = juce::Time::getMillisecondCounter();

            if (now >= end)
                return false;

            // The reaper's report wakes us the moment the process ends; read under the lock.
            pollfd news { reaper.getDescriptor(), POLLIN, 0 };

            if (::poll (&news, 1, (int) (end - now)) < 0 || (news.revents & POLLNVAL) != 0)
                juce::Thread::sleep (5);
        }
    }

    void ScannerProcess::sendKillSignal()
    {
        const std::lock_guard<std::mutex> sl (stateLock);

        // The group's leader is not reaped yet, so its pid still names our group.
        if (state == State::running || state == State::exited)
        {
            killStragglers();
            ::kill (-pid, SIGKILL);
        }
    }

    void ScannerProcess::killStragglers()
    {
        if (pid <= 0)
            return;

        const auto isMarked = [this] (pid_t other) { return ProcessTree::environmentHolds (other, mark); };

        // A straggler may start another while we look: a few passes, until one finds nothing new.
        for (int pass = 0; pass < 3; ++pass)
        {
            auto killedAny = false;

            for (const auto& straggler : ProcessTree::findScannersOwn (pid, ProcessTree::listProcesses (startTime), isMarked))
                killedAny = ProcessTree::killIfStillSame (straggler) || killedAny;

            if (! killedAny)
                break;
        }
    }

    void ScannerProcess::killStragglersNow()
    {
        const std::lock_guard<std::mutex> sl (stateLock);

        if (state == State::running || state == State::exited)
            killStragglers();
    }

    void ScannerProcess::kill()
    {
        {
            const std::lock_guard<std::mutex> sl (stateLock);

            if (state == State::running || state == State::exited)
            {
                killStragglers();
                ::kill (-pid, SIGKILL);

                if (state == State::running)
                {
                    if (const auto end = reaper.waitForEnd (-1))
                    {
                        noteEnd (*end);

                        // Not ended before our signal: it did not crash, we stopped it.
                        killedByUs = end->known && end->signal == SIGKILL;
                    }
                }

                state = State::reaped;
            }

            residentMemory.close();
            reaper.release();
        }

        output.stop();
    }

    juce::String ScannerProcess::getExitDescription()
    {
        const std::lock_guard<std::mutex> sl (stateLock);

        if (! updateState())
            return {};

        return describeExit (exitSignal, exitCode);
    }

    int ScannerProcess::getExitSignal()
    {
        const std::lock_guard<std::mutex> sl (stateLock);
        return updateState() ? exitSignal : 0;
    }

    int ScannerProcess::getExitStatus()
    {
        const std::lock_guard<std::mutex> sl (stateLock);
        return updateState() ? exitCode : 0;
    }

    juce::String ScannerProcess::describeExit (int signal, int exitStatus, const juce::String& when)
    {
        const auto space = when.isEmpty() ? juce::String() : " " + when;

        if (signal != 0)
            return "crashed" + space + " (signal " + juce::String (signal) + ")";

        if (exitStatus == unknownExitStatus)
            return "ended" + space + " (exit status unknown)";

        return "exited with status " + juce::String (exitStatus) + space;
    }

    bool ScannerProcess::wasKilledByUs()
    {
        const std::lock_guard<std::mutex> sl (stateLock);
        return killedByUs;
    }

    bool ScannerProcess::wasKilledBySignal()
    {
        const std::lock_guard<std::mutex> sl (stateLock);
        return updateState() && exitSignal != 0;
    }

    bool ScannerProcess::exitedCleanly()
    {
        const std::lock_guard<std::mutex> sl (stateLock);
        return updateState() && exitSignal == 0 && exitCode == 0 && ! killedByUs;   // not unknownExitStatus
    }
}
