/*
 * Runs BundleFinder against real files and folders and checks the bundles, errors and warnings
 * that find() returns, as well as where getModuleBinary points. Apart from the standard folders
 * and the prebuilt test modules, the trees are made in a scratch directory per test, and the
 * expected paths are taken from what was created there. Bundle lists are compared whole, which
 * makes their order part of what is tested.
 */
#include "HostTestSupport.h"

#include <zorva/BundleFinder.h>

#include <sys/stat.h>

namespace
{
    using zorva::BundleFinder;

    // Asks getModuleBinary for the path, so the binary lies where the finder expects it; creating
    // its parent directory creates the bundle folder on the way. Returns the bundle for use in the
    // expected list.
    juce::File makeFolderBundle (const juce::File& file)
    {
        const auto binary = BundleFinder::getModuleBinary (file);
        binary.getParentDirectory().createDirectory();
        binary.replaceWithText ("module");
        return file;
    }
}

TEST (BundleFinder, SearchesFoldersOnceEachWithoutEnteringBundles)
{
    const zorva::test::ScratchDirectory scratch;
    const auto root = scratch.getFile();

    const auto a = makeFolderBundle (root.getChildFile ("A.vst3"));
    const auto b = makeFolderBundle (root.getChildFile ("sub/B.vst3"));
    const auto c = root.getChildFile ("sub/deeper/C.VST3");
    ASSERT_TRUE (c.getParentDirectory().createDirectory());
    ASSERT_TRUE (c.replaceWithText ("a single-file bundle"));

    makeFolderBundle (a.getChildFile ("Contents/Resources/Nested.vst3"));      // inside a bundle: not one of its own
    ASSERT_TRUE (root.getChildFile ("sub/readme.txt").replaceWithText ("not a bundle"));
    // createSymbolicLink is called on the target and given the link to make: "again" reaches sub a
    // second time, "loop" leads from the bottom back to the root, and ZLink.vst3 is a second name
    // for B.vst3. None of the three may add a result or a warning.
    ASSERT_TRUE (root.getChildFile ("sub").createSymbolicLink (root.getChildFile ("again"), true));
    ASSERT_TRUE (root.createSymbolicLink (root.getChildFile ("sub/deeper/loop"), true));
    ASSERT_TRUE (b.createSymbolicLink (root.getChildFile ("ZLink.vst3"), true));

    // A.vst3 is reached twice, through the root and as a path of its own, yet is expected once.
    const auto found = BundleFinder::find ({ root.getFullPathName(), a.getFullPathName() });

    EXPECT_TRUE (found.wasOk()) << found.errors.joinIntoString ("\n");
    EXPECT_TRUE (found.warnings.isEmpty());
    EXPECT_EQ (found.bundles.joinIntoString ("\n"),
               a.getFullPathName() + "\n" + b.getFullPathName() + "\n" + c.getFullPathName());
}

TEST (BundleFinder, NamesThePathsThatCannotBeUsedAndKeepsTheRest)
{
    const zorva::test::ScratchDirectory scratch;
    const auto root = scratch.getFile();
    const auto good = makeFolderBundle (root.getChildFile ("Good.vst3"));
    const auto text = root.getChildFile ("notes.txt");
    const auto dangling = root.getChildFile ("Gone.vst3");
    ASSERT_TRUE (text.replaceWithText ("x"));
    // Gone.vst3 becomes a link to "nowhere", which is not created, so the path has a bundle's name
    // with nothing behind it.
    ASSERT_TRUE (root.getChildFile ("nowhere").createSymbolicLink (dangling, true));

    const juce::String missing = root.getChildFile ("missing").getFullPathName();
    const auto found = BundleFinder::find ({ missing, text.getFullPathName(), dangling.getFullPathName(), good.getFullPathName() });

    // An ASSERT, since the lines below index errors 0 to 2. They expect one error per bad path, in
    // the order the paths were given.
    ASSERT_EQ (found.errors.size(), 3) << found.errors.joinIntoString ("\n");
    EXPECT_TRUE (found.errors[0].startsWith (missing + ": ")) << found.errors[0];
    EXPECT_TRUE (found.errors[1].startsWith (text.getFullPathName() + ": ")) << found.errors[1];
    EXPECT_TRUE (found.errors[2].startsWith (dangling.getFullPathName() + ": ")) << found.errors[2];
    EXPECT_EQ (found.bundles.joinIntoString ("\n"), good.getFullPathName());
}

TEST (BundleFinder, RelativePathsAreTakenFromTheCurrentDirectory)
{
    const zorva::test::ScratchDirectory scratch;
    const auto bundle = makeFolderBundle (scratch.getFile().getChildFile ("Here.vst3"));

    // The working directory belongs to the whole process, so it is put back before the result is
    // checked and before the scratch folder is removed.
    const auto previous = juce::File::getCurrentWorkingDirectory();
    ASSERT_TRUE (scratch.getFile().setAsCurrentWorkingDirectory());
    // Both paths lead to the same bundle, one by name and one through its folder; a single
    // absolute path must come back.
    const auto found = BundleFinder::find ({ "Here.vst3", "./" });
    previous.setAsCurrentWorkingDirectory();

    EXPECT_EQ (found.bundles.joinIntoString ("\n"), bundle.getFullPathName());
}

