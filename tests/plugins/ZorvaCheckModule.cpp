// One source for the modules that list cleanly but fail one step of a check: ZORVA_CHECK_MODULE
// is the index of the module's facts in ZorvaTestPlugins::Checked::modules. Each has one or two
// audio effects whose component is also its processor and its controller, with no parameters
// unless its fault or its trait needs some; the fault is in one of them. Listing never activates
// an instance, so every fault waits for one that was played.

#include "TestModuleBases.h"
#include "TestPlugins.h"

#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstevents.h>
#include <pluginterfaces/vst/ivstparameterchanges.h>
#include <pluginterfaces/vst/ivstprocesscontext.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if ! defined (ZORVA_CHECK_MODULE) && ! defined (ZORVA_CHECK_MANY_MODULE)
#error "Define ZORVA_CHECK_MODULE as an index into ZorvaTestPlugins::Checked::modules, or ZORVA_CHECK_MANY_MODULE into manyClassModules"
#endif

using namespace Steinberg;

namespace
{
    namespace Checked = ZorvaTestPlugins::Checked;
    using Fault = Checked::Fault;
    using Trait = Checked::Trait;

#ifdef ZORVA_CHECK_MANY_MODULE
    // Both branches define the same name, so the code below serves either table through the
    // members they share, such as numClasses and effectAt.
    constexpr const auto& module = Checked::manyClassModules[ZORVA_CHECK_MANY_MODULE];
#else
    constexpr const auto& module = Checked::modules[ZORVA_CHECK_MODULE];
#endif

    void effectTuid (int classIndex, TUID tuid)
    {
        const auto classId = module.classIdAt (classIndex);

        // Each 32-bit word of the class id is written highest byte first: for i = 5 that is word 1
        // shifted by 16, its second byte. A word 0x12345678 becomes 12 34 56 78.
        for (int i = 0; i < 16; ++i)
            tuid[i] = static_cast<int8> ((classId[(size_t) i / 4] >> (24 - 8 * (i % 4))) & 0xff);
    }

    /** Kept as a store the compiler cannot drop, also in a sanitized build. */
    __attribute__ ((no_sanitize ("undefined"))) void crashWithSegv()
    {
        // The pointer is volatile too, so its null is found at run time and the store is really
        // attempted.
        volatile int* volatile target = nullptr;
        *target = 1;
    }

    /** What a played instance leaves behind in the module, for the faults that outlive it. */
    std::atomic<bool> nextCreationCrashes { false }, unloadCrashes { false }, laterOutputIsNan { false };

    /** Zero, read at run time: what it multiplies is 0 whatever it was, so the compiler cannot drop
        the read of it. */
    volatile int zeroGain = 0;

    struct CrashAtUnloadOnceArmed
    {
        // Runs when the module is unloaded, or at the end of the process if it is still loaded
        // then, after the host has let go of its instances.
        ~CrashAtUnloadOnceArmed()
        {
            // setActive arms it in a module with crashAtUnload, so one that was merely listed
            // unloads without a crash.
            if (! unloadCrashes)
                return;

            if (const char* slowMs = std::getenv (Checked::slowUnloadVariable); slowMs != nullptr)
            {
                // This is the CPU time of the process, not the time on the wall, so the wait has
                // to be a busy loop: a sleep would hardly move it. A value of "250" burns a
                // quarter of a second.
                const auto cpuSeconds = [] { return (double) std::clock() / CLOCKS_PER_SEC; };
                const auto end = cpuSeconds() + std::atoi (slowMs) / 1000.0;

                // Reading and writing a volatile keeps the loop from being optimised away, and
                // adding 0 leaves the value that process relies on.
                while (cpuSeconds() < end)
                    zeroGain = zeroGain + 0;
            }

            crashWithSegv();
        }
    };

    CrashAtUnloadOnceArmed crashAtUnload;

    /** useFreedGlobal's table, there from when the module is loaded until an instance frees it. */
    float tableStorage[16] {};
    // "Freeing" the table means setting this pointer to null in terminate. The storage stays, so
    // the next activation fails for certain instead of depending on the heap.
    float* sharedTable = tableStorage;

    /** crashWhenTwoPlay's scratch buffer: the instance activated last holds it. */
    const void* scratchOwner = nullptr;

