/*
 * Tests how a schedule orders files by estimated cost and decides when one more worker is worth
 * starting. Most tests build a schedule from a list of costs in seconds and a hand-moved clock,
 * add workers, let them take and finish files, and ask after each step whether another worker is
 * needed. Two tests run the blocking call on a second thread, to see it wake when a file is taken
 * or when a worker overruns. The last checks where the cost estimates come from. No real time has
 * to pass for a cost to run down, so the small margins between cases are exact.
 */
#include "HostTestSupport.h"

#include <zorva/discovery/BundleFinder.h>
#include <zorva/pool/ScanSchedule.h>

#include <atomic>
#include <future>

namespace zorva::test
{
    /** A clock the test moves by hand; the schedule may read it from any thread. */
    struct FakeClock
    {
        // The returned function captures this, so the clock has to outlive the schedule; each test
        // declares it first for that reason.
        ScanSchedule::Clock function()
        {
            return [this] { return now.load(); };
        }
        // Atomic because a test may move the time while a waiting scheduler reads it on its own
        // thread.
        std::atomic<double> now { 0.0 };
    };

    const auto never = [] { return false; };

    // Drains the queue through one worker, without calling finish() between files. The loop ends
    // on an empty optional, not on a zero value, so file index 0 does not stop it.
    static std::vector<size_t> takeAll (ScanSchedule& schedule, size_t worker)
    {
        std::vector<size_t> order;

        while (const auto index = schedule.take (worker, false))
            order.push_back (*index);

        return order;
    }

    TEST (ScanSchedule, HandsOutTheLongestFirstAndEqualCostsInTheOrderGiven)
    {
        FakeClock clock;
        ScanSchedule schedule ({ 0.1, 0.3, 0.2, 0.1, 0.3 }, clock.function());
        const auto worker = schedule.addWorker();

        // The two files of 0.3 s come first (1, then 4), then 0.2 s (2), then the two of 0.1 s (0,
        // then 3).
        EXPECT_EQ (takeAll (schedule, worker), (std::vector<size_t> { 1, 4, 2, 0, 3 }));

        // Once the queue is empty, a worker that asks again is told so and left idle.
        EXPECT_TRUE (schedule.isQueueEmpty());
        EXPECT_FALSE (schedule.take (worker, true).has_value());
        EXPECT_FALSE (schedule.needsAnotherWorker());
    }

    TEST (ScanSchedule, AFileWithoutACostStillNeedsAWorker)
    {
        FakeClock clock;
        ScanSchedule schedule ({ 0.0, 0.0 }, clock.function());
        // Weighing cost alone would find 0 s of work waiting and start nobody, leaving both files
        // unscanned.
        EXPECT_TRUE (schedule.needsAnotherWorker());
    }

    TEST (ScanSchedule, NoWorkerIsAddedUntilEveryWorkerHasTakenItsFirstFile)
    {
        FakeClock clock;
        ScanSchedule schedule ({ 5.0, 5.0, 5.0 }, clock.function());
        EXPECT_TRUE (schedule.needsAnotherWorker()) << "the first worker";

        const auto first = schedule.addWorker();
        // All 15 s still wait, yet the worker just added has not taken a file, and that alone
        // holds back a second one.
        EXPECT_FALSE (schedule.needsAnotherWorker());

        ASSERT_TRUE (schedule.take (first, true).has_value());
        EXPECT_TRUE (schedule.needsAnotherWorker()) << "ten seconds wait behind a busy worker";
    }

    //==============================================================================
    struct NeedCase
    {
        const char* what;
        std::vector<double> costs;   // the first is taken by the one worker at time 0
        // Passed to take(): the worker has to start a scanner before it can scan its first file.
        bool needsNewScanner;
        double now;
        bool finished;   // the worker is idle again
        bool needsAnother;
    };

    void PrintTo (const NeedCase& c, std::ostream* os) { *os << c.what; }

    class ScanScheduleNeedTest : public ::testing::TestWithParam<NeedCase>
    {};

