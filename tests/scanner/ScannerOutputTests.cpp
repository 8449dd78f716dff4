// Where the scanner's log goes: standard output that nobody reads never stops
// it, and the log file is the very file it created.

#include "ScannerFixture.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

namespace
{
    /** Paths that do not exist, so each scan is quick and logs the path twice. */
    juce::String missingPath (int index, int length)
    {
        const juce::String tail ("/" + juce::String (index) + ".vst3");
        return "/nonexistent/" + juce::String::repeatedString ("p", length - 13 - tail.length()) + tail;
    }

    std::string readEverything (int fd)
    {
        std::string all;
        char buffer[65536];

        for (;;)
        {
            const auto got = ::read (fd, buffer, sizeof (buffer));

            if (got <= 0)
                return all;

            all.append (buffer, (size_t) got);
        }
    }
}

TEST_F (ScannerTest, AStandardOutputNobodyReadsNeverStopsTheScanner)
{
    // JUCE's coordinator, with its default stream flags, captures the worker's
    // output in a pipe and never reads it.
    sandbox.redirectStdoutTo ({});
    ASSERT_TRUE (coordinator.launchCapturingOutput (sandbox.getLauncher()));

    constexpr int numRequests = 400;

    for (int i = 0; i < numRequests; ++i)
        ASSERT_TRUE (coordinator.sendScan ("VST3", missingPath (i, 2000))) << "request " << i;

    EXPECT_TRUE (coordinator.waitForDone (numRequests, 120s));
    EXPECT_EQ (quitAndWait(), 0);
}

TEST_F (ScannerTest, LinesThatDoNotFitAFullPipeAreDroppedWholeAndNeverMix)
{
    // A pipe whose reader reads only once the scanner has ended.
    const auto fifo = sandbox.getRoot().getChildFile ("stdout-pipe").getFullPathName();
    ASSERT_EQ (::mkfifo (fifo.toRawUTF8(), 0600), 0);
    const auto reader = ::open (fifo.toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE (reader, 0);
    sandbox.redirectStdoutTo (fifo);

    ASSERT_TRUE (coordinator.launch (sandbox.getLauncher()));

    // Lines both within and beyond what a pipe takes in one piece (4096 bytes).
    // The long ones come from blocks of an unknown type, which are only logged:
    // every block stays within 4096 bytes itself, because JUCE's connection can
    // interleave a longer one with its pings.
    std::set<std::string> expected { "[Scanner] PluginScannerWorker constructor starting...",
                                     "[Scanner] About to register VST3 format...",
                                     "[Scanner] Registered VST3 format",
                                     "[Scanner] PluginScannerWorker constructor complete",
                                     "[Scanner] Initialized successfully, waiting for commands",
                                     "[Scanner] Connected to main application",
                                     "[Scanner] Received message from coordinator",
                                     "[Scanner] Message type: SCNO",
                                     "[Scanner] DONE sent, waiting for QUIT",
                                     "[Scanner] Message type: QUIT",
                                     "[Scanner] Received QUIT message, exiting gracefully",
                                     ScannerLog::shuttingDown };
    constexpr int numRequests = 150;

    for (int i = 0; i < numRequests; ++i)
    {
        const auto longType = juce::String::repeatedString (juce::String::charToString ((juce::juce_wchar) ('a' + i % 26)), 4060 + i % 20);
        expected.insert (("[Scanner] Message type: " + longType).toStdString());
        ASSERT_TRUE (coordinator.send (makeMessage ({ longType })));

        const auto path = missingPath (i, 200);
        expected.insert (ScannerLog::scanRequest (path.toStdString(), "VST3"));
        expected.insert (("[Scanner] Found 0 plugins in " + path).toStdString());
        ASSERT_TRUE (coordinator.sendScan ("VST3", path));
    }

    EXPECT_TRUE (coordinator.waitForDone (numRequests, 120s));
    EXPECT_EQ (quitAndWait(), 0);

    const auto output = readEverything (reader);
    ::close (reader);
    ASSERT_FALSE (output.empty());

    const auto isExpected = [&] (const std::string& line) {
        return expected.count (line) > 0 || line.rfind ("[Scanner] Starting with args: --zorva-plugin-scanner:", 0) == 0;
    };

    size_t start = 0, numLines = 0;

    for (auto end = output.find ('\n'); end != std::string::npos; end = output.find ('\n', start))
    {
        const auto line = output.substr (start, end - start);
        EXPECT_TRUE (isExpected (line)) << "a line that was never logged: " << line.substr (0, 200);
        start = end + 1;
        ++numLines;
    }

    EXPECT_GT (numLines, 0u);

    // Only the very last line may be unfinished, when the scanner ended while it
    // was still owed: then it is the start of a real line.
    if (start < output.size())
    {
        const auto rest = output.substr (start);
        EXPECT_TRUE (std::any_of (expected.begin(), expected.end(),
                                  [&] (const std::string& line) { return line.rfind (rest, 0) == 0; }))
            << rest.substr (0, 200);
    }
}

TEST_F (ScannerTest, TheLogFileIsOpenedOnceAndWrittenThroughThatDescriptor)
{
    const auto watch = ::inotify_init1 (IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE (watch, 0);
    ASSERT_GE (::inotify_add_watch (watch, sandbox.getTempDirectory().getFullPathName().toRawUTF8(),
                                    IN_CREATE | IN_OPEN | IN_CLOSE),
               0);

    startConnected();

    // The scanner opened its log before its first line, so every event of that
    // is queued by now. Nothing in the test has touched the directory yet.
    int creates = 0, opens = 0, closes = 0;
    alignas (inotify_event) char buffer[65536];

    for (auto got = ::read (watch, buffer, sizeof (buffer)); got > 0; got = ::read (watch, buffer, sizeof (buffer)))
    {
        for (auto* p = buffer; p < buffer + got;)
        {
            const auto* event = reinterpret_cast<const inotify_event*> (p);
            creates += (event->mask & IN_CREATE) != 0;
            opens += (event->mask & IN_OPEN) != 0;
            closes += (event->mask & IN_CLOSE) != 0;
            p += sizeof (inotify_event) + event->len;
        }
    }

    ::close (watch);
    EXPECT_EQ (creates, 1);
    EXPECT_EQ (opens, 1) << "the log file is never opened again by its name";
    EXPECT_EQ (closes, 0) << "the descriptor that created the log file stays open";

    // Whatever the name becomes, the lines go to the created file.
    const auto logFiles = sandbox.findLogFiles();
    ASSERT_EQ (logFiles.size(), 1);
    const auto logFile = logFiles[0];
    const auto moved = sandbox.getTempDirectory().getChildFile ("moved.log");
    const auto victim = sandbox.getRoot().getChildFile ("victim");
    ASSERT_TRUE (victim.replaceWithText (""));
    ASSERT_TRUE (logFile.moveFileTo (moved));
    ASSERT_EQ (::symlink (victim.getFullPathName().toRawUTF8(), logFile.getFullPathName().toRawUTF8()), 0);

    scan (ZorvaTestPlugins::One::bundlePath);
    ASSERT_TRUE (sandbox.waitForStdoutLine ("[Scanner] DONE sent, waiting for QUIT", 10s));

    EXPECT_EQ (victim.getSize(), 0);
    EXPECT_TRUE (moved.loadFileAsString().endsWith ("[Scanner] DONE sent, waiting for QUIT\n"));
    EXPECT_EQ (quitAndWait(), 0);
    EXPECT_EQ (victim.getSize(), 0);
}
