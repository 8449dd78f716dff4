/*
 * Checks how CulpritSearch finds the file that brought a scanner down some time after it was
 * listed. The fixture builds the search from a time limit, a probe that records its arguments and
 * a clock that moves only when a probe runs, so order, keep-alive and budget come out as exact
 * numbers without waiting. Each run gets the suspects with the times they were listed, and the
 * time of the fault with a flag for a fault at unload. The later tests need no search: they check
 * how the keep-alive for a recheck and the wording of a failure follow from the recorded end.
 */
#include <zorva/scanning/CulpritSearch.h>

#include <gtest/gtest.h>

namespace zorva::test
{
    using Outcome = FileScanResult::Outcome;

    /** The search on its own, with a probe that scans nothing and a clock of the test's: which
        suspect it probes when, for how long, and what it makes of the answers. */
    class CulpritSearchWithAFakeProbe : public ::testing::Test
    {
    protected:
        // One entry for each call of the probe, in the order of the calls.
        struct Probed
        {
            juce::String file;
            double keepAliveSeconds, timeLimitSeconds;
        };

        std::vector<Probed> probed;
        juce::StringArray culprits;     // files whose probe dies after listing
        double now = 100.0;             // the search's clock
        double secondsPerProbe = 1.0;   // what each probe costs on it
        // What the probe of a culprit comes back with; the unload test changes it.
        Outcome culpritOutcome = Outcome::diedAfterListing;

        // The lambdas hold this fixture by pointer and read its fields when a probe runs, so
        // culprits and costs may still be changed after the search is made, but the search must
        // not outlive the fixture.
        CulpritSearch makeSearch (double timeLimitSeconds)
        {
            return CulpritSearch (
                timeLimitSeconds,
                [this] (const FileScanResult& suspect, double keepAlive, double limit, const std::function<bool()>&) {
                    probed.push_back ({ suspect.file, keepAlive, limit });
                    // Only this moves the clock. The cost is charged whatever limit was given, so
                    // a probe can overrun its own limit.
                    now += secondsPerProbe;

                    // A suspect that survives comes back just as it was handed in.
                    auto result = suspect;

                    if (culprits.contains (suspect.file))
                    {
                        result.plugins.clear();
                        result.outcome = culpritOutcome;
                        // Signal, exit status and seconds after listing: signal 11 at 0.5 s gives
                        // "crashed 0.5 s after it was listed (signal 11)".
                        result.scannerEnd = { 11, 0, 0.5 };
                        result.failureReason = CulpritSearch::describeLateDeath (result.outcome, result.scannerEnd);
                    }

                    return result;
                },
                [this] { return now; });
        }

        /** Files listed at the given times, in that order. */
        static std::vector<CulpritSearch::Suspect> suspects (std::initializer_list<std::pair<const char*, double>> listed)
        {
            std::vector<CulpritSearch::Suspect> made;

            for (const auto& [file, seconds] : listed)
            {
                // Only the file name is set; the search is tested here on names and times alone.
                FileScanResult result;
                result.file = file;
                made.push_back ({ result, seconds });
            }

            return made;
        }

        juce::StringArray probedFiles() const
        {
            juce::StringArray files;

            for (const auto& p : probed)
                files.add (p.file);

            return files;
        }
    };

    TEST_F (CulpritSearchWithAFakeProbe, TheLatestSuspectIsProbedFirstEachKeptAliveForTwiceItsDelay)
    {
        // Listed 1, 3 and 9.5 s before the fault: kept 3 (the least), 6 and 19 s.
        const auto found = makeSearch (30.0).run (suspects ({ { "/a", 90.5 }, { "/b", 97.0 }, { "/c", 99.0 } }), { 100.0, false });

        EXPECT_FALSE (found.culprit.has_value());
        EXPECT_FALSE (found.interrupted);
        ASSERT_EQ (probed.size(), 3u);
        EXPECT_EQ (probedFiles(), juce::StringArray ({ "/c", "/b", "/a" }));
        // Twice the delay of "/c" would be only 2 s, so the minimum applies.
        EXPECT_DOUBLE_EQ (probed[0].keepAliveSeconds, CulpritSearch::minimumKeepAliveSeconds);
        EXPECT_DOUBLE_EQ (probed[1].keepAliveSeconds, 6.0);
        EXPECT_DOUBLE_EQ (probed[2].keepAliveSeconds, 19.0);

        // The budget does not bite here: three time limits make 90 s, and 88 s of it are left when
        // the third probe starts.
        for (const auto& p : probed)
            EXPECT_DOUBLE_EQ (p.timeLimitSeconds, 30.0) << p.file;
    }

