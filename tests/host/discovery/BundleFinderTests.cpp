/*
 * Tests how BundleFinder turns a list of paths into a sorted list of bundles without repeats, with
 * errors and warnings kept apart. Most tests build a small tree in a ScratchDirectory, call
 * BundleFinder::find and compare the bundles in order, so a lost, doubled or misplaced entry
 * fails. Paths given by the caller are held to a stricter rule than names met on the way: a
 * dangling link is an error when given but passed over when met. Other tests cover
 * getModuleBinary, which names the file to load from a bundle, and sortPaths, which must agree
 * with JUCE's string order.
 */
#include "HostTestSupport.h"

#include <zorva/discovery/BundleFinder.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <algorithm>
#include <functional>
#include <vector>

namespace
{
    using zorva::BundleFinder;

    // Makes a folder bundle with a dummy module where getModuleBinary expects it, creating parent
    // folders as needed, and returns the bundle so that calls can be nested. The results of the
    // file calls are not checked here.
    juce::File makeFolderBundle (const juce::File& file)
    {
        // The folder first: getModuleBinary() takes anything else for a single-file bundle.
        file.createDirectory();
        const auto binary = BundleFinder::getModuleBinary (file);
        binary.getParentDirectory().createDirectory();
        binary.replaceWithText ("module");
        return file;
    }

    // The target is stored as plain text, so it may be relative to the link's own folder or not
    // exist at all. An existing file is not replaced; the call then returns false.
    bool makeLink (const juce::File& link, const juce::String& target)
    {
        return juce::File::createSymbolicLink (link, target, false);
    }

    // Joins the text directly instead of using getChildFile(), which would give a name such as "~"
    // a meaning of its own.
    juce::StringArray pathsIn (const juce::File& root, std::initializer_list<const char*> relativePaths)
    {
        juce::StringArray paths;

        for (const auto* path : relativePaths)
            paths.add (root.getFullPathName() + "/" + path);

        return paths;
    }
}

// Lays out three real bundles and several ways to meet them again: links, a loop, and a bundle
// given as a path of its own. Each must still be listed once, under its real path.
TEST (BundleFinder, SearchesFoldersOnceEachWithoutEnteringBundles)
{
    const zorva::test::ScratchDirectory scratch;
    const auto root = scratch.getFile();

    const auto a = makeFolderBundle (root.getChildFile ("A.vst3"));
    const auto b = makeFolderBundle (root.getChildFile ("sub/B.vst3"));
    // The upper-case extension and the plain file are both deliberate: the extension is matched
    // whatever its case, and a bundle need not be a folder.
    const auto c = root.getChildFile ("sub/deeper/C.VST3");
    ASSERT_TRUE (c.getParentDirectory().createDirectory());
    ASSERT_TRUE (c.replaceWithText ("a single-file bundle"));

    makeFolderBundle (a.getChildFile ("Contents/Resources/Nested.vst3"));   // inside a bundle: not one of its own
    ASSERT_TRUE (root.getChildFile ("sub/readme.txt").replaceWithText ("not a bundle"));
    // The object is the target and the argument the new link. "again" leads to sub a second time,
    // "sub/deeper/loop" leads back to root and would never end if followed blindly, and
    // "ZLink.vst3" is a second name for B.
    ASSERT_TRUE (root.getChildFile ("sub").createSymbolicLink (root.getChildFile ("again"), true));
    ASSERT_TRUE (root.createSymbolicLink (root.getChildFile ("sub/deeper/loop"), true));
    ASSERT_TRUE (b.createSymbolicLink (root.getChildFile ("ZLink.vst3"), true));

    // A is reached from root and is also given directly, which must not list it twice.
    const auto found = BundleFinder::find ({ root.getFullPathName(), a.getFullPathName() });

    EXPECT_TRUE (found.wasOk()) << found.errors.joinIntoString ("\n");
    EXPECT_TRUE (found.warnings.isEmpty());
    // Joining the paths compares their number, order and spelling at once.
    EXPECT_EQ (found.bundles.joinIntoString ("\n"),
               a.getFullPathName() + "\n" + b.getFullPathName() + "\n" + c.getFullPathName());
}

