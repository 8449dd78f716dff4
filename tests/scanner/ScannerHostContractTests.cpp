// The scanner's texts that the host reads, pinned. The scanner writes them and the
// host reads them through the same constants (zorva/ScannerMessages.h), so the two ends
// cannot drift apart; rewording one still changes what a host does with a failed scan,
// and must fail here first. The other scanner tests use the constants.

#include "ScannerFixture.h"

namespace
{
    struct PinnedText
    {
        const char* name;
        const char* constant;
        const char* text;
        const char* whatTheHostDoesWithIt;
    };
}

TEST (ScannerHostContract, TheTextsTheHostReadsReadExactlySo)
{
    const PinnedText pinned[] {
        { "linePrefix", ScannerLog::linePrefix, "[Scanner] ",
          "begins every line the scanner logs" },
        { "connectionLost", ScannerLog::connectionLost, "[Scanner] Connection lost, exiting",
          "with shuttingDown: the scanner left a stopped host, and the file is tried again" },
        { "shuttingDown", ScannerLog::shuttingDown, "[Scanner] Shutting down",
          "with connectionLost: the scanner left a stopped host, and the file is tried again" },
        { "scanRequestPrefix", ScannerLog::scanRequestPrefix, "[Scanner] Scanning single plugin: ",
          "where the lines of a failed scanner's last request begin" },
        { "startupFailed", ScannerLog::startupFailed, "[Scanner] Failed to initialize from command line",
          "before any request: the scanner opened no plug-in, so the file is not scanned, and tried again" },
        { "noPluginsFoundError", zorva::ScannerMessages::noPluginsFoundError, "No plugins found in file",
          "the ERR text to which the host adds what is wrong with the bundle's files" },
    };

    for (const auto& p : pinned)
        EXPECT_STREQ (p.constant, p.text) << p.name << ": " << p.whatTheHostDoesWithIt;

    EXPECT_EQ (ScannerLog::scanRequest ("/plugins/A B.vst3", "VST3"), "[Scanner] Scanning single plugin: /plugins/A B.vst3 (format: VST3)");
}
