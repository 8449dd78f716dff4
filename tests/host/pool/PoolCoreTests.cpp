#include "HostTestSupport.h"

#include <zorva/pool/OutOfProcessScanner.h>
#include <zorva/pool/ScanPool.h>

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <stdexcept>

// What OutOfProcessScanner and ScanPool share beneath their calls: the calls under way, which
// cancel() reaches and the destructor waits for, however a call ends.
namespace zorva::test::core
{
    namespace P = ZorvaTestPlugins;

    struct ListenerError : std::runtime_error
    {
        ListenerError() : std::runtime_error ("the listener gave up") {}
    };

    enum class Callback
    {
        fileStarted,
        fileFinished,
        scannerDoesNotStart
    };

    /** Throws from one callback while armed: the first time it comes, on whichever thread. */
    struct ThrowingListener : public ScanProgressListener
    {
        explicit ThrowingListener (Callback c) : throwsFrom (c) {}

        void fileStarted (const juce::String&) override { maybeThrow (Callback::fileStarted); }
        void fileFinished (const FileScanResult&) override { maybeThrow (Callback::fileFinished); }
        void scannerDoesNotStart (const juce::String&) override { maybeThrow (Callback::scannerDoesNotStart); }

        void maybeThrow (Callback callback)
        {
            if (callback == throwsFrom && armed.exchange (false))
                throw ListenerError();
        }

        const Callback throwsFrom;
        std::atomic<bool> armed { true };
    };

    /** One of the two front ends, each making its calls as a host makes them. */
    class FrontEnd
    {
    public:
        virtual ~FrontEnd() = default;

        /** Scans the files, one call each for an OutOfProcessScanner; the outcome of each. */
        virtual std::vector<FileScanResult::Outcome> scan (const juce::StringArray& files) = 0;
        virtual void cancel() = 0;
    };

    class OutOfProcessFrontEnd : public FrontEnd
    {
    public:
        OutOfProcessFrontEnd (const ScanOptions& options, ScanProgressListener& listener) : scanner (options, &listener) {}

        std::vector<FileScanResult::Outcome> scan (const juce::StringArray& files) override
        {
            std::vector<FileScanResult::Outcome> outcomes;
            juce::VST3PluginFormat format;

            for (const auto& file : files)
            {
                juce::OwnedArray<juce::PluginDescription> types;
                scanner.findPluginTypesFor (format, types, file);
                outcomes.push_back (scanner.getLastResult().outcome);
            }

            return outcomes;
        }

        void cancel() override { scanner.cancel(); }

    private:
        OutOfProcessScanner scanner;
    };

    class ScanPoolFrontEnd : public FrontEnd
    {
    public:
        ScanPoolFrontEnd (const ScanOptions& options, ScanProgressListener& l) : pool (options), listener (l) {}

        std::vector<FileScanResult::Outcome> scan (const juce::StringArray& files) override
        {
            std::vector<FileScanResult::Outcome> outcomes;

            for (const auto& result : pool.scanFiles (files, &listener))
                outcomes.push_back (result.outcome);

            return outcomes;
        }

        void cancel() override { pool.cancel(); }

    protected:
        ScanPool pool;
        ScanProgressListener& listener;
    };

    /** Checks what the pool has scanned: the same listener, through checkFiles(). */
    class CheckFilesFrontEnd : public ScanPoolFrontEnd
    {
    public:
        using ScanPoolFrontEnd::ScanPoolFrontEnd;

        std::vector<FileScanResult::Outcome> scan (const juce::StringArray& files) override
        {
            std::vector<FileScanResult::Outcome> outcomes;

            for (const auto& result : pool.checkFiles (pool.scanFiles (files), &listener))
                outcomes.push_back (result.outcome);

            return outcomes;
        }
    };

    using MakeFrontEnd = std::function<std::unique_ptr<FrontEnd> (const ScanOptions&, ScanProgressListener&)>;

