// Scanner start-up and request round trips, measured through the host library the
// way zorva-scan pays for them. Prints one "figure,value,unit" line per figure
// (medians over the repetitions).
//
//   zorva-bench-micro <scanner executable> <light bundle> [repetitions]

#include <zorva/process/PrivatePipeDirectory.h>
#include <zorva/connection/ScannerConnection.h>
#include <zorva/process/ScannerProcess.h>
#include <zorva/scanning/ScannerSession.h>
#include <zorva/process/UsableCpus.h>

#include <sys/resource.h>

#include <algorithm>
#include <iostream>
#include <thread>
#include <vector>

namespace
{
    // A request the scanner answers without loading anything: an empty bundle folder, which
    // JUCE's VST3 format finds no module in, so the answer is "ERR" and "DONE". (A path that
    // does not exist is not asked at all: the session answers that itself.)
    const juce::TemporaryFile trivialFolder ("zorva-bench-trivial.vst3");
    // Built before main() runs, and after trivialFolder because definitions in one file initialise
    // in order. TemporaryFile only picks a name, so the folder has to be created here before a
    // request can name it.
    const juce::String trivialBundle = [] {
        trivialFolder.getFile().createDirectory();
        return trivialFolder.getFile().getFullPathName();
    }();
    constexpr double timeoutSeconds = 30.0;

    double nowMs() { return juce::Time::getMillisecondCounterHiRes(); }

    // Takes its own copy, so sorting leaves the caller's list in order. The values 3, 1, 2, 10
    // sort to 1, 2, 3, 10; middle is 2, and the result is (2 + 3) / 2 = 2.5. An empty list returns
    // 0 first, as there would be no element to index.
    double median (std::vector<double> values)
    {
        if (values.empty())
            return 0.0;

        std::sort (values.begin(), values.end());
        const auto middle = values.size() / 2;
        return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
    }

    void print (const char* figure, double value, const char* unit)
    {
        // std::endl flushes each figure, so those already measured are out even if a later
        // measurement fails or takes long.
        std::cout << figure << "," << juce::String (value, 3) << "," << unit << std::endl;
    }

    // Runs the measurements in turn, each printing its own figures. They share the scanner path,
    // the repetition count and one pipe directory, but no running scanner: each makes the sessions
    // or processes it needs as locals.
    class MicroBench
    {
    public:
        MicroBench (juce::File scannerToRun, juce::String lightBundleToScan, int repetitionsToRun)
            : scanner (std::move (scannerToRun)), lightBundle (std::move (lightBundleToScan)), repetitions (repetitionsToRun)
        {
        }

        bool run()
        {
            if (! pipeDirectory.isValid())
            {
                std::cerr << "zorva-bench-micro: " << pipeDirectory.getCreationResult().getErrorMessage() << "\n";
                return false;
            }

            // The first measurement that fails stops the rest, and the peak memory is then not
            // printed either.
            if (! measureStartUpPhases() || ! measureStartUp() || ! measureRoundTrips() || ! measureSimultaneousStarts())
                return false;

            // RUSAGE_CHILDREN counts only children that have ended and been waited for, so it is
            // read after all measurements. ru_maxrss is the largest single child's, not a sum;
            // Linux gives it in KiB, hence the division by 1024.
            rusage usage {};
            ::getrusage (RUSAGE_CHILDREN, &usage);
            print ("scanner peak memory", (double) usage.ru_maxrss / 1024.0, "MiB");
            return true;
        }

    private:
        /** Time from a new session's first scanFile() to its answer: start, connect, one request. */
        bool measureStartUp()
        {
            std::vector<double> times;

            for (int i = 0; i < repetitions; ++i)
            {
                // A new session each time, so that each scan has to start a scanner. Its
                // construction lies before the clock starts and its destruction after the time is
                // taken, so neither is in the figure.
                zorva::ScannerSession session (scanner, pipeDirectory);
                const auto start = nowMs();

                if (! answered (session.scanFile (trivialBundle, timeoutSeconds)))
                    return false;

                times.push_back (nowMs() - start);
            }

            print ("start-up to first answer", median (times), "ms");
            return true;
        }

