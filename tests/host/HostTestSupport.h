#pragma once

// What the host suites share: where the scanner is, a private scratch environment,
// and the checks that nothing was left behind (the general helpers are in TestSupport.h).

#include <zorva/results/FileScanResult.h>

#include <TestPlugins.h>
#include <TestSupport.h>

#include <gtest/gtest.h>

namespace zorva::test
{
    inline juce::File scannerExecutable() { return juce::File (ZORVA_SCANNER_PATH); }

    /** Pipe directories go to one scratch directory ($XDG_RUNTIME_DIR), the scanners' own
        temporary files to another ($TMPDIR) and the kept logs of dead scanners to a third
        ($XDG_STATE_HOME), so a test can see what was made and left. */
    class IsolatedHostTest : public ::testing::Test
    {
    protected:
        ScratchDirectory runtimeDirectory, tempDirectory, stateDirectory;
        ScopedEnvironmentVariable runtimeVariable { "XDG_RUNTIME_DIR", runtimeDirectory.getFile().getFullPathName().toStdString() };
        ScopedEnvironmentVariable tempVariable { "TMPDIR", tempDirectory.getFile().getFullPathName().toStdString() };
        ScopedEnvironmentVariable stateVariable { "XDG_STATE_HOME", stateDirectory.getFile().getFullPathName().toStdString() };

        juce::File getKeptLogFolder() const { return stateDirectory.getFile().getChildFile ("zorva/logs"); }

        void expectNothingLeftBehind() const
        {
            EXPECT_TRUE (hasNoChildProcesses());
            EXPECT_TRUE (runtimeDirectory.getContents().isEmpty()) << "pipe directories were left";
        }
    };

    /** Only the facts a scan can tell, so that two runs' results can be compared. */
    inline juce::String summarise (const FileScanResult& result)
    {
        auto text = result.file + " outcome=" + juce::String ((int) result.outcome) + " reason=" + result.failureReason;

        for (auto& d : result.plugins)
            text << " | " << d.name << ", " << d.manufacturerName << ", " << d.version << ", " << d.category
                 << ", " << juce::String (d.uniqueId) << (d.isInstrument ? ", instrument" : "");

        return text;
    }

    /** Makes <directory>/<name>.vst3, a bundle whose module is a link to the one in sourceBundle,
        so that one test module can appear under several names. */
    inline juce::String makeBundleCopy (const juce::File& directory, const juce::String& name, const char* sourceBundle)
    {
        const juce::File source (sourceBundle);
        const auto arch = source.getChildFile ("Contents").findChildFiles (juce::File::findDirectories, false, "*-linux");

        if (arch.size() != 1)
            return {};

        const auto bundle = directory.getChildFile (name + ".vst3");
        const auto moduleDir = bundle.getChildFile ("Contents").getChildFile (arch[0].getFileName());
        const auto module = arch[0].getChildFile (source.getFileNameWithoutExtension() + ".so");

        if (! moduleDir.createDirectory() || ! module.createSymbolicLink (moduleDir.getChildFile (name + ".so"), false))
            return {};

        return bundle.getFullPathName();
    }

    /** A bundle Debian's zam-plugins installs. */
    inline juce::String zamBundle (const char* name)
    {
        return juce::String ("/usr/lib/vst3/") + name + ".vst3";
    }
}