    TEST_F (CulpritSearchWithAFakeProbe, TheFirstSuspectWhoseProbeFailsIsTheCulpritAndTheSearchEnds)
    {
        // Both would fail their probe, but "/b" was listed later and is tried first, so it takes
        // the blame and "/a" is never probed.
        culprits = { "/b", "/a" };
        const auto found = makeSearch (30.0).run (suspects ({ { "/a", 90.0 }, { "/b", 97.0 }, { "/c", 99.0 } }), { 100.0, false });

        // Must be an ASSERT: the lines below dereference the optional.
        ASSERT_TRUE (found.culprit.has_value());
        EXPECT_FALSE (found.interrupted);
        EXPECT_EQ (found.culprit->file, "/b");
        EXPECT_EQ (found.culprit->outcome, Outcome::diedAfterListing);
        // This text is made by the probe, so the culprit returned is the probe's result and not
        // the suspect that was passed in.
        EXPECT_EQ (found.culprit->failureReason, "crashed 0.5 s after it was listed (signal 11)");
        EXPECT_EQ (probedFiles(), juce::StringArray ({ "/c", "/b" }));
    }

    TEST_F (CulpritSearchWithAFakeProbe, AFaultAtUnloadKeepsNoSuspectAliveOnlyQuitsIt)
    {
        culprits = { "/a" };
        culpritOutcome = Outcome::diedAtUnload;
        // By the usual rule these would be kept alive for 180 s and 160 s, twice their 90 s and 80
        // s; the true flag, a fault at unload, makes both 0.
        const auto found = makeSearch (30.0).run (suspects ({ { "/a", 10.0 }, { "/b", 20.0 } }), { 100.0, true });

        ASSERT_TRUE (found.culprit.has_value());
        EXPECT_EQ (found.culprit->file, "/a");
        EXPECT_EQ (found.culprit->outcome, Outcome::diedAtUnload);
        ASSERT_EQ (probed.size(), 2u);

        for (const auto& p : probed)
            EXPECT_EQ (p.keepAliveSeconds, 0.0) << p.file;
    }

    TEST_F (CulpritSearchWithAFakeProbe, TheBudgetBoundsTheSearchAndTheLastProbeGetsOnlyWhatIsLeft)
    {
        // A budget of 3 time limits of 10 s; each probe takes 12 s of it.
        static_assert (CulpritSearch::searchBudgetInTimeLimits == 3.0);
        // The budget is 30 s. The probes start with 30, 18 and 6 s of it left and so get limits of
        // 10, 10 and 6 s. After the third, 36 s are spent and "/a" is never reached.
        secondsPerProbe = 12.0;
        culprits = { "/a" };

        const auto found = makeSearch (10.0).run (suspects ({ { "/a", 99.0 }, { "/b", 99.0 }, { "/c", 99.0 }, { "/d", 99.0 } }),
                                                  { 100.0, false });

        EXPECT_FALSE (found.culprit.has_value()) << "the culprit came after the budget ran out: nobody is blamed";
        EXPECT_FALSE (found.interrupted) << "a search that ran out of time is a verdict: nobody";
        ASSERT_EQ (probed.size(), 3u);
        // All four were listed at the same time; among equals, the one later in the list goes
        // first.
        EXPECT_EQ (probedFiles(), juce::StringArray ({ "/d", "/c", "/b" }));
        EXPECT_DOUBLE_EQ (probed[1].timeLimitSeconds, 10.0);
        EXPECT_DOUBLE_EQ (probed[2].timeLimitSeconds, 6.0);
        EXPECT_DOUBLE_EQ (probed[2].keepAliveSeconds, 3.0) << "its keep-alive, within what is left";
    }

