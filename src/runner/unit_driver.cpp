/*
 * Drives both teams' units through a match. ensure_initialised starts a unit's bot the first time
 * it is needed, and take_turn runs one turn under the time limit and applies its outcome to the
 * game. reap_dead, end_all and collect_all tidy up the teams' interpreters. The game is reached
 * through borrow and borrow_mut guards that are taken around engine-side work. started_ holds each
 * initialised unit's team and kind, and round_ keeps the last round seen for end_unit. Timeouts go
 * to stderr, capped per team; with a log, timeouts, crashes, stderr text and deaths also go to the
 * match log.
 */
#include "unit_driver.hpp"

#include <chrono>
#include <cstdio>

#include "bots/units.hpp"
#include "console_interrupt.hpp"
#include "py_errors.hpp"

namespace tessar {
namespace {

// How many timeouts of a team the terminal shows one by one; the match log
// and the summaries count every one.
constexpr int kTimeoutLinesShown = 10;
// How many timeouts of a team the match log keeps the whole stack of; later
// ones keep where they were cut, so a bot timing out every turn with a deep
// stack cannot swell the log.
constexpr int kTimeoutStacksLogged = 100;

}  // namespace

UnitDriver::UnitDriver(uint64_t turn_timeout_ms, GameHandle game, std::array<TeamUnits*, kTeamCount> teams,
                       MatchLog* log)
    : game_(std::move(game)), teams_(teams), log_(log), timing_(turn_timeout_ms) {}

std::vector<TeamUnits*> UnitDriver::distinct_teams() const {
    // When both slots hold the same TeamUnits, it is listed once, so its units are not ended,
    // reaped or collected twice.
    std::vector<TeamUnits*> distinct{teams_[0]};
    if (teams_[1] != teams_[0]) distinct.push_back(teams_[1]);
    return distinct;
}

const CutShort* UnitDriver::interrupted_unit() const {
    for (TeamUnits* t : distinct_teams())
        if (const CutShort* cut = t->interrupted_unit()) return cut;
    return nullptr;
}

void UnitDriver::report_timeout(CutShort turn) {
    // Counts every timeout of the team, shown or not. The first ten each print a line, the
    // eleventh prints the notice instead, and later ones print nothing.
    int& lines = timeout_lines_[index(turn.team)];
    if (lines < kTimeoutLinesShown) {
        const std::string at = turn.where.empty() ? "" : " at " + one_line(turn.where);
        std::fprintf(stderr, "%s timed out%s\n",
                     runner_unit_head(turn.round, turn.unit, turn.kind, turn.team).c_str(), at.c_str());
    } else if (lines == kTimeoutLinesShown) {
        std::fprintf(stderr, "[runner] team %s: more turns timed out; %s\n", to_text(turn.team),
                     log_ ? "the match log lists every one" : "they are not shown one by one");
    }
    // From a team's 101st timeout on, the logged entry keeps where the turn was cut but drops the
    // frames.
    if (lines >= kTimeoutStacksLogged) turn.stack.clear();
    ++lines;
    if (log_) log_->timeout(turn);
}

void UnitDriver::destroy_failed(Game& game, EntityId unit) {
    // A unit already gone from the game is left alone, so nothing is destroyed twice.
    if (!game.entities.contains(unit)) return;
    const DeathCauseScope cause(game, DeathCause::ERROR, kNone);
    game.destroy(unit);
}

void UnitDriver::log_departures(Game& game, int32_t round) {
    if (!log_) return;
    for (const Departure& departure : game.departures)
        if (is_unit(departure.kind)) log_->death(round, departure);
    // Cleared once logged, so each departure is logged once; with no log they stay in the game.
    game.departures.clear();
}

void UnitDriver::log_round(int32_t round) {
    if (!log_) return;
    log_departures(*game_->borrow_mut(), round);
    log_->end_round(round);
}

bool UnitDriver::ensure_initialised(EntityId unit, Team team) {
    // A failed init never enters started_, so its unit is not found here.
    if (started_.count(unit)) return true;
    int32_t round;
    EntityType kind;
    {
        auto game = game_->borrow();
        round = round_ = game->round;
        kind = game->entities.get(unit)->kind;  // the caller checked it exists
    }
    UnitStart start = this->team(team).init_unit(unit, team, kind, round);
    if (start.ok) {
        if (log_ && !start.crash.stderr_text.empty()) log_->stderr_text(round, unit, team, start.crash.stderr_text);
        started_.emplace(unit, Started{team, kind});
        deliver_console_interrupt();
        return true;
    }
    deliver_console_interrupt();  // an interrupted initialisation is not the bot's failure
    const Crash& crash = start.crash;
    if (log_ && !crash.stderr_text.empty()) log_->stderr_text(round, unit, team, crash.stderr_text);
    if (log_) log_->crash(round, unit, team, kind, "init", crash.error, crash.traceback);
    std::fprintf(stderr, "[runner] unit %d failed to init: %s\n", unit, one_line(start.error).c_str());
    // On failure the unit is destroyed and its departure logged at once, and false is returned.
    auto game = game_->borrow_mut();
    destroy_failed(*game, unit);
    log_departures(*game, round);
    return false;
}

void UnitDriver::end_unit(EntityId unit) {
    const auto it = started_.find(unit);
    // A unit that was never initialised, or has already been ended, has nothing to end.
    if (it == started_.end()) return;
    const Team t = it->second.team;
    // Erased before the team ends the unit, so a repeated call for the same unit returns early.
    started_.erase(it);
    timing_.forget(unit);
    team(t).end_unit(unit, round_);  // no borrow: this also runs while an abort unwinds
}

void UnitDriver::reap_dead() {
    for (TeamUnits* t : distinct_teams()) {
        // Dead units are gathered under the read borrow and ended only after it is released, since
        // end_unit runs without a borrow.
        std::vector<EntityId> dead;
        {
            auto game = game_->borrow();
            for (const EntityId unit : t->units())
                if (!game->entities.contains(unit)) dead.push_back(unit);
        }
        for (const EntityId unit : dead) end_unit(unit);
    }
}

void UnitDriver::end_all() {
    for (TeamUnits* t : distinct_teams()) {
        for (const EntityId unit : t->units()) end_unit(unit);
        t->end_all();
    }
    // Also drops entries for units that no team still lists.
    started_.clear();
}

void UnitDriver::collect_all() {
    for (TeamUnits* t : distinct_teams())
        for (const EntityId unit : t->units()) {
            t->collect(unit);
            deliver_console_interrupt();
        }
}

// A unit in debt by a whole turn time: its code does not run this turn.
void UnitDriver::sit_out(EntityId unit, const Started& started, int32_t round) {
    auto game = game_->borrow_mut();
    // The turn is recorded as timed out with empty output; the log gets a timeout with no stack
    // and a zero turn time.
    game->recorder.append(UnitOutput{unit, std::string(), /*timed_out=*/true});
    if (log_) {
        log_->timeout(CutShort{round, unit, started.team, started.kind, {}, {}});
        log_->turn_time(unit, std::chrono::nanoseconds(0));
    }
}

void UnitDriver::report_overrun(EntityId unit, Team team, std::chrono::nanoseconds used, uint64_t budget_ns) {
    // The budget is printed in whole milliseconds, rounded down.
    std::fprintf(stderr,
                 "[runner] unit %d (team %s) ran on after the time limit interrupted it (%lld ms of a %llu ms "
                 "budget); destroyed\n",
                 unit, to_text(team),
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(used).count()),
                 static_cast<unsigned long long>(budget_ns / 1'000'000));
}

