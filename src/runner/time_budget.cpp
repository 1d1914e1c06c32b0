/*
 * Keeps per-unit time banks and the turn clock. begin_turn opens a unit's bank with the reserve,
 * adds the turn time to it and publishes the budget in turn_budget_ns. end_turn charges the time
 * used and keeps what is left, capped at the reserve. Every product and sum saturates at the
 * uint64 maximum.
 */
#include "time_budget.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "../fault.hpp"
#include "watchdog.hpp"

namespace tessar {

uint64_t turn_used_ns = 0;
uint64_t turn_budget_ns = 0;

namespace {
std::chrono::steady_clock::time_point turn_started;
}

void start_turn_clock(std::chrono::steady_clock::time_point started) { turn_started = started; }

uint64_t turn_elapsed_ns() {
    const auto elapsed = std::chrono::steady_clock::now() - turn_started;
    // A reading at or before the start gives 0 rather than a wrapped huge value.
    return elapsed.count() > 0 ? static_cast<uint64_t>(std::chrono::nanoseconds(elapsed).count()) : 0;
}

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// An absurdly long limit saturates instead of wrapping round to a short one.
uint64_t saturating_mul(uint64_t a, uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

}  // namespace

double watchdog_seconds(uint64_t budget_ns) {
    // A turn longer than the watchdog can time is as good as unlimited.
    return std::min(static_cast<double>(budget_ns) / 1e9 * 1.05, Watchdog::kLongestArmingSeconds);
}

// The reserve is 5 percent of the turn time: ms x 5,000,000 / 100 = ms x 50,000 exactly.
TimeBanks::TimeBanks(uint64_t turn_timeout_ms)
    : turn_time_ns_(saturating_mul(turn_timeout_ms, 1'000'000)),
      reserve_ns_(saturating_mul(turn_timeout_ms, 50'000)) {}

TurnBudget TimeBanks::begin_turn(EntityId unit) {
    // try_emplace leaves an existing bank untouched, so only a unit's first turn starts from the
    // full reserve.
    const uint64_t bank = banks_.try_emplace(unit, reserve_ns_).first->second;
    TurnBudget turn;
    turn.budget_ns = saturating_add(bank, turn_time_ns_);
    if (limited()) turn.watchdog_seconds = watchdog_seconds(turn.budget_ns);
    // Zeroed so that a time query during this turn does not see the previous turn's figure.
    turn_used_ns = 0;
    turn_budget_ns = turn.budget_ns;
    return turn;
}

void TimeBanks::end_turn(EntityId unit, std::chrono::nanoseconds used) {
    const auto found = banks_.find(unit);
    if (found == banks_.end()) fault("no time bank for unit " + std::to_string(unit));
    const uint64_t used_ns = used.count() > 0 ? static_cast<uint64_t>(used.count()) : 0;
    const uint64_t budget = saturating_add(found->second, turn_time_ns_);
    // With a 100 ms turn time the reserve is 5 ms. A 5 ms bank gives a 105 ms budget: using 102 ms
    // leaves 3 ms, using 40 ms leaves 65 ms (capped to 5 ms), and using 110 ms leaves 0.
    const uint64_t left = budget > used_ns ? budget - used_ns : 0;
    found->second = std::min(reserve_ns_, left);
    turn_used_ns = used_ns;
}

std::optional<uint64_t> TimeBanks::bank_ns(EntityId unit) const {
    const auto found = banks_.find(unit);
    if (found == banks_.end()) return std::nullopt;
    return found->second;
}

}  // namespace tessar
