// zorva-scan --check: each plug-in found is opened and played in a checker; a failed check
// names its step in the table and in the JSON, and fails the run.

#include "ToolTestFolder.h"

#include <zorva/ScannerMessages.h>
#include <zorva/results/ScanResultJson.h>

#include <gtest/gtest.h>

namespace
{
    namespace Checked = ZorvaTestPlugins::Checked;
    namespace Step = zorva::ScannerMessages::CheckStep;

    /** The folder's scanner copy with the checker beside it, where zorva-scan looks for it. */
    void addChecker (const ToolTestFolder& folder)
    {
        const auto checker = folder.getScanner().getSiblingFile ("zorva-plugin-checker");
        ASSERT_TRUE (juce::File (ZORVA_CHECKER_PATH).copyFileTo (checker));
        ASSERT_TRUE (checker.setExecutePermission (true));
    }

    /** A row of the checks' table: the plug-in's name, then (after the padding) its result. */
    bool hasCheckRow (const std::string& output, const char* name, const char* result)
    {
        for (const auto& line : juce::StringArray::fromLines (juce::String (output)))
            if (line.startsWith (name) && line.substring ((int) std::strlen (name)).trimStart().startsWith (juce::String (result) + " "))
                return true;

        return false;
    }

    const Checked::ModuleFacts& moduleWith (Checked::Fault fault)
    {
        return *std::find_if (Checked::modules.begin(), Checked::modules.end(), [&] (const auto& m) { return m.fault == fault; });
    }
}

TEST (ZorvaScanCheck, AFailedCheckNamesItsStepInTheTableAndTheJsonAndFailsTheRun)
{
    ToolTestFolder folder;
    addChecker (folder);
    const auto& good = moduleWith (Checked::Fault::none);
    const auto& nan = moduleWith (Checked::Fault::nanAfterBlocks);
    const auto& crash = moduleWith (Checked::Fault::crashInPrepare);

    for (const auto* module : { &good, &nan, &crash })
        folder.addBundle (module->bundlePath);

    const auto plugins = folder.getPluginFolder().getFullPathName().toStdString();
    const auto nanFailure = "non-finite output in block " + std::to_string (Checked::nanAfterBlocks + 1) + " (noise)";

    const auto table = folder.run ({ "--no-cache", "--check", plugins }, ToolTestFolder::wideTable);
    EXPECT_EQ (table.exitStatus, 1) << table.err;
    EXPECT_TRUE (hasCheckRow (table.out, good.effect.name, "ok")) << table.out;
    EXPECT_NE (table.out.find (std::string (Step::process) + ": " + nanFailure), std::string::npos) << table.out;
    EXPECT_NE (table.out.find (std::string (Step::prepare) + ": the checker crashed (signal 11)"), std::string::npos) << table.out;
    EXPECT_NE (table.out.find ("2 of 3 checks failed"), std::string::npos) << table.out;

    const auto json = folder.run ({ "--no-cache", "--check", "--json", plugins });
    EXPECT_EQ (json.exitStatus, 1) << json.err;
    std::map<std::string, zorva::Json> checks;

    const auto document = zorva::Json::parse (json.out);

    for (const auto& plugin : document["plugins"])
        checks[plugin["name"].get<std::string>()] = plugin["check"];

    ASSERT_EQ (checks.size(), 3u) << json.out;
    EXPECT_EQ (checks[good.effect.name]["result"], "ok");
    EXPECT_EQ (checks[good.effect.name]["buses"], "2 in, 2 out");
    EXPECT_EQ (checks[nan.effect.name]["result"], "failed");
    EXPECT_EQ (checks[nan.effect.name]["step"], Step::process);
    EXPECT_EQ (checks[nan.effect.name]["failure"], nanFailure);
    EXPECT_EQ (checks[crash.effect.name]["step"], Step::prepare);
}

TEST (ZorvaScanCheck, GoodPlugInsPassAndTheRunSucceeds)
{
    ToolTestFolder folder;
    addChecker (folder);
    folder.addBundle (moduleWith (Checked::Fault::none).bundlePath);

    const auto run = folder.run ({ "--no-cache", "--check", folder.getPluginFolder().getFullPathName().toStdString() },
                                 ToolTestFolder::wideTable);
    EXPECT_EQ (run.exitStatus, 0) << run.out << run.err;
    EXPECT_NE (run.out.find ("0 of 1 check failed"), std::string::npos) << run.out;
}
