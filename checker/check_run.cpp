#include "check_run.h"

#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <vector>

namespace Messages = zorva::ScannerMessages;
namespace Step = zorva::ScannerMessages::CheckStep;

namespace PluginCheck
{
    namespace Vst = Steinberg::Vst;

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

    int microsecondsSince (juce::int64 startTicks)
    {
        return clampedToInt (secondsSince (startTicks) * 1.0e6);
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

    constexpr double secondRate = 44100.0;
    constexpr int secondBlockSize = 64, largerBlockSize = 1024;

    //==============================================================================
    /** What JUCE does not pass on of the plug-in's VST3 interfaces, asked of its component. An LV2
        plug-in has no such component: JUCE reads its latency port itself, and LV2 has no hidden
        parameters to leave out, so for one this finds nothing and the steps go by what JUCE says. */
    class PluginInterfaces
    {
    public:
        explicit PluginInterfaces (juce::AudioPluginInstance& instance)
        {
            struct Visitor : juce::ExtensionsVisitor
            {
                void visitVST3Client (const VST3Client& client) override { found = client.getIComponentPtr(); }
                Vst::IComponent* found = nullptr;
            } visitor;

            instance.getExtensions (visitor);
            component = visitor.found;
        }

        /** The latency the processor reports now: JUCE hears of a change only when the plug-in
            asks its host to restart, and a plug-in that changes it while playing may not. */
        int getLatencySamples() const
        {
            auto* processor = query<Vst::IAudioProcessor> (Vst::IAudioProcessor_iid);

            if (processor == nullptr)
                return 0;

            const auto latency = processor->getLatencySamples();
            processor->release();
            return (int) std::min (latency, (Steinberg::uint32) std::numeric_limits<int>::max());
        }

        /** The parameters flagged hidden. Known only for a plug-in whose component is also its
            controller: JUCE keeps a separate controller to itself. */
        std::set<Vst::ParamID> findHiddenParameters() const
        {
            std::set<Vst::ParamID> hidden;
            auto* controller = query<Vst::IEditController> (Vst::IEditController_iid);

            if (controller == nullptr)
                return hidden;

            for (Steinberg::int32 i = 0; i < controller->getParameterCount(); ++i)
            {
                Vst::ParameterInfo info {};

                if (controller->getParameterInfo (i, info) == Steinberg::kResultOk && (info.flags & Vst::ParameterInfo::kIsHidden) != 0)
                    hidden.insert (info.id);
            }

            controller->release();
            return hidden;
        }

    private:
        template <typename Interface>
        Interface* query (const Steinberg::TUID iid) const
        {
            void* found = nullptr;

            if (component == nullptr || component->queryInterface (iid, &found) != Steinberg::kResultOk)
                return nullptr;

            return static_cast<Interface*> (found);
        }

        Vst::IComponent* component = nullptr;
    };

    /** The largest latency a plug-in reported while it played at the check's first rate, the
        rate of all its figures: a plug-in may know its latency only once it has processed. */
    class LatencyWatch
    {
    public:
        void observe (juce::AudioPluginInstance& instance)
        {
            if (instance.getSampleRate() != firstRate)
                return;

            const auto latency = std::max (instance.getLatencySamples(), PluginInterfaces (instance).getLatencySamples());
            largest = std::max (largest, latency);
        }

        int getLargest() const noexcept { return largest; }

    private:
        int largest = Messages::CheckReport::notMeasured;
    };

    //==============================================================================
    /** The parameters a host would automate: automatable and not hidden. JUCE's own plug-ins
        also list 16 x 130 stand-ins for MIDI controllers ("MIDI CC 0|1", not automatable),
        counted apart. */
    class ParameterSet
    {
    public:
        explicit ParameterSet (juce::AudioPluginInstance& instance)
        {
            const auto hidden = PluginInterfaces (instance).findHiddenParameters();

            for (auto* parameter : instance.getParameters())
            {
                if (isEmulatedMidiController (*parameter))
                    ++numEmulatedMidi;
                else if (parameter->isAutomatable() && ! isHidden (*parameter, hidden))
                    automatable.push_back (parameter);
            }
        }

        int getNumAutomatable() const noexcept { return (int) automatable.size(); }
        int getNumEmulatedMidiControllers() const noexcept { return numEmulatedMidi; }

        /** Those a check automates: all of them up to maxAutomated; of a longer list, maxAutomated
            spread evenly over it, the first among them, so that every part of it is played. */
        std::vector<juce::AudioProcessorParameter*> getAutomated() const
        {
            if (automatable.size() <= maxAutomated)
                return automatable;

            std::vector<juce::AudioProcessorParameter*> chosen;

            for (size_t i = 0; i < maxAutomated; ++i)
                chosen.push_back (automatable[i * automatable.size() / maxAutomated]);

            return chosen;
        }

        juce::AudioProcessorParameter* getFirst() const { return automatable.empty() ? nullptr : automatable.front(); }

        static constexpr size_t maxAutomated = 128;

    private:
        static bool isEmulatedMidiController (juce::AudioProcessorParameter& parameter)
        {
            if (parameter.isAutomatable())
                return false;

            const auto name = parameter.getName (64);
            const auto numbers = name.fromFirstOccurrenceOf ("MIDI CC ", false, false);
            const auto channel = numbers.upToFirstOccurrenceOf ("|", false, false);
            const auto controller = numbers.fromFirstOccurrenceOf ("|", false, false);

            return name.startsWith ("MIDI CC ") && channel.isNotEmpty() && controller.isNotEmpty()
                && channel.containsOnly ("0123456789") && controller.containsOnly ("0123456789");
        }

        static bool isHidden (juce::AudioProcessorParameter& parameter, const std::set<Vst::ParamID>& hidden)
        {
            const auto* withId = dynamic_cast<juce::HostedAudioProcessorParameter*> (&parameter);
            return withId != nullptr && hidden.count ((Vst::ParamID) withId->getParameterID().getLargeIntValue()) > 0;
        }

        std::vector<juce::AudioProcessorParameter*> automatable;
        int numEmulatedMidi = 0;
    };

    //==============================================================================
    /** A running transport: its tempo changes every block, its time signature once. */
    class ChangingTransport : public juce::AudioPlayHead
    {
    public:
        juce::Optional<PositionInfo> getPosition() const override { return position; }

        void start (double rate)
        {
            sampleRate = rate;
            position.setIsPlaying (true);
            update();
        }

        void stop()
        {
            position.setIsPlaying (false);
        }

        /** Moves on by one block, at the next tempo of its sequence. */
        void advance (int numSamples)
        {
            const auto seconds = numSamples / sampleRate;
            samples += numSamples;
            ppq += seconds * tempi[block % tempi.size()] / 60.0;
            ++block;
            update();
        }

    private:
        void update()
        {
            const auto signature = block < 5 ? TimeSignature { 4, 4 } : TimeSignature { 7, 8 };
            const auto quartersPerBar = signature.numerator * 4.0 / signature.denominator;

            position.setTimeInSamples (samples);
            position.setTimeInSeconds (samples / sampleRate);
            position.setBpm (tempi[block % tempi.size()]);
            position.setTimeSignature (signature);
            position.setPpqPosition (ppq);
            position.setPpqPositionOfLastBarStart (std::floor (ppq / quartersPerBar) * quartersPerBar);
            position.setBarCount ((juce::int64) (ppq / quartersPerBar));
        }

        static constexpr std::array<double, 8> tempi { 120.0, 120.0, 87.5, 140.0, 60.0, 200.0, 133.3, 90.0 };

        PositionInfo position;
        double sampleRate = firstRate, ppq = 0.0;
        juce::int64 samples = 0;
        size_t block = 0;
    };

    //==============================================================================
    enum class Signal
    {
        silence,
        impulse,
        noise
    };

    /** Plays blocks through a prepared instance, each filled with one signal, and fails at the
        first output sample that is not finite. It can keep what the blocks put out, to compare
        two instances' outputs. */
    class BlockPlayer
    {
    public:
        BlockPlayer (CheckEnvironment& e, juce::AudioPluginInstance& p, bool instrument, int maxBlockSize, LatencyWatch* watch = nullptr)
            : environment (e), processor (p), isInstrument (instrument), latencyWatch (watch)
        {
            const auto channels = std::max (processor.getTotalNumInputChannels(), processor.getTotalNumOutputChannels());
            buffer.setSize (std::max (1, channels), maxBlockSize);
        }

        static constexpr int blocksPerSignal = 4;

        /** Blocks of silence, then an impulse, then noise, each signal with a chord for an
            instrument. Returns the seconds spent in processBlock. */
        double playAllSignals()
        {
            auto seconds = 0.0;

            for (auto signal : { Signal::silence, Signal::impulse, Signal::noise })
            {
                for (int i = 0; i < blocksPerSignal; ++i)
                {
                    juce::MidiBuffer midi;

                    if (isInstrument && i == 0)
                        for (auto note : { 60, 64, 67 })
                            midi.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100), 0);

                    if (isInstrument && i == blocksPerSignal - 1)
                        for (auto note : { 60, 64, 67 })
                            midi.addEvent (juce::MidiMessage::noteOff (1, note), buffer.getNumSamples() / 2);

                    seconds += playBlock (signal, buffer.getNumSamples(), midi);
                }
            }

            return seconds;
        }