        /** The same start-up taken apart, with the connection driven by hand, and the orderly end. */
        bool measureStartUpPhases()
        {
            std::vector<double> spawnTimes, connectTimes, answerTimes, quitTimes;

            for (int i = 0; i < repetitions; ++i)
            {
                const auto directory = pipeDirectory.createScannerDirectory();
                const auto tempDirectory = directory.getChildFile ("tmp");
                const auto pipePath = directory.getChildFile ("ipc").getFullPathName();
                tempDirectory.createDirectory();

                zorva::ScannerConnection connection;
                zorva::ScannerProcess process;

                // The directories already exist by now, so the first phase holds only opening the
                // pipes and spawning the process.
                const auto start = nowMs();
                // The pipes are opened before the process starts, as the scanner is handed their
                // path on its command line. If opening fails nothing is spawned, and both kinds of
                // failure arrive in the same Result.
                const auto started = connection.openPipe (pipePath)
                                       ? process.start ({ scanner.getFullPathName(), zorva::ScannerMessages::commandLineArgument (pipePath) }, tempDirectory)
                                       : juce::Result::fail ("cannot create the pipes at " + pipePath);

                if (started.failed())
                {
                    std::cerr << "zorva-bench-micro: cannot start the scanner: " << started.getErrorMessage() << "\n";
                    return false;
                }

                const auto spawned = nowMs();

                if (! connection.waitForScanner (zorva::ScannerSession::connectTimeoutMs) || ! connection.start()
                    || ! connection.sendScanRequest ("VST3", trivialBundle))
                {
                    std::cerr << "zorva-bench-micro: the scanner did not connect\n";
                    return false;
                }

                // Read after the request has been sent, so sending it counts towards connecting,
                // not answering. With start at 100 ms, spawned at 103 and connected at 150, the
                // phases are 3 ms and 47 ms.
                const auto connected = nowMs();
                zorva::ScannerReply reply;

                // The condition does all the work: replies that come before DONE are read and
                // dropped. A wait that brings no reply ends the loop too.
                while (connection.waitForReply (reply, 1000) == zorva::ScannerConnection::WaitResult::reply
                       && reply.type != zorva::ScannerReply::Type::done)
                {}

                spawnTimes.push_back (spawned - start);
                connectTimes.push_back (connected - spawned);
                answerTimes.push_back (nowMs() - connected);

                const auto quitSent = nowMs();
                connection.sendQuit();
                process.waitForExit (3000);
                // Taken before kill() and close(), so the figure covers only the scanner's own way
                // out.
                quitTimes.push_back (nowMs() - quitSent);
                process.kill();
                connection.close();
            }

            print ("start-up: pipes and spawn", median (spawnTimes), "ms");
            print ("start-up: spawn to first ping", median (connectTimes), "ms");
            print ("start-up: first request to DONE", median (answerTimes), "ms");
            print ("orderly end: QUIT to exit seen", median (quitTimes), "ms");
            return true;
        }

