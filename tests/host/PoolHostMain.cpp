// A host that scans with a ScanPool after setting up its process as hosts and toolkits do, for
// the tests of what the library must withstand (HostileHostTests.cpp):
//
//     zorva_test_pool_host [--sigchld default|ignore|reap] [--check] [--jobs N] <scanner> <bundle>...
//
// --sigchld ignore sets SIGCHLD to SIG_IGN, so that the kernel reaps every child; reap installs
// a handler that reaps every child that has ended, as toolkits do. --check also checks each
// plug-in listed; --jobs sets the number of scanners (one by default). It prints a line for each result, "<file>\t<outcome>\t<failureReason>", and
// one for each of its checks, "check\t<describe()>".

#include <zorva_host.h>

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace
{
    void reapEveryChild (int)
    {
        const auto saved = errno;
        while (::waitpid (-1, nullptr, WNOHANG) > 0) {}
        errno = saved;
    }

    bool setUpSigchld (const char* how)
    {
        struct sigaction action {};
        sigemptyset (&action.sa_mask);

        if (std::strcmp (how, "default") == 0)
            action.sa_handler = SIG_DFL;
        else if (std::strcmp (how, "ignore") == 0)
            action.sa_handler = SIG_IGN;
        else if (std::strcmp (how, "reap") == 0)
        {
            action.sa_handler = reapEveryChild;
            action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
        }
        else
            return false;

        return ::sigaction (SIGCHLD, &action, nullptr) == 0;
    }
}

int main (int argc, char* argv[])
{
    int next = 1, numJobs = 1;
    auto check = false;

    for (; next < argc && std::strncmp (argv[next], "--", 2) == 0; ++next)
    {
        if (std::strcmp (argv[next], "--check") == 0)
            check = true;
        else if (std::strcmp (argv[next], "--jobs") == 0 && next + 1 < argc)
            numJobs = std::atoi (argv[++next]);
        else if (std::strcmp (argv[next], "--sigchld") != 0 || next + 1 >= argc || ! setUpSigchld (argv[++next]))
            next = argc;
    }

    if (argc - next < 2)
    {
        std::cerr << "usage: " << argv[0] << " [--sigchld default|ignore|reap] [--check] [--jobs N] <scanner> <bundle>...\n";
        return 64;
    }

    const juce::ScopedJuceInitialiser_GUI juce;

    zorva::ScanOptions options;
    options.scannerExecutable = juce::File (argv[next]);
    options.numJobs = numJobs;
    options.checkPlugins = check;

    juce::StringArray bundles;

    for (int i = next + 1; i < argc; ++i)
        bundles.add (argv[i]);

    zorva::ScanPool pool (options);

    for (const auto& result : pool.scanFiles (bundles))
    {
        std::cout << result.file << "\t" << (int) result.outcome << "\t" << result.failureReason << "\n";

        for (const auto& c : result.checks)
            std::cout << "check\t" << c.describe() << "\n";
    }

    return 0;
}
