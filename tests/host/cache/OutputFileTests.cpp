/*
 * Puts files, folders and symbolic links into a scratch directory and checks what OutputFile says
 * of a path and what it leaves there after a replacement. check() judges what stands at the end of
 * a chain of links, and its error text is matched in part. replaceWith() is judged by the file's
 * text, its mode bits and how many things are left in the folder.
 */
#include "HostTestSupport.h"

#include <zorva/cache/OutputFile.h>

#include <sys/stat.h>
#include <cstring>
#include <unistd.h>

namespace
{
    using zorva::OutputFile;

    // The mask keeps the permission bits with setuid, setgid and sticky and drops the file type,
    // so a regular file compares equal to 0640 rather than to 0100640.
    mode_t modeOf (const juce::File& file)
    {
        struct stat info = {};
        ::stat (file.getFullPathName().toRawUTF8(), &info);
        return info.st_mode & 07777;
    }
}

TEST (OutputFile, ChecksWhatIsAtThePathAfterFollowingLinks)
{
    const zorva::test::ScratchDirectory scratch;
    const auto root = scratch.getFile();
    const auto file = root.getChildFile ("file");
    ASSERT_TRUE (file.replaceWithText ("x"));
    ASSERT_TRUE (root.getChildFile ("folder").createDirectory());
    ASSERT_EQ (::symlink ("file", root.getChildFile ("link1").getFullPathName().toRawUTF8()), 0);
    ASSERT_EQ (::symlink ("link1", root.getChildFile ("link2").getFullPathName().toRawUTF8()), 0);
    // A link to itself never ends at a file: following it fails with ELOOP, whose text the last
    // case expects.
    ASSERT_EQ (::symlink ("loop", root.getChildFile ("loop").getFullPathName().toRawUTF8()), 0);
    ASSERT_EQ (::symlink ("folder", root.getChildFile ("linkToFolder").getFullPathName().toRawUTF8()), 0);

    struct Case
    {
        const char* path;
        bool foldersMayBeCreated;
        const char* errorContains;   // nullptr: accepted
    };

    const Case cases[] {
        { "file", false, nullptr },
        { "new", false, nullptr },
        { "link2", false, nullptr },
        { "missing/new", false, "does not exist" },
        { "missing/deeper/new", true, nullptr },
        { "file/new", true, "Not a directory" },
        { "folder", false, "is a directory, not a regular file" },
        { "linkToFolder", false, "(a link to " },
        { "loop", false, "Too many levels of symbolic links" }
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.path);
        const auto result = OutputFile (root.getChildFile (c.path)).check (c.foldersMayBeCreated);
        EXPECT_EQ (result.wasOk(), c.errorContains == nullptr) << result.getErrorMessage();

        if (c.errorContains != nullptr)
        {
            EXPECT_TRUE (result.getErrorMessage().contains (c.errorContains)) << result.getErrorMessage();
        }
    }

    // link2 leads to link1 and link1 to file, so the target is the end of the chain, not the next
    // link.
    EXPECT_EQ (OutputFile (root.getChildFile ("link2")).getTarget(), file);
}

TEST (OutputFile, ReplacingKeepsTheModeOfTheFileReplacedUnlessOneIsGiven)
{
    const zorva::test::ScratchDirectory scratch;
    const auto file = scratch.getFile().getChildFile ("list.xml");
    ASSERT_TRUE (file.replaceWithText ("old"));
    ASSERT_EQ (::chmod (file.getFullPathName().toRawUTF8(), 0640), 0);

    ASSERT_TRUE (OutputFile (file).replaceWith ("new").wasOk());
    EXPECT_EQ (file.loadFileAsString(), "new");
    EXPECT_EQ (modeOf (file), 0640u);

    ASSERT_TRUE (OutputFile (file).replaceWith ("newer", 0600).wasOk());
    EXPECT_EQ (modeOf (file), 0600u);

    // Nothing but the file itself is left in the folder.
    EXPECT_EQ (scratch.getContents().size(), 1);
}
