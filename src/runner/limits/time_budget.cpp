#include "time_budget.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "../../fault.hpp"
#include "watchdog.hpp"

namespace tessar {

uint64_t turn_used_ns = 0;
uint64_t turn_budget_ns = 0;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// Banks are signed; limits beyond this are as good as unlimited.
constexpr uint64_t kLongestTurnNs = uint64_t{1} << 56;

std::optional<Clock::time_point> turn_started;

// An absurdly long limit saturates instead of wrapping round to a short one.
uint64_t saturating_mul(uint64_t a, uint64_t b) { return b != 0 && a > kMax / b ? kMax : a * b; }
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

int64_t signed_ns(uint64_t ns) { return static_cast<int64_t>(std::min(ns, kLongestTurnNs)); }

}  // namespace

void start_turn_clock() {
    turn_used_ns = 0;
    turn_started = Clock::now();
}

std::chrono::nanoseconds stop_turn_clock() {
    const std::chrono::nanoseconds used = turn_started ? Clock::now() - *turn_started : Clock::duration{};
    turn_started.reset();
    turn_used_ns = used.count() > 0 ? static_cast<uint64_t>(used.count()) : 0;
    return used;
}

uint64_t turn_elapsed_us() {
    if (!turn_started) return turn_used_ns / 1000;
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - *turn_started);
    return elapsed.count() > 0 ? static_cast<uint64_t>(elapsed.count()) : 0;
}

double watchdog_seconds(uint64_t budget_ns) {
    // A turn longer than the watchdog can time is as good as unlimited.
    return std::min(static_cast<double>(budget_ns) / 1e9 * 1.05, Watchdog::kLongestArmingSeconds);
}

// The reserve is 5 percent of the turn time: ms x 5,000,000 / 100 = ms x 50,000 exactly.
TurnBudget budget_for(uint64_t budget_ns, bool limited) {
    TurnBudget turn;
    turn.budget_ns = budget_ns;
    if (limited) {
        turn.watchdog_seconds = watchdog_seconds(budget_ns);
        turn.hard_seconds = std::max(*turn.watchdog_seconds * kTurnHardFactor,
                                     *turn.watchdog_seconds + kTurnHardFloorSeconds);
    }
    return turn;
}

TimeBanks::TimeBanks(uint64_t turn_timeout_ms)
    : turn_time_ns_(saturating_mul(turn_timeout_ms, 1'000'000)),
      reserve_ns_(saturating_mul(turn_timeout_ms, 50'000)) {}

TurnBudget TimeBanks::begin_turn(EntityId unit) {
    int64_t& bank = banks_.try_emplace(unit, signed_ns(reserve_ns_)).first->second;
    TurnBudget turn;
    turn_used_ns = 0;
    if (bank < 0 && -bank >= signed_ns(turn_time_ns_)) {
        bank += signed_ns(turn_time_ns_);
        turn.sits_out = true;
        turn_budget_ns = 0;
        return turn;
    }
    turn = budget_for(bank >= 0 ? saturating_add(static_cast<uint64_t>(bank), turn_time_ns_)
                                : turn_time_ns_ - static_cast<uint64_t>(-bank),
                      limited());
    turn_budget_ns = turn.budget_ns;
    return turn;
}

TurnCharge TimeBanks::end_turn(EntityId unit, const TurnEnd& end) {
    const auto found = banks_.find(unit);
    if (found == banks_.end()) fault("no time bank for unit " + std::to_string(unit));
    int64_t& bank = found->second;
    const int64_t used = std::max<int64_t>(end.used.count(), 0);
    const int64_t turn_time = signed_ns(turn_time_ns_);
    const int64_t budget = bank >= 0 ? signed_ns(saturating_add(static_cast<uint64_t>(bank), turn_time_ns_))
                                     : turn_time + bank;
    TurnCharge charge;
    if (!limited()) return charge;
    // A bot that stopped when interrupted owes nothing for the interrupt's
    // delay (a busy machine can make that long); one that ran on owes it all.
    if (used <= budget || !end.swallowed) {
        bank = std::min(signed_ns(reserve_ns_), std::max<int64_t>(budget - used, 0));
        return charge;
    }
    const int64_t debt = used - budget;
    bank = -std::min(debt, kDeepestDebtTurns * turn_time);
    charge.debt = std::chrono::nanoseconds(debt);
    charge.destroy = end.swallowed && used - budget > budget;
    return charge;
}

std::optional<int64_t> TimeBanks::bank_ns(EntityId unit) const {
    const auto found = banks_.find(unit);
    if (found == banks_.end()) return std::nullopt;
    return found->second;
}

}  // namespace tessar
