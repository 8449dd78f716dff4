#pragma once

#include <zorva/results/PluginCheckResult.h>
#include <zorva/process/ScannerLocation.h>

#include <functional>
#include <vector>

namespace zorva
{
    /** Checks one plug-in before a host loads it: a fresh zorva-plugin-checker process opens
        it through JUCE's VST3 or LV2 hosting and plays it through a fixed sequence of steps
        (ScannerMessages::CheckStep), never opening its editor. A plug-in that crashes or
        hangs takes down only the checker, and the result names the step it was in. A checker
        that crashes or exits badly after its report, when the module is unloaded or before,
        fails the plug-in at CheckStep::unload.

        check() blocks for as long as the check takes, at most about its time limit; it may be
        called from any thread, also from several at once.
    */
    class PluginChecker
    {
    public:
        /** How the checks run. */
        struct Options
        {
            /** Runs each checker under valgrind's memcheck (Debian's valgrind package), which fails a
                plug-in at the first use of uninitialised memory, at the step it came in: "process:
                uses uninitialised memory in process". Any other memory error it finds fails the
                plug-in too: "has a memory error (Invalid read of size 4) in process". A check takes
                much longer: valgrind's start-up adds about 2 s, and the plug-in's code runs 10 to
                50 times slower; its time limit is memoryCheckSlowdown times longer. Without
                valgrind no plug-in is checked. */
            bool memoryCheck = false;

            /** The valgrind to run; with none, the one on PATH. */
            juce::File valgrind;

            /** The most resident memory a checker may hold while it checks a plug-in, in MB, the
                module's own included: a plug-in that takes more fails at the step it went over
                in, "prepare: used more than 1024 MB in prepare". 0: the default for as many
                checks at once as there are cores, defaultMemoryBoundMegabytes(). Under the
                memory check valgrind's own memory counts too. */
            int memoryBoundMegabytes = 0;
        };

        /** With no executable named, the checker beside the scanner that ScannerLocation finds
            (ScannerLocation::findChecker()). */
        explicit PluginChecker (juce::File checkerExecutable = {});
        PluginChecker (juce::File checkerExecutable, Options options);

        /** An LV2 description is one JUCE's LV2PluginFormat gave: pluginFormatName "LV2",
            fileOrIdentifier the plug-in's URI. The checker finds it in the standard LV2 folders
            and in those LV2_PATH names in the caller's environment, which the checker inherits.

            shouldStop is polled while waiting; when it returns true the checker is killed and
            the result is notChecked, "cancelled". A file that is gone, before the check or by the
            end of one that did not pass, is notChecked too, "the file is gone: <path>"; so is a
            description the file does not answer to (its uid or name changed by an update), with
            what the file holds: "the file holds no plug-in "Foo" with uid 1a2b3c4d; it has 1: ...". */
        PluginCheckResult check (const juce::PluginDescription& description,
                                 double timeLimitSeconds = defaultTimeLimitSeconds,
                                 const std::function<bool()>& shouldStop = {}) const;

        /** Checks the plug-ins of one file, in their order, one after another in one checker,
            which loads the module once: one result for each.

            Blame is as for scans: a crash or hang in a checker that had checked another plug-in
            first is confirmed alone, with check(), and so is any failure such a checker reports
            (non-finite output, an exception): what ran before may have left the module's state
            bad. Failing alone, that result stands; passing alone, the plug-in passes with a note
            saying what its reused checker did. After a crash or hang the plug-ins after it go to
            a fresh checker; after a reported failure they go on in the same one. A checker that
            checked several and then ended badly has each that passed in it confirmed alone the
            same way.

            However many plug-ins the file has, its checks, and those that confirm a fault alone,
            take at most fileCheckSeconds together (0: defaultFileCheckSeconds() of the time limit;
            under the memory check, memoryCheckSlowdown times longer, as the time limit is): a check
            that time cuts short, and each one it leaves no time for, is notChecked, "the file's
            check time (120 s) ran out", and blames no plug-in (FileCheckTime). */
        std::vector<PluginCheckResult> checkAll (const juce::Array<juce::PluginDescription>& pluginsOfOneFile,
                                                 double timeLimitSeconds = defaultTimeLimitSeconds,
                                                 const std::function<bool()>& shouldStop = {},
                                                 double fileCheckSeconds = 0.0) const;

        /** The time the checks of one file may take together, by default: fileCheckTimeLimits
            checks that each take their whole time limit. */
        static double defaultFileCheckSeconds (double timeLimitSeconds) noexcept { return timeLimitSeconds * fileCheckTimeLimits; }

        /** The audio classes of a bundle's module that JUCE 7 cannot list: those its factory
            describes only in UTF-16 (IPluginFactory3::getClassInfoUnicode), not through
            IPluginFactory::getClassInfo, the only description JUCE 7 lists a class from. A fresh
            checker loads the module as JUCE does, but asks its factory itself. */
        struct ClassesOnlyInUtf16
        {
            juce::StringArray names;   // none when every audio class has its 8-bit description
            juce::Result result = juce::Result::ok();
        };

        /** Fails when the checker could not tell: not found, it could not load the module, it
            crashed or hung (killed after timeLimitSeconds), or shouldStop() turned true. */
        ClassesOnlyInUtf16 findClassesOnlyInUtf16 (const juce::String& bundle, double timeLimitSeconds = defaultTimeLimitSeconds,
                                                   const std::function<bool()>& shouldStop = {}) const;

        const juce::File& getExecutable() const noexcept { return executable; }

        /** The memory bound each check is held to, in MB. */
        int getMemoryBoundMegabytes() const noexcept { return memoryBoundMegabytes; }

        /** The bound that leaves room for numChecksAtOnce checks: half the physical memory shared
            among them, so that the host and the rest of the machine keep the other half; but no
            less than minimumDefaultMemoryBoundMegabytes, which many a plug-in that loads samples or
            models in prepare needs, and which a machine with many cores and little memory then
            risks rather than failing such plug-ins. */
        static int defaultMemoryBoundMegabytes (int numChecksAtOnce);

        static constexpr int minimumDefaultMemoryBoundMegabytes = 1024;

        static constexpr const char* executableName = ScannerLocation::checkerExecutableName;
        static constexpr double defaultTimeLimitSeconds = 30.0;

        /** Room for a plug-in that hangs in a checker shared with others and again alone, and as much
            again for the rest of its file: at the default time limit, 2 minutes a file. */
        static constexpr double fileCheckTimeLimits = 4.0;

        /** How many times longer a check's time limit is under the memory check. Memcheck runs a
            plug-in's code 10 to 50 times slower: a reverb that computes much took 26 times as long
            (ZamVerb, 2.1 s, then 55 s), while for most plug-ins valgrind's start-up of about 2 s
            is most of the check. The waits for a checker to connect and to quit are as many times
            longer. */
        static constexpr double memoryCheckSlowdown = 30.0;

    private:
        /** Fails when the checks cannot run at all. */
        juce::Result canCheck() const;

        /** The time limit of one check as the checker gets it. */
        double scaled (double timeLimitSeconds) const noexcept;

        juce::File executable;
        bool memoryCheck = false;
        juce::File valgrind;   // with the memory check: the one that runs
        int memoryBoundMegabytes = 0;
    };
}
