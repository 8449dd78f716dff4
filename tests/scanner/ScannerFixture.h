#pragma once

#include "ScannerHarness.h"

#include <TestPlugins.h>
#include <zorva/ScannerMessages.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

using namespace std::chrono_literals;
using zorva::test::waitUntil;

/** A scanner started by a JUCE coordinator in a sandbox of its own. */
class ScannerTest : public ::testing::Test
{
protected:
    /** Returns once the scanner has connected and finished starting up, when it
        is quiet until the coordinator sends something. */
    void startConnected()
    {
        ASSERT_TRUE (coordinator.launch (sandbox.getLauncher()));
        ASSERT_TRUE (sandbox.waitForStartAndConnection()) << sandbox.getStdoutLines().joinIntoString ("\n");
        numStartLines = sandbox.getStdoutLines().size();
    }

    /** What the scanner has logged since startConnected() returned. */
    juce::StringArray linesSinceStart() const
    {
        auto lines = sandbox.getStdoutLines();
        lines.removeRange (0, numStartLines);
        return lines;
    }

    /** Sends one scan request and returns everything received up to its "DONE". */
    std::vector<juce::MemoryBlock> scan (const juce::String& file, const juce::String& formatName = "VST3")
    {
        return request (makeMessage ({ "SCNO", formatName, file }));
    }

    /** Sends one block and returns everything received up to the next "DONE". */
    std::vector<juce::MemoryBlock> request (const juce::MemoryBlock& block)
    {
        const auto doneBefore = countDone();
        EXPECT_TRUE (coordinator.send (block));
        EXPECT_TRUE (coordinator.waitForDone (doneBefore + 1)) << "no DONE after the request";

        auto all = coordinator.getReceived();
        return { all.begin() + (std::ptrdiff_t) receivedBefore (doneBefore, all), all.end() };
    }

    /** Quits the scanner in order and returns its exit status. */
    int quitAndWait()
    {
        coordinator.sendQuit();
        const auto status = sandbox.waitForExit();
        EXPECT_TRUE (status.has_value()) << "the scanner did not end after QUIT";
        return status.has_value() && WIFEXITED (*status) ? WEXITSTATUS (*status) : -1;
    }

    /** The log from the last occurrence of `firstLine` on, once it equals `expected`
        (or the wait is given up): the scanner may log after its last reply. */
    juce::StringArray linesFrom (const juce::String& firstLine, const juce::StringArray& expected) const
    {
        juce::StringArray result;

        waitUntil ([&] {
            const auto lines = sandbox.getStdoutLines();
            const auto start = lastIndexOf (lines, firstLine);
            result.clear();

            if (start >= 0)
                for (int i = start; i < lines.size(); ++i)
                    result.add (lines[i]);

            return result == expected;
        });

        return result;
    }

    void expectLogEndsWith (const juce::StringArray& expected) const
    {
        EXPECT_EQ (linesFrom (expected[0], expected), expected);
    }

    ScannerSandbox sandbox;
    TestCoordinator coordinator;

private:
    int numStartLines = 0;

    int countDone() const
    {
        int done = 0;

        for (auto& type : typesOf (coordinator.getReceived()))
            if (type == "DONE")
                ++done;

        return done;
    }

    static size_t receivedBefore (int doneCount, const std::vector<juce::MemoryBlock>& all)
    {
        size_t index = 0;

        for (int done = 0; done < doneCount && index < all.size(); ++index)
            if (DecodedMessage (all[index]).type == "DONE")
                ++done;

        return index;
    }
};

/** One "PLUG" block, read in the order the fields travel. */
struct PlugFields
{
    explicit PlugFields (const juce::MemoryBlock& block)
    {
        DecodedMessage m (block);
        type = m.type;
        name = m.readString();
        formatName = m.readString();
        manufacturer = m.readString();
        version = m.readString();
        file = m.readString();
        uniqueId = m.readInt();
        isInstrument = m.readBool();
        category = m.readString();
        blockSize = m.blockSize;
    }

    juce::String type, name, formatName, manufacturer, version, file;
    int uniqueId = 0;
    bool isInstrument = false;
    juce::String category;
    size_t blockSize = 0;
};

struct ErrFields
{
    explicit ErrFields (const juce::MemoryBlock& block)
    {
        DecodedMessage m (block);
        type = m.type;
        file = m.readString();
        message = m.readString();
        blockSize = m.blockSize;
    }

    juce::String type, file, message;
    size_t blockSize = 0;
};

inline size_t utf8Size (const juce::String& s) { return s.getNumBytesAsUTF8() + 1; }

namespace ScannerLog = zorva::ScannerLog;

/** The line the scanner logs for a scan request, the values as they appear in the log. */
inline juce::String scanRequestLine (const juce::String& fileOrIdentifier, const juce::String& formatName = "VST3")
{
    return juce::String::fromUTF8 (ScannerLog::scanRequest (fileOrIdentifier.toStdString(), formatName.toStdString()).c_str());
}
