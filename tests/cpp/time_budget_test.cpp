/*
 * Checks per-unit time banks that turn a per-turn limit in milliseconds into nanosecond budgets.
 * begin_turn grants the turn time plus what the unit has banked, publishes it in turn_budget_ns,
 * resets turn_used_ns and offers a watchdog duration. end_turn records the time used and moves the
 * bank down after an overrun or up to a reserve of 5% of the turn time. A limit of 0 turns
 * budgeting off, and huge limits saturate rather than wrap.
 */
#include "runner/time_budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "fault.hpp"
#include "runner/watchdog.hpp"

namespace tessar {
namespace {

using std::chrono::milliseconds;

TEST(TimeBudget, HundredMillisecondsGivesTheDocumentedFigures) {
    TimeBanks banks(100);
    EXPECT_TRUE(banks.limited());
    EXPECT_EQ(banks.turn_time_ns(), 100'000'000u);
    // The reserve is 5% of the turn time: 100 ms gives 5 ms.
    EXPECT_EQ(banks.reserve_ns(), 5'000'000u);

    // A junk value, so the test can see begin_turn reset it.
    turn_used_ns = 123;
    const TurnBudget turn = banks.begin_turn(7);
    // A unit's first turn starts with a full bank: 100 ms plus the 5 ms reserve gives 105 ms.
    EXPECT_EQ(turn.budget_ns, 105'000'000u);
    ASSERT_TRUE(turn.watchdog_seconds);
    // 0.11025 s is the 105 ms budget times 1.05.
    EXPECT_DOUBLE_EQ(*turn.watchdog_seconds, 0.11025);
    EXPECT_EQ(turn_budget_ns, 105'000'000u);
    EXPECT_EQ(turn_used_ns, 0u);
}

TEST(TimeBudget, ReserveIsFivePercentRoundedDown) {
    // 1 ms gives 50,000 ns and 2000 ms gives 100 ms.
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
    // Each turn's budget is 100 ms plus the bank, and the bank after is that budget less the time
    // used, kept between 0 and 5 ms: the first turn leaves 105 - 103 = 2 ms, and the sixth turn's
    // 101 - 10 = 91 ms is cut back to 5.
    const Turn turns[] = {
        {103, 105'000'000, 2'000'000},  // used most of the reserve
        {101, 102'000'000, 1'000'000},
        {150, 101'000'000, 0},          // overran the budget: nothing left, never below 0
        {100, 100'000'000, 0},
        {99, 100'000'000, 1'000'000},
        {10, 101'000'000, 5'000'000},   // a quick turn refills, but only to the reserve
        {0, 105'000'000, 5'000'000},
    };
    TimeBanks banks(100);
    for (const Turn& t : turns) {
        SCOPED_TRACE(t.used_ms);
        EXPECT_EQ(banks.begin_turn(3).budget_ns, t.budget_ns);
        banks.end_turn(3, milliseconds(t.used_ms));
        EXPECT_EQ(banks.bank_ns(3), t.bank_after_ns);
        EXPECT_EQ(turn_used_ns, uint64_t(t.used_ms) * 1'000'000);
    }
}

TEST(TimeBudget, EachUnitHasItsOwnBankAndANewUnitStartsFresh) {
    TimeBanks banks(100);
    // No bank exists before a unit's first turn.
    EXPECT_EQ(banks.bank_ns(1), std::nullopt);
    banks.begin_turn(1);
    banks.end_turn(1, milliseconds(200));
    // 200 ms used against a 105 ms budget empties the bank.
    EXPECT_EQ(banks.bank_ns(1), 0u);

    // Unit 1's overrun does not touch unit 2's bank.
    EXPECT_EQ(banks.begin_turn(2).budget_ns, 105'000'000u);
    // forget drops the bank, so unit 1 has none again.
    banks.forget(1);
    EXPECT_EQ(banks.bank_ns(1), std::nullopt);
    EXPECT_EQ(banks.begin_turn(3).budget_ns, 105'000'000u);
}

TEST(TimeBudget, NoLimitMeansNoBudgetAndNoWatchdog) {
    TimeBanks banks(0);
    EXPECT_FALSE(banks.limited());
    // A junk value, to show that an unlimited turn zeroes the published budget.
    turn_budget_ns = 99;
    const TurnBudget turn = banks.begin_turn(5);
    EXPECT_EQ(turn.budget_ns, 0u);
    EXPECT_FALSE(turn.watchdog_seconds);
    EXPECT_EQ(turn_budget_ns, 0u);
    EXPECT_EQ(turn_used_ns, 0u);
    // Time used is still reported when no limit applies.
    banks.end_turn(5, milliseconds(30));
    EXPECT_EQ(turn_used_ns, 30'000'000u);
    EXPECT_EQ(banks.begin_turn(5).budget_ns, 0u);
}

TEST(TimeBudget, AbsurdLimitsSaturateInsteadOfWrapping) {
    // The maximum limit plus the reserve would overflow, and the budget saturates at the maximum
    // instead.
    TimeBanks banks(std::numeric_limits<uint64_t>::max());
    const TurnBudget turn = banks.begin_turn(1);
    EXPECT_EQ(turn.budget_ns, std::numeric_limits<uint64_t>::max());
    ASSERT_TRUE(turn.watchdog_seconds);
    Watchdog watchdog;
    // The watchdog duration derived from the saturated budget still arms without a fault.
    EXPECT_NO_THROW(watchdog.arm(*turn.watchdog_seconds));
    banks.end_turn(1, milliseconds(5));
    // The bank ends 5 ms below the maximum: the time used comes off the saturated value rather
    // than off a wrapped sum.
    EXPECT_EQ(banks.bank_ns(1), std::numeric_limits<uint64_t>::max() - 5'000'000);
}

TEST(TimeBudget, EndingATurnThatNeverBeganFaults) {
    TimeBanks banks(100);
    // end_turn for a unit that never began a turn faults.
    EXPECT_THROW(banks.end_turn(9, milliseconds(1)), Fault);
}

}  // namespace
}  // namespace tessar
