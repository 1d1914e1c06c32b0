// Every unit runs its team's bot in a sub-interpreter of its own, created at
// the unit's first turn and ended at the end of the round it disappears in.
// This is the bot side of a unit: the engine's side (time banks, records,
// the match log) is the driver's (../unit_driver.hpp).
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <vector>
#include <unordered_map>
#include <memory>
#include <optional>
#include <string>

#include "../../bindings/python/py_ref.hpp"
#include "../../entity.hpp"
#include "../records/bot_output.hpp"
#include "../limits/bot_stack.hpp"
#include "../interpreters/interpreter.hpp"
#include "../match_config.hpp"
#include "../records/match_log.hpp"
#include "../limits/time_budget.hpp"
#include "../limits/watchdog.hpp"
#include "team_units.hpp"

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

// The in-process team code: every unit interpreter of both teams, in this
// process. Also what a team process runs for its own team.
class UnitInterpreters final : public TeamUnits {
public:
    // `log`, when given, receives the timeouts of interpreters that end.
    UnitInterpreters(const MatchConfig& config, PyThreadState* main_thread, py::Ref main_gc, MatchLog* log = nullptr);
    ~UnitInterpreters() override;

    std::optional<std::string> trial_load(Team team) override;
    // Throws py::ErrorAlreadySet when no interpreter can be created at all.
    UnitStart init_unit(EntityId unit, Team team, EntityType kind, int32_t round) override;
    UnitTurn turn(EntityId unit, int32_t round, const TurnBudget& budget) override;
    void collect(EntityId unit) override;
    void end_unit(EntityId unit, int32_t round) override;
    void end_all() override;
    std::vector<EntityId> units() const override;
    const CutShort* interrupted_unit() const override { return interrupted_ ? &*interrupted_ : nullptr; }

    // The controller a turn hands to `run`; made in the unit's interpreter.
    // In one process it holds the game.
    void set_controller_factory(std::function<py::Ref(EntityId)> make) { make_controller_ = std::move(make); }
    // Where the timeouts of interpreters that end are logged, once the match log is open.
    void set_log(MatchLog* log) {
        log_ = log;
        keep_texts_ = log != nullptr;
    }
    // Keeps what a failing bot wrote to stderr and its traceback in the
    // reports (UnitStart, UnitTurn), for a match log kept elsewhere.
    void keep_crash_texts() { keep_texts_ = true; }

private:
    const MatchConfig& config_;
    PyThreadState* main_thread_;
    py::Ref main_gc_;
    MatchLog* log_;
    bool keep_texts_;
    int32_t round_ = 0;  // of the latest start or end, for what is reported as interpreters end
    std::function<py::Ref(EntityId)> make_controller_;
    std::array<BotFiles, kTeamCount> bot_files_;
    std::array<TeamOutput, kTeamCount> team_output_;  // what each team may still write in the match
    std::optional<CutShort> interrupted_;
    std::unordered_map<EntityId, UnitInterpreter> units_;
};

// "[runner] round 40: unit 12 (builder bot, team A)"
std::string runner_unit_head(int32_t round, EntityId unit, EntityType kind, Team team);

// Checks before the match that a team's bot loads in a throw-away
// interpreter; nullopt on success, else the text of the error.
std::optional<std::string> trial_load(const MatchConfig& config, Team team);

}  // namespace tessar
