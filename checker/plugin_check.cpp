#include "check_run.h"
#include "checker_requests.h"
#include "memory_watch.h"
#include "scanner_application.h"
#include "scanner_text.h"

#include <zorva/ScannerMessages.h>

#include <malloc.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Messages = zorva::ScannerMessages;
namespace Step = zorva::ScannerMessages::CheckStep;

//==============================================================================
/*  The checker's heap is patterned, so that a plug-in that reads memory it never wrote reads
    the same thing in every check, whatever ran before it in this process: a fresh process
    hands out zeroed pages, a used one whatever was freed there, and a verdict on such a
    plug-in would depend on that.

    glibc fills each block malloc hands out with the complement of the perturb byte, and each
    block freed with the byte itself (MALLOC_PERTURB_, here mallopt (M_PERTURB)). Its per-thread
    cache (tcache) skips both, so the checker runs with the cache off: our coordinator starts it
    so (ScannerMessages::withMallocCacheOff()); started by anyone else, without GLIBC_TUNABLES
    setting the cache, the checker starts itself again with it set, before main, as the same
    process. Two patterns: the second tells memory never written from memory written alike, as
    two fresh instances made under different patterns play differently only where they read it.
    The first fills floats with 3.4e38, doubles with 1.4e306: filter state read from it overflows.
    The stack a call into the plug-in is about to use is filled alike, before each call that plays it.

    A sanitizer's allocator replaces glibc's, and with it the patterns: there the heap is what
    that allocator makes it, while the stack is patterned still.
*/
namespace CheckerHeap
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr bool isPatterned = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
    constexpr bool isPatterned = false;
#else
    constexpr bool isPatterned = true;
#endif
#else
    constexpr bool isPatterned = true;
#endif

    using Pattern = PluginCheck::CheckEnvironment::HeapPattern;

    /** What malloc fills the blocks it hands out with: the complement of the perturb byte. */
    unsigned char fill = 0x7f;

    /** Set before main: not under valgrind, which must see a stack never written as such. */
    bool isStackPatterned = false;

    void use (Pattern pattern)
    {
        if constexpr (isPatterned)
        {
            const auto perturb = pattern == Pattern::first ? 0x80 : 0xc0;
            mallopt (M_PERTURB, perturb);
            fill = (unsigned char) (~perturb & 0xff);
        }
    }

    /** The stack below the caller, as deep as a plug-in's call goes, filled as malloc fills a
        block. A plug-in's local that it reads before it writes it would otherwise read whatever
        the checker's own calls left there, which changes with every build of the checker, and so
        would the step such a plug-in fails in. */
    __attribute__ ((noinline)) void patternStack()
    {
        if (isStackPatterned)
        {
            constexpr size_t depth = 64 * 1024;
            auto* below = static_cast<unsigned char*> (__builtin_alloca (depth));
            std::memset (below, fill, depth);
            asm volatile ("" : : "r"(below) : "memory");   // kept, though nothing reads it here
        }
    }

    /** How the checker came by its patterned heap, for its log. */
    enum class Start
    {
        notPatterned,   // a sanitizer's or valgrind's allocator
        cacheOffGiven,  // started with the cache set, as our coordinator starts it (or by anyone)
        startedAgain,   // started without, so it started itself again with it
        cacheLeftOn     // it could not start again: patterned still, less thoroughly
    };

    Start start = Start::notPatterned;

    /** Before main, and so before any plug-in: glibc passes constructors main's arguments. */
    __attribute__ ((constructor)) void patternTheHeap (int, char** argv, char**)
    {
        // Under valgrind's memcheck (its preloaded library replaces malloc) the heap is valgrind's,
        // which sees memory never written by itself; starting again would leave valgrind behind,
        // and a patterned stack would look written to it.
        if (const char* preload = std::getenv ("LD_PRELOAD"); preload != nullptr && std::strstr (preload, "vgpreload_") != nullptr)
            return;

        // The stack is the checker's own under any allocator.
        isStackPatterned = true;

        if constexpr (! isPatterned)
            return;

        constexpr const char* again = "/proc/self/exe";
        const auto* executable = reinterpret_cast<const char*> (getauxval (AT_EXECFN));
        start = executable != nullptr && std::strcmp (executable, again) == 0 ? Start::startedAgain : Start::cacheOffGiven;

        // Given already, or set by whoever started the checker: either way not again.
        if (const auto tunables = zorva::ScannerMessages::withMallocCacheOff (std::getenv (zorva::ScannerMessages::tunablesVariable));
            ! tunables.empty())
        {
            if (::setenv (zorva::ScannerMessages::tunablesVariable, tunables.c_str(), 1) == 0)
                ::execv (again, argv);

            start = Start::cacheLeftOn;
        }

        use (Pattern::first);
        isStackPatterned = true;
    }

    /** Whether a block freed and then asked for again comes back patterned, as it does only
        with the cache off: whatever the tunables said, this is what the checks run with. */
    bool isCacheOff()
    {
        constexpr size_t size = 64;
        auto* block = static_cast<unsigned char*> (std::malloc (size));
        std::memset (block, 0x11, size);
        std::free (block);
        auto* again = static_cast<volatile unsigned char*> (std::malloc (size));
        bool patterned = true;

        for (size_t i = 0; i < size; ++i)
            patterned = patterned && again[i] == 0x7f;   // the first pattern's complement

        std::free (const_cast<unsigned char*> (again));
        return patterned;
    }

    std::string describeStart()
    {
        if (start == Start::notPatterned)
            return "[Scanner] Heap left to the allocator that replaces glibc's";

        if (! isCacheOff())
            return "[Scanner] Heap patterned, with glibc's malloc cache on: blocks it reuses are not";

        return start == Start::startedAgain ? "[Scanner] Heap patterned, started again to turn glibc's malloc cache off"
                                            : "[Scanner] Heap patterned, started with glibc's malloc cache off";
    }
}