    /** randomByDesign's seeds: each instance its own. */
    std::atomic<unsigned> nextSeed { 1 };

    //==============================================================================
    /** A parameter as the controller describes it. */
    struct ParameterFacts
    {
        std::string title;
        Vst::ParamID id;
        int32 flags;
        Vst::ParamValue defaultValue;
    };

    // Shared by the list of parameters and by takeParameterChanges, which crashes when a change
    // for this id arrives.
    constexpr Vst::ParamID hiddenParameterId = 3;

    // The order here is the index order the host sees in getParameterInfo, and the instance's
    // values are kept in the same order.
    std::vector<ParameterFacts> parametersOf (const Checked::ModuleFacts& facts)
    {
        std::vector<ParameterFacts> parameters;

        // The default of 0.5 keeps the parameter away from 1, the value that sets off the crash.
        if (facts.fault == Fault::crashOnParameterAtOne)
            parameters.push_back ({ "Drive", 1, Vst::ParameterInfo::kCanAutomate, 0.5 });

        if (facts.trait == Trait::likeJuce)
        {
            // Gain and Mix are the two counted. Hidden carries the automation flag as well, but is
            // left out of the number.
            static_assert (Checked::numAutomatable == 2);
            parameters.push_back ({ "Gain", 1, Vst::ParameterInfo::kCanAutomate, 0.5 });
            parameters.push_back ({ "Mix", 2, Vst::ParameterInfo::kCanAutomate, 1.0 });
            parameters.push_back ({ "Hidden", hiddenParameterId, Vst::ParameterInfo::kCanAutomate | Vst::ParameterInfo::kIsHidden, 0.0 });

            // As JUCE's VST3 wrapper makes them: 16 channels of 130 controllers, flags 0, from
            // the offset of a plug-in with managed parameters.
            for (int channel = 0, p = 0; channel < 16; ++channel)
                for (int controller = 0; controller < Checked::numEmulatedMidiControllers / 16; ++controller, ++p)
                    parameters.push_back ({ "MIDI CC " + std::to_string (channel) + "|" + std::to_string (controller),
                                            (Vst::ParamID) (0x6d636d00 + p), 0, 0.0 });
        }

        return parameters;
    }