    // Two start-ups are 0.06 s: the waiting work is weighed against what a worker can take on within them.
    TEST_P (ScanScheduleNeedTest, AnotherWorkerIsNeededWhileTheWaitingWorkExceedsWhatTheOthersTakeOnSoon)
    {
        const auto& c = GetParam();
        FakeClock clock;
        ScanSchedule schedule (c.costs, clock.function());

        const auto worker = schedule.addWorker();
        // Expecting index 0 requires each row to list its largest cost first, since the longest
        // file is handed out first.
        ASSERT_EQ (schedule.take (worker, c.needsNewScanner), std::optional<size_t> (0));

        clock.now = c.now;

        if (c.finished)
            schedule.finish (worker);

        EXPECT_EQ (schedule.needsAnotherWorker(), c.needsAnother);
    }

    // A start-up counts as 0.03 s. With costs 0.03 and 0.02, the worker has 0.06 - 0.03 = 0.03 s
    // to spare, enough for the waiting 0.02 s; a new scanner's start uses that up, so another
    // worker is needed. With 0.10 and 0.05 it has nothing to spare at time 0, but at 0.095 only
    // 0.005 s is left of its file, which frees 0.055 s. The names come from the index because the
    // descriptions contain spaces.
    INSTANTIATE_TEST_SUITE_P (Rules, ScanScheduleNeedTest, ::testing::Values (NeedCase { "a worker ending within the horizon takes on what waits", { 0.03, 0.02 }, false, 0.0, false, false }, NeedCase { "a new scanner's start counts against its worker", { 0.03, 0.02 }, true, 0.0, false, true }, NeedCase { "a worker far from its end takes on nothing", { 0.10, 0.05 }, false, 0.0, false, true }, NeedCase { "as its end nears it takes on more", { 0.10, 0.05 }, false, 0.095, false, false }, NeedCase { "past its expected end it counts for none", { 0.03, 0.02 }, false, 0.031, false, true }, NeedCase { "an idle worker takes on two start-ups' worth", { 1.00, 0.05 }, false, 0.0, true, false }, NeedCase { "but no more", { 1.00, 0.07 }, false, 0.0, true, true }, NeedCase { "nothing waiting needs nobody", { 1.00 }, true, 0.0, false, false }),
                              [] (const auto& testInfo) { return "Case" + std::to_string (testInfo.index); });

    TEST (ScanSchedule, WhatEveryWorkerCanTakeOnAddsUp)
    {
        FakeClock clock;
        ScanSchedule schedule ({ 1.0, 1.0, 0.1 }, clock.function());
        const auto a = schedule.addWorker(), b = schedule.addWorker();
        ASSERT_TRUE (schedule.take (a, false).has_value());
        ASSERT_TRUE (schedule.take (b, false).has_value());
        // Both workers have a full second to go, far beyond the 0.06 s horizon, so neither counts
        // towards the 0.1 s that waits.
        EXPECT_TRUE (schedule.needsAnotherWorker());

        schedule.finish (a);
        EXPECT_TRUE (schedule.needsAnotherWorker()) << "one idle worker takes on 0.06 s of the 0.1 s";

        schedule.finish (b);
        EXPECT_FALSE (schedule.needsAnotherWorker()) << "two take on 0.12 s";
    }

    //==============================================================================
    TEST (ScanSchedule, AddsAWorkerWhenNeededAndNoneOnceNoneWillBe)
    {
        FakeClock clock;
        ScanSchedule schedule ({ 1.0, 1.0, 1.0 }, clock.function());

        EXPECT_EQ (schedule.addWorkerWhenNeeded (2, never), std::optional<size_t> (0));
        // Leaves 2 s waiting behind a busy worker, so another is needed. The two refusals that
        // follow are therefore due to the limit and the stop function, not to a lack of work.
        ASSERT_TRUE (schedule.take (0, true).has_value());
        EXPECT_TRUE (schedule.needsAnotherWorker());

        EXPECT_FALSE (schedule.addWorkerWhenNeeded (1, never).has_value()) << "maxWorkers exist";
        EXPECT_FALSE (schedule.addWorkerWhenNeeded (2, [] { return true; }).has_value()) << "stopped";
        EXPECT_EQ (schedule.getNumWorkers(), 1u);

        // Worker 0 takes the two remaining files, so the next call returns at once although the
        // limit of 2 would still allow a worker.
        takeAll (schedule, 0);
        EXPECT_FALSE (schedule.addWorkerWhenNeeded (2, never).has_value()) << "the queue is empty";
        EXPECT_EQ (schedule.getNumWorkers(), 1u);
    }

