// The engine's side of every unit: it asks the team code (TeamUnits) to
// start a unit, play its turn, collect and end it, and keeps what is the
// engine's: each unit's time bank and the turn's charge, the records of each
// turn, the match log, and destroying a unit whose bot failed.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "../bindings/game_cell.hpp"
#include "../entity.hpp"
#include "bots/team_units.hpp"
#include "limits/time_budget.hpp"
#include "records/match_log.hpp"

namespace tessar {

class UnitDriver {
public:
    // `teams[t]` runs team t's units; both may be the same object. `log`,
    // when given, receives what only the engine knows about each turn.
    UnitDriver(uint64_t turn_timeout_ms, GameHandle game, std::array<TeamUnits*, kTeamCount> teams,
               MatchLog* log = nullptr);

    // Starts the unit's interpreter at its first turn. False when the unit
    // failed to start and has been destroyed.
    bool ensure_initialised(EntityId unit, Team team);
    // Throws py::ErrorAlreadySet (KeyboardInterrupt, normally) when the
    // process was interrupted and its signal handler raised.
    void take_turn(EntityId unit);
    void collect_all();
    void reap_dead();
    void end_all();
    // Closes the round in the match log (turn times, deaths at the round's end).
    void log_round(int32_t round);
    const CutShort* interrupted_unit() const;

private:
    struct Started {
        Team team;
        EntityType kind;
    };

    TeamUnits& team(Team t) { return *teams_[index(t)]; }
    // Each team object once.
    std::vector<TeamUnits*> distinct_teams() const;
    void end_unit(EntityId unit);
    // Destroys a unit whose bot failed, as an error of its own.
    void destroy_failed(Game& game, EntityId unit);
    // Writes the deaths the game kept since the last call.
    void log_departures(Game& game, int32_t round);
    void sit_out(EntityId unit, const Started& started, int32_t round);
    void report_overrun(EntityId unit, Team team, std::chrono::nanoseconds used, uint64_t budget_ns);
    // Says on standard error and in the match log where a turn timed out.
    void report_timeout(CutShort turn);

    GameHandle game_;
    std::array<TeamUnits*, kTeamCount> teams_;
    MatchLog* log_;
    TimeBanks timing_;
    int32_t round_ = 0;  // of the latest turn or start, for what is logged as interpreters end
    std::array<int, kTeamCount> timeout_lines_{};  // "[runner] ... timed out" lines written per team
    std::unordered_map<EntityId, Started> started_;
};

}  // namespace tessar
