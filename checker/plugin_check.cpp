#include "checker_requests.h"
#include "scanner_application.h"
#include "scanner_text.h"

#include <zorva/ScannerMessages.h>

#include <cmath>
#include <limits>
#include <memory>

namespace Messages = zorva::ScannerMessages;
namespace Step = zorva::ScannerMessages::CheckStep;

namespace PluginCheck
{
    /** A step that failed without an exception: its text becomes the report's failure. */
    struct StepFailure
    {
        juce::String text;
    };

    int clampedToInt (double value)
    {
        if (! (value > 0.0))
            return 0;

        return value >= (double) std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : (int) value;
    }

    double secondsSince (juce::int64 startTicks)
    {
        return juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks() - startTicks);
    }

    juce::String describeBuses (juce::AudioProcessor& processor)
    {
        const auto describe = [&] (bool isInput) {
            juce::StringArray counts;

            for (int i = 0; i < processor.getBusCount (isInput); ++i)
                counts.add (juce::String (processor.getChannelCountOfBus (isInput, i)));

            return (counts.isEmpty() ? juce::String ("0") : counts.joinIntoString ("+")) + (isInput ? " in" : " out");
        };

        return describe (true) + ", " + describe (false);
    }

    /** Plays blocks of silence, then an impulse, then noise (with a chord for an instrument)
        through a prepared instance, and fails at the first output sample that is not finite. */
    class BlockPlayer
    {
    public:
        BlockPlayer (juce::AudioPluginInstance& p, bool instrument, int size)
            : processor (p), isInstrument (instrument), blockSize (size)
        {
            const auto channels = std::max (processor.getTotalNumInputChannels(), processor.getTotalNumOutputChannels());
            buffer.setSize (std::max (1, channels), blockSize);
        }

        static constexpr int blocksPerSignal = 4;

        /** Returns the seconds spent in processBlock. */
        double playAllSignals()
        {
            auto seconds = 0.0;

            for (auto signal : { Signal::silence, Signal::impulse, Signal::noise })
                for (int i = 0; i < blocksPerSignal; ++i)
                    seconds += playBlock (signal, i);

            return seconds;
        }

        int getNumBlocksPlayed() const noexcept { return numBlocks; }

    private:
        enum class Signal
        {
            silence,
            impulse,
            noise
        };

        static const char* nameOf (Signal signal)
        {
            return signal == Signal::silence ? "silence" : signal == Signal::impulse ? "impulse"
                                                                                     : "noise";
        }

        double playBlock (Signal signal, int indexInSignal)
        {
            buffer.clear();
            midi.clear();

            if (signal == Signal::impulse && indexInSignal == 0)
                for (int c = 0; c < buffer.getNumChannels(); ++c)
                    buffer.setSample (c, 0, 1.0f);

            if (signal == Signal::noise)
                for (int c = 0; c < buffer.getNumChannels(); ++c)
                    for (int s = 0; s < blockSize; ++s)
                        buffer.setSample (c, s, random.nextFloat() - 0.5f);

            if (isInstrument && indexInSignal == 0)
                for (auto note : { 60, 64, 67 })
                    midi.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100), 0);

            if (isInstrument && indexInSignal == blocksPerSignal - 1)
                for (auto note : { 60, 64, 67 })
                    midi.addEvent (juce::MidiMessage::noteOff (1, note), blockSize / 2);

            ++numBlocks;
            const auto start = juce::Time::getHighResolutionTicks();
            processor.processBlock (buffer, midi);
            const auto seconds = secondsSince (start);

            for (int c = 0; c < buffer.getNumChannels(); ++c)
            {
                const auto* samples = buffer.getReadPointer (c);

                for (int s = 0; s < blockSize; ++s)
                    if (! std::isfinite (samples[s]))
                        throw StepFailure { "non-finite output in block " + juce::String (numBlocks) + " (" + nameOf (signal) + ")" };
            }

            return seconds;
        }

        juce::AudioPluginInstance& processor;
        const bool isInstrument;
        const int blockSize;
        juce::AudioBuffer<float> buffer;
        juce::MidiBuffer midi;
        juce::Random random { 20 };
        int numBlocks = 0;
    };

    constexpr double firstRate = 48000.0, secondRate = 44100.0;
    constexpr int firstBlockSize = 512, secondBlockSize = 64;
}

void CheckerRequestHandler::checkOnePlugin (PluginScannerWorker& worker, const juce::PluginDescription& description)
{
    using namespace PluginCheck;

    Messages::CheckReport report;
    report.fileOrIdentifier = description.fileOrIdentifier;
    report.uniqueId = description.uniqueId;

    const char* currentStep = Step::create;
    const auto beginStep = [&currentStep] (const char* step) {
        currentStep = step;
        log (zorva::ScannerLog::checkStep (step));
    };

    try
    {
        // The editor is never opened: a check plays the plug-in, it does not show it.
        beginStep (Step::create);
        auto start = juce::Time::getHighResolutionTicks();
        juce::String error;
        auto instance = worker.getFormatManager().createPluginInstance (description, firstRate, firstBlockSize, error);

        if (instance == nullptr)
            throw StepFailure { error.isNotEmpty() ? error : juce::String ("the plug-in could not be created") };

        report.createMicroseconds = clampedToInt (secondsSince (start) * 1.0e6);

        beginStep (Step::prepare);
        start = juce::Time::getHighResolutionTicks();
        instance->prepareToPlay (firstRate, firstBlockSize);
        report.prepareMicroseconds = clampedToInt (secondsSince (start) * 1.0e6);
        report.latencySamples = instance->getLatencySamples();
        report.tailMilliseconds = clampedToInt (instance->getTailLengthSeconds() * 1000.0);
        report.numParameters = instance->getParameters().size();
        report.busLayout = describeBuses (*instance);

        beginStep (Step::process);
        BlockPlayer player (*instance, description.isInstrument, firstBlockSize);
        const auto processSeconds = player.playAllSignals();
        const auto realSeconds = player.getNumBlocksPlayed() * firstBlockSize / firstRate;
        report.processingCostPerMillion = clampedToInt (processSeconds / realSeconds * 1.0e6);

        beginStep (Step::restoreState);
        juce::MemoryBlock state;
        instance->getStateInformation (state);
        instance->setStateInformation (state.getData(), (int) state.getSize());
        player.playAllSignals();

        beginStep (Step::release);
        instance->releaseResources();

        beginStep (Step::prepareAgain);
        instance->prepareToPlay (secondRate, secondBlockSize);

        beginStep (Step::processAgain);
        BlockPlayer (*instance, description.isInstrument, secondBlockSize).playAllSignals();

        beginStep (Step::releaseAgain);
        instance->releaseResources();

        beginStep (Step::destroy);
        instance.reset();
    }
    // A plug-in's exception unwinds through JUCE's hosting to here, from whichever call threw it.
    catch (const StepFailure& failure)
    {
        report.failedStep = currentStep;
        report.failure = failure.text;
    }
    catch (const std::exception& e)
    {
        report.failedStep = currentStep;
        report.failure = "threw an exception: " + juce::String::fromUTF8 (e.what());
    }
    catch (...)
    {
        report.failedStep = currentStep;
        report.failure = "threw an exception that is not a std::exception";
    }

    log (report.passed() ? std::string ("[Scanner] Check passed")
                         : "[Scanner] Check failed at " + std::string (currentStep) + ": " + ScannerText::forLog (report.failure));

    worker.sendMessage ([&] (juce::OutputStream& out) { Messages::writeCheckResult (out, report, ScannerText::writeStringField); });
    worker.sendComplete();
}