TEST (BundleFinder, TakesWhatASearchMeetsForWhatItIsOrPointsAt)
{
    // Each case builds its own tree and returns whether that worked. Only root is searched, while
    // elsewhere is there to be linked to.
    struct Case
    {
        const char* description;
        std::function<bool (const juce::File& root, const juce::File& elsewhere)> make;
        std::initializer_list<const char*> expected;   // below root, in order
    };

    const Case cases[] {
        { "dangling links, named as bundles or not",
          [] (auto& root, auto&) {
              // "gone" points at itself and "Gone.vst3" points at "gone", so following either
              // never reaches a file.
              return makeLink (root.getChildFile ("Gone.vst3"), "gone") && makeLink (root.getChildFile ("gone"), "gone");
          },
          {} },
        { "links to a bundle whose own name is not met: the name that sorts first",
          [] (auto& root, auto& elsewhere) {
              const auto bundle = makeFolderBundle (elsewhere.getChildFile ("Real.vst3")).getFullPathName();
              // Both links lead to the same bundle outside root, so one entry is due. "Zed" is
              // made first to show that the order of creation does not decide.
              return makeLink (root.getChildFile ("Zed.vst3"), bundle) && makeLink (root.getChildFile ("Alpha.vst3"), bundle);
          },
          { "Alpha.vst3" } },
        { "a link named as a bundle, to a folder: a bundle, not searched",
          [] (auto& root, auto& elsewhere) {
              makeFolderBundle (elsewhere.getChildFile ("plain/Inside.vst3"));
              // The name alone makes it a bundle. Were the link followed as a folder,
              // "Inside.vst3" would be listed instead.
              return makeLink (root.getChildFile ("Plain.vst3"), elsewhere.getChildFile ("plain").getFullPathName());
          },
          { "Plain.vst3" } },
        { "a link to a folder elsewhere: searched, under the link's name",
          [] (auto& root, auto& elsewhere) {
              makeFolderBundle (elsewhere.getChildFile ("plain/Inside.vst3"));
              // The link's name has no bundle extension, so it is searched like a folder. The
              // result keeps the path through the link and not the real one.
              return makeLink (root.getChildFile ("linked"), elsewhere.getChildFile ("plain").getFullPathName());
          },
          { "linked/Inside.vst3" } },
        { "a link to a single-file bundle, not named as one: not a bundle",
          [] (auto& root, auto& elsewhere) {
              const auto single = elsewhere.getChildFile ("Single.vst3");
              // Neither the link's name nor its being a file makes it worth listing; the extension
              // of the target does not count.
              return single.replaceWithText ("x") && makeLink (root.getChildFile ("single"), single.getFullPathName());
          },
          {} },
        { "names starting with '~': no home folder",
          [] (auto& root, auto&) {
              // juce::File's constructor, as getChildFile() would take them for home folders too.
              makeFolderBundle (juce::File (root.getFullPathName() + "/~/In.vst3"));
              return makeFolderBundle (juce::File (root.getFullPathName() + "/~Tilde.vst3")).isDirectory();
          },
          { "~/In.vst3", "~Tilde.vst3" } },
        { "a name sorting before '/': met after the folder it sorts before",
          [] (auto& root, auto&) {
              // The walk meets folder "a" before "a-c.vst3", but '-' (0x2D) sorts before '/'
              // (0x2F), so as whole paths "a-c.vst3" comes before "a/b.vst3". The order of the
              // walk is therefore not yet the order of the result.
              makeFolderBundle (root.getChildFile ("a/b.vst3"));
              return makeFolderBundle (root.getChildFile ("a-c.vst3")).isDirectory();
          },
          { "a-c.vst3", "a/b.vst3" } },
        { "a link met first, to a bundle whose real path sorts last: in the order of the names met",
          [] (auto& root, auto& elsewhere) {
              makeFolderBundle (root.getChildFile ("B.vst3"));
              // The real path lies under zz-elsewhere and would sort after B. The entry has to be
              // placed by the name under which it was met.
              return makeLink (root.getChildFile ("A.vst3"), makeFolderBundle (elsewhere.getChildFile ("Real.vst3")).getFullPathName());
          },
          { "A.vst3", "B.vst3" } },
        { "a name in a longer form than UTF-8 needs: in the order of what JUCE reads, \"AZ.vst3\"",
          [] (auto& root, auto&) {
              makeFolderBundle (root.getChildFile ("B.vst3"));
              // C1 81 decodes to 0x01 * 64 + 0x01 = 0x41, an 'A', so it sorts before "B.vst3"
              // although its first byte is greater than 'B'. mkdir is called directly to put
              // exactly these bytes on disk.
              return ::mkdir ((root.getFullPathName() + "/\xc1\x81Z.vst3").toRawUTF8(), 0700) == 0;
          },
          { "\xc1\x81Z.vst3", "B.vst3" } }
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.description);

        // Side by side, so that what is elsewhere sorts after what is searched.
        const zorva::test::ScratchDirectory scratch;
        // A fresh tree for each case, so nothing that one case makes can be found by the next.
        const auto root = scratch.getFile().getChildFile ("root"), elsewhere = scratch.getFile().getChildFile ("zz-elsewhere");
        ASSERT_TRUE (root.createDirectory() && elsewhere.createDirectory());
        ASSERT_TRUE (c.make (root, elsewhere));

        const auto found = BundleFinder::find ({ root.getFullPathName() });

        EXPECT_TRUE (found.wasOk()) << found.errors.joinIntoString ("\n");
        EXPECT_TRUE (found.warnings.isEmpty()) << found.warnings.joinIntoString ("\n");
        // Compares the arrays entry by entry, order included.
        EXPECT_EQ (found.bundles, pathsIn (root, c.expected));
    }
}

