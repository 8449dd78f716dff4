// One source for every test VST3 module: ZORVA_TEST_MODULE names the namespace
// in TestPlugins.h whose classes and behaviour this module has. Only what JUCE
// touches while listing a module is implemented: the factory and a component
// that can be initialised and asked for its audio buses.

#include "TestModuleBases.h"
#include "TestPlugins.h"

#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#ifndef ZORVA_TEST_MODULE
#error "Define ZORVA_TEST_MODULE as one of the module namespaces of TestPlugins.h"
#endif

using namespace Steinberg;

namespace
{
    namespace facts = ZorvaTestPlugins::ZORVA_TEST_MODULE;
    using ZorvaTestPlugins::Behaviour;
    using ZorvaTestPlugins::ClassFacts;

    // Each classId word supplies four bytes, highest first: a first word of 0x11223344 gives bytes
    // 11 22 33 44. For i = 5 the word is classId[1] and the shift is 16, its second-highest byte.
    void toTuid (const ClassFacts& c, TUID tuid)
    {
        // Byte order of INLINE_UID on non-COM platforms: each word big-endian.
        for (int i = 0; i < 16; ++i)
            tuid[i] = static_cast<int8> ((c.classId[(size_t) i / 4] >> (24 - 8 * (i % 4))) & 0xff);
    }

    // Compares all 16 raw bytes, because a class id may contain zeros and is not a terminated
    // string despite the FIDString type. The result points into facts::classes, which lives as
    // long as the module, so a component can keep a reference to it. An unknown id gives null.
    const ClassFacts* findClass (FIDString cid)
    {
        for (const auto& c : facts::classes)
        {
            TUID tuid;
            toTuid (c, tuid);

            if (std::memcmp (tuid, cid, sizeof (TUID)) == 0)
                return &c;
        }

        return nullptr;
    }

