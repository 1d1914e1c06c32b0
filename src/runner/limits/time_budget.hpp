// The turn time limit as the runner applies it: each unit's time bank, the
// budget of one turn, the watchdog deadlines that guard it, what an overrun
// costs, and the clock that times the running turn.
//
// What an overrun costs (docs/running.md, "Time limits"):
// - A turn may use its budget: the turn time plus the unit's bank. What it
//   leaves becomes the new bank, never more than the reserve.
// - A turn that took the interrupt and ran on (swallowed it) owes all the
//   time it ran past its budget: the bank goes below zero by that much and
//   the next turns are that much shorter; a unit whose debt reaches a whole
//   turn time sits its turn out (its code does not run) and pays a turn
//   time off. A bot that stops when interrupted owes nothing for the
//   interrupt's own delay, which a busy machine makes long.
// - A turn that swallowed the interrupt and ran past twice its budget
//   destroys the unit.
// - Past the hard deadline (code no interrupt reaches, or a bot swallowing
//   on and on) the match ends on the team's account.
// So swallowing never buys compute: what it runs on for is repaid by turns
// sat out, when the unit survives at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "../../entity.hpp"

namespace tessar {

// How long a unit's initialisation or a trial load may run before the bot
// code is interrupted, and before the match ends on its team's account.
inline constexpr double kLoadWatchdogSeconds = 5.0;
inline constexpr double kLoadHardSeconds = 10.0;
// How long bot code run while the engine collects an interpreter's garbage
// or ends it (finalizers, weak reference and atexit callbacks) may run.
inline constexpr double kHousekeepingWatchdogSeconds = 0.1;
// A turn's hard deadline: this many times its watchdog duration, and at
// least kTurnHardFloorSeconds past its soft deadline.
inline constexpr double kTurnHardFactor = 10.0;
inline constexpr double kTurnHardFloorSeconds = 1.0;
// The deepest debt a unit can carry, in turn times.
inline constexpr int64_t kDeepestDebtTurns = 50;

// The current turn's figures. Written only by the engine thread: both at the
// start of a turn, turn_used_ns again once the turn is over.
extern uint64_t turn_used_ns;
extern uint64_t turn_budget_ns;

// The clock that enforces the turn limit (the monotonic clock), started by
// the runner when the unit's code starts and stopped when it ends.
void start_turn_clock();
std::chrono::nanoseconds stop_turn_clock();  // the turn's time; also sets turn_used_ns
// Microseconds the running turn has used so far by that clock; once the
// turn is over, what it used. Engine thread only.
uint64_t turn_elapsed_us();

// Seconds to arm a turn's watchdog for: the budget plus five percent.
double watchdog_seconds(uint64_t budget_ns);

struct TurnBudget {
    uint64_t budget_ns = 0;  // 0 when the match has no limit
    // Absent when the match has no limit: the watchdog stays unarmed.
    std::optional<double> watchdog_seconds;
    double hard_seconds = 0.0;  // from the arming, when armed
    // The unit is in debt by a whole turn time: it sits this turn out.
    bool sits_out = false;
};

// A turn of `budget_ns` with the watchdog's deadlines that guard it when
// the match is `limited`.
TurnBudget budget_for(uint64_t budget_ns, bool limited);

// How a turn ended, for its bank.
struct TurnEnd {
    std::chrono::nanoseconds used{0};
    bool swallowed = false;  // the bot took the interrupt and ran on
};

struct TurnCharge {
    std::chrono::nanoseconds debt{0};  // carried into the next turns
    bool destroy = false;              // swallowed and ran past twice its budget
};

class TimeBanks {
public:
    explicit TimeBanks(uint64_t turn_timeout_ms);

    bool limited() const { return turn_time_ns_ != 0; }
    uint64_t turn_time_ns() const { return turn_time_ns_; }
    uint64_t reserve_ns() const { return reserve_ns_; }

    // Starts the unit's turn: opens its bank if it has none, publishes the
    // turn figures and returns the budget. A turn sat out is already paid.
    TurnBudget begin_turn(EntityId unit);
    // Ends the unit's turn (one not sat out) with the time its bot code took.
    TurnCharge end_turn(EntityId unit, const TurnEnd& end);
    void end_turn(EntityId unit, std::chrono::nanoseconds used) { end_turn(unit, TurnEnd{used, false}); }
    // Closes the unit's bank when its interpreter ends.
    void forget(EntityId unit) { banks_.erase(unit); }

    // Negative while the unit is in debt.
    std::optional<int64_t> bank_ns(EntityId unit) const;

private:
    uint64_t turn_time_ns_;
    uint64_t reserve_ns_;
    std::unordered_map<EntityId, int64_t> banks_;
};

}  // namespace tessar
