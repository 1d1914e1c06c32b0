/*
 * Arms each turn's watchdog for the timeout plus five percent; end_turn records nothing.
 */
#include "turn_timing.hpp"

namespace tessar {

double TurnTiming::begin_turn(EntityId) { return limited() ? turn_timeout_ms_ / 1000.0 * 1.05 : 0.0; }

void TurnTiming::end_turn(EntityId, std::chrono::nanoseconds) {}

}  // namespace tessar