    // A meeting point for scans running at once: each scan leaves a file in a shared directory,
    // then polls until the expected number of files is there. Without both environment variables
    // it returns at once and the module lists normally.
    [[maybe_unused]] void gather()
    {
        namespace G = ZorvaTestPlugins::Gather;
        namespace fs = std::filesystem;

        const auto* directory = std::getenv (G::gatherDirectoryVariable);
        const auto* count = std::getenv (G::gatherCountVariable);

        if (directory == nullptr || count == nullptr)
            return;

        // One file per scan: a scanner reused for a second scan leaves a second file.
        static std::atomic<int> scanNumber { 0 };
        // The pid keeps processes apart and the counter keeps scans within a process apart:
        // process 4242 leaves "4242-1", then "4242-2". The file must exist before the counting
        // starts, since each scan's own file is part of the total.
        const auto mine = fs::path (directory) / (std::to_string (::getpid()) + "-" + std::to_string (++scanNumber));
        std::ofstream (mine).put ('\n');

        // Uses the error_code overloads, so a directory that can't be read ends the count early
        // instead of throwing. The wait below then simply tries again.
        const auto countFiles = [&] {
            std::error_code error;
            auto n = 0;

            for (auto it = fs::directory_iterator (directory, error); ! error && it != fs::directory_iterator(); it.increment (error))
                ++n;

            return n;
        };

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (G::gatherLimitSeconds);

        // The count is tested before the deadline, so a scan that finds everybody present goes on
        // even if it is late. A timeout leaves countClasses() as an exception.
        while (countFiles() < std::atoi (count))
        {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error ("the other scans never came");

            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
    }

    /** Writes "<prefix><pid>\n" to pidFile, replacing or appending; async-signal-safe. */
    void writePidLine (const char* pidFile, const char* prefix, bool append)
    {
        // The pid file is optional: callers pass the result of getenv() straight in, and null
        // means nothing is recorded.
        if (pidFile == nullptr)
            return;

        // Large enough without further checks: at most 32 characters of prefix, 10 digits for a
        // 32-bit pid and the newline make 43. Formatting is done by hand because the printf family
        // is not async-signal-safe.
        char text[64];
        int length = 0;

        while (prefix[length] != 0 && length < 32)
        {
            text[length] = prefix[length];
            ++length;
        }

        char digits[16];
        int numDigits = 0;

        // Digits come out lowest first, so 4207 is stored as 7, 0, 2, 4 and the next loop copies
        // them backwards. The numDigits == 0 test makes even a value of zero produce one digit.
        for (auto pid = static_cast<unsigned> (::getpid()); pid != 0 || numDigits == 0; pid /= 10)
            digits[numDigits++] = static_cast<char> ('0' + pid % 10);

        while (numDigits > 0)
            text[length++] = digits[--numDigits];

        text[length++] = '\n';
        // With O_APPEND each line goes to the current end of the file, so processes writing at
        // about the same time don't overwrite one another. That also needs the line to go out in
        // the single write() below.
        const auto fd = ::open (pidFile, O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);

        if (fd >= 0)
        {
            [[maybe_unused]] auto written = ::write (fd, text, static_cast<size_t> (length));
            ::close (fd);
        }
    }

    /** Only async-signal-safe calls in the child: the host process has other threads. */
    [[noreturn]] void runDaemon (const char* pidFile)
    {
        ::setsid();
        ::signal (SIGPIPE, SIG_IGN);
        // Written after setsid() and after SIGPIPE is ignored, so once the pid can be read the
        // process is in its own session and a closed output can no longer kill it.
        writePidLine (pidFile, "", false);

        static constexpr char line[] = "zorva test daemon still writing\n";
        const timespec pause { 0, 10 * 1000 * 1000 };

        // Writes without pause while somebody reads, and blocks when a pipe is full. Once the
        // reader has gone, write() fails instead of raising SIGPIPE, and the loop retries every 10
        // ms without using a whole core.
        for (;;)
            if (::write (1, line, sizeof (line) - 1) < 0)
                ::nanosleep (&pause, nullptr);   // nobody reads any more: live on regardless
    }

    /** Sleeps for ever, holding nothing of the scanner's but its standard output and error. */
    [[noreturn]] void sleepForEver (const char* pidFile, const char* role)
    {
        // Inherited descriptors would keep the scanner's other pipes and files open after it has
        // died, so their far ends would see no end of file. Closing a number that isn't open just
        // fails, so the whole range can be swept.
        for (int fd = 3; fd < 1024; ++fd)
            ::close (fd);

        // Comes after the descriptors are closed, because startDetachedDaemons() takes this line
        // as the sign that the process has settled. It appends, to keep the lines already written
        // by the others.
        writePidLine (pidFile, role, true);
        const timespec pause { 1, 0 };

        for (;;)
            ::nanosleep (&pause, nullptr);
    }

    /** See DetachedDaemons; only async-signal-safe calls in the children. */
    void startDetachedDaemons()
    {
        const auto* pidFile = std::getenv (ZorvaTestPlugins::daemonPidFileVariable);
        // Truncates the file, so it has to run before the first fork; later it could wipe out a
        // line that a child had already added. The children only append.
        writePidLine (pidFile, "scanner ", false);

        // The middle process moves to a process group of its own, forks and exits at once. The
        // grandchild inherits that group but has lost its parent, while it remains in the
        // scanner's session.
        if (::fork() == 0)
        {
            ::setpgid (0, 0);

            if (::fork() == 0)
                sleepForEver (pidFile, "orphan ");

            ::_exit (0);
        }

        // This child leaves the scanner's session altogether and leads a new session and process
        // group. Its own child, the member, inherits both, and here the parent stays alive beside
        // it.
        if (::fork() == 0)
        {
            ::setsid();

            if (::fork() == 0)
                sleepForEver (pidFile, "member ");

            sleepForEver (pidFile, "leader ");
        }

        // Answer only once all three are settled, so that a test sees them in their final shape.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);

        // Without a pid file there is nothing to watch, so the wait is skipped. If the lines don't
        // all arrive within 30 seconds, the scan carries on without an error.
        while (pidFile != nullptr && std::chrono::steady_clock::now() < deadline)
        {
            std::ifstream file (pidFile);
            int lines = 0;

            for (std::string line; std::getline (file, line);)
                ++lines;

            if (lines >= ZorvaTestPlugins::DetachedDaemons::numLines)
                break;

            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
    }

    /** The store must reach the hardware, also in a build with UndefinedBehaviorSanitizer,
    which would otherwise report it and exit instead of letting the SIGSEGV happen. */
    __attribute__ ((no_sanitize ("undefined"))) void crashWithSegv()
    {
        // Both volatile: otherwise GCC sees the pointer only ever holds null and drops the store.
        volatile int* volatile target = nullptr;
        *target = 1;
    }

    // The module that crashes late and the one that sets it off both build the path here, so they
    // agree on it as long as they see the same TMPDIR. If that is unset, the file is looked for in
    // /tmp.
    std::string lateCrashTriggerPath()
    {
        const auto* directory = std::getenv ("TMPDIR");
        return std::string (directory != nullptr ? directory : "/tmp") + "/" + ZorvaTestPlugins::LateCrash::triggerFileName;
    }

    /** See LateCrash: started once, and never joined (the module is linked -z nodelete, so the
        thread's code stays mapped after the host unloads the module). */
    [[maybe_unused]] void startLateCrashThread()
    {
        static std::atomic<bool> started { false };

        // exchange() returns the previous value, so only the first caller gets past this line,
        // however often the host asks for the class count.
        if (started.exchange (true))
            return;

        namespace L = ZorvaTestPlugins::LateCrash;
        const auto* delay = std::getenv (L::delayVariable);
        const auto delayMs = delay != nullptr ? std::atoll (delay) : (long long) L::crashDelayMilliseconds;

        const auto* armFile = std::getenv (L::armFileVariable);

        // Everything is captured by value because the detached thread outlives this call. The
        // environment is also read beforehand, on the calling thread.
        std::thread ([delayMs, trigger = lateCrashTriggerPath(), armed = std::string (armFile != nullptr ? armFile : "")] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (delayMs);
            // If an arm file is named, the delay alone is not enough: with a delay of 200 ms, the
            // thread goes on waiting after 200 ms until that file exists. The trigger file is
            // checked separately in the loop and ends the wait at once, whatever the delay or arm
            // file.
            const auto delayIsOver = [&] {
                return std::chrono::steady_clock::now() >= deadline && (armed.empty() || ::access (armed.c_str(), F_OK) == 0);
            };

            while (! delayIsOver() && ::access (trigger.c_str(), F_OK) != 0)
                std::this_thread::sleep_for (std::chrono::milliseconds (5));

            crashWithSegv();
        }).detach();
    }

    /** See Victim. */
    [[maybe_unused]] bool isLateCrashLoaded()
    {
        // A line of the maps listing ends with the path of the mapped file, so comparing line ends
        // finds the library. The leading slash makes the whole file name match, not just the tail
        // of a longer one. The size test keeps the subtraction from wrapping on short lines.
        std::ifstream maps ("/proc/self/maps");
        const auto soName = std::string ("/") + ZorvaTestPlugins::LateCrash::name + ".so";

        for (std::string line; std::getline (maps, line);)
            if (line.size() >= soName.size() && line.compare (line.size() - soName.size(), soName.size(), soName) == 0)
                return true;

        return false;
    }

    /** See UnloadCrash. */
    struct CrashWhenDestroyed
    {
        ~CrashWhenDestroyed() { crashWithSegv(); }
    };

    // Runs on every countClasses() call, with the branch picked at compile time. Branches that
    // return, such as starting a daemon, let the module go on to report its classes normally. The
    // order matters for printBytesThenCrash, which matches two blocks in turn.
    void misbehave()
    {
        if constexpr (facts::behaviour == Behaviour::abortProcess)
            std::abort();

        // SIGSTOP can't be caught or ignored. If the process is continued later, raise() returns
        // and the listing carries on as usual.
        if constexpr (facts::behaviour == Behaviour::stopOwnProcess)
            ::raise (SIGSTOP);

        if constexpr (facts::behaviour == Behaviour::crashOnUnload)
        {
            // Being a function-local static, it is built on the first pass here, and its
            // destructor runs when the library is unloaded or, failing that, at normal process
            // exit. A module that was never asked for its classes therefore doesn't crash.
            static CrashWhenDestroyed crashOnUnload;
        }

        if constexpr (facts::behaviour == Behaviour::crashLater)
            startLateCrashThread();

        if constexpr (facts::behaviour == Behaviour::setOffLateCrash)
        {
            // Only acts when the late-crashing module is still mapped in this same process;
            // scanned on its own, this module lists normally. Creating the trigger file makes the
            // other module's thread crash, and the endless loop keeps this scan in progress until
            // that happens.
            if (isLateCrashLoaded())
            {
                if (const auto* armFile = std::getenv (ZorvaTestPlugins::LateCrash::armFileVariable))
                    std::ofstream (armFile).flush();

                std::ofstream (lateCrashTriggerPath()).flush();

                for (;;)
                    std::this_thread::sleep_for (std::chrono::seconds (1));
            }
        }

        if constexpr (facts::behaviour == Behaviour::startDaemon)
        {
            const auto* pidFile = std::getenv (ZorvaTestPlugins::daemonPidFileVariable);

            // The child never returns from runDaemon(), while the parent goes on to answer the
            // host. The daemon inherits standard output and so keeps it open after the scanner has
            // ended.
            if (::fork() == 0)
                runDaemon (pidFile);
        }

        if constexpr (facts::behaviour == Behaviour::startDetachedDaemons)
            startDetachedDaemons();

        if constexpr (facts::behaviour == Behaviour::throwStdException)
            throw std::runtime_error (ZorvaTestPlugins::stdExceptionMessage);

        if constexpr (facts::behaviour == Behaviour::throwNonStdException)
            throw ZorvaTestPlugins::nonStdExceptionValue;

        if constexpr (facts::behaviour == Behaviour::printBytesThenCrash)
        {
            // Uses write() on both descriptors because text in a stdio buffer would be lost in the
            // crash that follows. The empty if only consumes the result, as a failed write changes
            // nothing here.
            for (const auto fd : { 1, 2 })
                if (::write (fd, ZorvaTestPlugins::garbageOutput, std::strlen (ZorvaTestPlugins::garbageOutput)) < 0) {}
        }

        if constexpr (facts::behaviour == Behaviour::crash || facts::behaviour == Behaviour::printBytesThenCrash)
            crashWithSegv();

        if constexpr (facts::behaviour == Behaviour::hang)
            for (;;)
                std::this_thread::sleep_for (std::chrono::seconds (1));

        // As plug-ins do it: exit() runs the host's atexit handlers and static destructors.
        if constexpr (facts::behaviour == Behaviour::exitProcess)
            std::exit (ZorvaTestPlugins::exitStatus);

        // hangOnUnload meets the other scans here too, so that they are all loaded before any of
        // them goes on to unload.
        if constexpr (facts::behaviour == Behaviour::gather || facts::behaviour == Behaviour::hangOnUnload)
            gather();

        if constexpr (facts::behaviour == Behaviour::dropPipesThenExit)
        {
            // The named FIFOs to the host; anonymous pipes (the output) stay open.
            for (int fd = 3; fd < 4096; ++fd)
            {
                struct stat info = {};
                char link[64], target[4096];
                std::snprintf (link, sizeof (link), "/proc/self/fd/%d", fd);
                const auto length = ::readlink (link, target, sizeof (target) - 1);

                // The link of a named FIFO is an absolute path, while an anonymous pipe reads like
                // "pipe:[123]", so the first character tells them apart. readlink() adds no
                // terminator, but only target[0] is examined, and only when length is positive.
                // Numbers that aren't open fail fstat().
                if (::fstat (fd, &info) == 0 && S_ISFIFO (info.st_mode) && length > 0 && target[0] == '/')
                    ::close (fd);
            }

            // For this long the host sees its pipes closed while the process is still alive.
            // _Exit() then ends it without running atexit handlers or static destructors.
            std::this_thread::sleep_for (std::chrono::milliseconds (ZorvaTestPlugins::slowExitMilliseconds));
            std::_Exit (ZorvaTestPlugins::exitStatus);
        }
    }

    //==============================================================================
    class TestComponent final : public Vst::IComponent
    {
    public:
        explicit TestComponent (const ClassFacts& c) : classFacts (c) {}

        // One pointer serves all three ids because IComponent derives from IPluginBase, which
        // derives from FUnknown. The added reference belongs to the caller. Any other interface is
        // refused, with *obj set to null.
        tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
        {
            if (FUnknownPrivate::iidEqual (iid, Vst::IComponent_iid)
                || FUnknownPrivate::iidEqual (iid, IPluginBase_iid)
                || FUnknownPrivate::iidEqual (iid, FUnknown_iid))
            {
                addRef();
                *obj = this;
                return kResultOk;
            }

            *obj = nullptr;
            return kNoInterface;
        }

        uint32 PLUGIN_API addRef() override { return references.add(); }
        uint32 PLUGIN_API release() override { return references.release (this); }

        tresult PLUGIN_API initialize (FUnknown*) override { return kResultOk; }
        tresult PLUGIN_API terminate() override { return kResultOk; }

        tresult PLUGIN_API getControllerClassId (TUID) override { return kNotImplemented; }
        tresult PLUGIN_API setIoMode (Vst::IoMode) override { return kNotImplemented; }

        int32 PLUGIN_API getBusCount (Vst::MediaType type, Vst::BusDirection dir) override
        {
            // Only instruments have an event bus, and it is a single input. Media types other than
            // event and audio have no buses.
            if (type == Vst::kEvent)
                return classFacts.isInstrument && dir == Vst::kInput ? 1 : 0;

            return type == Vst::kAudio ? (int32) busesFor (dir).size() : 0;
        }

        tresult PLUGIN_API getBusInfo (Vst::MediaType type, Vst::BusDirection dir, int32 index, Vst::BusInfo& bus) override
        {
            // Checking against getBusCount() also guarantees that the index into busesFor() below
            // is in range, since both use the same list.
            if (index < 0 || index >= getBusCount (type, dir))
                return kInvalidArgument;

            bus = {};
            bus.mediaType = type;
            bus.direction = dir;
            bus.channelCount = type == Vst::kEvent ? 16 : busesFor (dir)[(size_t) index];
            bus.busType = index == 0 ? Vst::kMain : Vst::kAux;
            bus.flags = Vst::BusInfo::kDefaultActive;   // JUCE only counts channels of default-active buses
            return kResultOk;
        }

        tresult PLUGIN_API getRoutingInfo (Vst::RoutingInfo&, Vst::RoutingInfo&) override { return kNotImplemented; }
        tresult PLUGIN_API activateBus (Vst::MediaType, Vst::BusDirection, int32, TBool) override { return kResultOk; }
        tresult PLUGIN_API setActive (TBool) override { return kResultOk; }
        tresult PLUGIN_API setState (IBStream*) override { return kNotImplemented; }
        tresult PLUGIN_API getState (IBStream*) override { return kNotImplemented; }

    private:
        /** The channels of each audio bus, main bus first; a main bus of no channels is no bus. */
        std::vector<int32> busesFor (Vst::BusDirection dir) const
        {
            // Rebuilt from the class facts on each call. Two input channels with a one-channel
            // sidechain give {2, 1} for the input direction, so index 0 is reported as main and
            // index 1 as aux. The sidechain never appears among the outputs.
            std::vector<int32> buses;
            const auto main = dir == Vst::kInput ? classFacts.numInputChannels : classFacts.numOutputChannels;

            if (main > 0)
                buses.push_back (main);

            if (dir == Vst::kInput && classFacts.sidechainChannels > 0)
                buses.push_back (classFacts.sidechainChannels);

            return buses;
        }

        // A reference, not a copy: it must refer to an entry of facts::classes, as findClass()
        // returns, which outlives the component.
        const ClassFacts& classFacts;
        ZorvaTestPlugins::ReferenceCount references;
    };

    //==============================================================================
    /** The factory of every module: an IPluginFactory2, or an IPluginFactory3 for Utf16Only. */
    template <typename FactoryInterface>
    class ListingFactory : public ZorvaTestPlugins::TestFactoryBase<FactoryInterface>
    {
    public:
        int32 PLUGIN_API countClasses() override
        {
            // The module's behaviour takes effect here, when the host starts listing, and not
            // while the library loads. The count is returned only if misbehave() returns.
            misbehave();
            return static_cast<int32> (facts::classes.size());
        }

        tresult PLUGIN_API getClassInfo (int32 index, PClassInfo* info) override
        {
            const auto* c = classAt (index);

            if (c == nullptr)
                return kInvalidArgument;

            TUID cid;
            toTuid (*c, cid);
            *info = PClassInfo (cid, PClassInfo::kManyInstances, kVstAudioEffectClass, c->name);
            return kResultOk;
        }

        tresult PLUGIN_API getClassInfo2 (int32 index, PClassInfo2* info) override
        {
            const auto* c = classAt (index);

            if (c == nullptr)
                return kInvalidArgument;

            TUID cid;
            toTuid (*c, cid);
            *info = PClassInfo2 (cid, PClassInfo::kManyInstances, kVstAudioEffectClass, c->name, 0,
                                 c->subCategories, ZorvaTestPlugins::vendor, c->version, kVstVersionString);
            return kResultOk;
        }

        tresult PLUGIN_API createInstance (FIDString cid, FIDString iid, void** obj) override
        {
            *obj = nullptr;
            const auto* c = findClass (cid);

            if (c == nullptr)
                return kInvalidArgument;

            // queryInterface() adds the caller's reference, and release() then gives up the one
            // held since construction. On success the caller is left as sole owner; if the
            // interface is refused, nobody keeps the component and *obj stays null.
            auto* component = new TestComponent (*c);
            const auto result = component->queryInterface (iid, obj);
            component->release();
            return result;
        }

    protected:
        // Null stands for a negative or too large index, which the callers turn into
        // kInvalidArgument.
        static const ClassFacts* classAt (int32 index)
        {
            return index >= 0 && static_cast<size_t> (index) < facts::classes.size() ? &facts::classes[(size_t) index]
                                                                                     : nullptr;
        }
    };

    /** Well-formed UTF-8 text into a UTF-16 field, cut to fit. */
    template <size_t size>
    void toUtf16 (const char* utf8, char16 (&field)[size])
    {
        size_t length = 0;

        for (auto* p = reinterpret_cast<const unsigned char*> (utf8); *p != 0;)
        {
            auto c = static_cast<char32_t> (*p++);
            // The lead byte tells how many bytes follow, and the mask keeps its payload bits. For
            // "é", bytes C3 A9, one byte follows: C3 & 1F is 3, and (3 << 6) | 29 gives E9.
            const auto numFollowing = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
            c &= numFollowing == 0 ? 0x7f : 0x3f >> numFollowing;

            // Also stops at the terminator, so a sequence that is cut short doesn't read past the
            // end of the text.
            for (int i = 0; i < numFollowing && *p != 0; ++i)
                c = (c << 6) | (*p++ & 0x3f);

            const auto numUnits = c >= 0x10000 ? 2u : 1u;

            // Keeps one unit free for the terminating zero and never splits a surrogate pair. In a
            // field of 4 holding 2 units, a pair would need 2 + 2 >= 4, so the text ends there.
            if (length + numUnits >= size)
                break;

            if (numUnits == 2)
            {
                // Above U+FFFF the value less 0x10000 is split into two halves of ten bits.
                // U+1F600 leaves 0xF600, which gives D83D and DE00.
                field[length++] = static_cast<char16> (0xd800 + ((c - 0x10000) >> 10));
                field[length++] = static_cast<char16> (0xdc00 + ((c - 0x10000) & 0x3ff));
            }
            else
            {
                field[length++] = static_cast<char16> (c);
            }
        }

        field[length] = 0;
    }

    /** See Utf16Only: only the UTF-16 description of a class is given. */
    class Utf16OnlyFactory final : public ListingFactory<IPluginFactory3>
    {
    public:
        // Refusing both older descriptions leaves getClassInfoUnicode() as the only way to learn
        // about the classes.
        tresult PLUGIN_API getClassInfo (int32, PClassInfo*) override { return kNotImplemented; }
        tresult PLUGIN_API getClassInfo2 (int32, PClassInfo2*) override { return kNotImplemented; }

        tresult PLUGIN_API getClassInfoUnicode (int32 index, PClassInfoW* info) override
        {
            const auto* c = classAt (index);

            if (c == nullptr)
                return kInvalidArgument;

            *info = PClassInfoW();
            toTuid (*c, info->cid);
            info->cardinality = PClassInfo::kManyInstances;
            // Copies at most one byte less than the field holds. The last byte keeps the zero from
            // PClassInfoW() above, so even text that is cut stays terminated.
            std::strncpy (info->category, kVstAudioEffectClass, sizeof (info->category) - 1);
            std::strncpy (info->subCategories, c->subCategories, sizeof (info->subCategories) - 1);
            toUtf16 (c->name, info->name);
            toUtf16 (ZorvaTestPlugins::vendor, info->vendor);
            toUtf16 (c->version, info->version);
            toUtf16 (kVstVersionString, info->sdkVersion);
            return kResultOk;
        }

        tresult PLUGIN_API setHostContext (FUnknown*) override { return kResultOk; }
    };

    using TestFactory = std::conditional_t<facts::behaviour == Behaviour::describeOnlyInUtf16, Utf16OnlyFactory, ListingFactory<IPluginFactory2>>;
    // The module's one factory, shared by every GetPluginFactory() call. Its type is fixed at
    // compile time by the module's behaviour.
    TestFactory factory;

    /** See UnloadHang: hangs for ever, or meets the other scanners' unloads and ends the process. */
    [[maybe_unused]] void hangOrMeetAtUnload()
    {
        if constexpr (facts::behaviour == Behaviour::hangOnUnload)
        {
            namespace U = ZorvaTestPlugins::UnloadHang;
            const auto* directory = std::getenv (U::meetingDirectoryVariable);
            const auto* count = std::getenv (U::meetingCountVariable);

            if (directory != nullptr && count != nullptr)
            {
                const std::string folder (directory);
                // Announces this process by a file named after its pid, which has to exist before
                // counting because the process counts itself as well.
                std::ofstream (folder + "/" + std::to_string (::getpid())).flush();

                for (;;)
                {
                    int alive = 0;

                    // An entry counts only if its name is a plain pid and that process still
                    // exists; signal 0 tests this without sending anything. The extension check is
                    // needed because atoi() would also read 4242 from "4242.met".
                    for (const auto& entry : std::filesystem::directory_iterator (folder))
                        if (const auto pid = std::atoi (entry.path().filename().c_str()); pid > 0 && entry.path().extension().empty()
                                                                                          && ::kill (pid, 0) == 0)
                            ++alive;

                    if (alive >= std::atoi (count))
                    {
                        // Leaves proof that the meeting took place before ending the process
                        // inside ModuleExit(), so the host never gets an answer to its unload.
                        std::ofstream (folder + "/" + std::to_string (::getpid()) + ".met").flush();
                        std::_Exit (0);
                    }

                    std::this_thread::sleep_for (std::chrono::milliseconds (10));
                }
            }

            // Reached when either meeting variable is unset: the unload then simply never returns.
            for (;;)
                std::this_thread::sleep_for (std::chrono::seconds (1));
        }
    }
}   // namespace

//==============================================================================
extern "C"
{
    SMTG_EXPORT_SYMBOL bool ModuleEntry (void*) { return true; }
    SMTG_EXPORT_SYMBOL bool ModuleExit()
    {
        // Does nothing for behaviours other than hangOnUnload, and the unload then reports
        // success.
        hangOrMeetAtUnload();
        return true;
    }

    SMTG_EXPORT_SYMBOL IPluginFactory* PLUGIN_API GetPluginFactory()
    {
        // Each call hands out a reference of its own, which the host gives back with release().
        factory.addRef();
        return &factory;
    }
}
