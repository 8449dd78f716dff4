// A host for the tests of a host that dies mid-scan (HostDeathTests.cpp):
//
//     zorva_test_scanning_host <scanner executable> <bundle>
//
// scans the bundle with a ScannerSession on a thread of its own and meanwhile reads one line
// from standard input, which says how to end: "exit" calls std::exit, "abort" std::abort,
// "return" returns from main; at the end of its input it waits to be killed. The session is
// never destroyed, so no end of it runs: the process just goes, as a host that dies does.

#include <zorva/process/PrivatePipeDirectory.h>
#include <zorva/scanning/ScannerSession.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

int main (int argc, char* argv[])
{
    if (argc != 3)
    {
        std::cerr << "usage: " << argv[0] << " <scanner executable> <bundle>\n";
        return 64;
    }

    const juce::ScopedJuceInitialiser_GUI juce;

    auto* pipes = new zorva::PrivatePipeDirectory();
    auto* session = new zorva::ScannerSession (juce::File (argv[1]), *pipes);
    const juce::String bundle (argv[2]);

    std::thread ([session, bundle] { session->scanFile (bundle, 1000.0); }).detach();

    std::string command;

    if (! std::getline (std::cin, command))
        for (;;)
            ::pause();

    if (command == "abort")
    {
        const rlimit noCore {};
        ::setrlimit (RLIMIT_CORE, &noCore);
        std::abort();
    }

    if (command == "exit")
        std::exit (0);

    return 0;
}