    //==============================================================================
    class CheckedEffect final : public Vst::IComponent,
                                public Vst::IAudioProcessor,
                                public Vst::IEditController
    {
    public:
        // Each construction takes the next seed, so two instances of the same class start their
        // noise from different numbers.
        explicit CheckedEffect (int index)
            : classIndex (index), effect (module.effectAt (index)), parameters (parametersOf (module)), seed (nextSeed++)
        {
            for (const auto& parameter : parameters)
                values.push_back (parameter.defaultValue);
        }

        tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
        {
            // IPluginBase and FUnknown are bases of both the component and the controller, so a
            // plain cast would be ambiguous. Always going through IComponent also gives the object
            // one identity, whichever interface the host asks from.
            if (FUnknownPrivate::iidEqual (iid, Vst::IComponent_iid) || FUnknownPrivate::iidEqual (iid, IPluginBase_iid)
                || FUnknownPrivate::iidEqual (iid, FUnknown_iid))
                *obj = static_cast<Vst::IComponent*> (this);
            else if (FUnknownPrivate::iidEqual (iid, Vst::IAudioProcessor_iid))
                *obj = static_cast<Vst::IAudioProcessor*> (this);
            else if (FUnknownPrivate::iidEqual (iid, Vst::IEditController_iid))
                *obj = static_cast<Vst::IEditController*> (this);
            else
            {
                *obj = nullptr;
                return kNoInterface;
            }

            // The pointer handed out carries a reference of its own, which the caller has to
            // release; createEffect counts on this.
            addRef();
            return kResultOk;
        }

        uint32 PLUGIN_API addRef() override { return references.add(); }
        uint32 PLUGIN_API release() override { return references.release (this); }

        // IPluginBase, for the component and the controller alike
        tresult PLUGIN_API initialize (FUnknown*) override { return kResultOk; }

        tresult PLUGIN_API terminate() override
        {
            // Listing the module terminates its component too, but never one that was played.
            if (wasActivated)
            {
                // Everything in this branch needs an earlier activation, so a host that creates,
                // lists and terminates an instance does not set it off.
                failIf (Fault::crashOnDelete);

                if (hasFault (Fault::useFreedGlobal))
                    sharedTable = nullptr;
                // Read in process by instances of the module's other class: the one that played
                // spoils its neighbour, not itself.
                if (hasFault (Fault::poisonsLaterOutput))
                    laterOutputIsNan = true;
            }

            return kResultOk;
        }

        // IComponent
        tresult PLUGIN_API getControllerClassId (TUID) override { return kNotImplemented; }
        tresult PLUGIN_API setIoMode (Vst::IoMode) override { return kNotImplemented; }

        int32 PLUGIN_API getBusCount (Vst::MediaType type, Vst::BusDirection dir) override
        {
            // An event input is offered just for crashOnMidiNote, which needs somewhere for the
            // host to send a note.
            if (type == Vst::kEvent)
                return dir == Vst::kInput && hasFault (Fault::crashOnMidiNote) ? 1 : 0;

            if (dir == Vst::kOutput)
                return effect.numOutputChannels > 0 ? 1 : 0;

            // A stereo input with a mono sidechain makes two buses: the main one is index 0 and
            // the sidechain index 1.
            return (effect.numInputChannels > 0 ? 1 : 0) + (effect.sidechainChannels > 0 ? 1 : 0);
        }

        tresult PLUGIN_API getBusInfo (Vst::MediaType type, Vst::BusDirection dir, int32 index, Vst::BusInfo& bus) override
        {
            if (index < 0 || index >= getBusCount (type, dir))
                return kInvalidArgument;

            // Clearing first leaves the name empty. Each bus is active by default, which is why
            // sidechainActive starts as true.
            bus = {};
            bus.mediaType = type;
            bus.direction = dir;
            bus.flags = Vst::BusInfo::kDefaultActive;

            if (type == Vst::kEvent)
            {
                bus.channelCount = 16;
                bus.busType = Vst::kMain;
                return kResultOk;
            }

            bus.channelCount = channelsOf (dir, index);
            bus.busType = index == 0 ? Vst::kMain : Vst::kAux;
            return kResultOk;
        }

        tresult PLUGIN_API getRoutingInfo (Vst::RoutingInfo&, Vst::RoutingInfo&) override { return kNotImplemented; }

        tresult PLUGIN_API activateBus (Vst::MediaType type, Vst::BusDirection dir, int32 index, TBool state) override
        {
            // Input bus 1 is the sidechain, the one bus whose state process looks at; other
            // requests are accepted and not recorded.
            if (type == Vst::kAudio && dir == Vst::kInput && index == 1)
                sidechainActive = state != 0;

            return kResultOk;
        }

        tresult PLUGIN_API setActive (TBool state) override
        {
            if (state)
            {
                // Comes before wasActivated is set, so an instance that fails here has not yet
                // armed any of the later faults.
                failIf (Fault::crashInPrepare);
                // Noted before the flag changes below, for the memory fault that must strike once
                // per instance.
                const auto firstActivation = ! wasActivated;

                // The capacity is fixed at the first activation and stays, even if processing is
                // set up again. Prepared for 512 and later for 1024, the instance still has room
                // for 512, and a block of 1024 sets off crashOnLargerBlock.
                if (! wasActivated)
                    bufferCapacity = setUpBlockSize;

                wasActivated = true;

                if (hasFault (Fault::crashAtUnload))
                    unloadCrashes = true;

                // The table is null once another instance has played and been terminated, so the
                // first one to be activated in a module gets past this.
                if (hasFault (Fault::useFreedGlobal) && sharedTable == nullptr)
                    crashWithSegv();

                // The latest activation takes the buffer from whoever held it; process compares
                // the holder with itself.
                if (hasFault (Fault::crashWhenTwoPlay))
                    scratchOwner = this;

                // Never cleared: what the line holds before it is written is the heap's.
                if (hasFault (Fault::readsUninitialisedMemory))
                    delayLine.reset (new float[delayLength]);

                // A later activation neither takes the memory again nor hangs, even though the
                // release in between gave it back.
                if (hasFault (Fault::takesMemoryInPrepare) && firstActivation)
                {
                    takeMemory();

                    // Being set is enough, whatever the value. The call then never returns and the
                    // memory stays taken.
                    if (std::getenv (Checked::memoryHogHangsVariable) != nullptr)
                        for (;;)
                            std::this_thread::sleep_for (std::chrono::seconds (1));
                }
            }
            else if (wasActivated)
            {
                // Reached on deactivation after at least one activation; a host that deactivates
                // an unused instance passes by.
                failIf (Fault::crashInRelease);

                if (hasFault (Fault::poisonsNextCreation))
                    nextCreationCrashes = true;

                // Cleared by its holder alone: if another instance has taken the buffer since, it
                // keeps it.
                if (scratchOwner == this)
                    scratchOwner = nullptr;

                // The next activation allocates a new line, again with unwritten contents.
                delayLine.reset();
                taken.reset();
            }

            return kResultOk;
        }

        // The state of the component and of the controller: one byte, read back as written; two
        // for crashOnForeignState once it has played.
        tresult PLUGIN_API setState (IBStream* stream) override
        {
            // JUCE sets up processing as it creates an instance: a first prepare is the first activation.
            if (! wasActivated)
                failIf (Fault::crashOnStateBeforePrepare);

            // State given before the first activation and state given after it are separate
            // faults, so a host that restores at just one of those moments meets just one of them.
            if (wasActivated)
            {
                failIf (Fault::crashOnRestore);

                if (hasFault (Fault::throwOnRestore))
                    throw std::runtime_error (Checked::restoreExceptionText);

                // From the next block on, process derives its silence from the unwritten member.
                // Without a restore the output stays plain zeros.
                outputIsUninitialised = hasFault (Fault::uninitialisedOutput);
            }

            // Room for two bytes, since the number that arrives tells a fresh state from one saved
            // after playing.
            char bytes[2] = {};
            int32 read = 0;

            if (stream == nullptr || stream->read (bytes, 2, &read) != kResultOk || read < 1)
                return kResultFalse;

            // What it learned while playing goes into a table only an instance that played has.
            if (read == 2 && ! hasPlayed)
                failIf (Fault::crashOnForeignState);

            return kResultOk;
        }

        tresult PLUGIN_API getState (IBStream* stream) override
        {
            const char bytes[2] = { 1, 2 };
            // Only an instance that has played writes two bytes. It can read them back itself, but
            // a new instance given the same state crashes in setState.
            const auto size = hasFault (Fault::crashOnForeignState) && hasPlayed ? 2 : 1;
            // IBStream::write takes a non-const pointer although it just reads from it, hence the
            // cast.
            return stream != nullptr ? stream->write (const_cast<char*> (bytes), size, nullptr) : kInvalidArgument;
        }

        // IAudioProcessor
        tresult PLUGIN_API setBusArrangements (Vst::SpeakerArrangement* inputs, int32 numIns, Vst::SpeakerArrangement* outputs,
                                               int32 numOuts) override
        {
            // Mono or stereo throughout for crashInMono, the default layout for crashWithoutSidechain,
            // nothing else for the others.
            if (hasFault (Fault::crashInMono) && numIns == 1 && numOuts == 1 && inputs[0] == outputs[0]
                && (inputs[0] == Vst::SpeakerArr::kMono || inputs[0] == Vst::SpeakerArr::kStereo))
            {
                // Remembered because channelsOf answers from it afterwards, for input and output
                // alike.
                mainArrangement = inputs[0];
                return kResultTrue;
            }

            if (hasFault (Fault::crashWithoutSidechain) && numIns == 2 && numOuts == 1 && inputs[0] == Vst::SpeakerArr::kStereo
                && inputs[1] == Vst::SpeakerArr::kMono && outputs[0] == Vst::SpeakerArr::kStereo)
                return kResultTrue;

            // A refusal sends the host to getBusArrangement for the layout the effect does have.
            return kResultFalse;
        }

        tresult PLUGIN_API getBusArrangement (Vst::BusDirection dir, int32 index, Vst::SpeakerArrangement& arrangement) override
        {
            if (index < 0 || index >= getBusCount (Vst::kAudio, dir))
                return kInvalidArgument;

            // One channel is mono and any other number is reported as stereo.
            arrangement = channelsOf (dir, index) == 1 ? Vst::SpeakerArr::kMono : Vst::SpeakerArr::kStereo;
            return kResultOk;
        }

        tresult PLUGIN_API canProcessSampleSize (int32 size) override { return size == Vst::kSample32 ? kResultTrue : kResultFalse; }

        uint32 PLUGIN_API getLatencySamples() override
        {
            // 0 until a block has been played, so a host that asks while listing or at the first
            // prepare gets 0, and one that asks later gets the other value.
            return module.trait == Trait::likeJuce && hasPlayed ? (uint32) Checked::latencyOncePlayed : 0;
        }

        tresult PLUGIN_API setupProcessing (Vst::ProcessSetup& setup) override
        {
            // 96000 itself passes; 192000 fails.
            if (setup.sampleRate > 96000.0)
                failIf (Fault::crashAbove96kHz);

            // Just noted here: it becomes the capacity when the instance is first activated.
            setUpBlockSize = setup.maxSamplesPerBlock;
            return kResultOk;
        }

        tresult PLUGIN_API setProcessing (TBool) override { return kResultOk; }
        uint32 PLUGIN_API getTailSamples() override { return 0; }

        tresult PLUGIN_API process (Vst::ProcessData& data) override
        {
            // Parameters and events come before the check for an empty block, because a host may
            // send changes with no samples. Their faults can therefore strike in such a block as
            // well.
            takeParameterChanges (data.inputParameterChanges);
            takeEvents (data.inputEvents);

            if (data.numSamples == 0)
                failIf (Fault::crashOnZeroSamples);

            // Past this point there is an output bus to write to and at least one sample, which
            // the lines below depend on.
            if (data.numSamples <= 0 || data.numOutputs <= 0)
                return kResultOk;

            // These three wait for a block with samples; an empty one has already returned.
            failIf (Fault::crashInProcess);
            failIf (Fault::hangInProcess);
            failIf (Fault::exitInProcess);
            takeTransport (data.processContext);

            if (data.numSamples > bufferCapacity)
                failIf (Fault::crashOnLargerBlock);

            // If A is activated and then B, B holds the buffer: A's next block crashes and B's
            // does not. Once B is released nobody holds it, and A plays on.
            if (scratchOwner != nullptr && scratchOwner != this)
                failIf (Fault::crashWhenTwoPlay);

            // The sidechain can be missing in three ways: its bus is not passed, the host switched
            // it off, or its first channel has no buffer.
            if (hasFault (Fault::crashWithoutSidechain) && (data.numInputs < 2 || ! sidechainActive || data.inputs[1].channelBuffers32[0] == nullptr))
                crashWithSegv();

            auto& out = data.outputs[0];

            if (out.numChannels == 1)
                failIf (Fault::crashInMono);

            // The counter moves only in a module with that fault, and the block after the allowed
            // number is the first with NaN. The second half is for the class that did not do the
            // poisoning, once an instance of the other was played and terminated.
            const auto nan = (hasFault (Fault::nanAfterBlocks) && ++numBlocks > Checked::nanAfterBlocks) || (laterOutputIsNan && classIndex != module.faultyClass);

            // A ramp from one gain to the next over the block's steps: none in a block of 1.
            const auto rampStep = hasFault (Fault::nanInOneSampleBlock) ? 1.0f / (float) (data.numSamples - 1) : 0.0f;

            // The same silence either way, but the second derived from a member nothing ever wrote.
            const auto silence = outputIsUninitialised ? (float) (neverWritten * zeroGain) : 0.0f;

            // In a block of 1 rampStep is 1 / 0, infinity, and 0 times infinity is NaN. From 2
            // samples on it is finite and the sum is plain 0.
            for (int32 c = 0; c < out.numChannels; ++c)
                for (int32 s = 0; s < data.numSamples; ++s)
                    out.channelBuffers32[c][s] = nan ? std::numeric_limits<float>::quiet_NaN() : silence + 0.0f * rampStep;

            // The loop above overwrites the buffers, so the delay and the noise, which add to
            // them, have to come after it.
            playDelayLine (data);
            addNoise (out, data.numSamples);
            // Set at the very end: an empty block, or one that failed, does not count as played
            // for the state and the latency.
            hasPlayed = true;
            return kResultOk;
        }

        // IEditController: the parameters of parametersOf, no editor
        tresult PLUGIN_API setComponentState (IBStream*) override { return kResultOk; }
        int32 PLUGIN_API getParameterCount() override { return (int32) parameters.size(); }

        tresult PLUGIN_API getParameterInfo (int32 index, Vst::ParameterInfo& info) override
        {
            if (index < 0 || index >= getParameterCount())
                return kInvalidArgument;

            const auto& parameter = parameters[(size_t) index];
            info = {};
            info.id = parameter.id;
            info.flags = parameter.flags;
            info.defaultNormalizedValue = parameter.defaultValue;

            // Copied character by character because the target holds 16-bit characters. It stops
            // one short of the end, so the zeros from clearing info close the string.
            for (size_t i = 0; i < parameter.title.size() && i + 1 < std::size (info.title); ++i)
                info.title[i] = (Vst::TChar) parameter.title[i];

            return kResultOk;
        }

        tresult PLUGIN_API getParamStringByValue (Vst::ParamID, Vst::ParamValue, Vst::String128) override { return kInvalidArgument; }
        tresult PLUGIN_API getParamValueByString (Vst::ParamID, Vst::TChar*, Vst::ParamValue&) override { return kInvalidArgument; }
        // Plain and normalized values are the same here, both from 0 to 1.
        Vst::ParamValue PLUGIN_API normalizedParamToPlain (Vst::ParamID, Vst::ParamValue value) override { return value; }
        Vst::ParamValue PLUGIN_API plainParamToNormalized (Vst::ParamID, Vst::ParamValue value) override { return value; }

        Vst::ParamValue PLUGIN_API getParamNormalized (Vst::ParamID id) override
        {
            const auto index = indexOf (id);
            // An id that is not in the list reads as 0 rather than as an error, since this call
            // has no way to report one.
            return index >= 0 ? values[(size_t) index] : 0.0;
        }

        tresult PLUGIN_API setParamNormalized (Vst::ParamID id, Vst::ParamValue value) override
        {
            const auto index = indexOf (id);

            if (index < 0)
                return kInvalidArgument;

            values[(size_t) index] = value;
            return kResultOk;
        }

        tresult PLUGIN_API setComponentHandler (Vst::IComponentHandler*) override { return kResultOk; }
        IPlugView* PLUGIN_API createView (FIDString) override { return nullptr; }

    private:
        // Normally one class has the fault. In a module made of numbered copies each copy has it,
        // whatever faultyClass says.
        bool hasFault (Fault fault) const { return module.fault == fault && (module.faultyClass == classIndex || module.numCopies > 0); }

        /** Resident, not just reserved: each page written, through a pointer the compiler cannot
            see through. */
        void takeMemory()
        {
            // One byte per 4096 is enough, as the first write is what makes the system back a page
            // with memory: 1 MB takes 256 writes.
            constexpr size_t size = (size_t) Checked::memoryTakenInPrepareMegabytes * 1024 * 1024, page = 4096;
            taken.reset (new char[size]);
            volatile char* const pages = taken.get();

            for (size_t i = 0; i < size; i += page)
                pages[i] = 1;
        }

        // Returns only if this instance does not have the fault. Otherwise it hangs, ends the
        // process or crashes, so callers need no code for afterwards.
        void failIf (Fault fault) const
        {
            if (! hasFault (fault))
                return;

            // Sleeps instead of spinning, so the hang shows as a call that does not return and not
            // as a busy processor.
            if (fault == Fault::hangInProcess)
                for (;;)
                    std::this_thread::sleep_for (std::chrono::seconds (1));

            // An orderly exit from inside the plug-in, with a status the tests know, so that it
            // can be told from a crash.
            if (fault == Fault::exitInProcess)
                std::exit (ZorvaTestPlugins::exitStatus);

            crashWithSegv();
        }

        int channelsOf (Vst::BusDirection dir, int32 index) const
        {
            if (dir == Vst::kOutput || index == 0)
            {
                const auto defaultChannels = dir == Vst::kInput ? effect.numInputChannels : effect.numOutputChannels;

                // This fault follows the layout agreed in setBusArrangements; the others keep the
                // channel counts from their facts.
                if (hasFault (Fault::crashInMono))
                    return mainArrangement == Vst::SpeakerArr::kMono ? 1 : 2;

                return defaultChannels;
            }

            return effect.sidechainChannels;
        }

        // Gives the place in parameters, which is also the place in values, or -1 for an unknown
        // id.
        int indexOf (Vst::ParamID id) const
        {
            for (size_t i = 0; i < parameters.size(); ++i)
                if (parameters[i].id == id)
                    return (int) i;

            return -1;
        }

        void takeParameterChanges (Vst::IParameterChanges* changes)
        {
            if (changes == nullptr)
                return;

            for (int32 i = 0; i < changes->getParameterCount(); ++i)
            {
                auto* queue = changes->getParameterData (i);
                int32 offset = 0;
                Vst::ParamValue value = 0.0;

                // The last point of the queue stands for the whole block: with 0.2 and then 0.8,
                // the parameter becomes 0.8. A 1.0 followed by 0.5 in the same block goes
                // unnoticed.
                if (queue == nullptr || queue->getPointCount() <= 0 || queue->getPoint (queue->getPointCount() - 1, offset, value) != kResultOk)
                    continue;

                // A host does not automate what is hidden from it.
                if (module.trait == Trait::likeJuce && queue->getParameterId() == hiddenParameterId)
                    crashWithSegv();

                if (value >= 1.0)
                    failIf (Fault::crashOnParameterAtOne);

                // The controller's own setter, so the host reads the automated value back. Its
                // refusal of an unknown id is dropped here.
                setParamNormalized (queue->getParameterId(), value);
            }
        }

        void takeEvents (Vst::IEventList* events)
        {
            if (events == nullptr)
                return;

            for (int32 i = 0; i < events->getEventCount(); ++i)
            {
                Vst::Event event {};

                // A note-on is what counts; other events, a note-off among them, pass.
                if (events->getEvent (i, event) == kResultOk && event.type == Vst::Event::kNoteOnEvent)
                    failIf (Fault::crashOnMidiNote);
            }
        }

        void takeTransport (const Vst::ProcessContext* context)
        {
            // Without a playing transport and a valid tempo, the block is neither compared nor
            // remembered, so the last tempo survives a pause.
            if (context == nullptr || (context->state & Vst::ProcessContext::kPlaying) == 0
                || (context->state & Vst::ProcessContext::kTempoValid) == 0)
                return;

            // 0 means that no tempo was seen yet. A first 120 is just stored; 140 after it sets
            // off the fault.
            if (lastTempo > 0.0 && context->tempo != lastTempo)
                failIf (Fault::crashOnTempoChange);

            lastTempo = context->tempo;
        }

        /** A delay: each output sample gets what the line held delayLength samples before. */
        void playDelayLine (Vst::ProcessData& data)
        {
            // There is a line only in a module with readsUninitialisedMemory, and only while the
            // instance is active.
            if (delayLine == nullptr)
                return;

            auto& out = data.outputs[0];

            for (int32 s = 0; s < data.numSamples; ++s)
            {
                // Read before it is overwritten: the slot still holds the sample from 256 steps
                // ago, or, in the first round, whatever the allocation contained. That is how
                // unwritten memory reaches the output.
                const auto delayed = delayLine[delayPosition];
                delayLine[delayPosition] = data.numInputs > 0 ? data.inputs[0].channelBuffers32[0][s] : 0.0f;
                // After slot 255 comes slot 0 again. The position lives on between blocks, so the
                // delay does not depend on the block size.
                delayPosition = (delayPosition + 1) % delayLength;

                for (int32 c = 0; c < out.numChannels; ++c)
                    out.channelBuffers32[c][s] += delayed;
            }
        }

        void addNoise (Vst::AudioBusBuffers& out, int32 numSamples)
        {
            if (module.trait != Trait::randomByDesign)
                return;

            for (int32 c = 0; c < out.numChannels; ++c)
                for (int32 s = 0; s < numSamples; ++s)
                {
                    // Unsigned arithmetic wraps around by definition, so the overflow is fine. The
                    // seed runs on across channels and blocks, so the channels get different
                    // noise.
                    seed = seed * 1664525u + 1013904223u;
                    // The upper 24 bits divided by 2^24 give 0 up to just under 1, and a tenth of
                    // that is added. Seed 1 becomes 1015568748, which gives about 0.236 and so
                    // adds about 0.024.
                    out.channelBuffers32[c][s] += (float) (seed >> 8) / (float) (1u << 24) * 0.1f;
                }
        }

        static constexpr int delayLength = 256;

        const int classIndex;
        const ZorvaTestPlugins::ClassFacts& effect;
        const std::vector<ParameterFacts> parameters;
        // Parallel to parameters: filled in the constructor and changed by the host or by
        // automation.
        std::vector<Vst::ParamValue> values;
        ZorvaTestPlugins::ReferenceCount references;
        std::unique_ptr<float[]> delayLine;
        std::unique_ptr<char[]> taken;   // takesMemoryInPrepare's, while active
        int delayPosition = 0;
        int numBlocks = 0;
        int32 setUpBlockSize = 0, bufferCapacity = 0;   // crashOnLargerBlock's buffer, sized at the first activation
        // Stereo until a host agrees on something else; crashInMono needs a mono layout to strike.
        Vst::SpeakerArrangement mainArrangement = Vst::SpeakerArr::kStereo;
        double lastTempo = 0.0;
        unsigned seed;
        bool wasActivated = false, hasPlayed = false, sidechainActive = true;
        bool outputIsUninitialised = false;
        int neverWritten;   // left as the allocator gave it, on purpose
    };