    /** Runs addWorkerWhenNeeded on a thread of its own; the test ends the wait if it lasts past eventTimeout. */
    struct WaitingScheduler
    {
        // The limit of 4 is more than these tests reach, so only need, an empty queue or givenUp
        // can end the call.
        explicit WaitingScheduler (ScanSchedule& schedule)
            : result (std::async (std::launch::async, [this, &schedule] { return schedule.addWorkerWhenNeeded (4, [this] { return givenUp.load(); }); }))
        {
        }

        // Call it once, as it consumes the future. After a timeout it sets givenUp, so that a
        // scheduler that was never woken returns and the test fails instead of hanging.
        std::optional<size_t> get()
        {
            if (result.wait_for (eventTimeout) != std::future_status::ready)
                givenUp = true;

            return result.get();
        }

        // Has to be declared before result: members are initialised in this order, and the thread
        // started by result reads the flag straight away.
        std::atomic<bool> givenUp { false };
        std::future<std::optional<size_t>> result;
    };

    TEST (ScanSchedule, AWaitingSchedulerAddsAWorkerOnceOneTakesAFile)
    {
        FakeClock clock;
        ScanSchedule schedule ({ 1.0, 1.0 }, clock.function());
        const auto first = schedule.addWorker();

        // The only worker has no file yet, so the scheduler has to wait. The take() below leaves 1
        // s waiting behind a worker with 1 s to go, which calls for worker 1.
        WaitingScheduler scheduler (schedule);
        ASSERT_TRUE (schedule.take (first, true).has_value());
        EXPECT_EQ (scheduler.get(), std::optional<size_t> (1));
    }

    TEST (ScanSchedule, AWaitingSchedulerAddsAWorkerOnceOneOverrunsItsEstimate)
    {
        FakeClock clock;
        ScanSchedule schedule ({ 0.03, 0.02 }, clock.function());
        const auto first = schedule.addWorker();
        ASSERT_TRUE (schedule.take (first, false).has_value());
        // Makes sure the wait begins with nothing to do: the worker can still fit the 0.02 s in
        // after its own 0.03 s. Only the clock moving past 0.03 changes that.
        ASSERT_FALSE (schedule.needsAnotherWorker());

        WaitingScheduler scheduler (schedule);
        clock.now = 0.031;   // no worker says so: the scheduler sees it when it looks again
        EXPECT_EQ (scheduler.get(), std::optional<size_t> (1));
    }

    //==============================================================================
    TEST (ScanSchedule, EstimatesABundleByItsKnownCostElseByItsModuleSize)
    {
        const juce::String one (ZorvaTestPlugins::One::bundlePath), three (ZorvaTestPlugins::Three::bundlePath);
        const auto moduleBytes = BundleFinder::getModuleBinary (juce::File (three)).getSize();
        // An empty module would give an estimate of 0, the same as for a missing bundle, and the
        // size-based check would prove nothing.
        ASSERT_GT (moduleBytes, 0);

        const ScanCostEstimates known { { one, 2.5 } };
        // The known cost is returned unchanged, so it is compared exactly; the size-based estimate
        // is a product and gets a rounding tolerance.
        EXPECT_EQ (ScanSchedule::estimateSeconds (one, known), 2.5);
        EXPECT_DOUBLE_EQ (ScanSchedule::estimateSeconds (three, known), (double) moduleBytes * ScanPool::secondsPerModuleByte);
        EXPECT_EQ (ScanSchedule::estimateSeconds ("/nonexistent/Missing.vst3", known), 0.0);
    }
}
