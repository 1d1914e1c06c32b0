// Every unit runs its team's bot in a sub-interpreter of its own, created at
// the unit's first turn and ended at the end of the round it disappears in.
#pragma once

#include <chrono>
#include <array>
#include <unordered_map>
#include <memory>
#include <optional>
#include <string>

#include "../../bindings/game_cell.hpp"
#include "../../bindings/python/py_ref.hpp"
#include "../../entity.hpp"
#include "../records/bot_output.hpp"
#include "../limits/bot_stack.hpp"
#include "../interpreters/interpreter.hpp"
#include "../match_config.hpp"
#include "../records/match_log.hpp"
#include "../limits/time_budget.hpp"
#include "../limits/watchdog.hpp"

namespace tessar {

// One live unit interpreter. Its Python objects belong to its interpreter
// and are released there before the interpreter ends.
struct UnitInterpreter {
    EntityId unit = kNone;
    Team team = Team::A;                 // named, with the kind, above the unit's tracebacks
    EntityType kind = EntityType::CORE;
    PyThreadState* thread = nullptr;
    py::Ref player;
    EngineHandles handles;
    BotOutput output;    // the interpreter's sys.stdout and sys.stderr
    std::unique_ptr<Watchdog> watchdog;
};

class UnitInterpreters {
public:
    // `log`, when given, receives what only the engine knows about each turn.
    UnitInterpreters(const MatchConfig& config, GameHandle game, PyThreadState* main_thread,
                     py::Ref main_gc, MatchLog* log = nullptr);
    ~UnitInterpreters();

    // Creates the unit's interpreter at its first turn. False when the unit
    // failed to start and has been destroyed. Throws py::ErrorAlreadySet when
    // no interpreter can be created at all.
    bool ensure_initialised(EntityId unit, Team team);
    // Throws py::ErrorAlreadySet (KeyboardInterrupt, normally) when the
    // process was interrupted and its signal handler raised.
    void take_turn(EntityId unit);
    void collect_all();
    void reap_dead();
    void end_all();
    // Closes the round in the match log (turn times, deaths at the round's end).
    void log_round(int32_t round);
    // The unit whose bot code an interrupt of the process cut short, or null
    // when it came while no bot code ran.
    const CutShort* interrupted_unit() const { return interrupted_ ? &*interrupted_ : nullptr; }

private:
    bool init_unit(EntityId unit, Team team);
    // Destroys a unit whose bot failed, as an error of its own.
    void destroy_failed(Game& game, EntityId unit);
    // Writes the deaths the game kept since the last call.
    void log_departures(Game& game, int32_t round);
    void end_unit(std::unordered_map<EntityId, UnitInterpreter>::iterator it);
    void sit_out(UnitInterpreter& record, int32_t round);
    void report_overrun(const UnitInterpreter& record, std::chrono::nanoseconds used, uint64_t budget_ns);
    // Says on standard error and in the match log where a turn timed out.
    void report_timeout(CutShort turn);

    const MatchConfig& config_;
    GameHandle game_;
    PyThreadState* main_thread_;
    py::Ref main_gc_;
    MatchLog* log_;
    TimeBanks timing_;
    int32_t round_ = 0;  // of the latest turn or start, for what is logged as interpreters end
    std::array<BotFiles, kTeamCount> bot_files_;
    std::array<TeamOutput, kTeamCount> team_output_;  // what each team may still write in the match
    std::array<int, kTeamCount> timeout_lines_{};  // "[runner] ... timed out" lines written per team
    std::optional<CutShort> interrupted_;
    std::unordered_map<EntityId, UnitInterpreter> units_;
};

// Checks before the match that a team's bot loads in a throw-away
// interpreter; nullopt on success, else the text of the error.
std::optional<std::string> trial_load(const MatchConfig& config, Team team);

}  // namespace tessar