    //==============================================================================
    class CheckedFactory final : public ZorvaTestPlugins::TestFactoryBase<>
    {
    public:
        int32 PLUGIN_API countClasses() override { return module.numClasses(); }

        tresult PLUGIN_API getClassInfo (int32 index, PClassInfo* info) override
        {
            if (index < 0 || index >= module.numClasses())
                return kInvalidArgument;

            TUID cid;
            effectTuid (index, cid);
            *info = PClassInfo (cid, PClassInfo::kManyInstances, kVstAudioEffectClass, nameOf (index).c_str());
            return kResultOk;
        }

        tresult PLUGIN_API getClassInfo2 (int32 index, PClassInfo2* info) override
        {
            if (index < 0 || index >= module.numClasses())
                return kInvalidArgument;

            const auto& effect = module.effectAt (index);
            TUID cid;
            effectTuid (index, cid);
            *info = PClassInfo2 (cid, PClassInfo::kManyInstances, kVstAudioEffectClass, nameOf (index).c_str(), 0, effect.subCategories,
                                 ZorvaTestPlugins::vendor, effect.version, kVstVersionString);
            return kResultOk;
        }

        tresult PLUGIN_API createInstance (FIDString cid, FIDString iid, void** obj) override
        {
            *obj = nullptr;

            for (int index = 0; index < module.numClasses(); ++index)
            {
                TUID ours;
                effectTuid (index, ours);

                // Despite its string type, cid points to 16 raw bytes, which may contain zeros, so
                // it is compared as memory and not as text.
                if (std::memcmp (ours, cid, sizeof (TUID)) != 0)
                    continue;

                // The poisoner's own class still makes instances: only the other one breaks.
                if (nextCreationCrashes && index != module.faultyClass)
                    crashWithSegv();

                return createEffect (index, iid, obj);
            }

            return kInvalidArgument;
        }