        /** Requests to a scanner that is already running. */
        bool measureRoundTrips()
        {
            zorva::ScannerSession session (scanner, pipeDirectory);

            // Untimed: this request starts the scanner, so that the timed ones below find it
            // running.
            if (! answered (session.scanFile (trivialBundle, timeoutSeconds)))
                return false;

            // Uses the one session for both bundles, appends a time per answered request and gives
            // up at the first failure.
            const auto timeRequests = [&] (const juce::String& bundle, int count, std::vector<double>& times) {
                for (int i = 0; i < count; ++i)
                {
                    const auto start = nowMs();

                    if (! answered (session.scanFile (bundle, timeoutSeconds)))
                        return false;

                    times.push_back (nowMs() - start);
                }

                return true;
            };

            std::vector<double> trivialTimes, lightTimes;

            // At the default 10 repetitions this makes 200 trivial and 100 light requests. The
            // first light one meets the bundle fresh, but a single slow value hardly moves a
            // median.
            if (! timeRequests (trivialBundle, 20 * repetitions, trivialTimes)
                || ! timeRequests (lightBundle, 10 * repetitions, lightTimes))
                return false;

            print ("trivial request round trip", median (trivialTimes), "ms");
            print ("light bundle again (its module stays loaded) round trip", median (lightTimes), "ms");
            return true;
        }

        /** One scanner per core started at the same moment, as a pool of that many jobs does. */
        bool measureSimultaneousStarts()
        {
            const auto numScanners = zorva::getNumUsableCpus();
            std::vector<double> slowest, typical;

            for (int i = 0; i < repetitions; ++i)
            {
                // One slot per scanner; -1 marks one that has not answered, which no elapsed time
                // can be.
                std::vector<double> times ((size_t) numScanners, -1.0);
                std::vector<std::thread> threads;
                // One start for all threads, so each time includes creating the threads and the
                // session, unlike in measureStartUp().
                const auto start = nowMs();

                for (size_t n = 0; n < times.size(); ++n)
                    threads.emplace_back ([&, n] {
                        // n is captured by value because the loop goes on changing it. Each thread
                        // writes only its own slot, so no lock is needed, and the slots are read
                        // only after the joins.
                        zorva::ScannerSession session (scanner, pipeDirectory);

                        if (answered (session.scanFile (trivialBundle, timeoutSeconds)))
                            times[n] = nowMs() - start;
                    });

                for (auto& thread : threads)
                    thread.join();

                // One scanner without an answer voids the measurement; its thread has already
                // printed the reason through answered().
                if (std::any_of (times.begin(), times.end(), [] (double t) { return t < 0.0; }))
                    return false;

                // Times of 40, 50 and 90 ms give 90 as the slowest and 50 as the typical one; the
                // medians of both over the repetitions are printed.
                slowest.push_back (*std::max_element (times.begin(), times.end()));
                typical.push_back (median (times));
            }

            print ("start-up, one per core at once: median scanner", median (typical), "ms");
            print ("start-up, one per core at once: last scanner", median (slowest), "ms");
            return true;
        }

        // An error the scanner reports is an answer as well: the trivial bundle holds no module,
        // so its requests end that way.
        static bool answered (const zorva::FileScanResult& result)
        {
            using Outcome = zorva::FileScanResult::Outcome;

            if (result.outcome == Outcome::scanned || result.outcome == Outcome::reportedError)
                return true;

            std::cerr << "zorva-bench-micro: " << result.file << ": " << result.failureReason << "\n";
            return false;
        }

        const juce::File scanner;
        const juce::String lightBundle;
        const int repetitions;
        // Outlives every session and connection made from it, as those are locals of the measuring
        // methods.
        zorva::PrivatePipeDirectory pipeDirectory;
    };
}

int main (int argc, char* argv[])
{
    if (argc < 3)
    {
        std::cerr << "usage: zorva-bench-micro <scanner executable> <light bundle> [repetitions]\n";
        return 2;
    }

    // Text that is no number reads as 0 and is raised to 1, as are 0 and negative values, so each
    // median has at least one time to work on.
    const auto repetitions = argc > 3 ? juce::jmax (1, juce::String (argv[3]).getIntValue()) : 10;

    // As in zorva-scan: the connections may post through JUCE's message manager.
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    MicroBench bench (juce::File (juce::String::fromUTF8 (argv[1])), juce::String::fromUTF8 (argv[2]), repetitions);
    // Exit code 1 means a measurement failed, 2 above means wrong usage.
    return bench.run() ? 0 : 1;
}
