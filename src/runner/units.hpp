// The units' bot interpreters, as the round loop drives them.
#pragma once

#include "../bindings/game_cell.hpp"
#include "../entity.hpp"
#include "match_config.hpp"

namespace tessar {

// Bots do not run yet: every operation here is the seam where unit
// sub-interpreters will be created, given their turns and ended.
class UnitInterpreters {
public:
    UnitInterpreters(const MatchConfig& config, GameHandle game)
        : config_(config), game_(std::move(game)) {}

    // Creates the unit's interpreter at its first turn; false when the unit
    // failed to start and has been destroyed.
    bool ensure_initialised(EntityId unit, Team team);
    void take_turn(EntityId unit);
    void collect_all();
    void reap_dead();
    void end_all();

private:
    const MatchConfig& config_;
    GameHandle game_;
};

}  // namespace tessar
