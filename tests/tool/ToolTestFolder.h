#pragma once

#include "ToolRunner.h"

#include <juce_core/juce_core.h>

#include <TestPlugins.h>
#include <TestSupport.h>

#include <gtest/gtest.h>

#include <cctype>

/** A private folder per test: bundles copied in (so that their binaries can be
    touched or replaced), the cache, a copy of the scanner (so that its processes
    can be told from any other test's), and the directories the scanners put
    their pipes and logs in (so that leftovers can be found).
*/
class ToolTestFolder
{
public:
    ToolTestFolder();
    ~ToolTestFolder();

    const juce::File& getRoot() const noexcept { return root; }
    juce::File getPluginFolder() const { return root.getChildFile ("plugins"); }
    juce::File getCacheFile() const { return root.getChildFile ("cache/scan.json"); }
    juce::File getScanner() const { return root.getChildFile ("bin/zorva-plugin-scanner"); }
    juce::File getChecker() const { return root.getChildFile ("bin/zorva-plugin-checker"); }
    juce::File getKeptLogFolder() const { return root.getChildFile ("state/zorva/logs"); }

    /** Copies one of the test modules' bundles into the plug-in folder; returns its new path. */
    juce::String addBundle (const char* builtBundlePath);

    /** The binary inside a bundle that addBundle() copied. */
    juce::File getModuleBinary (const juce::String& bundlePath) const;

    /** zorva-scan with these arguments and, unless they name their own, this folder's
        cache (no --cache with --no-cache) and scanner copy.
    */
    std::vector<std::string> makeCommandLine (const std::vector<std::string>& arguments) const;

    /** The scanners' pipes, logs, the kept logs and the default cache go in this folder too.
        The table is as wide as $COLUMNS: unset (80 columns) unless given; a test that reads
        whole cells and lines asks for wideTable. */
    std::map<std::string, std::string> makeEnvironment (int columns = 0) const;

    static constexpr int wideTable = 1000;

    ToolRun run (const std::vector<std::string>& arguments, int columns = 0) const
    {
        return runProcess (makeCommandLine (arguments), makeEnvironment (columns));
    }

    /** Copies the checker beside the scanner copy, where zorva-scan looks for it (--check). */
    bool addChecker() const;

    /** Processes still running this folder's scanner copy, or its checker copy, by pid. */
    std::vector<int> findRunningScanners() const { return findRunning (getScanner()); }
    std::vector<int> findRunningCheckers() const { return findRunning (getChecker()); }

    /** FIFOs and pipe directories left in the folders the scanners were given. */
    juce::StringArray findLeftoverPipes() const;

private:
    static std::vector<int> findRunning (const juce::File& executable);

    zorva::test::ScratchDirectory scratch { "zorva-tool-test" };
    juce::File root;
};

/** A description as a test name: letters and digits, words run together. */
struct NameFromDescription
{
    template <typename Param>
    std::string operator() (const ::testing::TestParamInfo<Param>& param) const
    {
        std::string name;
        bool capitalise = true;

        for (auto c : std::string (param.param.description))
        {
            if (! std::isalnum ((unsigned char) c))
            {
                capitalise = true;
                continue;
            }

            name += capitalise ? (char) std::toupper ((unsigned char) c) : c;
            capitalise = false;
        }

        return name;
    }
};

/** The document that --json printed; fails the test unless it is strict JSON with LF line ends. */
juce::var parseJson (const std::string& text);

/** The "files" of a --json document by path, for lookups. */
std::map<juce::String, juce::var> getFilesByPath (const juce::var& document);