TEST (BundleFinder, AFolderThatCannotBeListedIsAWarningAndOneThatCannotBeSearchedGivesNothing)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads and searches every folder";

    // The mode is given to one folder that holds a bundle, next to a good bundle that must be
    // found whatever the mode.
    struct Case
    {
        const char* description;
        mode_t mode;
        bool isWarning;
    };

    // For the owner, 0100 allows entering and 0400 allows listing. With 0400 the name
    // "Hidden.vst3" can be read but the entry itself cannot be looked at, so it is dropped without
    // a warning.
    const Case cases[] {
        { "neither read nor searched", 0000, true },
        { "searched but not read", 0100, true },
        { "read but not searched", 0400, false }
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.description);
        const zorva::test::ScratchDirectory scratch;
        const auto good = makeFolderBundle (scratch.getFile().getChildFile ("Good.vst3"));
        const auto folder = scratch.getFile().getChildFile ("folder");
        // Has to be made before the chmod, after which nothing can be added to the folder.
        makeFolderBundle (folder.getChildFile ("Hidden.vst3"));
        ASSERT_EQ (::chmod (folder.getFullPathName().toRawUTF8(), c.mode), 0);

        // The result is only stored here and checked once the mode is restored, because the
        // contents of a folder with these modes cannot be deleted by an ordinary user.
        const auto found = BundleFinder::find ({ scratch.getFile().getFullPathName() });
        ::chmod (folder.getFullPathName().toRawUTF8(), 0700);

        EXPECT_TRUE (found.wasOk()) << found.errors.joinIntoString ("\n");
        EXPECT_EQ (found.bundles, juce::StringArray (good.getFullPathName()));
        // One warning, made of the folder's path and the system's text for EACCES. What lies
        // inside the folder is not mentioned.
        EXPECT_EQ (found.warnings, c.isWarning ? juce::StringArray (folder.getFullPathName() + ": " + juce::String (std::strerror (EACCES)))
                                               : juce::StringArray());
    }
}

// Gives three unusable paths before a good one: a missing one, a file that is not a bundle, and a
// dangling link. Each gets its own error, in the order given, and the good one must still be
// found.
TEST (BundleFinder, NamesThePathsThatCannotBeUsedAndKeepsTheRest)
{
    const zorva::test::ScratchDirectory scratch;
    const auto root = scratch.getFile();
    const auto good = makeFolderBundle (root.getChildFile ("Good.vst3"));
    const auto text = root.getChildFile ("notes.txt");
    const auto dangling = root.getChildFile ("Gone.vst3");
    ASSERT_TRUE (text.replaceWithText ("x"));
    // "nowhere" is never created, so the link has a bundle's name but no target.
    ASSERT_TRUE (root.getChildFile ("nowhere").createSymbolicLink (dangling, true));

    const juce::String missing = root.getChildFile ("missing").getFullPathName();
    const auto found = BundleFinder::find ({ missing, text.getFullPathName(), dangling.getFullPathName(), good.getFullPathName() });

    // Ends the test on a wrong count, since the three entries are indexed below. Only the start of
    // each error is compared, which leaves the wording of the reason free to change.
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

    // The working directory belongs to the whole process. It is put back before any check and
    // before the scratch folder goes away, so later tests do not start in a folder that is gone.
    const auto previous = juce::File::getCurrentWorkingDirectory();
    ASSERT_TRUE (scratch.getFile().setAsCurrentWorkingDirectory());
    // Both paths lead to one bundle, the first by name and the second by searching its folder. It
    // must be listed once, with its full path.
    const auto found = BundleFinder::find ({ "Here.vst3", "./" });
    previous.setAsCurrentWorkingDirectory();

    EXPECT_EQ (found.bundles.joinIntoString ("\n"), bundle.getFullPathName());
}

