// Feeds arbitrary bytes to the scan cache as its file: anybody can have changed that file,
// so whatever it holds must be read or refused whole, never half-read or misread.

#include <zorva/cache/ScanCache.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace
{
    /** A private folder for the fuzzed file, removed at exit. */
    const juce::File& getScratchFolder()
    {
        static const auto folder = [] {
            char pattern[] = "/dev/shm/zorva-fuzz-cache-XXXXXX";

            // Without a folder of our own there is nothing safe to remove at exit.
            if (::mkdtemp (pattern) == nullptr)
                std::abort();

            static const juce::File made { juce::String (pattern) };
            std::atexit ([] { made.deleteRecursively(); });
            return made;
        }();

        return folder;
    }

    bool writePrivately (const juce::File& file, const std::uint8_t* data, std::size_t size)
    {
        return file.replaceWithData (data, size) && ::chmod (file.getFullPathName().toRawUTF8(), 0600) == 0;
    }
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    const auto cacheFile = getScratchFolder().getChildFile ("cache.json");

    if (! writePrivately (cacheFile, data, size))
        return 0;

    zorva::ScanCache cache (cacheFile);

    if (! cache.load().wasOk() && cache.getNumEntries() != 0)
        __builtin_trap();   // refused, yet kept some of it

    return 0;
}