    TEST_F (CulpritSearchWithAFakeProbe, AStoppedSearchBlamesNobody)
    {
        culprits = { "/a", "/b" };
        auto search = makeSearch (30.0);
        const auto list = suspects ({ { "/a", 99.0 }, { "/b", 99.0 } });

        // Stopped before it began: nothing is probed.
        const auto stoppedFirst = search.run (list, { 100.0, false }, [] { return true; });
        // No culprit, as when the budget runs out, but here interrupted is set: callers need both
        // to tell "nobody" from "not known".
        EXPECT_FALSE (stoppedFirst.culprit.has_value());
        EXPECT_TRUE (stoppedFirst.interrupted);
        EXPECT_TRUE (probed.empty());
    }

    /** A probe that a stop cut short says nothing about its file, whatever it came back with (a
        scanner killed by the stop looks dead), and the search goes no further: it is interrupted,
        which is no verdict, not even "nobody". */
    struct CutShortCase
    {
        // Becomes part of the test's name, where gtest takes only letters, digits and underscores,
        // so it has no spaces.
        const char* name;
        Outcome probeOutcome;   // what the probe came back with as the stop came
    };

    void PrintTo (const CutShortCase& c, std::ostream* os) { *os << c.name; }

    // The fixture is already a Test, so the parameter comes from WithParamInterface; TestWithParam
    // would bring in a second Test base.
    class CutShortProbeTest : public CulpritSearchWithAFakeProbe,
                              public ::testing::WithParamInterface<CutShortCase>
    {};

    TEST_P (CutShortProbeTest, AProbeThatAStopCutShortIsNoVerdict)
    {
        const auto list = suspects ({ { "/a", 99.0 }, { "/b", 99.0 } });
        // Shared by reference between the probe, which sets it, and the stop function given to
        // run, which reads it.
        bool stop = false;

        // Built by hand because the fixture's own probe ignores the stop function.
        const auto cutShort = CulpritSearch (
            30.0,
            [&] (const FileScanResult& suspect, double, double, const std::function<bool()>& shouldStop) {
                // Only the file is checked later; the two zeros are fillers.
                probed.push_back ({ suspect.file, 0.0, 0.0 });
                // Set inside the probe, so the search has already passed any check it makes before
                // probing and must look again once the probe returns.
                stop = true;
                EXPECT_TRUE (shouldStop()) << "the probe hears the stop";

                auto result = suspect;
                result.outcome = GetParam().probeOutcome;
                // A cancelled probe has a fixed reason; the other outcomes are worded as real
                // deaths by signal 9, so the result looks just like that of a culprit.
                result.failureReason = result.outcome == Outcome::cancelled ? juce::String (FileScanResult::cancelledReason)
                                                                            : CulpritSearch::describeLateDeath (result.outcome, { 9, 0, 0.5 });
                return result;
            },
            [this] { return now; });

        const auto verdict = cutShort.run (list, { 100.0, false }, [&] { return stop; });
        // The message dereferences the culprit, but gtest evaluates it only when the check fails,
        // which is when there is one.
        EXPECT_FALSE (verdict.culprit.has_value()) << verdict.culprit->failureReason;
        EXPECT_TRUE (verdict.interrupted);
        // "/b" alone: the stop also keeps "/a" from being probed.
        EXPECT_EQ (probedFiles(), juce::StringArray ({ "/b" }));
    }

    INSTANTIATE_TEST_SUITE_P (Probes, CutShortProbeTest,
                              ::testing::Values (CutShortCase { "Cancelled", Outcome::cancelled },
                                                 CutShortCase { "ItsScannerKilledAsItWatched", Outcome::diedAfterListing },
                                                 CutShortCase { "ItsScannerKilledAsItQuit", Outcome::diedAtUnload }),
                              [] (const auto& testInfo) { return std::string (testInfo.param.name); });

    //==============================================================================
    struct RecheckKeepAliveCase
    {
        // Printed as a label only, never part of a test's name, so it may hold spaces and commas.
        const char* name;
        Outcome outcome;
        // Signal, exit status and seconds after listing; -1 stands in the rows for a death at
        // unload, and empty braces where nothing was recorded.
        FileScanResult::ScannerEnd end;
        const char* failureReason;   // never read: only the facts count
        double timeLimitSeconds, keepAliveSeconds;
    };

    void PrintTo (const RecheckKeepAliveCase& c, std::ostream* os) { *os << c.name; }

    class RecheckKeepAliveTest : public ::testing::TestWithParam<RecheckKeepAliveCase>
    {};

