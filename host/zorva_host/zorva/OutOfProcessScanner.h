#pragma once

#include <zorva/ScanPool.h>

namespace zorva
{
    /** Moves a JUCE host's plug-in scanning out of process:

            knownPluginList.setCustomScanner (std::make_unique<zorva::OutOfProcessScanner> (options));

        VST3 files are scanned by one scanner process kept between calls (calls are
        serialised); a file whose scan crashes or times out makes findPluginTypesFor
        return false, so KnownPluginList blocklists it. Other formats are scanned in
        process, as JUCE would without a custom scanner.
    */
    class OutOfProcessScanner  : public juce::KnownPluginList::CustomScanner
    {
    public:
        explicit OutOfProcessScanner (ScanOptions options);
        ~OutOfProcessScanner() override;

        bool findPluginTypesFor (juce::AudioPluginFormat& format,
                                 juce::OwnedArray<juce::PluginDescription>& result,
                                 const juce::String& fileOrIdentifier) override;

        /** Stops the scanner; the next scan starts a new one. */
        void scanFinished() override;

        /** The outcome of the last out-of-process scan, e.g. to tell the user why a file was blocklisted. */
        FileScanResult getLastResult() const;

    private:
        struct Pimpl;
        std::unique_ptr<Pimpl> pimpl;

        JUCE_DECLARE_NON_COPYABLE (OutOfProcessScanner)
    };
}