CheckerRequestHandler::CheckerRequestHandler()
{
    log (CheckerHeap::describeStart());
}

//==============================================================================
namespace PluginCheck
{
    //==============================================================================
    /** Logs each step as it begins and keeps the time each took, in the report. What the report
        held as the running step began is kept too, for another thread to fail the check in it
        (MemoryWatch): the steps write the report without a lock, the clock's copy is locked. */
    class StepClock
    {
    public:
        explicit StepClock (Messages::CheckReport& r) : report (r) {}

        void begin (const char* step)
        {
            finish();
            log (zorva::ScannerLog::checkStep (step));

            const std::lock_guard<std::mutex> lock (mutex);
            current = step;
            running = true;
            atStepStart = report;
            start = juce::Time::getHighResolutionTicks();
        }

        /** Ends the current step's time: when the next begins, when the check ends. The step
            stays the current one: a failed check names it. */
        void finish()
        {
            const std::lock_guard<std::mutex> lock (mutex);

            if (running)
                report.stepTimes.push_back ({ current, microsecondsSince (start) });

            running = false;
        }

        const char* getCurrent() const noexcept { return current; }

        /** The report as it stood when the running step began, failed in it with this text, its
            time so far last. From any thread. */
        Messages::CheckReport failRunningStep (const std::function<juce::String (const char* step)>& describeFailure) const
        {
            const std::lock_guard<std::mutex> lock (mutex);
            auto failed = atStepStart;
            failed.failedStep = current;
            failed.failure = describeFailure (current);

            if (running)
                failed.stepTimes.push_back ({ current, microsecondsSince (start) });

            return failed;
        }

    private:
        Messages::CheckReport& report;
        mutable std::mutex mutex;
        Messages::CheckReport atStepStart;
        const char* current = Step::create;
        juce::int64 start = 0;
        bool running = false;
    };

    /** The checker's process: its heap patterned, its memory watched, each step logged and timed. */
    class CheckerEnvironment final : public CheckEnvironment
    {
    public:
        CheckerEnvironment (StepClock& c, MemoryWatch& m, int boundMegabytes) : clock (c), memory (m), memoryBoundMegabytes (boundMegabytes) {}

        void beginStep (const char* step) override { clock.begin (step); }

        void endStep (const char* step) override
        {
            if (memory.isOverBound())
                throw StepFailure { MemoryWatch::describeOverBound (memoryBoundMegabytes, step) };
        }

        void useHeapPattern (HeapPattern pattern) override { CheckerHeap::use (pattern); }

        void patternStack() override { CheckerHeap::patternStack(); }

        void log (const std::string& line) override { ::log (line); }

    private:
        StepClock& clock;
        MemoryWatch& memory;
        const int memoryBoundMegabytes;
    };

