/*
 * Explains why a bundle's module binary could not be loaded here, by looking at files only and
 * never loading the module. ModuleDiagnosis::check finds where the binary belongs; if it is
 * absent, the message names what lies there instead, otherwise checkBinary compares the start of
 * its ELF header with that of the running executable. The tests go from the plainest cause to the
 * most specific, and the first that fails supplies the message.
 */
#include <zorva/scanning/ModuleDiagnosis.h>
#include <zorva/discovery/BundleFinder.h>

#include <zorva/PosixIo.h>

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zorva
{
    namespace
    {
        /** The start of an ELF header: enough for its class, type and machine. */
        struct ElfStart
        {
            // Filled straight from the file by one read, so the order and sizes must stay those of
            // the ELF header: 16 + 2 + 2 = 20 bytes with no padding.
            unsigned char ident[EI_NIDENT];
            Elf64_Half type;   // the same place in 32- and 64-bit headers
            Elf64_Half machine;
        };

        bool readElfStart (const char* path, ElfStart& start, ssize_t& numRead)
        {
            // O_NONBLOCK keeps the open from waiting for a writer should the path name a FIFO.
            const auto fd = ::open (path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);

            if (fd < 0)
                return false;

            numRead = ::read (fd, &start, sizeof (start));
            ::close (fd);
            // A short read still counts as success, so the caller must compare numRead with the
            // size of ElfStart before relying on the fields.
            return numRead >= 0;
        }

        /** This process's own class and machine: what a module must match to be loaded here. */
        const ElfStart& getOwnElfStart()
        {
            // Read once, at first use. The executable is asked rather than the kernel because a
            // 32-bit process on a 64-bit system can only load 32-bit modules.
            static const auto own = [] {
                ElfStart start {};
                ssize_t numRead = 0;
                readElfStart ("/proc/self/exe", start, numRead);
                return start;
            }();

            return own;
        }

        juce::String describeArchitectureFolders (const juce::File& contents, const juce::String& expected)
        {
            juce::StringArray others;

            for (const auto& folder : contents.findChildFiles (juce::File::findDirectories, false, "*-linux"))
                if (folder.getFileName() != expected)
                    others.add (folder.getFileName());

            // Directory order is arbitrary; sorting keeps the message the same from run to run.
            others.sort (false);
            return others.isEmpty() ? juce::String() : "; it has only " + others.joinIntoString (", ");
        }

        juce::Result checkBinary (const juce::File& binary)
        {
            const auto path = binary.getFullPathName();
            struct stat info = {};

            // A path that is missing or not a regular file is not judged here and passes as ok;
            // check reports a missing binary inside a bundle folder itself.
            if (::stat (path.toRawUTF8(), &info) != 0 || ! S_ISREG (info.st_mode))
                return juce::Result::ok();

            if (::access (path.toRawUTF8(), R_OK) != 0)
                return juce::Result::fail ("the module binary is not readable by this user");

            // Has to come before the ELF test, which would otherwise call an empty file "not an
            // ELF file".
            if (info.st_size == 0)
                return juce::Result::fail ("the module binary is an empty file");

            ElfStart start {};
            ssize_t numRead = 0;

            if (! readElfStart (path.toRawUTF8(), start, numRead))
                return juce::Result::fail ("the module binary cannot be read: " + posix::errorText (errno));

            if (numRead < (ssize_t) sizeof (start) || std::memcmp (start.ident, ELFMAG, SELFMAG) != 0)
                return juce::Result::fail ("the module binary is not an ELF file");

            // Turns away object files and fixed-address executables. Position-independent
            // executables are ET_DYN too, so they get past this test.
            if (start.type != ET_DYN)
                return juce::Result::fail ("the module binary is not an ELF shared object");

            const auto& own = getOwnElfStart();

            // The machine number alone is not enough: x32 and x86-64 modules both carry 62 and
            // differ only in class. An AArch64 module, 183, fails on the machine.
            if (start.ident[EI_CLASS] != own.ident[EI_CLASS] || start.ident[EI_DATA] != own.ident[EI_DATA]
                || start.machine != own.machine)
                return juce::Result::fail ("the module binary is built for another architecture: ELF machine "
                                           + juce::String (start.machine) + ", " + (start.ident[EI_CLASS] == ELFCLASS64 ? "64" : "32")
                                           + "-bit, where this machine is " + juce::String (own.machine));

            return juce::Result::ok();
        }
    }

    juce::Result ModuleDiagnosis::check (const juce::File& bundle)
    {
        const auto binary = BundleFinder::getModuleBinary (bundle);

        // A bundle that is a plain file is its own module binary, so there is no folder layout to
        // examine.
        if (! bundle.isDirectory())
            return checkBinary (binary);

        const auto archFolder = BundleFinder::getArchitectureFolder();
        const auto relativePath = binary.getRelativePathFrom (bundle);

        if (! binary.existsAsFile())
        {
            const auto contents = bundle.getChildFile ("Contents");
            const auto present = contents.getChildFile (archFolder).findChildFiles (juce::File::findFiles, false, "*.so");

            // Typical of a renamed bundle: Foo.vst3 needs Foo.so, but the folder still holds
            // Bar.so. Only the folder for this architecture is searched, not those below it.
            if (! present.isEmpty())
                return juce::Result::fail ("no module binary at " + relativePath + "; " + archFolder + " has "
                                           + present.getFirst().getFileName() + (present.size() > 1 ? " and others" : "")
                                           + ", but the binary must be named after the bundle");

            return juce::Result::fail ("no module binary at " + relativePath + describeArchitectureFolders (contents, archFolder));
        }

        return checkBinary (binary);
    }
}
