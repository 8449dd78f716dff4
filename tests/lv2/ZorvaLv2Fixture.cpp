// One small LV2 effect, a gain with one audio input, one audio output and a control port, which
// fails where its fixture says (TestLv2Plugins.h); ZORVA_LV2_FIXTURE is its index there.

#include "TestLv2Plugins.h"

#include <lv2/core/lv2.h>
#include <lv2/state/state.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <string>

namespace
{
    using ZorvaTestLv2Plugins::Fault;

    // Picked when compiled, so each built plug-in has one fixture, and with it one fault.
    constexpr auto fixture = ZorvaTestLv2Plugins::fixtures[ZORVA_LV2_FIXTURE];
    // The descriptor keeps a bare pointer into this string, so it has to live as long as the
    // module and be declared before the descriptor.
    const std::string uri = std::string (ZorvaTestLv2Plugins::uriPrefix) + fixture.name;

    enum Port : uint32_t
    {
        // The values 0, 1 and 2 are the port indexes the host passes to connectPort, so their
        // order must match the ports in the plug-in's description.
        input,
        output,
        gain
    };

    struct Gain
    {
        // All three stay null until the host connects the port; run checks each before using it.
        const float* in = nullptr;
        float* out = nullptr;
        const float* level = nullptr;
    };

    int liveInstances = 0;

    // A real SIGSEGV, in a build with UndefinedBehaviorSanitizer too, which would stop a null
    // store itself with an exit status of its own.
    [[noreturn]] __attribute__ ((no_sanitize ("undefined"))) void crash()
    {
        // The pointer itself is volatile, so the compiler must read it at run time and cannot
        // assume that it is null.
        volatile int* volatile target = nullptr;
        *target = 1;
        // Keeps the promise of [[noreturn]] should the store ever come back.
        __builtin_trap();
    }

    void failAt (Fault fault)
    {
        if (fixture.fault == fault)
            crash();
    }

    LV2_Handle instantiate (const LV2_Descriptor*, double, const char*, const LV2_Feature* const*)
    {
        failAt (Fault::crashInInstantiate);
        ++liveInstances;
        // A failed allocation gives the host a null handle, as LV2 expects, rather than an
        // exception through a C interface.
        return new (std::nothrow) Gain();
    }

    void connectPort (LV2_Handle handle, uint32_t port, void* data)
    {
        auto& gain = *static_cast<Gain*> (handle);

        switch (port)
        {
            case input: gain.in = static_cast<const float*> (data); break;
            case output: gain.out = static_cast<float*> (data); break;
            // Qualified because the local reference named gain hides the enumerator.
            case Port::gain: gain.level = static_cast<const float*> (data); break;
            default: break;
        }
    }

    void activate (LV2_Handle) { failAt (Fault::crashInActivate); }

    void run (LV2_Handle handle, uint32_t numSamples)
    {
        failAt (Fault::crashInRun);
        const auto& gain = *static_cast<Gain*> (handle);

        if (gain.in == nullptr || gain.out == nullptr)
            return;

        const auto level = gain.level != nullptr ? *gain.level : 1.0f;

        // What the call's stack held before: the host's, as the plug-in never writes it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
        volatile float neverWritten[1024];
        // Added to each sample below, so what the stack held reaches the output. For other faults
        // it is 0: an input of 0.5 at level 2 gives 1.0.
        const auto leftOver = fixture.fault == Fault::uninitialisedLocal ? neverWritten[0] * neverWritten[0] : 0.0f;
#pragma GCC diagnostic pop

        for (uint32_t i = 0; i < numSamples; ++i)
            gain.out[i] = fixture.fault == Fault::nanOutput ? std::numeric_limits<float>::quiet_NaN() : gain.in[i] * level + leftOver;
    }

    void deactivate (LV2_Handle) {}

    void cleanup (LV2_Handle handle)
    {
        // With two instances alive, the first cleanup brings the count to 1 and passes; the second
        // brings it to 0 and crashes before the delete.
        if (--liveInstances == 0)
            failAt (Fault::crashInLastCleanup);

        delete static_cast<Gain*> (handle);
    }

    LV2_State_Status save (LV2_Handle, LV2_State_Store_Function, LV2_State_Handle, uint32_t, const LV2_Feature* const*)
    {
        return LV2_STATE_SUCCESS;
    }

    LV2_State_Status restore (LV2_Handle, LV2_State_Retrieve_Function, LV2_State_Handle, uint32_t, const LV2_Feature* const*)
    {
        failAt (Fault::crashOnRestore);
        return LV2_STATE_SUCCESS;
    }

    const void* extensionData (const char* extension)
    {
        // Static, because the host uses the pointer after this call has returned.
        static const LV2_State_Interface state { save, restore };
        return std::string (extension) == LV2_STATE__interface ? &state : nullptr;
    }

    const LV2_Descriptor descriptor { uri.c_str(), instantiate, connectPort, activate, run, deactivate, cleanup, extensionData };
}

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor (uint32_t index)
{
    // Null for index 1 tells the host that there are no more plug-ins.
    return index == 0 ? &descriptor : nullptr;
}
