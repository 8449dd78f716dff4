// zorva-scan --check --junit FILE: the checks as the JUnit XML report CI systems read, read back
// with a strict XML parser (read-junit.py): a suite per bundle, a case for its scan and for each
// step of each plug-in's check, the failed step a failure and the steps after it skipped.

#include "ToolTestFolder.h"

#include <zorva/ScannerMessages.h>
#include <zorva/cache/ScanResultJson.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace
{
    namespace Checked = ZorvaTestPlugins::Checked;
    namespace Step = zorva::ScannerMessages::CheckStep;
    using zorva::Json;

    std::string pathOf (const juce::File& f) { return f.getFullPathName().toStdString(); }

    const Checked::ModuleFacts& moduleWith (Checked::Fault fault, int numClasses = 1)
    {
        return *std::find_if (Checked::modules.begin(), Checked::modules.end(),
                              [&] (const auto& m) { return m.fault == fault && m.numClasses() == numClasses; });
    }

    /** The report as a strict XML parser reads it; fails the test unless it is well-formed. */
    Json readReport (const juce::File& file)
    {
        const auto read = runProcess ({ "/usr/bin/env", "python3", ZORVA_JUNIT_READER, pathOf (file) });
        EXPECT_EQ (read.exitStatus, 0) << read.err;
        return Json::parse (read.out, nullptr, false);
    }

    /** "passed", or the one element that says otherwise: "failure", "error" or "skipped". */
    std::string verdictOf (const Json& testCase)
    {
        const auto& verdicts = testCase["verdicts"];
        EXPECT_LE (verdicts.size(), 1u) << testCase.dump();
        return verdicts.empty() ? "passed" : verdicts[0]["kind"].get<std::string>();
    }

    int countAttribute (const Json& element, const char* name)
    {
        return std::stoi (element["attributes"].value (name, "-1"));
    }

    /** Each suite's counts are its cases', and the report's the sum of the suites'. */
    void expectCountsAddUp (const Json& report)
    {
        std::map<std::string, int> total;

        for (const auto& suite : report["suites"])
        {
            SCOPED_TRACE (suite["attributes"].value ("name", ""));
            const std::map<std::string, std::string> countedAs { { "failure", "failures" }, { "error", "errors" }, { "skipped", "skipped" } };
            std::map<std::string, int> counted { { "tests", (int) suite["cases"].size() } };

            for (const auto& testCase : suite["cases"])
                if (const auto verdict = countedAs.find (verdictOf (testCase)); verdict != countedAs.end())
                    ++counted[verdict->second];

            for (const auto* name : { "tests", "failures", "errors", "skipped" })
            {
                EXPECT_EQ (countAttribute (suite, name), counted[name]) << name;
                total[name] += counted[name];
            }
        }

        for (const auto& [name, count] : total)
            EXPECT_EQ (countAttribute (report, name.c_str()), count) << name;
    }

    /** What the report must say about one plug-in's check. */
    struct ExpectedCheck
    {
        const char* plugin;
        const char* failedStep;   // nullptr: passed
        std::string failure;
    };

    /** The plug-in's cases, from its first: one per step in the order they run, passed up to the
        failed step, which is a failure with the check's text, then skipped; a failure at unload
        comes after every step. Returns how many cases it read. */
    size_t expectCheckCases (const Json& cases, size_t first, const ExpectedCheck& check)
    {
        std::vector<std::string> steps (std::begin (Step::inOrder), std::end (Step::inOrder));

        if (check.failedStep != nullptr && juce::String (check.failedStep) == Step::unload)
            steps.push_back (Step::unload);

        auto failedYet = false;

        for (size_t i = 0; i < steps.size(); ++i)
        {
            SCOPED_TRACE (steps[i]);

            if (first + i >= cases.size())
            {
                ADD_FAILURE() << "no case for " << check.plugin << ": " << steps[i];
                return i;
            }

            const auto& testCase = cases[first + i];
            const auto isTheFailedOne = check.failedStep != nullptr && steps[i] == check.failedStep;
            EXPECT_EQ (testCase["attributes"].value ("name", ""), std::string (check.plugin) + ": " + steps[i]);
            EXPECT_EQ (verdictOf (testCase), isTheFailedOne ? "failure" : failedYet ? "skipped" : "passed");

            if (isTheFailedOne && ! testCase["verdicts"].empty())
                EXPECT_EQ (testCase["verdicts"][0]["attributes"].value ("message", ""), check.failure);

            failedYet = failedYet || isTheFailedOne;
        }

        return steps.size();
    }

    std::map<std::string, Json> suitesByName (const Json& report)
    {
        std::map<std::string, Json> suites;

        for (const auto& suite : report["suites"])
            suites[suite["attributes"].value ("name", "")] = suite;

        return suites;
    }
}

