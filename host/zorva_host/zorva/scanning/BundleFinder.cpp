#include <zorva/BundleFinder.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <algorithm>
#include <vector>

namespace zorva
{
    namespace
    {
        juce::String describeErrno (int error)
        {
            return juce::String::fromUTF8 (std::strerror (error));
        }

        /** The folder's real path, so that links back up the tree cannot send the search round in circles. */
        juce::String getRealPath (const juce::File& file)
        {
            if (auto* real = ::realpath (file.getFullPathName().toRawUTF8(), nullptr))
            {
                const auto path = juce::String::fromUTF8 (real);
                ::free (real);
                return path;
            }

            return file.getFullPathName();
        }

        /** Why a folder cannot be listed, or an empty string if it can. */
        juce::String checkFolderIsReadable (const juce::File& folder)
        {
            if (auto* dir = ::opendir (folder.getFullPathName().toRawUTF8()))
            {
                ::closedir (dir);
                return {};
            }

            return describeErrno (errno);
        }

        class Search
        {
        public:
            void addNamedPath (const juce::String& path)
            {
                const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (path);
                struct stat info;

                // stat follows links: a dangling one is as missing as a misspelt name.
                if (::stat (file.getFullPathName().toRawUTF8(), &info) != 0)
                {
                    result.errors.add (path + ": " + describeErrno (errno));
                    return;
                }

                if (BundleFinder::isBundle (file))
                {
                    if (S_ISREG (info.st_mode) && ! file.hasReadAccess())
                        result.errors.add (path + ": " + describeErrno (EACCES));
                    else
                        addBundle (file);

                    return;
                }

                if (! S_ISDIR (info.st_mode))
                {
                    result.errors.add (path + ": neither a VST3 bundle (*.vst3) nor a folder");
                    return;
                }

                if (const auto problem = checkFolderIsReadable (file); problem.isNotEmpty())
                {
                    result.errors.add (path + ": " + problem);
                    return;
                }

                searchFolder (file);
            }

            void addStandardFolders()
            {
                for (const auto& folder : BundleFinder::getStandardFolders())
                    if (folder.isDirectory())
                        searchFolder (folder);
            }

            BundleFinder::Result finish()
            {
                for (const auto& [realPath, path] : bundlesByRealPath)
                    result.bundles.add (path);

                result.bundles.sort (false);
                return std::move (result);
            }

        private:
            /** A folder as the kernel knows it, whatever name it was reached by. */
            using FolderId = std::pair<dev_t, ino_t>;

            /** Links are followed, except back up into a folder that is being searched already.
                Each entry costs a constant amount of work however deep it lies: real paths are
                built up as the search goes down, and asked of the system only for links.
            */
            void searchFolder (const juce::File& folder, juce::String realPath = {})
            {
                struct stat info;

                if (::stat (folder.getFullPathName().toRawUTF8(), &info) != 0)
                {
                    result.warnings.add (folder.getFullPathName() + ": " + describeErrno (errno));
                    return;
                }

                const FolderId id { info.st_dev, info.st_ino };

                if (foldersBeingSearched.count (id) != 0)
                    return;

                if (realPath.isEmpty())
                    realPath = getRealPath (folder);

                auto* dir = ::opendir (folder.getFullPathName().toRawUTF8());

                if (dir == nullptr)
                {
                    result.warnings.add (folder.getFullPathName() + ": " + describeErrno (errno));
                    return;
                }

                std::vector<juce::String> names;

                while (auto* entry = ::readdir (dir))
                {
                    const auto length = std::strlen (entry->d_name);

                    if (! juce::CharPointer_UTF8::isValidString (entry->d_name, (int) length))
                    {
                        reportNameThatIsNotUtf8 (folder, entry->d_name, length, entry->d_type);
                        continue;
                    }

                    const auto name = juce::String::fromUTF8 (entry->d_name, (int) length);

                    if (name != "." && name != "..")
                        names.push_back (name);
                }

                ::closedir (dir);
                std::sort (names.begin(), names.end());
                foldersBeingSearched.insert (id);

                for (const auto& name : names)
                {
                    // Not getChildFile(): that would take a name starting with '~' for a home folder.
                    const juce::File child (folder.getFullPathName().trimCharactersAtEnd ("/") + "/" + name);
                    struct stat linkInfo;

                    if (::lstat (child.getFullPathName().toRawUTF8(), &linkInfo) != 0)
                        continue;

                    // Only a link makes the real path differ from the parent's plus the name.
                    const auto childRealPath = S_ISLNK (linkInfo.st_mode) ? getRealPath (child)
                                                                          : realPath.trimCharactersAtEnd ("/") + "/" + name;

                    if (BundleFinder::isBundle (child))
                        addBundle (child, childRealPath);
                    else if (child.isDirectory())
                        searchFolder (child, childRealPath);
                }

                foldersBeingSearched.erase (id);
            }

