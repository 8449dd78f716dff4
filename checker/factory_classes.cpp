#include "checker_requests.h"
#include "scanner_application.h"
#include "scanner_text.h"

#include <zorva/ScannerMessages.h>

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>

#include <dlfcn.h>
#include <sys/utsname.h>

#include <cstring>
#include <iterator>
#include <string>

// The checker's answer to "UCLS". JUCE 7 lists a class only when IPluginFactory::getClassInfo
// gives it the category kVstAudioEffectClass (it ignores what the call returns and reads the
// zeroed PClassInfo it passed): a class described only by IPluginFactory3::getClassInfoUnicode
// is never listed. JUCE cannot say so, so the module is loaded here as JUCE loads it, and asked.
namespace FactoryClasses
{
    namespace Sdk = Steinberg;

    /** Where JUCE 7's VST3 format looks for a bundle's module on Linux, whatever the bundle is. */
    juce::File findModuleBinary (const juce::File& bundle)
    {
        struct utsname names = {};
        const juce::String machine (::uname (&names) == 0 ? names.machine : "");

        return bundle.getChildFile ("Contents").getChildFile (machine + "-linux").getChildFile (bundle.getFileNameWithoutExtension() + ".so");
    }

    /** As JUCE compares a category; the field need not end in a zero. */
    bool isAudioModuleClass (const Sdk::char8 (&category)[Sdk::PClassInfo::kCategorySize])
    {
        return std::strncmp (category, kVstAudioEffectClass, sizeof (category)) == 0;
    }

    /** A name field, up to its zero or its end; a surrogate without its pair becomes U+FFFD. */
    juce::String fromUtf16 (const Sdk::char16 (&text)[Sdk::PClassInfo::kNameSize])
    {
        const auto isHigh = [] (juce::juce_wchar c) { return c >= 0xd800 && c < 0xdc00; };
        const auto isLow = [] (juce::juce_wchar c) { return c >= 0xdc00 && c < 0xe000; };
        const auto size = std::size (text);
        juce::String name;

        for (size_t i = 0; i < size && text[i] != 0; ++i)
        {
            auto c = (juce::juce_wchar) text[i];

            if (isHigh (c) && i + 1 < size && isLow ((juce::juce_wchar) text[i + 1]))
                c = 0x10000 + ((c - 0xd800) << 10) + ((juce::juce_wchar) text[++i] - 0xdc00);
            else if (isHigh (c) || isLow (c))
                c = 0xfffd;

            name << juce::String::charToString (c);
        }

        return name;
    }

    struct Answer
    {
        juce::StringArray classNames;
        juce::String error;   // the module could not be asked
    };

    /** Opens the module as JUCE's DLLHandle does (dlopen, ModuleEntry, GetPluginFactory) and
        closes it the same way (the factory released, ModuleExit, dlclose). */
    Answer askFactory (const juce::File& binary)
    {
        juce::DynamicLibrary library;

        if (! library.open (binary.getFullPathName()))
        {
            const auto* why = ::dlerror();
            return { {}, "cannot load " + binary.getFullPathName() + (why != nullptr ? ": " + juce::String::fromUTF8 (why) : juce::String()) };
        }

        using EntryFunction = bool (PLUGIN_API*) (void*);
        using ExitFunction = bool (PLUGIN_API*)();
        using FactoryFunction = Sdk::IPluginFactory* (PLUGIN_API*)();

        if (auto* entry = (EntryFunction) library.getFunction ("ModuleEntry"); entry != nullptr && ! entry (library.getNativeHandle()))
            return { {}, "its ModuleEntry failed" };

        const auto exitModule = [&library] {
            if (auto* exit = (ExitFunction) library.getFunction ("ModuleExit"))
                exit();
        };

        auto* getFactory = (FactoryFunction) library.getFunction ("GetPluginFactory");
        auto* factory = getFactory != nullptr ? getFactory() : nullptr;

        if (factory == nullptr)
        {
            exitModule();
            return { {}, "it has no plug-in factory" };
        }

        Sdk::IPluginFactory3* factory3 = nullptr;

        if (factory->queryInterface (Sdk::IPluginFactory3_iid, reinterpret_cast<void**> (&factory3)) != Sdk::kResultOk)
            factory3 = nullptr;

        Answer answer;

        const auto numClasses = factory->countClasses();

        for (Sdk::int32 i = 0; i < numClasses; ++i)
        {
            Sdk::PClassInfo info;
            factory->getClassInfo (i, &info);

            if (isAudioModuleClass (info.category))
                continue;   // JUCE sees it

            Sdk::PClassInfoW wide;

            if (factory3 != nullptr && factory3->getClassInfoUnicode (i, &wide) == Sdk::kResultOk && isAudioModuleClass (wide.category))
                answer.classNames.add (fromUtf16 (wide.name));
        }

        if (factory3 != nullptr)
            factory3->release();

        factory->release();
        exitModule();
        return answer;
    }
}

void CheckerRequestHandler::findClassesOnlyInUtf16 (PluginScannerWorker& worker, const juce::String& fileOrIdentifier)
{
    FactoryClasses::Answer answer;

    try
    {
        answer = FactoryClasses::askFactory (FactoryClasses::findModuleBinary (juce::File (fileOrIdentifier)));
    }
    catch (const std::exception& e)
    {
        answer.error = "Exception: " + juce::String::fromUTF8 (e.what());
    }
    catch (...)
    {
        answer.error = "Unknown exception";
    }

    if (answer.error.isNotEmpty())
    {
        log ("[Scanner] Cannot ask the factory: " + ScannerText::forLog (answer.error));
        worker.sendError (fileOrIdentifier, answer.error);
    }
    else
    {
        log ("[Scanner] Found " + std::to_string (answer.classNames.size()) + " classes described only in UTF-16");
        worker.sendMessage ([&] (juce::OutputStream& out) {
            zorva::ScannerMessages::writeUtf16ClassesResult (out, fileOrIdentifier, answer.classNames, ScannerText::writeStringField);
        });
    }

    worker.sendComplete();
}
