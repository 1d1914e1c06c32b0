#include "runner.hpp"

#include "hardening/audit_hook.hpp"
#include "limits/bot_interrupt.hpp"
#include "limits/team_account.hpp"
#include "limits/team_memory.hpp"

#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "../bindings/controller.hpp"
#include "../bindings/game_cell.hpp"
#include "../map/map_loader.hpp"
#include "interpreters/interpreter.hpp"
#include "interpreters/module_cache.hpp"
#include "py_errors.hpp"
#include "bots/bot_loading.hpp"
#include "console_interrupt.hpp"
#include "records/early_end.hpp"
#include "records/fd_write.hpp"
#include "bots/sources.hpp"
#include "bots/units.hpp"
#include "remote/held_team.hpp"
#include "remote/remote_team.hpp"
#include "remote/team_process.hpp"
#include "unit_driver.hpp"

namespace tessar {
namespace {

// Both bots are tried before either result is looked at.
void trial_load_bots_or_exit(TeamUnits& a_units, TeamUnits& b_units) {
    a_units.begin_trial_load(Team::A);
    b_units.begin_trial_load(Team::B);
    const std::optional<std::string> a = a_units.trial_load(Team::A);
    const std::optional<std::string> b = b_units.trial_load(Team::B);
    if (a || b) exit_for_bot_failure("failed to load", a, b);
}

LoadedMap read_map(const std::string& path) {
    try {
        return load_map(path);
    } catch (const MapLoadError& e) {
        PyErr_Format(PyExc_OSError, "failed to load map %s: %s", path.c_str(), e.what());
        throw py::ErrorAlreadySet{};
    }
}

// The main interpreter's collector stays off during the rounds and is run
// once per round instead; it is switched back on however the loop ends.
class CollectorPaused {
public:
    explicit CollectorPaused(py::Ref gc) : gc_(std::move(gc)) { py::call_method(gc_.get(), "disable"); }
    ~CollectorPaused() {
        PyObject* type;
        PyObject* value;
        PyObject* traceback;
        PyErr_Fetch(&type, &value, &traceback);
        py::Ref result = py::Ref::steal(PyObject_CallMethod(gc_.get(), "enable", nullptr));
        if (!result) PyErr_Clear();
        PyErr_Restore(type, value, traceback);
    }
    void collect() { py::call_method(gc_.get(), "collect"); }

private:
    py::Ref gc_;
};

// Closes the game when the round loop ends, however it ends, before any
// unit interpreter is ended.
class ClosedAfterLoop {
public:
    explicit ClosedAfterLoop(GameCell& cell) : cell_(cell) {}
    ~ClosedAfterLoop() { cell_.close(); }
    ClosedAfterLoop(const ClosedAfterLoop&) = delete;
    ClosedAfterLoop& operator=(const ClosedAfterLoop&) = delete;

private:
    GameCell& cell_;
};

bool team_has_core(const Game& game, Team team) {
    for (const auto& [id, e] : game.entities)
        if (e.kind == EntityType::CORE && e.team == team) return true;
    return false;
}

void print_progress(int32_t round_index) {
    std::printf("Completed turn %d\n", round_index);
    std::fflush(stdout);
}

void play_rounds(GameCell& cell, UnitDriver& units, CollectorPaused& collector) {
    for (int32_t r = 0;; ++r) {
        std::vector<EntityId> order;
        {
            auto game = cell.borrow_mut();
            game->recorder.new_turn();
            order = game->unit_order;
        }
        for (const EntityId id : order) {
            Team team;
            {
                auto game = cell.borrow();
                const Entity* unit = game->entities.get(id);
                if (!unit) continue;  // destroyed earlier in the round
                team = unit->team;
            }
            if (!units.ensure_initialised(id, team)) continue;
            units.take_turn(id);
        }
        int32_t closed_round;
        {
            auto game = cell.borrow_mut();
            closed_round = game->round;
            game->end_round();
            game->recorder.seal();  // a match that ends early keeps this round
        }
        units.log_round(closed_round);
        collector.collect();
        if (closed_round % 200 == 199) units.collect_all();
        units.reap_dead();
        deliver_console_interrupt();
        py::check_status(PyErr_CheckSignals());
        if (r % 100 == 0) print_progress(r);

        auto game = cell.borrow();
        if (!team_has_core(*game, Team::A) || !team_has_core(*game, Team::B) || r + 1 > 999) return;
    }
}

// An interrupt of the process (Ctrl-C) ends the match: the rounds played are
// written with no winner, and the terminal and the match log say whose code
// was running. The interrupt stays pending for the caller.
void report_interrupt(int32_t round, const CutShort* running, MatchLog* log) {
    PyObject* pending = PyErr_GetRaisedException();
    std::string line = "[runner] interrupted in round " + std::to_string(running ? running->round : round);
    if (running) {
        line += " while unit " + std::to_string(running->unit) + " (" + to_text(running->kind) + ", team " +
                to_text(running->team) + ") was running";
        if (!running->where.empty()) line += ", at " + one_line(running->where);
    } else {
        line += ", between turns";
    }
    const EarlyEndReplay replay = write_replay_after_interrupt(/*keep_lock=*/false);
    std::fflush(stdout);
    write_fully(STDERR_FILENO, line + "\n" + replay.line);
    if (log) log->interrupted(running ? running->round : round, running);
    PyErr_SetRaisedException(pending);
}

struct EntityCounts {
    unsigned long long units[kTeamCount] = {0, 0};
    unsigned long long buildings[kTeamCount] = {0, 0};
};

// The result's "units" are the mobile and firing kinds; a core counts as a building.
EntityCounts count_entities(const Game& game) {
    EntityCounts counts;
    for (const auto& [id, e] : game.entities) {
        const bool unit = e.kind == EntityType::BUILDER_BOT || is_turret(e.kind);
        (unit ? counts.units : counts.buildings)[index(e.team)]++;
    }
    return counts;
}

void set_item(PyObject* dict, const char* key, py::Ref value) {
    if (!value) throw py::ErrorAlreadySet{};
    py::check_status(PyDict_SetItemString(dict, key, value.get()));
}

py::Ref result_dict(const MatchConfig& config, const Game& game, const MatchResult& result) {
    const EntityCounts counts = count_entities(game);
    const TeamState& a = game.team(Team::A);
    const TeamState& b = game.team(Team::B);
    py::Ref dict = py::checked(PyDict_New());
    PyObject* d = dict.get();
    set_item(d, "replay", py::str(config.replay));
    set_item(d, "winner", py::str(result.winner ? to_text(*result.winner) : "draw"));
    set_item(d, "turns", py::Ref::steal(PyLong_FromLong(game.round)));
    set_item(d, "win_condition", py::str(result.win_condition));
    set_item(d, "resign_message",
             game.resign_message ? py::str(*game.resign_message) : py::Ref::borrow(Py_None));
    set_item(d, "a_titanium", py::Ref::steal(PyLong_FromLong(a.titanium)));
    set_item(d, "a_titanium_collected", py::Ref::steal(PyLong_FromLong(a.titanium_collected)));
    set_item(d, "b_titanium", py::Ref::steal(PyLong_FromLong(b.titanium)));
    set_item(d, "b_titanium_collected", py::Ref::steal(PyLong_FromLong(b.titanium_collected)));
    set_item(d, "a_units", py::Ref::steal(PyLong_FromUnsignedLongLong(counts.units[0])));
    set_item(d, "a_buildings", py::Ref::steal(PyLong_FromUnsignedLongLong(counts.buildings[0])));
    set_item(d, "b_units", py::Ref::steal(PyLong_FromUnsignedLongLong(counts.units[1])));
    set_item(d, "b_buildings", py::Ref::steal(PyLong_FromUnsignedLongLong(counts.buildings[1])));
    return dict;
}

// The engine short of memory after a team was refused some: the team's loss,
// not a fault. Ends the process then; else returns.
void blame_failure_for_want_of_memory() {
    const std::optional<Team> team = team_memory::last_refused();
    if (!team) return;
    bool for_want_of_memory = false;
    try {
        throw;
    } catch (const std::bad_alloc&) {
        for_want_of_memory = true;
    } catch (const py::ErrorAlreadySet&) {
        // MemoryError, or no interpreter could be made for a new unit.
        PyObject* raised = PyErr_GetRaisedException();
        for_want_of_memory = PyErr_GivenExceptionMatches(raised, PyExc_MemoryError) ||
                             (PyErr_GivenExceptionMatches(raised, PyExc_RuntimeError) &&
                              describe_exception(raised).starts_with("RuntimeError: Py_NewInterpreterFromConfig failed"));
        PyErr_SetRaisedException(raised);
    } catch (...) {
    }
    if (for_want_of_memory)
        end_match_blaming(*team, team_account::kMemoryCause, team_account::excess_line(*team, team_account::kMemoryCause));
}

}  // namespace

py::Ref run_match(MatchConfig config) {
    // A Ctrl-C reaches bot code that is running when it comes.
    const ConsoleWatch console_watch;
    // Each team's time is counted from its first line of code, its trial load.
    const team_account::Allowances allowances = team_account::allowances_below(config.process_limits);
    team_account::configure(allowances, [](Team team, const char* cause) {
        end_match_blaming(team, cause, team_account::excess_line(team, cause));
    });
    team_memory::configure(allowances.memory_bytes);

    // Preparing the main interpreter.
    install_audit_hook();
    put_engine_dirs_on_path(config.engine_root);
    install_controller_class();
    // With team processes no bot code runs here: each team process makes
    // these preparations for its own interpreters.
    if (!config.team_processes) {
        run_stdlib_preimport();
        prepare_bot_imports(config.engine_root);
    }

    // Obtaining, validating and trial-loading the bots.
    // Held team processes validate and read their own bots: this one has none.
    if (!config.held_teams) obtain_bots(config);
    py::Ref gc = py::import("gc");
    // Declared in the order that ends them in reverse on an abort: the unit
    // interpreters first, then the replay of the rounds played, the log, the game.
    std::shared_ptr<GameCell> cell;
    std::optional<MatchLog> log;
    std::optional<ReplayOnEarlyEnd> replay;
    UnitInterpreters interpreters(config, PyThreadState_Get(), gc, nullptr);
    std::array<TeamUnits*, kTeamCount> teams{&interpreters, &interpreters};
    std::array<std::unique_ptr<RemoteTeam>, kTeamCount> remote;
    if (config.team_processes) {
        for (const Team team : {Team::A, Team::B}) {
            std::unique_ptr<TeamPeer> process;
            if (config.held_teams) process = std::make_unique<HeldTeam>((*config.held_teams)[index(team)]);
            else process = std::make_unique<TeamProcess>(
                team_program(), team == Team::A ? config.player_a : config.player_b, config.process_limits);
            remote[index(team)] = std::make_unique<RemoteTeam>(config, team, std::move(process));
            teams[index(team)] = remote[index(team)].get();
        }
    }
    trial_load_bots_or_exit(*teams[0], *teams[1]);
    if (config.check_only) return py::Ref::borrow(Py_None);

    // Loading the map and creating the game.
    const LoadedMap map = read_map(config.map_path);
    cell = std::make_shared<GameCell>(map, config.seed, /*compact_replay=*/false);

    // Preparing the match.
    {
        const py::Ref random = py::import("random");
        const py::Ref seed = py::checked(PyLong_FromUnsignedLongLong(config.seed));
        py::checked(PyObject_CallMethod(random.get(), "seed", "O", seed.get()));
    }
    py::call_method(gc.get(), "freeze");

    if (!config.log_path.empty()) {
        try {
            log.emplace(config.log_path);
        } catch (const std::runtime_error& e) {
            PyErr_SetString(PyExc_OSError, e.what());
            throw py::ErrorAlreadySet{};
        }
        cell->borrow_mut()->track_departures = true;
    }
    replay.emplace(cell->borrow()->recorder.sealed(), config.replay);
    interpreters.set_log(log ? &*log : nullptr);
    interpreters.set_controller_factory([cell](EntityId unit) { return new_controller(cell, unit); });
    for (const auto& team : remote)
        if (team) team->set_game(cell);
    UnitDriver units(config.turn_timeout_ms, cell, teams, log ? &*log : nullptr);
    {
        const ClosedAfterLoop closed(*cell);  // declared after `units`: closes first on an abort
        CollectorPaused collector(gc);
        try {
            play_rounds(*cell, units, collector);
        } catch (const py::ErrorAlreadySet&) {
            if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt))
                report_interrupt(cell->borrow()->round, units.interrupted_unit(), log ? &*log : nullptr);
            else
                blame_failure_for_want_of_memory();
            throw;
        } catch (...) {
            blame_failure_for_want_of_memory();
            throw;
        }
    }

    // Finishing. The game is closed, so the result is fixed: it is taken
    // now, and a teardown that cannot finish still leaves this replay.
    MatchResult result;
    {
        auto game = cell->borrow_mut();
        result = game->match_result();
        game->recorder.seal();
        replay->finished({result.winner, result.win_condition, game->resign_message});
    }
    try {
        units.end_all();
    } catch (...) {
        // An engine fault while the interpreters end: the match stands.
        try {
            replay->write_finished();
        } catch (const ReplayWriteError&) {
        }
        throw;
    }
    try {
        replay->write_finished();
    } catch (const ReplayWriteError& e) {
        PyErr_Format(PyExc_OSError, "failed to write replay %s: %s", config.replay.c_str(), e.what());
        throw py::ErrorAlreadySet{};
    }
    return result_dict(config, *cell->borrow(), result);
}

}  // namespace tessar