    /** The keep-alive of a file checked again comes from the delay it recorded, however its
        reason reads: it once came back out of the words, so rewording them changed it. */
    TEST_P (RecheckKeepAliveTest, TheKeepAliveComesFromTheRecordedDelayNotTheWords)
    {
        const auto& c = GetParam();
        FileScanResult previous;
        previous.file = "/p/Late.vst3";
        previous.outcome = c.outcome;
        previous.scannerEnd = c.end;
        // One of the reasons holds a letter outside ASCII, which the plain constructor from const
        // char* does not accept.
        previous.failureReason = juce::String::fromUTF8 (c.failureReason);

        EXPECT_DOUBLE_EQ (CulpritSearch::keepAliveForRecheck (previous, c.timeLimitSeconds), c.keepAliveSeconds);
    }

    // Twice the recorded delay, held to the time limit: 1.5 gives 3, 6 gives 12, and 20 would give
    // 40 but is cut to 30. With no delay recorded the whole time limit is used, and a death at
    // unload always gives 0. Several rows have words that disagree with the facts: the third says
    // 1 s where 4 s were recorded, and 8 is expected.
    INSTANTIATE_TEST_SUITE_P (
        Delays, RecheckKeepAliveTest,
        ::testing::Values (
            RecheckKeepAliveCase { "short delay", Outcome::diedAfterListing, { 11, 0, 1.5 }, "crashed 1.5 s after it was listed (signal 11)", 30.0, 3.0 },
            RecheckKeepAliveCase { "reworded", Outcome::diedAfterListing, { 11, 0, 6.0 }, "abgestürzt 6 s nach dem Auflisten (Signal 11)", 30.0, 12.0 },
            RecheckKeepAliveCase { "words that say another delay", Outcome::diedAfterListing, { 0, 3, 4.0 }, "exited with status 3 1 s after it was listed", 30.0, 8.0 },
            RecheckKeepAliveCase { "beyond the time limit", Outcome::diedAfterListing, { 11, 0, 20.0 }, "crashed 20 s after it was listed (signal 11)", 30.0, 30.0 },
            RecheckKeepAliveCase { "delay unknown, from an older cache", Outcome::diedAfterListing, {}, "crashed 1.5 s after it was listed (signal 11)", 30.0, 30.0 },
            RecheckKeepAliveCase { "at unload", Outcome::diedAtUnload, { 11, 0, -1.0 }, "crashed when it was unloaded (signal 11)", 30.0, 0.0 },
            RecheckKeepAliveCase { "at unload, facts unknown", Outcome::diedAtUnload, {}, "crashed 9 s after it was listed (signal 11)", 30.0, 0.0 }));

    //==============================================================================
    struct LateDeathWordsCase
    {
        Outcome outcome;
        FileScanResult::ScannerEnd end;
        // The expected text, which also serves as the label of the case.
        const char* words;
    };

    void PrintTo (const LateDeathWordsCase& c, std::ostream* os) { *os << c.words; }

    class LateDeathWordsTest : public ::testing::TestWithParam<LateDeathWordsCase>
    {};

    TEST_P (LateDeathWordsTest, TheReasonIsMadeFromTheFacts)
    {
        const auto& c = GetParam();
        EXPECT_EQ (CulpritSearch::describeLateDeath (c.outcome, c.end), c.words);
    }

    // Seconds are given to one decimal at most, so 1.54 reads "1.5" and 2.0 reads "2". A signal
    // goes in brackets at the end, while an exit status opens the sentence. At unload the delay of
    // -1 must not show up in the words.
    INSTANTIATE_TEST_SUITE_P (
        Wording, LateDeathWordsTest,
        ::testing::Values (LateDeathWordsCase { Outcome::diedAfterListing, { 11, 0, 1.54 }, "crashed 1.5 s after it was listed (signal 11)" },
                           LateDeathWordsCase { Outcome::diedAfterListing, { 0, 3, 2.0 }, "exited with status 3 2 s after it was listed" },
                           LateDeathWordsCase { Outcome::diedAtUnload, { 11, 0, -1.0 }, "crashed when it was unloaded (signal 11)" },
                           LateDeathWordsCase { Outcome::diedAtUnload, { 0, 3, -1.0 }, "exited with status 3 when it was unloaded" }));
}