            /** JUCE reads file names as UTF-8: a bundle named in another encoding (Latin-1, say) would
                be met under a mangled name that names nothing, or something else. Such entries are
                reported by their bytes instead, bundles as errors, folders as not searched. */
            void reportNameThatIsNotUtf8 (const juce::File& folder, const char* name, size_t length, unsigned char type)
            {
                juce::String shown;

                for (size_t i = 0; i < length; ++i)
                {
                    const auto byte = (unsigned char) name[i];
                    shown << (byte < 0x80 ? juce::String::charToString ((juce::juce_wchar) byte)
                                          : "\\x" + juce::String::toHexString ((int) byte).paddedLeft ('0', 2).toUpperCase());
                }

                const auto path = folder.getFullPathName() + "/" + shown;

                if (length > 5 && juce::String (name + length - 5).equalsIgnoreCase (".vst3"))
                    result.errors.add (path + ": the name is not valid UTF-8");
                else if (type == DT_DIR)
                    result.warnings.add (path + ": not searched, the name is not valid UTF-8");
            }

            /** A bundle reached through several names (a link in ~/.vst3, say) is scanned once, under
                its real name if that was met, else under the name that sorts first, so that the choice
                does not depend on the order of the search.
            */
            void addBundle (const juce::File& bundle, juce::String realPath = {})
            {
                const auto path = bundle.getFullPathName();

                if (realPath.isEmpty())
                    realPath = getRealPath (bundle);

                auto [it, inserted] = bundlesByRealPath.emplace (realPath, path);

                if (! inserted && it->second != realPath && (path == realPath || path < it->second))
                    it->second = path;
            }

            BundleFinder::Result result;
            std::set<FolderId> foldersBeingSearched;
            std::map<juce::String, juce::String> bundlesByRealPath;
        };
    }

    //==============================================================================
    BundleFinder::Result BundleFinder::find (const juce::StringArray& paths)
    {
        Search search;

        if (paths.isEmpty())
            search.addStandardFolders();

        for (const auto& path : paths)
            search.addNamedPath (path);

        return search.finish();
    }

    juce::Array<juce::File> BundleFinder::getStandardFolders()
    {
        return { juce::File ("~/.vst3"), juce::File ("/usr/lib/vst3"), juce::File ("/usr/local/lib/vst3") };
    }

    bool BundleFinder::isBundle (const juce::File& file)
    {
        return file.hasFileExtension (".vst3") && file.exists();
    }

    juce::File BundleFinder::getModuleBinary (const juce::File& bundle)
    {
        if (! bundle.isDirectory())
            return bundle;

        return bundle.getChildFile ("Contents")
                     .getChildFile (getMachineName() + "-linux")
                     .getChildFile (bundle.getFileNameWithoutExtension() + ".so");
    }

    juce::String BundleFinder::getMachineName()
    {
        static const auto machineName = []
        {
            struct utsname names;
            return ::uname (&names) == 0 ? juce::String::fromUTF8 (names.machine) : juce::String();
        }();

        return machineName;
    }
}
