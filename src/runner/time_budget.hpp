// The turn time limit as the runner applies it: each unit's time bank, the
// budget of one turn, the watchdog duration that guards it, and the two
// process-wide figures the Controller's time query reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "../entity.hpp"

namespace tessar {

// How long a unit's initialisation or a trial load may run before the bot
// code is interrupted.
inline constexpr double kLoadWatchdogSeconds = 5.0;
// How long bot code run while the engine collects an interpreter's garbage
// or ends it (finalizers, weak reference and atexit callbacks) may run.
inline constexpr double kHousekeepingWatchdogSeconds = 0.1;

// The current turn's figures. Written only by the engine thread: both at the
// start of a turn, turn_used_ns again once the turn is over.
extern uint64_t turn_used_ns;
extern uint64_t turn_budget_ns;

// The turn's own clock, the one the watchdog times deadlines on: started
// when the turn's bot code starts, read by the Controller while it runs.
void start_turn_clock(std::chrono::steady_clock::time_point started);
uint64_t turn_elapsed_ns();

// Seconds to arm a turn's watchdog for: the budget plus five percent.
double watchdog_seconds(uint64_t budget_ns);

struct TurnBudget {
    uint64_t budget_ns = 0;  // 0 when the match has no limit
    // Absent when the match has no limit: the watchdog stays unarmed.
    std::optional<double> watchdog_seconds;
};

// One bank per unit, opened at its first turn with the reserve. A turn may
// use its unit's bank on top of the turn time; what the turn leaves of its
// budget becomes the new bank, never more than the reserve, so an overrun
// shrinks the next turn's budget and quick turns refill it.
class TimeBanks {
public:
    explicit TimeBanks(uint64_t turn_timeout_ms);

    bool limited() const { return turn_time_ns_ != 0; }
    uint64_t turn_time_ns() const { return turn_time_ns_; }
    uint64_t reserve_ns() const { return reserve_ns_; }

    // Starts the unit's turn: opens its bank if it has none, publishes the
    // turn figures and returns the budget.
    TurnBudget begin_turn(EntityId unit);
    // Ends the unit's turn with the time its bot code took.
    void end_turn(EntityId unit, std::chrono::nanoseconds used);
    // Closes the unit's bank when its interpreter ends.
    void forget(EntityId unit) { banks_.erase(unit); }

    std::optional<uint64_t> bank_ns(EntityId unit) const;

private:
    uint64_t turn_time_ns_;
    uint64_t reserve_ns_;
    std::unordered_map<EntityId, uint64_t> banks_;
};

}  // namespace tessar