void UnitDriver::take_turn(EntityId unit) {
    // at() throws for a unit that was never initialised.
    const Started started = started_.at(unit);
    const TurnBudget budget = timing_.begin_turn(unit);
    const int32_t round = round_ = game_->borrow()->round;
    if (budget.sits_out) {
        sit_out(unit, started, round);
        return;
    }
    // No game borrow is held while the bot's turn runs.
    UnitTurn outcome = team(started.team).turn(unit, round, budget);
    deliver_console_interrupt();
    auto game = game_->borrow_mut();
    // A failed setup destroys the unit before any time is charged or any output is recorded.
    if (outcome.setup_failed) {
        std::fprintf(stderr, "[runner] unit %d turn setup failed: %s\n", unit, one_line(outcome.setup_error).c_str());
        destroy_failed(*game, unit);
        log_departures(*game, round);
        return;
    }
    const TurnCharge charge = timing_.end_turn(unit, TurnEnd{outcome.used, outcome.swallowed});
    // An overrun counts only while the unit is still in the game and no team has resigned; it is
    // then reported and the unit destroyed.
    const bool overran = charge.destroy && game->entities.contains(unit) && !game->resigned_team;
    if (overran) report_overrun(unit, started.team, outcome.used, budget.budget_ns);
    if (outcome.destroy || overran) destroy_failed(*game, unit);
    // A turn counts as timed out only under a limit, after an interrupt or an overrun, and only if
    // the unit survived or was destroyed for the overrun, unless a team resigned. An interrupted
    // turn whose unit was destroyed for crashing is not reported as a timeout.
    const bool timed_out = timing_.limited() && (outcome.interrupted || overran) &&
                           (game->entities.contains(unit) || overran) && !game->resigned_team;
    game->recorder.append(UnitOutput{unit, std::move(outcome.output), timed_out});
    const Crash& crash = outcome.crash;
    if (log_ && !crash.stderr_text.empty()) log_->stderr_text(round, unit, started.team, crash.stderr_text);
    if (log_ && outcome.destroy)
        log_->crash(round, unit, started.team, started.kind, "turn", crash.error, crash.traceback);
    if (timed_out)
        report_timeout(CutShort{round, unit, started.team, started.kind, std::move(outcome.stack.where),
                                std::move(outcome.stack.frames)});
    if (log_) {
        // Every turn that ran has its time logged, including crashed and timed-out ones.
        log_->turn_time(unit, outcome.used);
        log_departures(*game, round);
    }
}

}  // namespace tessar
