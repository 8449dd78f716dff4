// minimal-host: finds VST3 plug-ins through a KnownPluginList that scans out of process,
// with several scanning threads as PluginListComponent would use (four by default),
// opens each plug-in found and processes one block with it. The list, blocklist
// included, is kept in an XML file, so a second run scans nothing the first one settled.
// With --check every plug-in is first played in a checker process, and one that fails
// there is blocklisted instead of being opened here.
//
//   minimal-host [--check] [--timeout SECONDS] [--threads N] <list.xml> <folder>...

#include <zorva_host/zorva_host.h>

#include <iostream>

namespace
{
    /** The module's juce::Logger lines (a failed file, its reason and the log its scanner
        left) go to the standard error, where a console host's user sees them. */
    struct StandardErrorLogger : public juce::Logger
    {
        StandardErrorLogger() { juce::Logger::setCurrentLogger (this); }
        ~StandardErrorLogger() override { juce::Logger::setCurrentLogger (nullptr); }

        void logMessage (const juce::String& message) override { std::cerr << (message + "\n"); }
    };

    /** Scans the folders with numThreads threads sharing one PluginDirectoryScanner. */
    void scanFolders (juce::KnownPluginList& list, juce::AudioPluginFormat& format,
                      const juce::FileSearchPath& folders, int numThreads)
    {
        juce::PluginDirectoryScanner scanner (list, format, folders, true, juce::File(), true);
        juce::ThreadPool pool (numThreads);

        for (int i = 0; i < numThreads; ++i)
            pool.addJob ([&scanner] {
                juce::String name;

                while (scanner.scanNextFile (true, name)) {}
            });

        while (pool.getNumJobs() > 0)
            juce::Thread::sleep (10);
    }

    /** Opens the plug-in and runs one block of silence through it. */
    juce::Result processOneBlock (juce::AudioPluginFormat& format, const juce::PluginDescription& description)
    {
        constexpr double sampleRate = 48000.0;
        constexpr int blockSize = 512;

        juce::String error;
        auto plugin = format.createInstanceFromDescription (description, sampleRate, blockSize, error);

        if (plugin == nullptr)
            return juce::Result::fail (error);

        plugin->prepareToPlay (sampleRate, blockSize);
        juce::AudioBuffer<float> buffer (juce::jmax (1, plugin->getTotalNumInputChannels(), plugin->getTotalNumOutputChannels()), blockSize);
        buffer.clear();
        juce::MidiBuffer midi;
        plugin->processBlock (buffer, midi);
        plugin->releaseResources();
        return juce::Result::ok();
    }
}

int main (int argc, char* argv[])
{
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    const StandardErrorLogger logger;

    juce::StringArray args (argv + 1, argc - 1);
    zorva::ScanOptions options;
    auto numThreads = 4;

    for (;;)
    {
        if (args[0] == "--check")
            options.checkPlugins = true;
        else if (args[0] == "--timeout" && args.size() >= 2)
            options.timeoutSeconds = args[1].getDoubleValue();
        else if (args[0] == "--threads" && args.size() >= 2)
            numThreads = juce::jmax (1, args[1].getIntValue());
        else
            break;

        args.removeRange (0, args[0] == "--check" ? 1 : 2);
    }

    if (args.size() < 2 || args[0].startsWith ("--"))
    {
        std::cerr << "usage: minimal-host [--check] [--timeout SECONDS] [--threads N] <list.xml> <folder>...\n";
        return 2;
    }

    const juce::File listFile (juce::File::getCurrentWorkingDirectory().getChildFile (args[0]));
    juce::FileSearchPath folders;

    for (int i = 1; i < args.size(); ++i)
        folders.add (juce::File::getCurrentWorkingDirectory().getChildFile (args[i]));

    juce::KnownPluginList list;

    if (auto xml = juce::parseXML (listFile))
        list.recreateFromXml (*xml);

    // The call that moves the scanning out of process; the list it serves may be corrected
    // when a plug-in turns out to kill its scanner later.
    auto scanner = std::make_unique<zorva::OutOfProcessScanner> (options);
    scanner->setListToRevise (&list);
    auto& outOfProcessScanner = *scanner;
    list.setCustomScanner (std::move (scanner));

    juce::VST3PluginFormat format;
    scanFolders (list, format, folders, numThreads);

    auto failures = 0;

    for (const auto& description : list.getTypes())
    {
        const auto opened = processOneBlock (format, description);
        failures += opened.failed() ? 1 : 0;
        std::cout << (opened.wasOk() ? "processed: " : "failed to open: ") << description.name
                  << " (" << description.fileOrIdentifier << ")"
                  << (opened.wasOk() ? juce::String() : ": " + opened.getErrorMessage()) << "\n";
    }

    for (const auto& file : list.getBlacklistedFiles())
        std::cout << "blocklisted: " << file << "\n";

    std::cout << "plug-ins: " << list.getNumTypes()
              << ", blocklisted: " << list.getBlacklistedFiles().size()
              << ", scanners launched: " << outOfProcessScanner.getNumScannersLaunched() << "\n";

    if (auto xml = list.createXml(); xml == nullptr || ! xml->writeTo (listFile))
    {
        std::cerr << "cannot write " << listFile.getFullPathName() << "\n";
        return 1;
    }

    return failures == 0 ? 0 : 1;
}