TEST (BundleFinder, WithNoPathsSearchesTheStandardFoldersThatExist)
{
    juce::StringArray existing;

    // A missing path is an error when given by the caller, so missing standard folders are left
    // out here to make the two searches comparable.
    for (const auto& folder : BundleFinder::getStandardFolders())
        if (folder.isDirectory())
            existing.add (folder.getFullPathName());

    const auto found = BundleFinder::find ({});
    EXPECT_TRUE (found.wasOk()) << found.errors.joinIntoString ("\n");
    EXPECT_EQ (found.bundles.joinIntoString ("\n"), BundleFinder::find (existing).bundles.joinIntoString ("\n"));

    // Checked only on machines that have this plug-in installed; elsewhere the comparison above
    // stands alone.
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
    // A single-file bundle is its own module, so the path comes back unchanged.
    EXPECT_EQ (BundleFinder::getModuleBinary (single), single);
}

// Guards against a walk whose depth is limited, for example by open folder handles or by the
// stack.
TEST (BundleFinder, WalksAThousandNestedFoldersAndFindsTheBundlesAtEveryDepth)
{
    const zorva::test::ScratchDirectory scratch;
    auto folder = scratch.getFile();
    juce::StringArray expected;

    // One-letter names keep the deepest path well inside PATH_MAX.
    for (int depth = 1; depth <= 1000; ++depth)
    {
        // Each level adds two characters, "/d", so 1000 levels come to about 2000, against a
        // PATH_MAX of 4096 on Linux.
        folder = folder.getChildFile ("d");
        ASSERT_EQ (::mkdir (folder.getFullPathName().toRawUTF8(), 0700), 0) << depth;

        // True at depths 250, 500, 750 and 1000, which gives four bundles, the last one in the
        // deepest folder.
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
    // 'B' sorts before 'd', so a bundle comes before whatever lies deeper beside it, and the
    // shallowest is first.
    expected.sort (false);
    EXPECT_EQ (found.bundles, expected);
}

// A name that is not UTF-8 cannot be passed on faithfully as text. A bundle with such a name is an
// error because it is lost from the result; a folder met on the way is a warning because its
// contents go unsearched.
TEST (BundleFinder, ReportsNamesThatAreNotUtf8InsteadOfMangling)
{
    const zorva::test::ScratchDirectory scratch;
    const auto root = scratch.getFile().getFullPathName();
    const auto good = makeFolderBundle (scratch.getFile().getChildFile ("Good.vst3"));

    // "Café.vst3" and "Música" in Latin-1, as an old archive or a foreign disk may hold them.
    ASSERT_EQ (::mkdir ((root + "/Caf\xe9.vst3").toRawUTF8(), 0700), 0);
    ASSERT_EQ (::mkdir ((root + "/M\xfasica").toRawUTF8(), 0700), 0);

    // Named by the user, the folder is searched, and its bundles sort as JUCE reads their paths.
    // (JUCE's own file writing does not reach inside it.)
    const auto named = root + "/M\xfasica";
    const auto inNamed = named + "/In.vst3";
    ASSERT_EQ (::mkdir (inNamed.toRawUTF8(), 0700), 0);
    // Serves as the neighbour that shows where the odd path sorts.
    const auto mz = makeFolderBundle (scratch.getFile().getChildFile ("Mz.vst3")).getFullPathName();

    juce::StringArray expected { good.getFullPathName(), mz, inNamed };
    expected.sort (false);
    // Makes sure the tree really tests the order: by its bytes, 0xFA is greater than 'z' and the
    // path would come last, at index 2.
    ASSERT_EQ (expected.indexOf (inNamed), 1) << "JUCE reads \\xFA as a character before 'z', which its bytes are not";

    // The folder is met from root and also given directly. It is searched for the second reason
    // and still warned about for the first.
    const auto found = BundleFinder::find ({ root, named });

    EXPECT_EQ (found.bundles, expected);
    // The bad byte is spelled out as \xE9 in the message, which keeps the message itself valid
    // text.
    EXPECT_EQ (found.errors, juce::StringArray (root + "/Caf\\xE9.vst3: the name is not valid UTF-8"));
    EXPECT_EQ (found.warnings, juce::StringArray (root + "/M\\xFAsica: not searched, the name is not valid UTF-8"));
}

namespace
{
    TEST (BundleFinder, NamesTheModuleBinaryAfterTheBundleWhateverItsName)
    {
        zorva::test::ScratchDirectory scratch;
        const auto arch = BundleFinder::getArchitectureFolder();
        // "-linux" has 6 characters, so a greater length means that a processor name stands before
        // it.
        EXPECT_TRUE (arch.endsWith ("-linux") && arch.length() > 6) << arch;

        // Only a final ".vst3" is taken off, so other dots stay. A name that is nothing but
        // ".vst3" has no stem and is kept whole, giving ".vst3.so".
        const std::pair<const char*, const char*> cases[] {
            { "Plain.vst3", "Plain.so" },
            { "With.Dots.vst3", "With.Dots.so" },
            { "No Extension", "No Extension.so" },
            { ".vst3", ".vst3.so" },
            { "Caf\xc3\xa9.vst3", "Caf\xc3\xa9.so" }
        };

        for (const auto& [bundleName, binaryName] : cases)
        {
            SCOPED_TRACE (bundleName);
            const auto bundle = scratch.getFile().getChildFile (juce::String::fromUTF8 (bundleName));
            // The folder must exist, since getModuleBinary() decides by what is on disk.
            ASSERT_TRUE (bundle.createDirectory());

            const auto expected = bundle.getChildFile ("Contents").getChildFile (arch).getChildFile (juce::String::fromUTF8 (binaryName));
            EXPECT_EQ (BundleFinder::getModuleBinary (bundle), expected);

            const auto path = bundle.getFullPathName();
            // The same answer is expected from the variant that works on bytes. It is given
            // pointer and length, and the length does not count the terminator.
            EXPECT_EQ (BundleFinder::getModuleBinaryPath ({ path.toRawUTF8(), path.getNumBytesAsUTF8() }),
                       expected.getFullPathName().toStdString());
        }
    }
}

// Sorting by bytes would give another order for some of these paths, so sortPaths is measured
// against JUCE's own StringArray::sort.
TEST (BundleFinder, SortsPathsInJuceStringOrderFromWhereTheirBytesPart)
{
    // The bytes as they are, valid UTF-8 or not, as BundleFinder::find gives names it met.
    const auto raw = [] (const char* bytes) {
        return juce::String (juce::CharPointer_UTF8 (bytes), juce::CharPointer_UTF8 (bytes + std::strlen (bytes)));
    };

    struct Case
    {
        const char* what;
        std::vector<const char*> paths;
    };

    // The pairs differ at awkward places. C3 A9 and C3 AA part at their second byte, which means
    // nothing without the lead byte before it, so a comparison has to step back to the start of
    // the character. In C3 followed by 'z' the character is cut short, and how it reads depends on
    // how JUCE decodes it.
    const Case cases[] = {
        { "ASCII, one a prefix of another", { "/v/b.vst3", "/v/a.vst3", "/v/a.vst3/x.vst3", "/v/a", "/w" } },
        { "parting inside a character", { "/v/\xc3\xa9.vst3", "/v/\xc3\xaa.vst3", "/v/e.vst3" } },
        { "parting at a lead byte", { "/v/\xe2\x82\xac", "/v/\xf0\x9f\x98\x80", "/v/\xc3\xa9" } },
        { "a character cut short against a whole one", { "/v/\xc3\xa9", "/v/\xc3z", "/v/\xc3" } },
        { "the whole one against a character cut short", { "/v/\xc3z", "/v/\xc3\xa9" } },
        { "a stray continuation byte", { "/v/\xa9z", "/v/)z", "/v/\xc3\xa9z" } },
        { "an overlong 'A', which JUCE sorts before 'B'", { "/v/B", "/v/\xc1\x81", "/v/@" } },
    };

    for (const auto& c : cases)
    {
        juce::StringArray given;

        for (const auto* path : c.paths)
            given.add (raw (path));

        // JUCE's case-sensitive sort is the reference, so no order is written out by hand.
        auto expected = given;
        expected.sort (false);

        // Starts from three orders, as given, already sorted and reversed, because a faulty
        // comparison can still come out right from one of them. Each is a copy, as sortPaths works
        // in place.
        for (auto paths : { given, expected, [&] { auto reversed = expected; std::reverse (reversed.begin(), reversed.end()); return reversed; }() })
        {
            BundleFinder::sortPaths (paths);
            EXPECT_EQ (paths.joinIntoString (" | "), expected.joinIntoString (" | ")) << c.what;
        }
    }
}
