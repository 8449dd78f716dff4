// One source for the modules that list cleanly but fail one step of a check: ZORVA_CHECK_MODULE
// is the index of the module's facts in ZorvaTestPlugins::Checked::modules. Each has one or two
// audio effects whose component is also its processor and its controller, with no parameters;
// the fault is in one of them. Listing never activates an instance, so every fault waits for one
// that was played.

#include "TestModuleBases.h"
#include "TestPlugins.h"

#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>

#ifndef ZORVA_CHECK_MODULE
#error "Define ZORVA_CHECK_MODULE as an index into ZorvaTestPlugins::Checked::modules"
#endif

using namespace Steinberg;

namespace
{
    namespace Checked = ZorvaTestPlugins::Checked;
    using Fault = Checked::Fault;

    constexpr const auto& module = Checked::modules[ZORVA_CHECK_MODULE];

    void effectTuid (int classIndex, TUID tuid)
    {
        const auto& classId = module.effectAt (classIndex).classId;

        for (int i = 0; i < 16; ++i)
            tuid[i] = static_cast<int8> ((classId[(size_t) i / 4] >> (24 - 8 * (i % 4))) & 0xff);
    }

    /** Kept as a store the compiler cannot drop, also in a sanitized build. */
    __attribute__ ((no_sanitize ("undefined"))) void crashWithSegv()
    {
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
        ~CrashAtUnloadOnceArmed()
        {
            if (unloadCrashes)
                crashWithSegv();
        }
    };

    CrashAtUnloadOnceArmed crashAtUnload;

    //==============================================================================
    class CheckedEffect final : public Vst::IComponent,
                                public Vst::IAudioProcessor,
                                public Vst::IEditController
    {
    public:
        explicit CheckedEffect (int index) : classIndex (index), effect (module.effectAt (index)) {}

        tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
        {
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
                failIf (Fault::crashOnDelete);

                if (hasFault (Fault::poisonsLaterOutput))
                    laterOutputIsNan = true;
            }

            return kResultOk;
        }

        // IComponent
        tresult PLUGIN_API getControllerClassId (TUID) override { return kNotImplemented; }
        tresult PLUGIN_API setIoMode (Vst::IoMode) override { return kNotImplemented; }

        int32 PLUGIN_API getBusCount (Vst::MediaType type, Vst::BusDirection) override { return type == Vst::kAudio ? 1 : 0; }

        tresult PLUGIN_API getBusInfo (Vst::MediaType type, Vst::BusDirection dir, int32 index, Vst::BusInfo& bus) override
        {
            if (type != Vst::kAudio || index != 0)
                return kInvalidArgument;

            bus = {};
            bus.mediaType = type;
            bus.direction = dir;
            bus.channelCount = dir == Vst::kInput ? effect.numInputChannels : effect.numOutputChannels;
            bus.busType = Vst::kMain;
            bus.flags = Vst::BusInfo::kDefaultActive;
            return kResultOk;
        }

        tresult PLUGIN_API getRoutingInfo (Vst::RoutingInfo&, Vst::RoutingInfo&) override { return kNotImplemented; }
        tresult PLUGIN_API activateBus (Vst::MediaType, Vst::BusDirection, int32, TBool) override { return kResultOk; }

        tresult PLUGIN_API setActive (TBool state) override
        {
            if (state)
            {
                failIf (Fault::crashInPrepare);
                wasActivated = true;

                if (hasFault (Fault::crashAtUnload))
                    unloadCrashes = true;
            }
            else if (wasActivated)
            {
                failIf (Fault::crashInRelease);

                if (hasFault (Fault::poisonsNextCreation))
                    nextCreationCrashes = true;
            }

            return kResultOk;
        }

        // The state of the component and of the controller: one byte, read back as written.
        tresult PLUGIN_API setState (IBStream* stream) override
        {
            if (wasActivated)
            {
                failIf (Fault::crashOnRestore);

                if (hasFault (Fault::throwOnRestore))
                    throw std::runtime_error (Checked::restoreExceptionText);

                outputIsUninitialised = hasFault (Fault::uninitialisedOutput);
            }

            char byte = 0;
            int32 read = 0;
            return stream != nullptr && stream->read (&byte, 1, &read) == kResultOk ? kResultOk : kResultFalse;
        }

        tresult PLUGIN_API getState (IBStream* stream) override
        {
            char byte = 1;
            return stream != nullptr ? stream->write (&byte, 1, nullptr) : kInvalidArgument;
        }

        // IAudioProcessor
        tresult PLUGIN_API setBusArrangements (Vst::SpeakerArrangement*, int32, Vst::SpeakerArrangement*, int32) override
        {
            return kResultFalse;   // the default layout only
        }

        tresult PLUGIN_API getBusArrangement (Vst::BusDirection dir, int32 index, Vst::SpeakerArrangement& arrangement) override
        {
            if (index != 0)
                return kInvalidArgument;

            const auto channels = dir == Vst::kInput ? effect.numInputChannels : effect.numOutputChannels;
            arrangement = channels == 1 ? Vst::SpeakerArr::kMono : Vst::SpeakerArr::kStereo;
            return kResultOk;
        }

