#pragma once

#include <zorva/ScanPool.h>

namespace zorva
{
    /** Moves a JUCE host's plug-in scanning out of process:

            knownPluginList.setCustomScanner (std::make_unique<zorva::OutOfProcessScanner> (options));

        VST3 files are scanned by scanner processes kept between calls. Calls from several
        threads at once (PluginListComponent::setNumberOfThreadsForScanning, or a ThreadPool
        around PluginDirectoryScanner) run in parallel, each on a scanner of its own, up to
        ScanOptions::numJobs scanners; a call finds an idle one or starts one, and waits only
        when numJobs scanners are all busy.

        The return value follows zorva::shouldBlocklist() (KnownPluginListResults.h): false,
        so that KnownPluginList blocklists the file, when its scan crashed, exited, hung or
        reported an error. A file that could not be scanned at all (e.g. no scanner was found)
        is not blocklisted: it comes back empty, its reason is written to juce::Logger and
        kept in getLastResult(), and PluginDirectoryScanner lists it among its failed files.

        Other formats are scanned in process, as JUCE would without a custom scanner.
    */
    class OutOfProcessScanner : public juce::KnownPluginList::CustomScanner
    {
    public:
        explicit OutOfProcessScanner (ScanOptions options);
        ~OutOfProcessScanner() override;

        bool findPluginTypesFor (juce::AudioPluginFormat& format,
                                 juce::OwnedArray<juce::PluginDescription>& result,
                                 const juce::String& fileOrIdentifier) override;

        /** Stops the idle scanners, and each busy one when its call returns; the next scan starts new ones. */
        void scanFinished() override;

        /** The outcome of the calling thread's last out-of-process scan, e.g. to tell the user
            why a file was blocklisted. */
        FileScanResult getLastResult() const;

        /** Scanner processes started over this object's life, for reports and tests. */
        int getNumScannersLaunched() const noexcept;

    private:
        struct Pimpl;
        std::unique_ptr<Pimpl> pimpl;

        JUCE_DECLARE_NON_COPYABLE (OutOfProcessScanner)
    };
}
