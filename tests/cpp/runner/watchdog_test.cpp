/*
 * Exercises a watchdog that runs a soft action once an armed deadline passes and a hard action
 * later if the arming is still in force. The Counts and BlockedSoftAction helpers supply the
 * action callbacks and record what ran in atomics, because the actions run on another thread while
 * the test thread arms, disarms and reads. eventually() polls for those asynchronous results so
 * the tests do not rely on exact timing. Later tests cover the process-wide interrupt path and the
 * handshake that lets stop and disarm wait for a running action while the arming thread holds a
 * lock that action needs.
 */
#include "runner/limits/watchdog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fault.hpp"

namespace tessar {
namespace {

using namespace std::chrono_literals;

// Polls until `done` holds; false after a generous few seconds.
bool eventually(const std::function<bool()>& done) {
    // The cut-off is fixed once, so a condition that never holds costs five seconds in all and
    // then fails the assertion that wraps the call.
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        // Sleeping a millisecond between checks keeps the poll from spinning while the watchdog's
        // thread updates the atomics.
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Tallies the actions of the watchdogs built from actions(). The lambdas capture this, so a Counts
// must outlive those watchdogs and must not move.
struct Counts {
    std::atomic<int> soft{0};
    std::atomic<int> hard{0};
    // Stays -1 until the hard action runs, which stores soft's value first, so a test can check
    // that the soft action had already run.
    std::atomic<int> soft_when_hard{-1};  // soft firings seen when hard fired

    WatchdogActions actions() {
        return {
            .on_soft_deadline = [this](const ArmingCheck&) { ++soft; },
            .on_hard_deadline =
                [this] {
                    soft_when_hard = soft.load();
                    ++hard;
                },
        };
    }
};

TEST(Watchdog, SoftFiresOncePerArming) {
    Counts counts;
    Watchdog watchdog(counts.actions());
    // Durations are in seconds, so this deadline is 20 ms away.
    watchdog.arm(0.02);
    ASSERT_TRUE(eventually([&] { return counts.soft == 1; }));
    // Waiting well past the deadline checks that one arming runs the soft action only once.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(counts.soft, 1);

    // A new arming without a disarm in between fires again.
    watchdog.arm(0.02);
    ASSERT_TRUE(eventually([&] { return counts.soft == 2; }));
    watchdog.disarm();
    // Disarming right after the second soft firing comes long before the hard deadline, which by
    // the factor of 50 seen below is about a second later.
    EXPECT_EQ(counts.hard, 0);
}

TEST(Watchdog, DisarmingBeforeTheDeadlinePreventsIt) {
    Counts counts;
    Watchdog watchdog(counts.actions());
    // Each pair cancels a 200 ms deadline, and the 400 ms wait that follows covers all twenty of
    // them.
    for (int i = 0; i < 20; ++i) {
        watchdog.arm(0.2);
        watchdog.disarm();
    }
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(counts.soft, 0);
}

TEST(Watchdog, RearmingToAnEarlierDeadlineFiresAtTheEarlierOne) {
    Counts counts;
    Watchdog far_away(counts.actions());
    far_away.arm(1000.0);  // the monitor now sleeps for a long time
    // far_away leaves the shared monitor waiting for a deadline 1000 s off, so the 0.01 s arming
    // below fires in time only if arming wakes the monitor for an earlier deadline.
    Watchdog watchdog(counts.actions());
    watchdog.arm(500.0);
    // Arming again replaces this watchdog's 500 s deadline with the earlier one.
    watchdog.arm(0.01);
    EXPECT_TRUE(eventually([&] { return counts.soft == 1; }));
}

TEST(Watchdog, HardFiresAfterSoftWhenStillArmed) {
    Counts counts;
    Watchdog watchdog(counts.actions());
    watchdog.arm(0.01);  // hard deadline 0.5 s later
    ASSERT_TRUE(eventually([&] { return counts.hard == 1; }));
    // A value of 1 shows the soft action ran exactly once before the hard action.
    EXPECT_EQ(counts.soft_when_hard, 1);
    // The extra wait checks that the hard action also runs only once per arming.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(counts.hard, 1);
}

TEST(Watchdog, DisarmingAfterSoftPreventsHard) {
    Counts counts;
    Watchdog watchdog(counts.actions());
    watchdog.arm(0.03);  // hard deadline 1.5 s later
    ASSERT_TRUE(eventually([&] { return counts.soft == 1; }));
    watchdog.disarm();
    // 1.7 s covers the 1.5 s gap to the hard deadline plus slack.
    std::this_thread::sleep_for(1700ms);
    EXPECT_EQ(counts.hard, 0);
}

TEST(Watchdog, DisarmTellsWhetherTheArmingWasInterrupted) {
    // The soft action marks its arming as interrupted, and disarm reports that mark.
    Watchdog watchdog({.on_soft_deadline = [](const ArmingCheck& arming) { arming.note_interrupted(); }});
    watchdog.arm(10.0);
    // A 10 s deadline cannot pass before this disarm, so nothing marked the arming.
    EXPECT_FALSE(watchdog.disarm());
    watchdog.arm(0.01);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(watchdog.disarm());
    // An arming with no deadline never reaches a soft deadline, so disarm reports false again.
    watchdog.arm_without_deadline();
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(watchdog.disarm());
}

TEST(Watchdog, AGivenHardDeadlineReplacesTheFactor) {
    Counts counts;
    Watchdog watchdog(counts.actions());
    const auto armed = std::chrono::steady_clock::now();
    watchdog.arm(0.01, 0.05);  // 0.5 s by the factor
    ASSERT_TRUE(eventually([&] { return counts.hard == 1; }));
    // The given 0.05 s hard deadline lands well under 400 ms, while the 0.5 s from the factor
    // would not.
    EXPECT_LT(std::chrono::steady_clock::now() - armed, 400ms);
    // A negative hard duration faults, as a negative soft one does.
    EXPECT_THROW(watchdog.arm(0.01, -1.0), Fault);
}

TEST(Watchdog, DisarmTellsHowOftenTheCodeSwallowedAnInterrupt) {
    Watchdog watchdog({.on_soft_deadline = [](const ArmingCheck& arming) {
        // Two notes in one soft firing make the count 2 for that arming.
        arming.note_swallowed();
        arming.note_swallowed();
    }});
    watchdog.arm(0.01);
    std::this_thread::sleep_for(100ms);
    watchdog.disarm();
    EXPECT_EQ(watchdog.swallowed(), 2);
    // The count covers only the latest arming: one whose soft action never ran reports 0.
    watchdog.arm(10.0);
    watchdog.disarm();
    EXPECT_EQ(watchdog.swallowed(), 0);
}

// An interrupt of the process reaches every arming in force, deadline or not,
// and one that comes between armings reaches the next one.
TEST(Watchdog, AnInterruptRunsTheSoftActionOfWhatIsArmed) {
    Counts unlimited, limited, idle, hard_only;
    Watchdog a(unlimited.actions()), b(limited.actions()), c(idle.actions());
    // d is built from a watchdog that hard_action_only() converts; the last check shows an
    // interrupt never runs its soft action.
    Watchdog d(Watchdog(hard_only.actions()).hard_action_only());
    a.arm_without_deadline();
    b.arm(100.0);
    d.arm(100.0);
    EXPECT_TRUE(Watchdog::any_armed());
    // interrupt_running is static and reaches every watchdog, but only the armed a and b must run
    // their soft actions; c is not armed yet.
    Watchdog::interrupt_running();
    EXPECT_TRUE(interrupt_requested());
    EXPECT_TRUE(eventually([&] { return unlimited.soft == 1 && limited.soft == 1; }));
    EXPECT_EQ(idle.soft, 0);
    b.disarm();
    a.disarm();
    d.disarm();
    // The request is still pending after the others disarm, so this arming of c runs c's soft
    // action at once.
    c.arm_without_deadline();
    EXPECT_TRUE(eventually([&] { return idle.soft == 1; }));
    c.disarm();
    // The request stays until it is cleared, so it is cleared here and the final checks see no
    // pending request and no armed watchdog.
    clear_interrupt_request();
    EXPECT_FALSE(interrupt_requested());
    EXPECT_FALSE(Watchdog::any_armed());
    std::this_thread::sleep_for(20ms);
    // Even after the interrupt and the wait, the hard-only watchdog never ran its soft action.
    EXPECT_EQ(hard_only.soft, 0);
}

TEST(Watchdog, StopIsFinal) {
    Counts counts;
    Watchdog watchdog(counts.actions());
    watchdog.arm(0.05);
    // stop is final: the 0.05 s arming never fires, the arming after stop never fires, and a
    // second stop is accepted.
    watchdog.stop();
    watchdog.arm(0.01);
    watchdog.stop();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(counts.soft, 0);
    EXPECT_EQ(counts.hard, 0);
}

TEST(Watchdog, UnrepresentableDurationsFault) {
    Watchdog watchdog;
    // Negative, NaN, infinite and over-long durations all fault, while zero and exactly
    // kLongestArmingSeconds are accepted, so the upper bound is inclusive.
    for (const double seconds : {-1.0, -1e-9, std::nan(""), std::numeric_limits<double>::infinity(),
                                 Watchdog::kLongestArmingSeconds * 2}) {
        SCOPED_TRACE(seconds);
        EXPECT_THROW(watchdog.arm(seconds), Fault);
    }
    EXPECT_NO_THROW(watchdog.arm(0.0));
    EXPECT_NO_THROW(watchdog.arm(Watchdog::kLongestArmingSeconds));
}

TEST(Watchdog, ManyWatchdogsShareTheMonitor) {
    constexpr int kCount = 40;
    std::vector<std::unique_ptr<Counts>> counts;
    std::vector<std::unique_ptr<Watchdog>> watchdogs;
    for (int i = 0; i < kCount; ++i) {
        counts.push_back(std::make_unique<Counts>());
        watchdogs.push_back(std::make_unique<Watchdog>(counts.back()->actions()));
    }
    // Every other one is disarmed again; the rest fire at staggered times.
    for (int i = 0; i < kCount; ++i) watchdogs[i]->arm(0.005 * (kCount - i));
    for (int i = 0; i < kCount; i += 2) watchdogs[i]->disarm();
    for (int i = 1; i < kCount; i += 2)
        EXPECT_TRUE(eventually([&] { return counts[i]->soft == 1; })) << i;
    for (int i = 1; i < kCount; i += 2) watchdogs[i]->disarm();
    for (int i = 0; i < kCount; i += 2) EXPECT_EQ(counts[i]->soft, 0) << i;
}

// A soft action that waits for a lock the arming thread holds, as an
// interrupt waits for the GIL held by the thread running the bot.
struct BlockedSoftAction {
    // The test thread holds this during arming, and the soft action blocks on it.
    std::mutex gil;
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> armed_on_entry{false};
    // Starts true so that a false value shows still_armed was read after the action got the lock.
    std::atomic<bool> armed_with_lock{true};
    std::atomic<int> hard{0};

    WatchdogActions actions() {
        return {
            .on_soft_deadline =
                [this](const ArmingCheck& arming) {
                    // still_armed is read both before and after blocking, to show that a disarm
                    // during the block changes the answer.
                    armed_on_entry = arming.still_armed();
                    started = true;
                    std::lock_guard lock(gil);
                    armed_with_lock = arming.still_armed();
                    finished = true;
                },
            .on_hard_deadline = [this] { ++hard; },
            .around_stop_wait =
                [this](const std::function<void()>& wait) {
                    // around_stop_wait wraps the watchdog's wait for a running action: releasing
                    // gil lets the blocked soft action finish, and retaking it gives the caller
                    // back its lock before stop or disarm returns.
                    gil.unlock();
                    wait();
                    gil.lock();
                },
        };
    }
};

TEST(Watchdog, HardDeadlineIsEnforcedWhileASoftActionIsStuck) {
    BlockedSoftAction action;
    Watchdog watchdog(action.actions());
    // Held from before arming, as a thread running the bot would hold the GIL.
    std::unique_lock held(action.gil);
    watchdog.arm(0.01);
    ASSERT_TRUE(eventually([&] { return action.started.load(); }));
    EXPECT_TRUE(action.armed_on_entry);
    // The hard action runs on time even while the soft action is still blocked on the lock.
    EXPECT_TRUE(eventually([&] { return action.hard == 1; }));
    EXPECT_FALSE(action.finished);
    // Disarming before releasing the lock means the action, once it gets the lock, sees the arming
    // has ended.
    watchdog.disarm();
    held.unlock();
    EXPECT_TRUE(eventually([&] { return action.finished.load(); }));
    EXPECT_FALSE(action.armed_with_lock);
}

// stop() and disarm() both return only once the action has finished.
TEST(Watchdog, StopAndDisarmWaitForARunningActionWithoutDeadlock) {
    // Runs the same blocked-action setup once through stop and once through disarm.
    for (const bool stopping : {true, false}) {
        BlockedSoftAction action;
        Watchdog watchdog(action.actions());
        std::unique_lock held(action.gil);
        watchdog.arm(0.01);
        ASSERT_TRUE(eventually([&] { return action.started.load(); }));
        if (stopping)
            watchdog.stop();  // lets the lock go while it waits, and has it back after
        else
            watchdog.disarm();
        // Both calls return holding the lock again, with the action finished and having seen
        // itself disarmed.
        EXPECT_TRUE(held.owns_lock());
        EXPECT_TRUE(action.finished);
        EXPECT_FALSE(action.armed_with_lock);
    }
}

}  // namespace
}  // namespace tessar
