#include <zorva/ScanPool.h>
#include <zorva/process/PrivatePipeDirectory.h>
#include <zorva/scanning/ScannerSession.h>
#include <zorva/ScannerLocation.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>

namespace zorva
{
    ScanPool::ScanPool (ScanOptions o)
        : options (std::move (o))
    {
        if (options.scannerExecutable == juce::File())
            options.scannerExecutable = findDefaultScannerExecutable();

        if (options.numJobs <= 0)
            options.numJobs = juce::jmax (1, juce::SystemStats::getNumCpus());
    }

    ScanPool::~ScanPool()
    {
        // Every session belongs to a scanFiles() call and is closed before it returns,
        // so all that is left to remove is the directory.
        cancel();
    }

    juce::File ScanPool::findDefaultScannerExecutable()
    {
        return ScannerLocation::findScanner();
    }

    int ScanPool::getNumScannersLaunched() const noexcept
    {
        return numScannersLaunched.load();
    }

    void ScanPool::cancel()
    {
        cancelled = true;

        const std::lock_guard<std::mutex> sl (mutex);

        for (auto* session : activeSessions)
            session->cancel();
    }

    const PrivatePipeDirectory* ScanPool::getPipeDirectory()
    {
        const std::lock_guard<std::mutex> sl (mutex);

        if (pipeDirectory == nullptr)
            pipeDirectory = std::make_unique<PrivatePipeDirectory>();

        return pipeDirectory.get();
    }

    std::vector<FileScanResult> ScanPool::scanFiles (const juce::StringArray& bundlePaths, ScanProgressListener* listener)
    {
        auto paths = bundlePaths;
        paths.removeEmptyStrings();
        paths.removeDuplicates (false);
        paths.sort (false);

        if (paths.isEmpty() || cancelled)
            return {};

        const auto* directory = getPipeDirectory();
        const auto numFiles = (size_t) paths.size();
        std::vector<std::optional<FileScanResult>> results (numFiles);
        std::atomic<size_t> nextFile { 0 };

        const auto work = [&]
        {
            ScannerSession session (options.scannerExecutable, *directory, &numScannersLaunched);

            {
                const std::lock_guard<std::mutex> sl (mutex);
                activeSessions.push_back (&session);

                if (cancelled)
                    session.cancel();
            }

            for (auto index = nextFile++; index < numFiles && ! cancelled; index = nextFile++)
            {
                const auto& path = paths[(int) index];

                if (listener != nullptr)
                    listener->fileStarted (path);

                auto result = session.scanFile (path, options.timeoutSeconds);

                // A scan that cancel() cut short is not a result: leave it out.
                if (cancelled && result.outcome == FileScanResult::Outcome::notScanned)
                    break;

                if (listener != nullptr)
                    listener->fileFinished (result);

                results[index] = std::move (result);

                const auto servedEnough = options.maxFilesPerScanner > 0
                                           && session.getNumFilesServedByScanner() >= options.maxFilesPerScanner;

                if (servedEnough || (options.maxScannerMemoryBytes > 0
                                      && session.getScannerResidentBytes() > options.maxScannerMemoryBytes))
                    session.close();
            }

            {
                const std::lock_guard<std::mutex> sl (mutex);
                activeSessions.erase (std::find (activeSessions.begin(), activeSessions.end(), &session));
            }

            session.close();
        };

        const auto numWorkers = std::min (numFiles, (size_t) options.numJobs);
        std::vector<std::thread> workers;

        // Under a thread limit the pool makes do with the workers it could start: this thread is one.
        try
        {
            for (size_t i = 1; i < numWorkers; ++i)
                workers.emplace_back (work);
        }
        catch (const std::system_error&) {}

        work();     // this thread is a worker too

        for (auto& worker : workers)
            worker.join();

        std::vector<FileScanResult> finished;

        for (auto& result : results)
            if (result.has_value())
                finished.push_back (std::move (*result));

        return finished;
    }
}