    //==============================================================================
    /** JUCE creates only a class of the described name and uid, and says of every other failure
        that it is "Unable to load VST-3 plug-in file". Listed again (the module is loaded already),
        a file that holds no such class says so, with what it holds; otherwise JUCE's words stand. */
    juce::String explainCreateFailure (juce::AudioPluginFormatManager& formats, const juce::PluginDescription& described,
                                       const juce::String& error)
    {
        juce::OwnedArray<juce::PluginDescription> listed;

        for (int i = 0; i < formats.getNumFormats(); ++i)
            if (auto* format = formats.getFormat (i); format->getName() == described.pluginFormatName
                                                      && format->fileMightContainThisPluginType (described.fileOrIdentifier))
                format->findAllTypesForFile (listed, described.fileOrIdentifier);

        if (listed.isEmpty())
            return error;

        juce::StringArray held;

        for (const auto* plugin : listed)
        {
            if (plugin->name == described.name && (plugin->uniqueId == described.uniqueId || plugin->deprecatedUid == described.deprecatedUid))
                return error;

            held.add (plugin->name.quoted() + " (uid " + juce::String::toHexString (plugin->uniqueId) + ")");
        }

        constexpr int maxNamed = 3;
        const auto numOthers = held.size() - maxNamed;

        if (numOthers > 0)
            held.removeRange (maxNamed, numOthers);

        return Messages::CheckReport::notInTheFilePrefix + described.name.quoted() + " with uid "
             + juce::String::toHexString (described.uniqueId) + "; it has " + juce::String (listed.size()) + ": "
             + held.joinIntoString (", ") + (numOthers > 0 ? " and " + juce::String (numOthers) + " more" : juce::String());
    }
}

void CheckerRequestHandler::checkOnePlugin (PluginScannerWorker& worker, const juce::PluginDescription& description, int memoryBoundMegabytes)
{
    using namespace PluginCheck;

    Messages::CheckReport report;
    report.fileOrIdentifier = description.fileOrIdentifier;
    report.uniqueId = description.uniqueId;

    // Every instance is made as the first, at 48 kHz and 512 samples.
    const auto createInstance = [&worker, &description] {
        juce::String error;
        auto instance = worker.getFormatManager().createPluginInstance (description, firstRate, firstBlockSize, error);

        if (instance == nullptr)
            throw StepFailure { explainCreateFailure (worker.getFormatManager(), description,
                                                      error.isNotEmpty() ? error : juce::String ("the plug-in could not be created")) };

        return instance;
    };

    StepClock clock (report);

    const auto send = [&worker] (const Messages::CheckReport& sent) {
        log (sent.passed() ? std::string ("[Scanner] Check passed")
                           : "[Scanner] Check failed at " + sent.failedStep.toStdString() + ": " + ScannerText::forLog (sent.failure));

        worker.sendMessage ([&] (juce::OutputStream& out) { Messages::writeCheckResult (out, sent, ScannerText::writeStringField); });
        worker.sendComplete();
    };

    // A step that goes on taking memory may never return: the watch's thread reports the check
    // failed in it and ends the process, with the module still loaded, before the machine runs
    // short. Its exit status is 0: the report says what happened, and the host takes the next
    // plug-in to a fresh checker, as it does after any checker that ended after its report.
    MemoryWatch memory ((juce::int64) memoryBoundMegabytes * 1024 * 1024, [&] {
        auto failed = clock.failRunningStep ([&] (const char* step) { return MemoryWatch::describeOverBound (memoryBoundMegabytes, step); });
        failed.peakMemoryKilobytes = memory.getPeakKilobytes();
        send (failed);
        ::_exit (0);
    });

    {
        CheckerEnvironment environment (clock, memory, memoryBoundMegabytes);
        CheckRun check (createInstance, description.isInstrument, report, environment);

        const auto fail = [&] (const juce::String& failure) {
            report.failedStep = clock.getCurrent();
            report.failure = failure;
        };

        try
        {
            check.run();
        }
        // A plug-in's exception unwinds through JUCE's hosting to here, from whichever call threw it.
        catch (const StepFailure& failure)
        {
            fail (failure.text);
        }
        catch (const std::exception& e)
        {
            fail ("threw an exception: " + juce::String::fromUTF8 (e.what()));
        }
        catch (...)
        {
            fail ("threw an exception that is not a std::exception");
        }

        clock.finish();
        report.latencySamples = check.getLatency();

        // What a failed check left alive goes here, before the report, still in the failed step.
    }

    CheckerHeap::use (CheckerHeap::Pattern::first);

    memory.claimReport();
    report.peakMemoryKilobytes = memory.getPeakKilobytes();
    send (report);
}
