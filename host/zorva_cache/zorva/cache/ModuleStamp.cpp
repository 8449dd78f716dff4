#include <zorva/cache/ScanCache.h>
#include <zorva/discovery/BundleFinder.h>
#include <zorva/cache/WorkShares.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace zorva
{
    ScanCache::ModuleStamp ScanCache::ModuleStamp::read (const juce::File& bundle)
    {
        return read (bundle.getFullPathName());
    }

    namespace
    {
        /** An LV2 bundle's code and its Turtle files make its plug-ins alike: the stamp is of all of
            them, their sizes added up and the latest modification time, so that any one replaced
            makes the entry old. */
        ScanCache::ModuleStamp readLv2Bundle (const juce::String& bundlePath)
        {
            ScanCache::ModuleStamp stamp;

            for (const auto& entry : juce::RangedDirectoryIterator (juce::File (bundlePath), true, "*", juce::File::findFiles))
            {
                struct stat info;

                if (::stat (entry.getFile().getFullPathName().toRawUTF8(), &info) != 0 || ! S_ISREG (info.st_mode))
                    continue;

                stamp.size = std::max (stamp.size, (juce::int64) 0) + static_cast<juce::int64> (info.st_size);
                stamp.modificationTimeNs = std::max (stamp.modificationTimeNs,
                                                     static_cast<juce::int64> (info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec);
            }

            return stamp;
        }
    }

    ScanCache::ModuleStamp ScanCache::ModuleStamp::read (const juce::String& bundlePath)
    {
        if (bundlePath.endsWithIgnoreCase (".lv2"))
            return readLv2Bundle (bundlePath);

        // BundleFinder::getModuleBinary's file, looked up at once: only where that fails because
        // the bundle is no folder is the bundle the binary. A warm run does this for every bundle.
        const auto binaryPath = BundleFinder::getModuleBinaryPath ({ bundlePath.toRawUTF8(), bundlePath.getNumBytesAsUTF8() });

        struct stat info;
        auto found = ::stat (binaryPath.c_str(), &info) == 0;

        if (! found && errno == ENOTDIR)
            found = ::stat (bundlePath.toRawUTF8(), &info) == 0 && ! S_ISDIR (info.st_mode);

        if (! found || ! S_ISREG (info.st_mode))
            return {};

        return { static_cast<juce::int64> (info.st_size),
                 static_cast<juce::int64> (info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec };
    }

    std::vector<ScanCache::ModuleStamp> ScanCache::ModuleStamp::readAll (const juce::StringArray& bundlePaths)
    {
        // A warm run of thousands of bundles is mostly these lookups, which the kernel serves
        // from its caches on every core at once.
        std::vector<ModuleStamp> stamps ((size_t) bundlePaths.size());

        WorkShares (bundlePaths.size(), 512).run ([&] (int, int begin, int end) {
            for (int i = begin; i < end; ++i)
                stamps[(size_t) i] = read (bundlePaths[i]);
        });

        return stamps;
    }
}