        /** One block of numSamples, no more than the player was made for; detail goes into a
            failure after the signal's name. Returns the seconds spent in processBlock. */
        double playBlock (Signal signal, int numSamples, const juce::MidiBuffer& midi = {}, const juce::String& detail = {})
        {
            fill (signal, numSamples);
            juce::AudioBuffer<float> block (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), numSamples);
            auto events = midi;

            ++numBlocks;
            environment.patternStack();
            const auto start = juce::Time::getHighResolutionTicks();
            processor.processBlock (block, events);
            const auto seconds = secondsSince (start);

            finishBlock (signal, numSamples, detail);
            return seconds;
        }

        /** One block played as pieces of these lengths, each after beforePiece (its index): a
            parameter change inside the block, as JUCE takes one only between calls. */
        void playInPieces (Signal signal, const std::vector<int>& lengths, const std::function<void (size_t)>& beforePiece,
                           const juce::String& detail)
        {
            const auto numSamples = std::accumulate (lengths.begin(), lengths.end(), 0);
            fill (signal, numSamples);
            ++numBlocks;

            for (size_t i = 0, offset = 0; i < lengths.size(); offset += (size_t) lengths[i], ++i)
            {
                beforePiece (i);
                juce::AudioBuffer<float> piece (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), (int) offset, lengths[i]);
                juce::MidiBuffer none;
                environment.patternStack();
                processor.processBlock (piece, none);
            }

            finishBlock (signal, numSamples, detail);
        }

        /** A call with no samples, as hosts make to pass on parameter changes alone. */
        void playNothing()
        {
            juce::AudioBuffer<float> empty (buffer.getArrayOfWritePointers(), buffer.getNumChannels(), 0);
            juce::MidiBuffer none;
            environment.patternStack();
            processor.processBlock (empty, none);
        }

        int getNumBlocksPlayed() const noexcept { return numBlocks; }

        /** What each block put out, from now on. */
        void keepOutput() { keepsOutput = true; }

        struct Output
        {
            juce::String signal;
            std::vector<float> samples;
        };

        const std::vector<Output>& getOutput() const noexcept { return output; }

        static const char* nameOf (Signal signal)
        {
            return signal == Signal::silence ? "silence" : signal == Signal::impulse ? "impulse"
                                                                                     : "noise";
        }

    private:
        void fill (Signal signal, int numSamples)
        {
            jassert (numSamples <= buffer.getNumSamples());
            buffer.clear();
            const auto firstOfSignal = signal != lastSignal;
            lastSignal = signal;

            if (signal == Signal::impulse && firstOfSignal)
                for (int c = 0; c < buffer.getNumChannels(); ++c)
                    buffer.setSample (c, 0, 1.0f);

            if (signal == Signal::noise)
                for (int c = 0; c < buffer.getNumChannels(); ++c)
                    for (int s = 0; s < numSamples; ++s)
                        buffer.setSample (c, s, random.nextFloat() - 0.5f);
        }

        void finishBlock (Signal signal, int numSamples, const juce::String& detail)
        {
            const auto what = juce::String (nameOf (signal)) + (detail.isNotEmpty() ? ", " + detail : juce::String());

            for (int c = 0; c < buffer.getNumChannels(); ++c)
            {
                const auto* samples = buffer.getReadPointer (c);

                for (int s = 0; s < numSamples; ++s)
                    if (! std::isfinite (samples[s]))
                        throw StepFailure { "non-finite output in block " + juce::String (numBlocks) + " (" + what + ")" };
            }

            if (latencyWatch != nullptr)
                latencyWatch->observe (processor);

            if (keepsOutput)
            {
                Output kept { what, {} };

                for (int c = 0; c < buffer.getNumChannels(); ++c)
                    kept.samples.insert (kept.samples.end(), buffer.getReadPointer (c), buffer.getReadPointer (c) + numSamples);

                output.push_back (std::move (kept));
            }
        }

        CheckEnvironment& environment;
        juce::AudioPluginInstance& processor;
        const bool isInstrument;
        LatencyWatch* const latencyWatch;
        juce::AudioBuffer<float> buffer;
        juce::Random random { 20 };
        Signal lastSignal = Signal::noise;
        int numBlocks = 0;
        bool keepsOutput = false;
        std::vector<Output> output;
    };

    /** The first block two outputs differ in, from 1; 0 when they are the same. */
    size_t findFirstDifference (const std::vector<BlockPlayer::Output>& a, const std::vector<BlockPlayer::Output>& b)
    {
        for (size_t i = 0; i < std::max (a.size(), b.size()); ++i)
            if (i >= a.size() || i >= b.size() || a[i].samples != b[i].samples)
                return i + 1;

        return 0;
    }

    //==============================================================================
    /** The layouts a check tries besides the one the plug-in has: its main buses mono, stereo, and
        mono in with stereo out; its other buses (side-chains, aux outputs) all off, or all on in
        mono or in stereo. */
    std::vector<juce::AudioProcessor::BusesLayout> findLayoutsToTry (const juce::AudioProcessor::BusesLayout& original)
    {
        using Set = juce::AudioChannelSet;
        std::vector<juce::AudioProcessor::BusesLayout> layouts;

        const std::pair<Set, Set> mains[] = { { Set::mono(), Set::mono() }, { Set::stereo(), Set::stereo() }, { Set::mono(), Set::stereo() } };
        const Set others[] = { Set::disabled(), Set::mono(), Set::stereo() };

        for (const auto& [mainIn, mainOut] : mains)
        {
            for (const auto& other : others)
            {
                auto layout = original;

                for (auto* buses : { &layout.inputBuses, &layout.outputBuses })
                    for (int i = 0; i < buses->size(); ++i)
                        buses->getReference (i) = i > 0 ? other : buses == &layout.inputBuses ? mainIn
                                                                                              : mainOut;

                if (! (layout == original) && std::find (layouts.begin(), layouts.end(), layout) == layouts.end())
                    layouts.push_back (layout);
            }
        }

        return layouts;
    }

    /** "1 in, 2 out": the channels of each bus of a layout. */
    juce::String describeLayout (const juce::AudioProcessor::BusesLayout& layout)
    {
        const auto describe = [] (const juce::Array<juce::AudioChannelSet>& buses, const char* direction) {
            juce::StringArray counts;

            for (const auto& set : buses)
                counts.add (juce::String (set.size()));

            return (counts.isEmpty() ? juce::String ("0") : counts.joinIntoString ("+")) + direction;
        };

        return describe (layout.inputBuses, " in") + ", " + describe (layout.outputBuses, " out");
    }

    //==============================================================================
    class CheckRun::Steps
    {
    public:
        using Pattern = CheckEnvironment::HeapPattern;

        Steps (CreateInstance create, bool instrument, Messages::CheckReport& r, CheckEnvironment& e)
            : createInstance (std::move (create)), isInstrument (instrument), report (r), environment (e)
        {
        }

        void run()
        {
            step (Step::create, &Steps::createFirst);
            step (Step::restoreStateBeforePrepare, &Steps::restoreStateBeforePrepare);
            step (Step::prepare, &Steps::prepare);
            step (Step::process, &Steps::process);
            step (Step::processNothing, &Steps::processNothing);
            step (Step::processBlockSizes, &Steps::processBlockSizes);
            step (Step::automateParameters, &Steps::automateParameters);

            // Notes to every plug-in that takes MIDI, effects too, as MIDI effects and vocoders do.
            if (instance->acceptsMidi())
                step (Step::playMidi, &Steps::playMidi);

            step (Step::playTransport, &Steps::playTransport);
            step (Step::restoreState, &Steps::restoreState);
            step (Step::release, &Steps::release);
            step (Step::playLayouts, &Steps::playLayouts);
            step (Step::playSampleRates, &Steps::playSampleRates);
            step (Step::prepareAgain, &Steps::prepareAgain);
            step (Step::processAgain, &Steps::processAgain);
            step (Step::prepareWithoutRelease, &Steps::prepareWithoutRelease);
            step (Step::releaseAgain, &Steps::release);
            step (Step::secondInstance, &Steps::createSecond);
            step (Step::twoInstances, &Steps::playTwoInstances);
            step (Step::destroy, &Steps::deleteBoth);
            step (Step::createAfterDelete, &Steps::createAfterDelete);
            step (Step::compareInstances, &Steps::compareInstances);
            step (Step::destroyAgain, &Steps::deleteThird);
        }

        /** The largest latency seen while playing at 48 kHz, or notMeasured. */
        int getLatency() const noexcept { return latency.getLargest(); }

    private:
        void step (const char* name, void (Steps::*body)())
        {
            environment.beginStep (name);
            (this->*body)();
            environment.endStep (name);
        }

        // The editor is never opened: a check plays the plug-in, it does not show it.
        void createFirst()
        {
            environment.useHeapPattern (Pattern::first);
            const auto start = juce::Time::getHighResolutionTicks();
            instance = createInstance();
            report.createMicroseconds = microsecondsSince (start);
        }

        // As a session loads: created, given its state, and only then prepared.
        void restoreStateBeforePrepare()
        {
            juce::MemoryBlock state;
            instance->getStateInformation (state);
            instance->setStateInformation (state.getData(), (int) state.getSize());
        }

        void prepare()
        {
            const auto start = juce::Time::getHighResolutionTicks();
            instance->prepareToPlay (firstRate, firstBlockSize);
            report.prepareMicroseconds = microsecondsSince (start);
            report.tailMilliseconds = clampedToInt (instance->getTailLengthSeconds() * 1000.0);
            report.busLayout = describeBuses (*instance);

            parameters = std::make_unique<ParameterSet> (*instance);
            report.numParameters = parameters->getNumAutomatable();
            report.numEmulatedMidiParameters = parameters->getNumEmulatedMidiControllers();
        }

        void process()
        {
            player = std::make_unique<BlockPlayer> (environment, *instance, isInstrument, firstBlockSize, &latency);
            const auto processSeconds = player->playAllSignals();
            const auto realSeconds = player->getNumBlocksPlayed() * firstBlockSize / firstRate;
            report.processingCostPerMillion = clampedToInt (processSeconds / realSeconds * 1.0e6);
        }

        // A parameter change passed on alone, then a call with nothing at all.
        void processNothing()
        {
            BlockPlayer nothing (environment, *instance, isInstrument, firstBlockSize, &latency);

            if (auto* first = parameters->getFirst())
                first->setValue (first->getValue());

            nothing.playNothing();
            nothing.playNothing();
            nothing.playBlock (Signal::noise, firstBlockSize, {}, "after 0 samples");
        }

        // Hosts play what their device asks for, up to the size they prepared with.
        void processBlockSizes()
        {
            BlockPlayer sizes (environment, *instance, isInstrument, firstBlockSize, &latency);
            constexpr int lengths[] = { 1, 17, 63, 512, 2, 255, 1, 100, 511, 3, 256, 17, 64, 7, 333, 128 };

            for (size_t i = 0; i < std::size (lengths); ++i)
            {
                juce::MidiBuffer midi;

                if (isInstrument && (i == 0 || i == std::size (lengths) / 2))
                    for (auto note : { 60, 64, 67 })
                        midi.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100), 0);

                const auto length = std::min (lengths[i], firstBlockSize);
                sizes.playBlock (Signal::noise, length, midi, juce::String (length) + (length == 1 ? " sample" : " samples"));
            }
        }

        // Each parameter to 0, 1, its default and a random value (seeded: the same every check),
        // one block each, the changes at points inside the block: JUCE 7 passes a change set with
        // setValue at the start of its next processBlock, so the block is played as four calls
        // with a change before each, the last three at samples 97, 256 and 401 of it. Then all
        // back as they were, so that the steps after this one play the plug-in as it was set,
        // not at the extremes of its ranges.
        void automateParameters()
        {
            BlockPlayer automation (environment, *instance, isInstrument, firstBlockSize, &latency);
            const std::vector<int> pieces { 97, 159, 145, 111 };
            static_assert (97 + 159 + 145 + 111 == firstBlockSize);
            juce::Random random { 7 };
            const auto automated = parameters->getAutomated();
            std::vector<float> before;

            for (auto* parameter : automated)
            {
                before.push_back (parameter->getValue());
                const float values[] = { 0.0f, 1.0f, parameter->getDefaultValue(), random.nextFloat() };
                static_assert (std::size (values) == 4);

                automation.playInPieces (
                    Signal::noise, pieces, [&] (size_t piece) { parameter->setValue (values[piece]); },
                    "automating " + parameter->getName (64));
            }

            for (size_t i = 0; i < automated.size(); ++i)
                automated[i]->setValue (before[i]);

            automation.playBlock (Signal::noise, firstBlockSize, {}, "parameters set back");
        }

        // Notes, pitch bend to both ends and back, a second channel, all notes off.
        void playMidi()
        {
            BlockPlayer midiPlayer (environment, *instance, isInstrument, firstBlockSize, &latency);
            const auto input = isInstrument ? Signal::silence : Signal::noise;

            for (int block = 0; block < 6; ++block)
            {
                juce::MidiBuffer midi;

                if (block == 0)
                {
                    for (auto note : { 48, 60, 64, 67 })
                        midi.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100), note - 48);

                    midi.addEvent (juce::MidiMessage::pitchWheel (1, 16383), 200);
                }
                else if (block == 1)
                {
                    midi.addEvent (juce::MidiMessage::pitchWheel (1, 0), 0);
                    midi.addEvent (juce::MidiMessage::pitchWheel (1, 8192), 300);
                    midi.addEvent (juce::MidiMessage::noteOff (1, 64), 400);
                }
                else if (block == 2)
                {
                    midi.addEvent (juce::MidiMessage::noteOn (2, 72, (juce::uint8) 127), 10);
                    midi.addEvent (juce::MidiMessage::allNotesOff (1), 256);
                    midi.addEvent (juce::MidiMessage::allNotesOff (2), 256);
                }

                midiPlayer.playBlock (input, firstBlockSize, midi, "MIDI");
            }
        }

        // Every step so far played without a play head; now a transport runs, changing tempo.
        void playTransport()
        {
            BlockPlayer transportPlayer (environment, *instance, isInstrument, firstBlockSize, &latency);
            ChangingTransport transport;
            instance->setPlayHead (nullptr);
            transportPlayer.playBlock (Signal::noise, firstBlockSize, {}, "no play head");

            instance->setPlayHead (&transport);
            transport.start (firstRate);

            for (int block = 0; block < 8; ++block)
            {
                transportPlayer.playBlock (Signal::noise, firstBlockSize, {}, "transport running");
                transport.advance (firstBlockSize);
            }

            transport.stop();
            transportPlayer.playBlock (Signal::noise, firstBlockSize, {}, "transport stopped");
            instance->setPlayHead (nullptr);
            transportPlayer.playBlock (Signal::noise, firstBlockSize, {}, "no play head");
        }

        void restoreState()
        {
            juce::MemoryBlock state;
            instance->getStateInformation (state);
            instance->setStateInformation (state.getData(), (int) state.getSize());
            player->playAllSignals();
        }

        void release() { instance->releaseResources(); }

        // Each layout it accepts, prepared and played; then back to its own.
        void playLayouts()
        {
            const auto original = instance->getBusesLayout();

            for (const auto& layout : findLayoutsToTry (original))
            {
                if (! instance->checkBusesLayoutSupported (layout) || ! instance->setBusesLayout (layout))
                    continue;

                const auto described = describeLayout (layout);
                environment.log ("[Scanner] Check layout: " + described.toStdString());
                instance->prepareToPlay (firstRate, firstBlockSize);
                BlockPlayer layoutPlayer (environment, *instance, isInstrument, firstBlockSize, &latency);
                layoutPlayer.playBlock (Signal::impulse, firstBlockSize, {}, described);

                for (int block = 0; block < 3; ++block)
                    layoutPlayer.playBlock (Signal::noise, firstBlockSize, {}, described);

                instance->releaseResources();
            }

            if (! instance->setBusesLayout (original))
                environment.log ("[Scanner] Check layout: the plug-in did not take its own layout back");
        }

        // The rates hosts run at besides 48 kHz; 44.1 kHz is the next step's.
        void playSampleRates()
        {
            for (const auto& [rate, described] : { std::pair { 22050.0, "at 22.05 kHz" }, std::pair { 88200.0, "at 88.2 kHz" },
                                                   std::pair { 96000.0, "at 96 kHz" }, std::pair { 192000.0, "at 192 kHz" } })
            {
                instance->prepareToPlay (rate, firstBlockSize);
                BlockPlayer ratePlayer (environment, *instance, isInstrument, firstBlockSize);
                ratePlayer.playBlock (Signal::impulse, firstBlockSize, {}, described);
                ratePlayer.playBlock (Signal::noise, firstBlockSize, {}, described);
                instance->releaseResources();
            }
        }

        void prepareAgain() { instance->prepareToPlay (secondRate, secondBlockSize); }

        void processAgain() { BlockPlayer (environment, *instance, isInstrument, secondBlockSize).playAllSignals(); }

        // As a host does when its device's block grows: prepared again while it plays.
        void prepareWithoutRelease()
        {
            instance->prepareToPlay (firstRate, largerBlockSize);
            BlockPlayer larger (environment, *instance, isInstrument, largerBlockSize, &latency);
            larger.playBlock (Signal::impulse, largerBlockSize, {}, "1024 samples");

            for (int block = 0; block < 3; ++block)
                larger.playBlock (Signal::noise, largerBlockSize, {}, "1024 samples");
        }

        // A second instance, alive beside the first, takes the first one's state as a session
        // copies a track; what it plays fresh is compared with a third instance's below.
        void createSecond()
        {
            instance->getStateInformation (playedState);
            second = createInstance();
            secondOutput = playFresh (*second);
        }

        void playTwoInstances()
        {
            instance->prepareToPlay (firstRate, firstBlockSize);
            BlockPlayer first (environment, *instance, isInstrument, firstBlockSize, &latency);
            BlockPlayer other (environment, *second, isInstrument, firstBlockSize);

            for (int block = 0; block < 8; ++block)
            {
                first.playBlock (Signal::noise, firstBlockSize, {}, "the first of two");
                other.playBlock (Signal::noise, firstBlockSize, {}, "the second of two");
            }

            instance->releaseResources();
            second->releaseResources();
        }

        void deleteBoth()
        {
            player.reset();
            parameters.reset();
            instance.reset();
            second.reset();
        }

        // The third is made after both were deleted, with what they left behind, under the
        // other heap pattern: only memory it never wrote makes it play differently.
        void createAfterDelete()
        {
            environment.useHeapPattern (Pattern::second);
            third = createInstance();
            thirdOutput = playFresh (*third);
            environment.useHeapPattern (Pattern::first);
        }

        // A plug-in may be random by design (noise, a clock, threads): a fourth instance made as
        // the second, under the same pattern, tells. Only when it plays as the second did does
        // the third's difference count.
        void compareInstances()
        {
            const auto block = findFirstDifference (secondOutput, thirdOutput);

            if (block == 0)
                return;

            auto fourth = createInstance();
            const auto fourthOutput = playFresh (*fourth);
            fourth->releaseResources();
            fourth.reset();

            if (findFirstDifference (secondOutput, fourthOutput) == 0)
                throw StepFailure { "two fresh instances played block " + juce::String ((int) block) + " ("
                                    + secondOutput[std::min (block, secondOutput.size()) - 1].signal
                                    + ") differently: the output depends on uninitialised memory" };

            environment.log ("[Scanner] Check: fresh instances made alike play differently; random by design, not compared");
        }

        void deleteThird()
        {
            third->releaseResources();
            third.reset();
        }

        /** A fresh instance, given the first one's played state before its first prepare, plays
            all the signals; what it put out is kept. */
        std::vector<BlockPlayer::Output> playFresh (juce::AudioPluginInstance& fresh)
        {
            fresh.setStateInformation (playedState.getData(), (int) playedState.getSize());
            fresh.prepareToPlay (firstRate, firstBlockSize);
            BlockPlayer freshPlayer (environment, fresh, isInstrument, firstBlockSize);
            freshPlayer.keepOutput();
            freshPlayer.playAllSignals();
            return freshPlayer.getOutput();
        }

        const CreateInstance createInstance;
        const bool isInstrument;
        Messages::CheckReport& report;
        CheckEnvironment& environment;
        LatencyWatch latency;

        std::unique_ptr<juce::AudioPluginInstance> instance, second, third;
        std::unique_ptr<ParameterSet> parameters;
        std::unique_ptr<BlockPlayer> player;   // the one of process, which restore state plays on
        juce::MemoryBlock playedState;         // the first one's, for the second and the third
        std::vector<BlockPlayer::Output> secondOutput, thirdOutput;
    };

    CheckRun::CheckRun (CreateInstance create, bool isInstrument, Messages::CheckReport& report, CheckEnvironment& environment)
        : steps (std::make_unique<Steps> (std::move (create), isInstrument, report, environment))
    {
    }

    CheckRun::~CheckRun() = default;

    void CheckRun::run() { steps->run(); }

    int CheckRun::getLatency() const noexcept { return steps->getLatency(); }
}
