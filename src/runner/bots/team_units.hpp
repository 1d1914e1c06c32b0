// What the engine's driver asks of the code that runs a team's units: load
// the bot on trial, start a unit's interpreter, play its turn, collect its
// garbage, end it, end them all. In one process that code is the unit
// interpreters themselves (units.hpp); in a team process it sits across the
// channel. The driver keeps what is the engine's: the time banks, the
// records, the match log, and destroying a unit whose bot failed.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "../../entity.hpp"
#include "../limits/bot_stack.hpp"
#include "../limits/time_budget.hpp"
#include "../records/match_log.hpp"

namespace tessar {

// What a failing bot left for the match log: its stderr text, and the
// exception's type and traceback.
struct Crash {
    std::string stderr_text;
    std::string error;
    std::string traceback;
};

struct UnitStart {
    bool ok = false;
    std::string error;  // when not ok: the exception's text
    Crash crash;        // kept only when the match is logged
};

struct UnitTurn {
    bool setup_failed = false;
    std::string setup_error;
    bool interrupted = false;
    bool swallowed = false;  // took the interrupt and ran on
    bool destroy = false;    // `run` raised
    std::string output;      // what it printed
    Crash crash;
    BotStack stack;  // where an interrupt or the time limit cut `run` short
    std::chrono::nanoseconds used{0};
};

class TeamUnits {
public:
    virtual ~TeamUnits() = default;

    // Starts the trial load where it can run beside the other team's.
    virtual void begin_trial_load(Team) {}
    // Nullopt when the team's bot loads, else the error's text.
    virtual std::optional<std::string> trial_load(Team team) = 0;
    virtual UnitStart init_unit(EntityId unit, Team team, EntityType kind, int32_t round) = 0;
    virtual UnitTurn turn(EntityId unit, int32_t round, const TurnBudget& budget) = 0;
    // The round's garbage collection in one unit's interpreter.
    virtual void collect(EntityId unit) = 0;
    // `round`: of the latest turn, for what is reported as it ends.
    virtual void end_unit(EntityId unit, int32_t round) = 0;
    virtual void end_all() = 0;
    // The units with a live interpreter, in the order they are collected and ended.
    virtual std::vector<EntityId> units() const = 0;
    // The unit whose bot code an interrupt of the process cut short, or null.
    virtual const CutShort* interrupted_unit() const = 0;
};

}  // namespace tessar