    template <typename Kind>
    MakeFrontEnd make()
    {
        return [] (const ScanOptions& options, ScanProgressListener& listener) { return std::make_unique<Kind> (options, listener); };
    }

    struct ExceptionCase
    {
        const char* what;
        MakeFrontEnd makeFrontEnd;
        Callback throwsFrom;
    };

    void PrintTo (const ExceptionCase& c, std::ostream* out) { *out << c.what; }

    class ListenerExceptionTest : public IsolatedHostTest,
                                  public ::testing::WithParamInterface<ExceptionCase>
    {
    protected:
        /** A scanner that exits at once, every time: it does not start. */
        juce::File writeScannerThatDoesNotStart() const
        {
            const auto script = scripts.getFile().getChildFile ("exits-at-once");
            script.replaceWithText ("#!/bin/sh\nexit 7\n", false, false, "\n");
            ::chmod (script.getFullPathName().toRawUTF8(), 0755);
            return script;
        }

        ScratchDirectory scripts;
    };

    // An exception a listener throws ends the call it came through, on whichever thread it was
    // thrown: the call leaves nothing listed where cancel() or the destructor would look for it, and
    // no scanner lent to it is lost. So a cancel() afterwards touches no frame of it, the next call
    // scans as usual, and the destructor waits for no call and leaves nothing behind.
    TEST_P (ListenerExceptionTest, EndsTheCallAndLeavesItsOwnerUsableAndDestructible)
    {
        const auto& c = GetParam();
        const auto startsNoScanner = c.throwsFrom == Callback::scannerDoesNotStart;

        ScanOptions options;
        options.scannerExecutable = startsNoScanner ? writeScannerThatDoesNotStart() : scannerExecutable();
        options.numJobs = 1;   // a scanner lost to the call would leave none for the next
        options.timeoutSeconds = 20.0;

        // Enough files that a scanner that does not start is given up on before the last.
        const juce::StringArray files (P::One::bundlePath, P::Three::bundlePath, zamBundle ("ZamComp"), zamBundle ("ZamDelay"));
        ThrowingListener listener (c.throwsFrom);

        {
            auto frontEnd = c.makeFrontEnd (options, listener);

            EXPECT_THROW (frontEnd->scan (files), ListenerError);
            EXPECT_FALSE (listener.armed);

            frontEnd->cancel();

            const auto outcomes = frontEnd->scan (files);
            const auto expected = startsNoScanner ? FileScanResult::Outcome::notScanned : FileScanResult::Outcome::scanned;
            EXPECT_EQ (outcomes, std::vector<FileScanResult::Outcome> ((size_t) files.size(), expected));
        }

        expectNothingLeftBehind();
    }

    INSTANTIATE_TEST_SUITE_P (
        FrontEnds, ListenerExceptionTest,
        ::testing::Values (ExceptionCase { "OutOfProcessScannerFileStarted", make<OutOfProcessFrontEnd>(), Callback::fileStarted },
                           ExceptionCase { "OutOfProcessScannerFileFinished", make<OutOfProcessFrontEnd>(), Callback::fileFinished },
                           ExceptionCase { "OutOfProcessScannerScannerDoesNotStart", make<OutOfProcessFrontEnd>(), Callback::scannerDoesNotStart },
                           ExceptionCase { "ScanPoolFileStarted", make<ScanPoolFrontEnd>(), Callback::fileStarted },
                           ExceptionCase { "ScanPoolFileFinished", make<ScanPoolFrontEnd>(), Callback::fileFinished },
                           ExceptionCase { "ScanPoolScannerDoesNotStart", make<ScanPoolFrontEnd>(), Callback::scannerDoesNotStart },
                           ExceptionCase { "CheckFilesFileStarted", make<CheckFilesFrontEnd>(), Callback::fileStarted },
                           ExceptionCase { "CheckFilesFileFinished", make<CheckFilesFrontEnd>(), Callback::fileFinished }),
        [] (const auto& testInfo) { return std::string (testInfo.param.what); });
}
