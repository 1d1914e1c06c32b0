/*
 * Tests the per-unit turn time banks and the global turn clock. TimeBanks is built from a turn
 * time in milliseconds. Each begin_turn gives a unit a budget of the turn time plus its bank, sets
 * turn_budget_ns and clears turn_used_ns, and end_turn charges the time used against that budget.
 * The bank is capped at a 5 % reserve. An overrun when the turn was stopped by the interrupt
 * leaves it at zero, while a swallowed overrun puts it into debt, and a debt larger than the turn
 * time makes the unit sit out. A unit's end_turn needs a begin_turn before it.
 */
#include "runner/limits/time_budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "fault.hpp"
#include "runner/limits/watchdog.hpp"

namespace tessar {
namespace {

using std::chrono::milliseconds;

TEST(TimeBudget, HundredMillisecondsGivesTheDocumentedFigures) {
    // A 100 ms turn gives a 5 ms reserve, and a new unit's bank starts full.
    TimeBanks banks(100);
    EXPECT_TRUE(banks.limited());
    EXPECT_EQ(banks.turn_time_ns(), 100'000'000u);
    EXPECT_EQ(banks.reserve_ns(), 5'000'000u);

    // Left over from an earlier turn; begin_turn must zero it.
    turn_used_ns = 123;
    const TurnBudget turn = banks.begin_turn(7);
    EXPECT_EQ(turn.budget_ns, 105'000'000u);
    ASSERT_TRUE(turn.watchdog_seconds);
    // The 105 ms budget times 1.05.
    EXPECT_DOUBLE_EQ(*turn.watchdog_seconds, 0.11025);
    EXPECT_EQ(turn_budget_ns, 105'000'000u);
    EXPECT_EQ(turn_used_ns, 0u);
}

TEST(TimeBudget, ReserveIsFivePercentRoundedDown) {
    // 5 % of 1 ms is 50'000 ns, and 5 % of 2000 ms is 100 ms.
    EXPECT_EQ(TimeBanks(1).reserve_ns(), 50'000u);
    EXPECT_EQ(TimeBanks(3).reserve_ns(), 150'000u);
    EXPECT_EQ(TimeBanks(2000).reserve_ns(), 100'000'000u);
}

TEST(TimeBudget, BankShrinksAfterAnOverrunAndRefillsUpToTheReserve) {
    struct Turn {
        int used_ms;
        uint64_t budget_ns;     // of this turn
        uint64_t bank_after_ns;
    };
    // Each budget is 100 ms plus the bank left by the turn before. For example, 102 ms less 101
    // used leaves 1 ms, and 101 ms less 10 used would leave 91 ms but is capped at the 5 ms
    // reserve.
    const Turn turns[] = {
        {103, 105'000'000, 2'000'000},  // used most of the reserve
        {101, 102'000'000, 1'000'000},
        {150, 101'000'000, 0},          // overran within the interrupt's grace: nothing left, no debt
        {100, 100'000'000, 0},
        {99, 100'000'000, 1'000'000},
        {10, 101'000'000, 5'000'000},   // a quick turn refills, but only to the reserve
        {0, 105'000'000, 5'000'000},
    };
    TimeBanks banks(100);
    for (const Turn& t : turns) {
        SCOPED_TRACE(t.used_ms);
        EXPECT_EQ(banks.begin_turn(3).budget_ns, t.budget_ns);
        // When only a duration is passed, an overrun leaves the bank at zero rather than in debt.
        banks.end_turn(3, milliseconds(t.used_ms));
        EXPECT_EQ(banks.bank_ns(3), int64_t(t.bank_after_ns));
    }
}

TEST(TimeBudget, EachUnitHasItsOwnBankAndANewUnitStartsFresh) {
    TimeBanks banks(100);
    // No bank exists before a unit's first turn.
    EXPECT_EQ(banks.bank_ns(1), std::nullopt);
    banks.begin_turn(1);
    banks.end_turn(1, milliseconds(200));
    EXPECT_EQ(banks.bank_ns(1), 0);  // stopped when interrupted: no debt

    // Unit 2's first turn gets the full 105 ms whatever unit 1 did.
    EXPECT_EQ(banks.begin_turn(2).budget_ns, 105'000'000u);
    banks.forget(1);
    EXPECT_EQ(banks.bank_ns(1), std::nullopt);
    EXPECT_EQ(banks.begin_turn(3).budget_ns, 105'000'000u);
}

TEST(TimeBudget, NoLimitMeansNoBudgetAndNoWatchdog) {
    TimeBanks banks(0);
    EXPECT_FALSE(banks.limited());
    // Pre-set so the test sees begin_turn reset it to 0.
    turn_budget_ns = 99;
    const TurnBudget turn = banks.begin_turn(5);
    EXPECT_EQ(turn.budget_ns, 0u);
    EXPECT_FALSE(turn.watchdog_seconds);
    EXPECT_EQ(turn_budget_ns, 0u);
    EXPECT_EQ(turn_used_ns, 0u);
    // Even 30 s swallowed destroys nothing without a limit.
    EXPECT_FALSE(banks.end_turn(5, TurnEnd{milliseconds(30000), true}).destroy);
    EXPECT_EQ(banks.bank_ns(5), 0);
    const TurnBudget next = banks.begin_turn(5);
    EXPECT_EQ(next.budget_ns, 0u);
    EXPECT_FALSE(next.sits_out);
}

TEST(TimeBudget, AbsurdLimitsSaturateInsteadOfWrapping) {
    // The largest limit; the budget arithmetic must saturate at the maximum rather than wrap.
    TimeBanks banks(std::numeric_limits<uint64_t>::max());
    const TurnBudget turn = banks.begin_turn(1);
    EXPECT_EQ(turn.budget_ns, std::numeric_limits<uint64_t>::max());
    ASSERT_TRUE(turn.watchdog_seconds);
    Watchdog watchdog;
    EXPECT_NO_THROW(watchdog.arm(*turn.watchdog_seconds, turn.hard_seconds));
    banks.end_turn(1, milliseconds(5));
    // After a 5 ms turn the bank still holds a huge positive value, not a wrapped negative one.
    EXPECT_GT(*banks.bank_ns(1), int64_t{1} << 55);
}

TEST(TimeBudget, AnOverrunIsDebtPaidByShorterTurnsAndTurnsSatOut) {
    struct Turn {
        int used_ms;
        bool swallowed;
        uint64_t budget_ns;  // 0: sat out
        int64_t bank_after_ns;
        bool destroy;
    };
    // Traced: 100 ms less 180 swallowed is -80 ms. The next budget is 20 ms, and 10 used leaves
    // 10, capped at 5. A 15 ms budget with 50 used gives -35, and 50 is over twice 15, so the unit
    // is destroyed. A bank of -110 ms leaves a budget of -10, so that turn is sat out and its 100
    // ms paid, leaving -10.
    const Turn turns[] = {
        // Stopped late when interrupted: the delay is not the bot's, no debt.
        {300, false, 105'000'000, 0, false},
        // Swallowed: every nanosecond past the budget is debt.
        {180, true, 100'000'000, -80'000'000, false},
        {10, false, 20'000'000, 5'000'000, false},
        {190, true, 105'000'000, -85'000'000, false},
        {50, true, 15'000'000, -35'000'000, true},  // past twice its budget: destroyed
        {30, false, 65'000'000, 5'000'000, false},
        {215, true, 105'000'000, -110'000'000, true},
        {0, false, 0, -10'000'000, false},          // sat out, paid a turn time
    };
    TimeBanks banks(100);
    for (const Turn& t : turns) {
        SCOPED_TRACE(t.used_ms);
        const TurnBudget turn = banks.begin_turn(4);
        EXPECT_EQ(turn.sits_out, t.budget_ns == 0);
        EXPECT_EQ(turn.budget_ns, t.budget_ns);
        EXPECT_EQ(turn_budget_ns, t.budget_ns);
        // end_turn is called only for turns actually played.
        if (!turn.sits_out) EXPECT_EQ(banks.end_turn(4, TurnEnd{milliseconds(t.used_ms), t.swallowed}).destroy, t.destroy);
        EXPECT_EQ(banks.bank_ns(4), t.bank_after_ns);
    }
}

TEST(TimeBudget, DebtIsCappedAndTheHardDeadlineHasAFloor) {
    TimeBanks banks(10);
    banks.begin_turn(1);
    // 100 s swallowed against a 10 ms turn, far past the deepest debt allowed.
    banks.end_turn(1, TurnEnd{std::chrono::seconds(100), true});
    EXPECT_EQ(banks.bank_ns(1), -kDeepestDebtTurns * 10'000'000);
    // Each sat-out turn pays one turn time, so the debt is gone after exactly kDeepestDebtTurns of
    // them.
    for (int64_t i = 0; i < kDeepestDebtTurns; ++i) EXPECT_TRUE(banks.begin_turn(1).sits_out);
    const TurnBudget back = banks.begin_turn(1);
    EXPECT_EQ(back.budget_ns, 10'000'000u);
    // For 10 ms the hard deadline is the 0.0105 s watchdog time plus kTurnHardFloorSeconds; for
    // 1000 ms it is the 1.05 × 1.05 s watchdog time times kTurnHardFactor.
    EXPECT_DOUBLE_EQ(back.hard_seconds, 0.0105 + kTurnHardFloorSeconds);
    EXPECT_DOUBLE_EQ(TimeBanks(1000).begin_turn(1).hard_seconds, 1.05 * 1.05 * kTurnHardFactor);
}

TEST(TimeBudget, TheTurnClockAnswersWhileTheTurnRuns) {
    // The turn clock uses the same globals: starting it zeroes turn_used_ns, turn_elapsed_us reads
    // live time while it runs, and after it stops turn_elapsed_us reports turn_used_ns / 1000.
    start_turn_clock();
    EXPECT_EQ(turn_used_ns, 0u);
    std::this_thread::sleep_for(milliseconds(3));
    EXPECT_GE(turn_elapsed_us(), 3000u);
    const auto used = stop_turn_clock();
    EXPECT_GE(used, milliseconds(3));
    EXPECT_EQ(turn_used_ns, static_cast<uint64_t>(used.count()));
    EXPECT_EQ(turn_elapsed_us(), turn_used_ns / 1000);
}

TEST(TimeBudget, EndingATurnThatNeverBeganFaults) {
    TimeBanks banks(100);
    // Unit 9 never began a turn.
    EXPECT_THROW(banks.end_turn(9, milliseconds(1)), Fault);
}

}  // namespace
}  // namespace tessar
