#include "units.hpp"

namespace tessar {

bool UnitInterpreters::ensure_initialised(EntityId, Team) { return true; }
void UnitInterpreters::take_turn(EntityId) {}
void UnitInterpreters::collect_all() {}
void UnitInterpreters::reap_dead() {}
void UnitInterpreters::end_all() {}

}  // namespace tessar