    private:
        /** A copy's name is its effect's with its number: "Zorva Many Hang 1". */
        static std::string nameOf (int index)
        {
            const std::string name = module.effectAt (index).name;
            // Numbers start at 1, so index 0 is copy 1. An effect that is not a copy keeps its
            // plain name.
            return module.numCopies > 0 ? name + " " + std::to_string (index + 1) : name;
        }

        static tresult createEffect (int classIndex, FIDString iid, void** obj)
        {
            // Born with one reference, which belongs to this function. A successful query makes it
            // two and the release leaves the host's one; after a failed query the release deletes
            // the instance, and obj is null.
            auto* instance = new CheckedEffect (classIndex);
            const auto result = instance->queryInterface (iid, obj);
            instance->release();
            return result;
        }
    };

    // One factory for the whole module: its reference count never deletes it, so it is there for
    // each call of GetPluginFactory.
    CheckedFactory factory;
}

extern "C"
{
    SMTG_EXPORT_SYMBOL bool ModuleEntry (void*) { return true; }
    // Nothing is torn down here. The crash at unload comes from a static destructor, so this call
    // still succeeds before it.
    SMTG_EXPORT_SYMBOL bool ModuleExit() { return true; }

    SMTG_EXPORT_SYMBOL IPluginFactory* PLUGIN_API GetPluginFactory()
    {
        // The caller gets a reference of its own, which it is expected to release.
        factory.addRef();
        return &factory;
    }
}