        tresult PLUGIN_API canProcessSampleSize (int32 size) override { return size == Vst::kSample32 ? kResultTrue : kResultFalse; }
        uint32 PLUGIN_API getLatencySamples() override { return 0; }
        tresult PLUGIN_API setupProcessing (Vst::ProcessSetup&) override { return kResultOk; }
        tresult PLUGIN_API setProcessing (TBool) override { return kResultOk; }
        uint32 PLUGIN_API getTailSamples() override { return 0; }

        tresult PLUGIN_API process (Vst::ProcessData& data) override
        {
            if (data.numSamples <= 0 || data.numOutputs <= 0)
                return kResultOk;

            failIf (Fault::crashInProcess);
            failIf (Fault::hangInProcess);

            const auto nan = (hasFault (Fault::nanAfterBlocks) && ++numBlocks > Checked::nanAfterBlocks) || laterOutputIsNan;
            auto& out = data.outputs[0];

            // The same silence either way, but the second derived from a member nothing ever wrote.
            const auto silence = outputIsUninitialised ? (float) (neverWritten * zeroGain) : 0.0f;

            for (int32 c = 0; c < out.numChannels; ++c)
                for (int32 s = 0; s < data.numSamples; ++s)
                    out.channelBuffers32[c][s] = nan ? std::numeric_limits<float>::quiet_NaN() : silence;

            return kResultOk;
        }

        // IEditController: no parameters, no editor
        tresult PLUGIN_API setComponentState (IBStream*) override { return kResultOk; }
        int32 PLUGIN_API getParameterCount() override { return 0; }
        tresult PLUGIN_API getParameterInfo (int32, Vst::ParameterInfo&) override { return kInvalidArgument; }
        tresult PLUGIN_API getParamStringByValue (Vst::ParamID, Vst::ParamValue, Vst::String128) override { return kInvalidArgument; }
        tresult PLUGIN_API getParamValueByString (Vst::ParamID, Vst::TChar*, Vst::ParamValue&) override { return kInvalidArgument; }
        Vst::ParamValue PLUGIN_API normalizedParamToPlain (Vst::ParamID, Vst::ParamValue value) override { return value; }
        Vst::ParamValue PLUGIN_API plainParamToNormalized (Vst::ParamID, Vst::ParamValue value) override { return value; }
        Vst::ParamValue PLUGIN_API getParamNormalized (Vst::ParamID) override { return 0.0; }
        tresult PLUGIN_API setParamNormalized (Vst::ParamID, Vst::ParamValue) override { return kInvalidArgument; }
        tresult PLUGIN_API setComponentHandler (Vst::IComponentHandler*) override { return kResultOk; }
        IPlugView* PLUGIN_API createView (FIDString) override { return nullptr; }

    private:
        bool hasFault (Fault fault) const { return module.fault == fault && module.faultyClass == classIndex; }

        void failIf (Fault fault) const
        {
            if (! hasFault (fault))
                return;

            if (fault == Fault::hangInProcess)
                for (;;)
                    std::this_thread::sleep_for (std::chrono::seconds (1));

            crashWithSegv();
        }

        const int classIndex;
        const ZorvaTestPlugins::ClassFacts& effect;
        ZorvaTestPlugins::ReferenceCount references;
        int numBlocks = 0;
        bool wasActivated = false, outputIsUninitialised = false;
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
            *info = PClassInfo (cid, PClassInfo::kManyInstances, kVstAudioEffectClass, module.effectAt (index).name);
            return kResultOk;
        }

        tresult PLUGIN_API getClassInfo2 (int32 index, PClassInfo2* info) override
        {
            if (index < 0 || index >= module.numClasses())
                return kInvalidArgument;

            const auto& effect = module.effectAt (index);
            TUID cid;
            effectTuid (index, cid);
            *info = PClassInfo2 (cid, PClassInfo::kManyInstances, kVstAudioEffectClass, effect.name, 0, effect.subCategories,
                                 ZorvaTestPlugins::vendor, effect.version, kVstVersionString);
            return kResultOk;
        }

        tresult PLUGIN_API createInstance (FIDString cid, FIDString iid, void** obj) override
        {
            *obj = nullptr;

            if (nextCreationCrashes)
                crashWithSegv();

            for (int index = 0; index < module.numClasses(); ++index)
            {
                TUID ours;
                effectTuid (index, ours);

                if (std::memcmp (ours, cid, sizeof (TUID)) == 0)
                    return createEffect (index, iid, obj);
            }

            return kInvalidArgument;
        }

    private:
        static tresult createEffect (int classIndex, FIDString iid, void** obj)
        {
            auto* instance = new CheckedEffect (classIndex);
            const auto result = instance->queryInterface (iid, obj);
            instance->release();
            return result;
        }
    };

    CheckedFactory factory;
}

extern "C"
{
    SMTG_EXPORT_SYMBOL bool ModuleEntry (void*) { return true; }
    SMTG_EXPORT_SYMBOL bool ModuleExit() { return true; }

    SMTG_EXPORT_SYMBOL IPluginFactory* PLUGIN_API GetPluginFactory()
    {
        factory.addRef();
        return &factory;
    }
}