TEST (BundleFinder, WithNoPathsSearchesTheStandardFoldersThatExist)
{
    // A missing path given by name is an error, so the explicit list holds just the folders that
    // exist. A missing standard folder, in contrast, must leave find ({}) without errors.
    juce::StringArray existing;

    for (const auto& folder : BundleFinder::getStandardFolders())
        if (folder.isDirectory())
            existing.add (folder.getFullPathName());

    const auto found = BundleFinder::find ({});
    EXPECT_TRUE (found.wasOk()) << found.errors.joinIntoString ("\n");
    EXPECT_EQ (found.bundles.joinIntoString ("\n"), BundleFinder::find (existing).bundles.joinIntoString ("\n"));

    if (juce::File ("/usr/lib/vst3/ZamComp.vst3").isDirectory())
    {
        EXPECT_TRUE (found.bundles.contains ("/usr/lib/vst3/ZamComp.vst3"));
    }
}

TEST (BundleFinder, ModuleBinaryIsWhereJuceLoadsItFrom)
{
    // The test modules are built where JUCE looks, so each must be found there.
    for (const auto* path : ZorvaTestPlugins::allBundlePaths)
        EXPECT_TRUE (BundleFinder::getModuleBinary (juce::File (path)).existsAsFile()) << path;

    const zorva::test::ScratchDirectory scratch;
    const auto single = scratch.getFile().getChildFile ("Single.vst3");
    ASSERT_TRUE (single.replaceWithText ("x"));
    EXPECT_EQ (BundleFinder::getModuleBinary (single), single);
}

TEST (BundleFinder, WalksAThousandNestedFoldersAndFindsTheBundlesAtEveryDepth)
{
    const zorva::test::ScratchDirectory scratch;
    auto folder = scratch.getFile();
    juce::StringArray expected;

    // One-letter names keep the deepest path well inside PATH_MAX.
    for (int depth = 1; depth <= 1000; ++depth)
    {
        // Each level adds the two bytes "/d", so the deepest folder lies 2000 bytes below the
        // scratch folder, against a PATH_MAX of 4096 on Linux.
        folder = folder.getChildFile ("d");
        ASSERT_EQ (::mkdir (folder.getFullPathName().toRawUTF8(), 0700), 0) << depth;

        if (depth % 250 == 0)
        {
            const auto bundle = folder.getChildFile ("B" + juce::String (depth) + ".vst3");
            ASSERT_TRUE (bundle.replaceWithText ("a single-file bundle"));
            expected.add (bundle.getFullPathName());
        }
    }

    // A link at the bottom back to the top must not send the walk round again.
    ASSERT_TRUE (scratch.getFile().createSymbolicLink (folder.getChildFile ("top"), true));

    const auto found = BundleFinder::find ({ scratch.getFile().getFullPathName() });
    EXPECT_TRUE (found.wasOk()) << found.errors.joinIntoString ("\n");
    // In path order "B" sorts before "d", so a bundle precedes those deeper down: B250, B500,
    // B750, B1000. By bare name B1000 would come first.
    expected.sort (false);
    EXPECT_EQ (found.bundles, expected);
}

TEST (BundleFinder, ReportsNamesThatAreNotUtf8InsteadOfMangling)
{
    const zorva::test::ScratchDirectory scratch;
    const auto root = scratch.getFile().getFullPathName();
    const auto good = makeFolderBundle (scratch.getFile().getChildFile ("Good.vst3"));

    // "Café.vst3" and "Música" in Latin-1, as an old archive or a foreign disk may hold them.
    ASSERT_EQ (::mkdir ((root + "/Caf\xe9.vst3").toRawUTF8(), 0700), 0);
    // A hex escape takes in every hex digit that follows it; the "s" here, like the "." after \xe9
    // above, ends it after one byte.
    ASSERT_EQ (::mkdir ((root + "/M\xfasica").toRawUTF8(), 0700), 0);

    const auto found = BundleFinder::find ({ root });

    EXPECT_EQ (found.bundles, juce::StringArray (good.getFullPathName()));
    // A bundle with such a name is an error, while a plain folder is a warning that it was not
    // searched. The doubled backslash means the message spells the byte out as the text \xE9 and
    // is itself valid UTF-8.
    EXPECT_EQ (found.errors, juce::StringArray (root + "/Caf\\xE9.vst3: the name is not valid UTF-8"));
    EXPECT_EQ (found.warnings, juce::StringArray (root + "/M\\xFAsica: not searched, the name is not valid UTF-8"));
}
