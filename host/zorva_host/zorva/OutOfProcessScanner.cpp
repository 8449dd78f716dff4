/*
 * Passes VST3 files to a scanner session outside this process and lets other formats scan
 * themselves in process. The session and the pipe directory it works in are made by the first VST3
 * call and reused by later ones until scanFinished() drops them. One lock guards both, together
 * with the last result, and is held for a whole scan.
 */
#include <zorva/OutOfProcessScanner.h>
#include <zorva/PrivatePipeDirectory.h>
#include <zorva/ScannerSession.h>

namespace zorva
{
    struct OutOfProcessScanner::Pimpl
    {
        explicit Pimpl (ScanOptions o)  : options (std::move (o))
        {
            // Settled once here, so every session started later uses the same executable.
            if (options.scannerExecutable == juce::File())
                options.scannerExecutable = ScanPool::findDefaultScannerExecutable();
        }

        ScanOptions options;

        // JUCE may call from several scanning threads at once; one scanner serves them in turn.
        mutable std::mutex lock;
        // Declared before session, so it is destroyed after it: the session is given a reference
        // to this directory.
        std::unique_ptr<PrivatePipeDirectory> directory;
        std::unique_ptr<ScannerSession> session;
        FileScanResult lastResult;
    };

    OutOfProcessScanner::OutOfProcessScanner (ScanOptions options)
        : pimpl (std::make_unique<Pimpl> (std::move (options)))
    {
    }

    OutOfProcessScanner::~OutOfProcessScanner()
    {
        scanFinished();
    }

    bool OutOfProcessScanner::findPluginTypesFor (juce::AudioPluginFormat& format,
                                                  juce::OwnedArray<juce::PluginDescription>& result,
                                                  const juce::String& fileOrIdentifier)
    {
        // Handled before the lock is taken, so these formats never wait for a VST3 scan, and they
        // leave lastResult as it was.
        if (format.getName() != "VST3")
        {
            format.findAllTypesForFile (result, fileOrIdentifier);
            return true;
        }

        const std::lock_guard<std::mutex> sl (pimpl->lock);

        if (pimpl->directory == nullptr)
            pimpl->directory = std::make_unique<PrivatePipeDirectory>();

        if (pimpl->session == nullptr)
            pimpl->session = std::make_unique<ScannerSession> (pimpl->options.scannerExecutable, *pimpl->directory);

        auto scan = pimpl->session->scanFile (fileOrIdentifier, pimpl->options.timeoutSeconds,
                                              [this] { return shouldExit(); });

        // The OwnedArray deletes what it holds, so each description is copied to the heap for it.
        // This must come before scan is moved from below.
        for (auto& description : scan.plugins)
            result.add (new juce::PluginDescription (description));

        pimpl->lastResult = std::move (scan);

        // False tells KnownPluginList the plug-in brought its scanner down, and it blocklists the file.
        // A scanner we could not start, or an error the plug-in reported, is not such a case.
        using Outcome = FileScanResult::Outcome;
        const auto outcome = pimpl->lastResult.outcome;
        return outcome != Outcome::crashed && outcome != Outcome::exited && outcome != Outcome::timedOut;
    }

    void OutOfProcessScanner::scanFinished()
    {
        const std::lock_guard<std::mutex> sl (pimpl->lock);
        // The session goes first, while its directory still exists. lastResult is kept, so it can
        // still be asked for afterwards.
        pimpl->session.reset();
        pimpl->directory.reset();
    }

    FileScanResult OutOfProcessScanner::getLastResult() const
    {
        // Waits for a scan under way, then returns a copy that later scans cannot change.
        const std::lock_guard<std::mutex> sl (pimpl->lock);
        return pimpl->lastResult;
    }
}