TEST (ZorvaScanJUnit, HasASuitePerBundleWithACaseForItsScanAndForEachStepOfEachCheck)
{
    ToolTestFolder folder;
    ASSERT_TRUE (folder.addChecker());
    const auto& good = moduleWith (Checked::Fault::none);
    const auto& nan = moduleWith (Checked::Fault::nanAfterBlocks);
    const auto& crash = moduleWith (Checked::Fault::crashInPrepare);
    const auto& pair = moduleWith (Checked::Fault::crashAtUnload, 2);

    for (const auto* module : { &good, &crash, &pair })
        folder.addBundle (module->bundlePath);

    // Names and paths are untrusted bytes: control characters in a folder's name, and a scanner's
    // output full of them (Noisy's, which crashes), must leave the report well-formed.
    const auto oddFolder = folder.getPluginFolder().getChildFile ("tab\there\x01\x1b[2J");
    const auto nanBundle = oddFolder.getChildFile (juce::File (nan.bundlePath).getFileName());
    ASSERT_TRUE (oddFolder.createDirectory());
    std::filesystem::copy (nan.bundlePath, pathOf (nanBundle), std::filesystem::copy_options::recursive);
    const auto noisy = folder.addBundle (ZorvaTestPlugins::Noisy::bundlePath);

    const auto bundleOf = [&] (const Checked::ModuleFacts& module) {
        return pathOf (folder.getPluginFolder().getChildFile (juce::File (module.bundlePath).getFileName()));
    };

    const auto escapedNanBundle = pathOf (oddFolder.getParentDirectory()) + "/tab\\there\\x01\\x1b[2J/" + nanBundle.getFileName().toStdString();
    const std::map<std::string, std::vector<ExpectedCheck>> checksByBundle {
        { bundleOf (good), { { good.effect.name, nullptr, {} } } },
        { escapedNanBundle, { { nan.effect.name, Step::process, "non-finite output in block " + std::to_string (Checked::nanAfterBlocks + 1) + " (noise)" } } },
        { bundleOf (crash), { { crash.effect.name, Step::prepare, "the checker crashed (signal 11)" } } },
        { bundleOf (pair), { { pair.effect.name, nullptr, {} },
                             { pair.secondEffect.name, Step::unload, "the checker crashed when the module was unloaded (signal 11)" } } }
    };

    struct Run
    {
        const char* description;
        bool fromCache;
    };

    for (const auto& run : { Run { "checked now", false }, Run { "from the cache", true } })
    {
        SCOPED_TRACE (run.description);
        const auto reportFile = folder.getRoot().getChildFile ("reports/checks.xml");
        ASSERT_TRUE (reportFile.getParentDirectory().createDirectory());

        const auto tool = folder.run ({ "--check", "--junit", pathOf (reportFile), pathOf (folder.getPluginFolder()) });
        EXPECT_EQ (tool.exitStatus, 1) << tool.err;

        const auto report = readReport (reportFile);
        ASSERT_TRUE (report.contains ("suites")) << tool.err;
        expectCountsAddUp (report);
        const auto suites = suitesByName (report);
        EXPECT_EQ (suites.size(), checksByBundle.size() + 1);

        for (const auto& [bundle, suite] : suites)
        {
            SCOPED_TRACE (bundle);
            const auto& cases = suite["cases"];
            ASSERT_FALSE (cases.empty());

            for (const auto& testCase : cases)
                EXPECT_EQ (testCase["attributes"].value ("classname", ""), bundle);

            // Only what this run measured has a time.
            const auto& scan = cases[0];
            EXPECT_EQ (scan["attributes"].value ("name", ""), "scan");
            EXPECT_EQ (scan["attributes"].contains ("time"), ! run.fromCache);
            EXPECT_EQ (suite["properties"].value ("fromCache", ""), run.fromCache ? "true" : "false");

            for (const auto& testCase : cases)
                if (run.fromCache)
                    EXPECT_FALSE (testCase["attributes"].contains ("time")) << testCase.dump();

            if (bundle == pathOf (noisy))
                continue;

            ASSERT_EQ (checksByBundle.count (bundle), 1u);
            EXPECT_EQ (verdictOf (scan), "passed");
            EXPECT_EQ (suite["properties"].value ("checksFromCache", ""), run.fromCache ? "true" : "false");

            size_t next = 1;

            for (const auto& check : checksByBundle.at (bundle))
                next += expectCheckCases (cases, next, check);

            EXPECT_EQ (next, cases.size());
        }

        // A bundle that failed to scan is its scan's failure, with the reason, the log kept and its last lines.
        ASSERT_EQ (suites.count (pathOf (noisy)), 1u);
        const auto& noisyCases = suites.at (pathOf (noisy))["cases"];
        ASSERT_EQ (noisyCases.size(), 1u);
        ASSERT_EQ (verdictOf (noisyCases[0]), "failure");

        const auto& failure = noisyCases[0]["verdicts"][0];
        EXPECT_EQ (failure["attributes"].value ("message", ""), "crashed (signal 11)");
        EXPECT_EQ (failure["attributes"].value ("type", ""), "crashed");

        const auto lines = juce::StringArray::fromLines (juce::String::fromUTF8 (failure["text"].get<std::string>().c_str()));
        const auto logLine = std::find_if (lines.begin(), lines.end(), [] (const auto& line) { return line.startsWith ("log: "); });
        ASSERT_NE (logLine, lines.end()) << failure.dump();
        EXPECT_TRUE (juce::File (logLine->fromFirstOccurrenceOf ("log: ", false, false)).existsAsFile()) << *logLine;
        EXPECT_TRUE (juce::File (logLine->fromFirstOccurrenceOf ("log: ", false, false)).isAChildOf (folder.getKeptLogFolder())) << *logLine;
        EXPECT_TRUE (lines.contains (juce::String::fromUTF8 ("| bell\\x07 shift\\x0f\\x0e caf\xEF\xBF\xBD\\tdone"))) << failure.dump();
    }
}

