/*
 * Gives each test its own folder tree and the command line and environment that keep zorva-scan
 * inside it, then reads back what a run left behind. The constructor creates the folders and
 * copies the scanner; tests add bundles, and run() joins makeCommandLine() and makeEnvironment()
 * to start the tool. Processes are recognised by the path of their executable, which is unique to
 * this folder's copies. The free functions at the end turn the tool's JSON output into values that
 * tests can look up.
 */
#include "ToolTestFolder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

ToolTestFolder::ToolTestFolder()
    : root (scratch.getFile())
{
    if (! scratch.isValid())
        throw std::runtime_error ("cannot create a scratch folder in /tmp");

    // makeEnvironment() hands these folders to the tool. "run" becomes XDG_RUNTIME_DIR, which has
    // to be accessible to its owner only, hence the mode set below.
    for (auto* sub : { "plugins", "cache", "bin", "run", "tmp" })
        root.getChildFile (sub).createDirectory();

    ::chmod (root.getChildFile ("run").getFullPathName().toRawUTF8(), 0700);

    // A real copy and not a symbolic link: /proc shows a link's target, which every test would
    // share.
    fs::copy_file (ZORVA_SCANNER_PATH, getScanner().getFullPathName().toStdString());
}

// The kill has to come while the copies still exist, since Linux adds " (deleted)" to the
// executable path of a process whose file is gone, and findRunning() would no longer match it.
ToolTestFolder::~ToolTestFolder()
{
    // A test that failed half-way (or killed its tool on purpose) may leave scanners and
    // checkers running; the scratch folder goes with the members.
    for (const auto& running : { findRunningScanners(), findRunningCheckers() })
        for (const auto pid : running)
            ::kill (pid, SIGKILL);
}

juce::String ToolTestFolder::addBundle (const char* builtBundlePath)
{
    const juce::File source (builtBundlePath);
    const auto destination = getPluginFolder().getChildFile (source.getFileName());
    // Nothing is overwritten, so adding the same bundle twice throws.
    fs::copy (source.getFullPathName().toStdString(), destination.getFullPathName().toStdString(),
              fs::copy_options::recursive);
    return destination.getFullPathName();
}

juce::File ToolTestFolder::getModuleBinary (const juce::String& bundlePath) const
{
    const juce::File bundle (bundlePath);
    // For "Foo.vst3" this is Contents, the architecture folder, then "Foo.so"; a renamed bundle
    // needs its binary renamed to match.
    return bundle.getChildFile ("Contents").getChildFile (ZORVA_MODULE_ARCH_FOLDER).getChildFile (bundle.getFileNameWithoutExtension() + ".so");
}

std::vector<std::string> ToolTestFolder::makeCommandLine (const std::vector<std::string>& arguments) const
{
    // Compares whole arguments, so an option and its value must be separate entries for the
    // default to be left out.
    const auto has = [&] (const char* option) { return std::find (arguments.begin(), arguments.end(), option) != arguments.end(); };
    std::vector<std::string> commandLine { ZORVA_SCAN_PATH };

    if (! has ("--cache") && ! has ("--no-cache"))
        commandLine.insert (commandLine.end(), { "--cache", getCacheFile().getFullPathName().toStdString() });

    if (! has ("--scanner"))
        commandLine.insert (commandLine.end(), { "--scanner", getScanner().getFullPathName().toStdString() });

    // The caller's arguments follow the defaults: { "--no-cache", "--check", path } becomes the
    // tool, --scanner with the copy's path, then those three.
    commandLine.insert (commandLine.end(), arguments.begin(), arguments.end());
    return commandLine;
}

std::map<std::string, std::string> ToolTestFolder::makeEnvironment (int columns) const
{
    return { { "XDG_RUNTIME_DIR", root.getChildFile ("run").getFullPathName().toStdString() },
             { "TMPDIR", root.getChildFile ("tmp").getFullPathName().toStdString() },
             { "XDG_CACHE_HOME", root.getChildFile ("cache").getFullPathName().toStdString() },
             { "XDG_STATE_HOME", root.getChildFile ("state").getFullPathName().toStdString() },
             { "ZORVA_SCAN_CACHE", "" },
             { "COLUMNS", columns > 0 ? std::to_string (columns) : "" } };
}

bool ToolTestFolder::addChecker() const
{
    const auto checker = getChecker();
    // The execute permission is set separately after the copy; without it the checker could not be
    // started.
    return juce::File (ZORVA_CHECKER_PATH).copyFileTo (checker) && checker.setExecutePermission (true);
}

std::vector<int> ToolTestFolder::findRunning (const juce::File& executable)
{
    std::vector<int> pids;
    const auto path = executable.getFullPathName().toStdString();
    std::error_code error;

    for (const auto& entry : fs::directory_iterator ("/proc", error))
    {
        const auto name = entry.path().filename().string();

        // Only names made of digits are processes: "1234" is kept and "self" skipped, so std::stoi
        // below gets a number.
        if (name.find_first_not_of ("0123456789") != std::string::npos)
            continue;

        // A process may exit during the loop, or its link may be unreadable to this user; either
        // way it is passed over without throwing.
        std::error_code linkError;
        const auto exe = fs::read_symlink (entry.path() / "exe", linkError);

        // A zombie has no executable left, and is not running anything.
        if (! linkError && exe.string() == path)
            pids.push_back (std::stoi (name));
    }

    return pids;
}

juce::StringArray ToolTestFolder::findLeftoverPipes() const
{
    juce::StringArray leftovers;

    for (auto* sub : { "run", "tmp" })
    {
        std::error_code error;

        for (const auto& entry : fs::recursive_directory_iterator (root.getChildFile (sub).getFullPathName().toStdString(), error))
        {
            // rfind at position 0 tests for a prefix: "zorva-scan-7" matches, "old-zorva-scan-7"
            // does not. A FIFO inside such a directory is listed as well as the directory.
            const auto isPipeDirectory = entry.is_directory() && entry.path().filename().string().rfind ("zorva-scan-", 0) == 0;

            if (entry.is_fifo() || isPipeDirectory)
                leftovers.add (entry.path().string());
        }
    }

    return leftovers;
}

//==============================================================================
juce::var parseJson (const std::string& text)
{
    // nlohmann is strict where juce::JSON is not: control characters, escapes, UTF-8.
    EXPECT_TRUE (nlohmann::json::accept (text)) << "not strict JSON:\n"
                                                << text;
    // JSON allows CR as white space, so the strict parser above would accept it.
    EXPECT_EQ (text.find ('\r'), std::string::npos) << "JSON with CR line ends";

    juce::var document;
    const auto result = juce::JSON::parse (juce::String::fromUTF8 (text.data(), (int) text.size()), document);
    EXPECT_TRUE (result.wasOk()) << result.getErrorMessage() << "\n"
                                 << text;
    // The expectations above record failures without stopping, so the caller gets a value even
    // when the text did not parse.
    return document;
}

std::map<juce::String, juce::var> getFilesByPath (const juce::var& document)
{
    std::map<juce::String, juce::var> files;

    // Without a "files" array the map stays empty; if two entries have the same path, the later
    // one wins.
    if (const auto* array = document["files"].getArray())
        for (const auto& file : *array)
            files[file["file"].toString()] = file;

    return files;
}
