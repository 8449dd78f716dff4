#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <zorva/ScannerMessages.h>

#include <functional>
#include <memory>
#include <string>

/*  The steps of a check (CheckStep), which open and play one plug-in through the calls that
    crash hosts. They run in whatever process links them: the checker, behind its pipe, with its
    heap patterned and its memory watched (plugin_check.cpp); or a plain JUCE host, which runs
    them in its own process as they are, to tell the checker's verdicts from a host's.
*/
namespace PluginCheck
{
    /** A step that failed without an exception: its text becomes the report's failure. */
    struct StepFailure
    {
        juce::String text;
    };

    /** Every instance is made as the first: at 48 kHz, 512 samples. */
    constexpr double firstRate = 48000.0;
    constexpr int firstBlockSize = 512;

    int microsecondsSince (juce::int64 startTicks);

    /** What the steps ask of the process they run in. */
    class CheckEnvironment
    {
    public:
        /** The two fills of a patterned heap: a fresh instance made under each plays alike
            unless it reads memory it never wrote. */
        enum class HeapPattern
        {
            first,
            second
        };

        virtual ~CheckEnvironment() = default;

        /** Before each step; the step the check fails in is the last one begun. */
        virtual void beginStep (const char* step) = 0;

        /** After each step that returned; throws a StepFailure to fail the check in it. */
        virtual void endStep (const char* step) = 0;

        /** From now on the heap is filled with this pattern, where the process patterns it. */
        virtual void useHeapPattern (HeapPattern pattern) = 0;

        /** Just before each call that plays the plug-in: where the process patterns its heap, the
            stack the call is about to use gets the same pattern. */
        virtual void patternStack() = 0;

        virtual void log (const std::string& line) = 0;
    };

    /** The steps of one check, in their order (CheckStep), and the instances they share. A step
        fails by throwing: a StepFailure, or whatever the plug-in threw. Deleting the run deletes
        what a failed check left alive. */
    class CheckRun
    {
    public:
        using CreateInstance = std::function<std::unique_ptr<juce::AudioPluginInstance>()>;

        CheckRun (CreateInstance create, bool isInstrument, zorva::ScannerMessages::CheckReport& report, CheckEnvironment& environment);
        ~CheckRun();

        void run();

        /** The largest latency seen while playing at 48 kHz, or notMeasured. */
        int getLatency() const noexcept;

    private:
        class Steps;
        std::unique_ptr<Steps> steps;
    };
}