TEST (ZorvaScanJUnit, APlugInThatCouldNotBeCheckedIsOneCaseInError)
{
    // No checker beside the scanner: every check is "not checked".
    ToolTestFolder folder;
    const auto& pair = moduleWith (Checked::Fault::crashInPrepare, 2);
    const auto bundle = pathOf (folder.addBundle (pair.bundlePath));
    const auto reportFile = folder.getRoot().getChildFile ("checks.xml");

    const auto tool = folder.run ({ "--no-cache", "--check", "--junit", pathOf (reportFile), bundle });
    EXPECT_EQ (tool.exitStatus, 1) << tool.err;

    const auto report = readReport (reportFile);
    expectCountsAddUp (report);
    ASSERT_EQ (report["suites"].size(), 1u) << report.dump();

    const auto& cases = report["suites"][0]["cases"];
    ASSERT_EQ (cases.size(), 3u) << report.dump();
    EXPECT_EQ (verdictOf (cases[0]), "passed");

    for (size_t i = 1; i < cases.size(); ++i)
    {
        const auto& effect = pair.effectAt ((int) i - 1);
        EXPECT_EQ (cases[i]["attributes"].value ("name", ""), std::string (effect.name) + ": check");
        ASSERT_EQ (verdictOf (cases[i]), "error");
        EXPECT_EQ (cases[i]["verdicts"][0]["attributes"].value ("message", "").rfind ("not checked: ", 0), 0u) << cases[i].dump();
    }
}
