// The time limit as a turn sees it: each unit's bank, the turn's budget,
// and the watchdog duration that guards it.
#pragma once

#include <chrono>
#include <cstdint>
#include <unordered_map>

#include "../entity.hpp"

namespace tessar {

class TurnTiming {
public:
    explicit TurnTiming(uint64_t turn_timeout_ms) : turn_timeout_ms_(turn_timeout_ms) {}

    bool limited() const { return turn_timeout_ms_ != 0; }
    // Starts a unit's turn: the seconds to arm its watchdog for (0 without a limit).
    double begin_turn(EntityId unit);
    // Ends it with the time `run` took.
    void end_turn(EntityId unit, std::chrono::nanoseconds used);
    void forget(EntityId unit) { banks_.erase(unit); }

private:
    uint64_t turn_timeout_ms_;
    std::unordered_map<EntityId, uint64_t> banks_;
};

}  // namespace tessar
