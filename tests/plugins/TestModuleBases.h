#pragma once

// What the test modules' factories and plug-in objects have in common, whatever they do.

#include "TestPlugins.h"

#include <pluginterfaces/base/ipluginbase.h>

#include <atomic>
#include <type_traits>

namespace ZorvaTestPlugins
{
    /** The host's references to an object that deletes itself at the last release. */
    class ReferenceCount
    {
    public:
        Steinberg::uint32 add() { return ++count; }

        template <typename Owner>
        Steinberg::uint32 release (Owner* owner)
        {
            const auto remaining = --count;

            if (remaining == 0)
                delete owner;

            return remaining;
        }

    private:
        std::atomic<Steinberg::uint32> count { 1 };
    };

    /** A factory that lives as long as its module: the host's references only keep count. It is
        the interfaces up to FactoryInterface, IPluginFactory2 or IPluginFactory3. */
    template <typename FactoryInterface = Steinberg::IPluginFactory2>
    class TestFactoryBase : public FactoryInterface
    {
    public:
        Steinberg::tresult PLUGIN_API queryInterface (const Steinberg::TUID iid, void** obj) override
        {
            using namespace Steinberg;
            constexpr auto isFactory3 = std::is_same_v<FactoryInterface, IPluginFactory3>;

            if ((isFactory3 && FUnknownPrivate::iidEqual (iid, IPluginFactory3_iid))
                || FUnknownPrivate::iidEqual (iid, IPluginFactory2_iid) || FUnknownPrivate::iidEqual (iid, IPluginFactory_iid)
                || FUnknownPrivate::iidEqual (iid, FUnknown_iid))
            {
                addRef();
                *obj = this;
                return kResultOk;
            }

            *obj = nullptr;
            return kNoInterface;
        }

        Steinberg::uint32 PLUGIN_API addRef() override { return ++refCount; }
        Steinberg::uint32 PLUGIN_API release() override { return --refCount; }

        Steinberg::tresult PLUGIN_API getFactoryInfo (Steinberg::PFactoryInfo* info) override
        {
            *info = Steinberg::PFactoryInfo (vendor, "", "", Steinberg::PFactoryInfo::kUnicode);
            return Steinberg::kResultOk;
        }

    private:
        std::atomic<Steinberg::uint32> refCount { 0 };
    };
}
