#include <zorva/discovery/BundleFinder.h>

#include <zorva/PosixIo.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zorva
{
    namespace
    {
        juce::String toJuceString (const std::string& text)
        {
            return juce::String::fromUTF8 (text.data(), (int) text.size());
        }

        /** The real path, so that links back up the tree cannot send the search round in circles. */
        std::string getRealPath (const std::string& path)
        {
            if (auto* real = ::realpath (path.c_str(), nullptr))
            {
                std::string resolved (real);
                ::free (real);
                return resolved;
            }

            return path;
        }

        /** Not juce::File::getChildFile(): that would take a name starting with '~' for a home folder. */
        std::string getChildPath (const std::string& folder, std::string_view name)
        {
            const auto lastKept = folder.find_last_not_of ('/');
            const auto length = lastKept == std::string::npos ? 0 : lastKept + 1;

            std::string child;
            child.reserve (length + 1 + name.size());
            return child.append (folder, 0, length).append (1, '/').append (name);
        }

        /** juce::File::hasFileExtension (".vst3"), which ignores case. No character outside ASCII
            lower-cases to one of these, so the last five bytes decide.
        */
        bool hasBundleExtension (std::string_view name)
        {
            static constexpr std::string_view extension (".vst3");

            return name.size() >= extension.size()
                && std::equal (extension.begin(), extension.end(), name.end() - (std::ptrdiff_t) extension.size(),
                               [] (char e, char c) { return e == (c >= 'A' && c <= 'Z' ? (char) (c - 'A' + 'a') : c); });
        }

        /** JUCE reads "\xC1\x81" as 'A': UTF-8 that spends more bytes on a character than it needs. */
        bool hasOverlongCharacter (std::string_view text)
        {
            for (size_t i = 0; i + 1 < text.size(); ++i)
            {
                const auto byte = (unsigned char) text[i];

                if (byte < 0xc0)   // ASCII, or inside a character
                    continue;

                const auto next = (unsigned char) text[i + 1];

                if (byte < 0xc2 || (byte == 0xe0 && next < 0xa0) || (byte == 0xf0 && next < 0x90))
                    return true;
            }

            return false;
        }

        /** juce::String's order and equality, by the characters it decodes. For UTF-8 in its shortest
            form, which file names almost always are, that is the order of the bytes, far quicker to
            compare. A path given by the user need not be UTF-8 at all, though, nor a folder's name
            be in its shortest form: once one is met, the slow way is taken.
        */
        struct TextOrder
        {
            bool byBytes = true;

            void note (std::string_view text)
            {
                byBytes = byBytes && juce::CharPointer_UTF8::isValidString (text.data(), (int) text.size())
                       && ! hasOverlongCharacter (text);
            }

            /** For names already known to be UTF-8. */
            void noteName (std::string_view name)
            {
                byBytes = byBytes && ! hasOverlongCharacter (name);
            }

            /** Each of a and b must be followed by a '\0', where JUCE stops reading. */
            int compare (std::string_view a, std::string_view b) const
            {
                return byBytes ? a.compare (b) : juce::CharPointer_UTF8 (a.data()).compare (juce::CharPointer_UTF8 (b.data()));
            }

            bool operator() (const std::string& a, const std::string& b) const { return compare (a, b) < 0; }
            bool equal (const std::string& a, const std::string& b) const { return compare (a, b) == 0; }
        };

        /** A folder's entries as readdir lists them, sorted by name. The names share one buffer: a folder
            of bundles has hundreds.
        */
        class Listing
        {
        public:
            struct Entry
            {
                size_t offset, length;   // of the name in names, where a '\0' ends it
                unsigned char type;      // DT_DIR, DT_REG, DT_LNK..., or DT_UNKNOWN where the file system does not say
            };

            /** The name must be UTF-8. */
            void add (const char* name, size_t length, unsigned char type)
            {
                entries.push_back ({ names.size(), length, type });
                names.append (name, length + 1);
                order.noteName ({ name, length });
            }

            void sort()
            {
                std::sort (entries.begin(), entries.end(), [this] (const Entry& a, const Entry& b) {
                    return order.compare (getName (a), getName (b)) < 0;
                });
            }

            std::string_view getName (const Entry& entry) const { return { names.data() + entry.offset, entry.length }; }
            const std::vector<Entry>& getEntries() const { return entries; }
            const TextOrder& getOrder() const { return order; }

        private:
            std::string names;
            std::vector<Entry> entries;
            TextOrder order;
        };

        /** What an entry is once a link is followed. */
        struct Kind
        {
            bool exists = false, isFolder = false, isLink = false;
        };

        /** A folder met by the search: the path it was reached by, and its real path, built up as the
            search goes down and asked of the system only for links, so that each entry costs the same
            however deep it lies. Where it is the path itself, as it is unless a link was followed, the
            real path is left empty.
        */
        struct Folder
        {
            std::string path, realPath;
            int depth = 0;
        };

        /** Where the entries of a folder are looked up from: a folder held open, and the names leading
            down from it. Only one folder in every few levels is held, which bounds both the descriptors
            held and the length of the paths the system walks, however deep the tree.
        */
        struct Anchor
        {
            int fd = AT_FDCWD;
            std::string subpath;   // empty, or ending in '/'

            std::string locate (std::string_view name) const { return std::string (subpath).append (name); }
        };

        constexpr int levelsPerHeldFolder = 16;

        class Search
        {
        public:
            void addNamedPath (const juce::String& path)
            {
                const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (path);
                const auto fullPath = file.getFullPathName().toStdString();
                struct stat info;

                // stat follows links: a dangling one is as missing as a misspelt name.
                if (::stat (fullPath.c_str(), &info) != 0)
                {
                    result.errors.add (path + ": " + posix::errorText (errno));
                    return;
                }

                // It exists, so its name alone says whether it is a bundle.
                if (file.hasFileExtension (".vst3"))
                {
                    if (S_ISREG (info.st_mode) && ! file.hasReadAccess())
                        result.errors.add (path + ": " + posix::errorText (EACCES));
                    else
                        addBundle (noted (fullPath), noted (getRealPath (fullPath)));

                    return;
                }

                if (! S_ISDIR (info.st_mode))
                {
                    result.errors.add (path + ": neither a VST3 bundle (*.vst3) nor a folder");
                    return;
                }

                if (! searchTopFolder (fullPath))
                    result.errors.add (path + ": " + posix::errorText (errno));
            }

            void addStandardFolders()
            {
                for (const auto& folder : BundleFinder::getStandardFolders())
                {
                    const auto path = folder.getFullPathName().toStdString();
                    struct stat info;

                    if (::stat (path.c_str(), &info) == 0 && S_ISDIR (info.st_mode) && ! searchTopFolder (path))
                        addWarning (path, errno);
                }
            }

            BundleFinder::Result finish()
            {
                auto paths = chooseOnePathPerBundle();

                // Each folder's names are taken in order, so the bundles most often come sorted.
                if (! std::is_sorted (paths.begin(), paths.end(), order))
                    std::sort (paths.begin(), paths.end(), order);

                result.bundles.ensureStorageAllocated ((int) paths.size());

                for (const auto& path : paths)
                    result.bundles.add (toJuceString (path));

                return std::move (result);
            }

        private:
            /** A folder as the kernel knows it, whatever name it was reached by. */
            using FolderId = std::pair<dev_t, ino_t>;

            struct Bundle
            {
                std::string path, realPath;   // empty where it is the path

                const std::string& getRealPath() const { return realPath.empty() ? path : realPath; }
            };

            /** False, with errno set, if the folder cannot be opened. */
            bool searchTopFolder (const std::string& path)
            {
                const auto fd = ::open (path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

                if (fd < 0)
                    return false;

                auto realPath = noted (getRealPath (path));
                searchFolder (fd, { noted (path), realPath == path ? std::string() : std::move (realPath), 0 }, {});
                return true;
            }

            void searchSubfolder (const Anchor& anchor, std::string_view name, const Folder& folder)
            {
                const auto location = anchor.locate (name);
                const auto fd = ::openat (anchor.fd, location.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

                if (fd < 0)
                    addWarning (folder.path, errno);
                else
                    searchFolder (fd, folder, { anchor.fd, location + "/" });
            }

            /** Takes over fd. Links are followed, except back up into a folder that is being searched
                already. The entries are looked up from the folder itself if it is held open, else from
                entriesAnchor.
            */
            void searchFolder (int fd, const Folder& folder, Anchor entriesAnchor)
            {
                struct stat info;

                if (::fstat (fd, &info) != 0)
                {
                    addWarning (folder.path, errno);
                    ::close (fd);
                    return;
                }

                const FolderId id { info.st_dev, info.st_ino };

                if (foldersBeingSearched.count (id) != 0)
                {
                    ::close (fd);
                    return;
                }

                auto* dir = ::fdopendir (fd);

                if (dir == nullptr)
                {
                    addWarning (folder.path, errno);
                    ::close (fd);
                    return;
                }

                const auto listing = readListing (dir, folder);

                // A folder that may be listed but not searched lists names that cannot be looked up.
                const auto canLookUp = ::faccessat (fd, ".", X_OK, 0) == 0;

                if (folder.depth % levelsPerHeldFolder == 0)
                {
                    entriesAnchor = { fd, {} };
                }
                else
                {
                    ::closedir (dir);
                    dir = nullptr;
                }

                foldersBeingSearched.insert (id);

                if (canLookUp)
                    for (const auto& entry : listing.getEntries())
                        searchEntry (entriesAnchor, folder, listing.getName (entry), entry.type);

                foldersBeingSearched.erase (id);

                if (dir != nullptr)
                    ::closedir (dir);
            }

            /** The names that are UTF-8, sorted. */
            Listing readListing (DIR* dir, const Folder& folder)
            {
                Listing listing;

                while (auto* entry = ::readdir (dir))
                {
                    const auto* name = entry->d_name;
                    const auto length = std::strlen (name);

                    if (! juce::CharPointer_UTF8::isValidString (name, (int) length))
                    {
                        reportNameThatIsNotUtf8 (folder.path, name, length, entry->d_type);
                        continue;
                    }

                    if (std::strcmp (name, ".") != 0 && std::strcmp (name, "..") != 0)
                        listing.add (name, length, entry->d_type);
                }

                listing.sort();
                order.byBytes = order.byBytes && listing.getOrder().byBytes;
                return listing;
            }

            void searchEntry (const Anchor& anchor, const Folder& folder, std::string_view name, unsigned char type)
            {
                const auto isBundle = hasBundleExtension (name);

                if (type == DT_REG && ! isBundle)
                    return;

                auto path = getChildPath (folder.path, name);

                // No system call takes a longer path, so nothing there could be loaded by its name.
                if (path.size() >= PATH_MAX)
                    return;

                const auto kind = lookUp (anchor, name, type, path);

                if (! kind.exists || ! (isBundle || kind.isFolder))
                    return;

                // Only a link makes the real path differ from the parent's plus the name.
                auto realPath = kind.isLink             ? noted (getRealPath (path))
                              : folder.realPath.empty() ? std::string()
                                                        : getChildPath (folder.realPath, name);

                if (isBundle)
                    addBundle (std::move (path), std::move (realPath));
                else
                    searchSubfolder (anchor, name, { std::move (path), std::move (realPath), folder.depth + 1 });
            }

            /** readdir says what most entries are: only links, and entries of file systems that do not
                say, cost a system call. A link is followed by its full path, as the bundle will be
                loaded: a path through more links than the system follows names nothing.
            */
            static Kind lookUp (const Anchor& anchor, std::string_view name, unsigned char type, const std::string& path)
            {
                if (type == DT_REG || type == DT_DIR)
                    return { true, type == DT_DIR, false };

                auto isLink = type == DT_LNK;
                struct stat info;

                if (! isLink)
                {
                    if (::fstatat (anchor.fd, anchor.locate (name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
                        return {};

                    isLink = S_ISLNK (info.st_mode);
                }

                // A dangling link is nothing.
                if (isLink && ::stat (path.c_str(), &info) != 0)
                    return {};

                return { true, S_ISDIR (info.st_mode), isLink };
            }

            /** JUCE reads file names as UTF-8: a bundle named in another encoding (Latin-1, say) would
                be met under a mangled name that names nothing, or something else. Such entries are
                reported by their bytes instead, bundles as errors, folders as not searched. */
            void reportNameThatIsNotUtf8 (const std::string& folder, const char* name, size_t length, unsigned char type)
            {
                juce::String shown;

                for (size_t i = 0; i < length; ++i)
                {
                    const auto byte = (unsigned char) name[i];
                    shown << (byte < 0x80 ? juce::String::charToString ((juce::juce_wchar) byte)
                                          : "\\x" + juce::String::toHexString ((int) byte).paddedLeft ('0', 2).toUpperCase());
                }

                const auto path = toJuceString (folder) + "/" + shown;

                if (length > 5 && juce::String (name + length - 5).equalsIgnoreCase (".vst3"))
                    result.errors.add (path + ": the name is not valid UTF-8");
                else if (type == DT_DIR)
                    result.warnings.add (path + ": not searched, the name is not valid UTF-8");
            }

            /** Paths are made of what the user named, what realpath answered and folders' names, so only
                these need a look to tell whether bytes will order the paths. */
            std::string noted (std::string text)
            {
                order.note (text);
                return text;
            }

            void addWarning (const std::string& path, int error)
            {
                result.warnings.add (toJuceString (path) + ": " + posix::errorText (error));
            }

            void addBundle (std::string path, std::string realPath)
            {
                found.push_back ({ std::move (path), std::move (realPath) });
            }

            /** A bundle reached through several names (a link in ~/.vst3, say) is scanned once, under
                its real name if that was met, else under the name that sorts first, so that the choice
                does not depend on the order of the search. The paths come in the order of real paths.
            */
            std::vector<std::string> chooseOnePathPerBundle()
            {
                const auto byRealPath = [this] (const Bundle& a, const Bundle& b) { return order (a.getRealPath(), b.getRealPath()); };
                const auto byPath = [this] (const Bundle& a, const Bundle& b) { return order (a.path, b.path); };

                // Stable, so that among real paths JUCE reads as the same, the first met comes first.
                if (! std::is_sorted (found.begin(), found.end(), byRealPath))
                    std::stable_sort (found.begin(), found.end(), byRealPath);

                std::vector<std::string> paths;
                paths.reserve (found.size());

                for (auto first = found.begin(); first != found.end();)
                {
                    const auto& realPath = first->getRealPath();
                    const auto isOther = [&] (const Bundle& b) { return ! order.equal (b.getRealPath(), realPath); };
                    const auto isReal = [&] (const Bundle& b) { return order.equal (b.path, realPath); };
                    const auto end = std::find_if (first, found.end(), isOther);
                    auto chosen = std::find_if (first, end, isReal);

                    if (chosen == end)
                        chosen = std::min_element (first, end, byPath);

                    paths.push_back (std::move (chosen->path));
                    first = end;
                }

                return paths;
            }

            BundleFinder::Result result;
            TextOrder order;
            std::set<FolderId> foldersBeingSearched;
            std::vector<Bundle> found;   // in the order met, some perhaps under several names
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

    namespace
    {
        /** juce::String's a < b, decoding only from the character in which their bytes first differ.
            JUCE takes only bytes 10xxxxxx as continuations, so any other byte begins a character: the
            bytes before the last such byte up to there, in both paths, are the same characters.
        */
        bool precedes (const juce::String& a, const juce::String& b)
        {
            const auto* x = a.toRawUTF8();
            const auto* y = b.toRawUTF8();
            size_t i = 0;

            while (x[i] == y[i] && x[i] != 0)
                ++i;

            const auto continues = [] (char byte) { return ((unsigned char) byte & 0xc0) == 0x80; };

            while (i > 0 && (continues (x[i]) || continues (y[i])))
                --i;

            return juce::CharPointer_UTF8 (x + i).compare (juce::CharPointer_UTF8 (y + i)) < 0;
        }
    }

    void BundleFinder::sortPaths (juce::StringArray& paths)
    {
        if (! std::is_sorted (paths.begin(), paths.end(), precedes))
            std::sort (paths.begin(), paths.end(), precedes);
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

        const auto path = bundle.getFullPathName();
        const auto binary = getModuleBinaryPath ({ path.toRawUTF8(), path.getNumBytesAsUTF8() });
        return juce::File (juce::String::fromUTF8 (binary.data(), (int) binary.size()));
    }

    std::string BundleFinder::getModuleBinaryPath (std::string_view bundlePath)
    {
        static const auto architectureFolder = "/Contents/" + getArchitectureFolder().toStdString() + "/";
        auto name = bundlePath.substr (bundlePath.find_last_of ('/') + 1);   // npos + 1: the whole path

        if (const auto dot = name.find_last_of ('.'); dot != std::string_view::npos && dot > 0)
            name = name.substr (0, dot);

        std::string binaryPath;
        binaryPath.reserve (bundlePath.size() + architectureFolder.size() + name.size() + 3);
        binaryPath.append (bundlePath).append (architectureFolder).append (name).append (".so");
        return binaryPath;
    }

    juce::String BundleFinder::getArchitectureFolder()
    {
        return getMachineName() + "-linux";
    }

    juce::String BundleFinder::getMachineName()
    {
        static const auto machineName = [] {
            struct utsname names;
            return ::uname (&names) == 0 ? juce::String::fromUTF8 (names.machine) : juce::String();
        }();

        return machineName;
    }
}
