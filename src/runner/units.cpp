/*
 * Runs each unit's bot in a Python sub-interpreter of its own, swapping the thread state into it
 * for every piece of bot work and back to `main_thread_` afterwards. `ensure_initialised` creates
 * an interpreter, loads the team's Player and keeps the record in `units_`. `take_turn` then calls
 * `run` on that Player with a fresh controller, times the call against `timing_` and records the
 * output. `reap_dead` and `end_all` tear interpreters down, and `collect_all` runs a collection in
 * each. `trial_load` loads a team's bot in a throwaway interpreter and returns only the error
 * text.
 */
#include "units.hpp"

#include <cstdio>
#include <vector>

#include "../bindings/controller.hpp"
#include "../bindings/py_convert.hpp"
#include "interpreter.hpp"
#include "py_errors.hpp"
#include "bot_interrupt.hpp"
#include "bot_loading.hpp"
#include "match_report.hpp"

namespace tessar {
namespace {

// ------------------------------------------------ per-interpreter helpers

// Sets up a fresh unit interpreter up to its Player instance; throws
// py::ErrorAlreadySet with the interpreter's exception set.
py::Ref prepare_unit(const MatchConfig& config, Team team) {
    word_thread_refusal();
    const py::Ref gc = py::import("gc");
    // Automatic collection is off in a unit interpreter; its garbage is collected only when
    // `collect_all` calls `gc.collect`.
    py::call_method(gc.get(), "disable");
    put_engine_dirs_on_path(config.engine_root);
    install_controller_class();
    const py::Ref player_class = load_unit_player(config, team);
    py::Ref player = py::checked(PyObject_CallNoArgs(player_class.get()));
    after_player_created(config, player_class.get());
    return player;
}

// Names a turn looks up, interned once: interned strings are immortal and
// shared by every interpreter of the process.
struct TurnNames {
    PyObject* run = PyUnicode_InternFromString("run");
};
const TurnNames& names() {
    static const TurnNames interned;
    return interned;
}

// Evaluates `None` until nothing is pending (at most 100 times); returns how
// many evaluations raised. Delivers an interrupt that arrived late.
int drain_pending(const UnitInterpreter& unit) {
    PyObject* globals = unit.main_dict.get();
    int raised = 0;
    for (int i = 0; i < 100; ++i) {
        // Evaluating code runs the eval loop, which delivers pending calls and signals. A null
        // result means one raised, such as a watchdog interrupt. For example, an interrupt landing
        // just after `run` returned raises on the first pass and returns None on the second, so
        // this returns 1. The cap of 100 bounds the loop.
        py::Ref result = py::Ref::steal(PyEval_EvalCode(unit.drain_code.get(), globals, globals));
        if (result) break;
        PyErr_Clear();
        ++raised;
    }
    return raised;
}

// Rounds as the viewer numbers them, from 1.
int32_t shown_round(int32_t round) { return round + 1; }

// The line the engine prints before a bot's traceback, e.g. "[runner] round
// 40: unit 12 (builder bot, team A) raised KeyError". The class name is the
// bot's to choose, so it is kept to one line.
std::string traceback_header(int32_t round, EntityId unit, EntityType kind, Team team, PyObject* exception) {
    std::string type_name = Py_TYPE(exception)->tp_name;
    // The qualified name is preferred, and `tp_name` is kept when either look-up fails.
    if (const py::Ref qualname = py::Ref::steal(PyType_GetQualName(Py_TYPE(exception)))) {
        Py_ssize_t size = 0;
        if (const char* utf8 = PyUnicode_AsUTF8AndSize(qualname.get(), &size))
            type_name.assign(utf8, static_cast<size_t>(size));
    }
    // Clears a failure of `PyType_GetQualName` or `PyUnicode_AsUTF8AndSize`, which would otherwise
    // stay set after the header is built.
    PyErr_Clear();  // of the name look-up alone: nothing else is pending here
    return "[runner] round " + std::to_string(shown_round(round)) + ": unit " + std::to_string(unit) + " (" +
           to_text(kind) + ", team " + to_text(team) + ") raised " + one_line(type_name);
}

// SystemExit ends a turn or a load without a traceback; KeyboardInterrupt
// stops the match.
bool deserves_traceback(PyObject* exception) {
    return !PyErr_GivenExceptionMatches(exception, PyExc_SystemExit) &&
           !PyErr_GivenExceptionMatches(exception, PyExc_KeyboardInterrupt);
}

// Gathered while the unit's interpreter is current and acted on only after the swap back, when the
// game is borrowed mutably.
struct TurnOutcome {
    bool setup_failed = false;
    std::string setup_error;
    bool interrupted = false;
    bool keyboard_interrupt = false;
    bool destroy = false;
    std::string output;
    std::chrono::nanoseconds used{0};
};

}  // namespace

// ------------------------------------------------------------ lifecycle

UnitInterpreters::UnitInterpreters(const MatchConfig& config, GameHandle game,
                                   PyThreadState* main_thread, py::Ref main_gc)
    : config_(config), game_(std::move(game)), main_thread_(main_thread),
      main_gc_(std::move(main_gc)), timing_(config.turn_timeout_ms) {}

// A match aborted by an exception still ends every interpreter it made.
UnitInterpreters::~UnitInterpreters() {
    // `end_all` runs bot finalisers. The exception that is unwinding is held aside meanwhile and
    // set again afterwards.
    PyObject* pending = PyErr_GetRaisedException();
    end_all();
    PyErr_SetRaisedException(pending);
}

bool UnitInterpreters::ensure_initialised(EntityId unit, Team team) {
    // An already started unit returns at once, so calling this every turn costs one lookup.
    if (units_.count(unit)) return true;
    return init_unit(unit, team);
}

bool UnitInterpreters::init_unit(EntityId unit, Team team) {
    int32_t round;
    EntityType kind;
    {
        // The borrow is confined to this block, so it ends before a sub-interpreter is created.
        auto game = game_->borrow();
        round = game->round;
        kind = game->entities.get(unit)->kind;  // the driver checked it exists
    }
    match_report::BotCodeSpan span(team);
    PyThreadState* thread = new_sub_interpreter(main_thread_, main_gc_.get());
    // The new interpreter is current from here until the swap back below.
    UnitInterpreter record;
    record.unit = unit;
    record.team = team;
    record.kind = kind;
    record.thread = thread;
    // The watchdog gets this unit's thread state so that it can interrupt it; it is armed for the
    // load time before any bot code runs.
    record.watchdog = std::make_unique<Watchdog>(unit_interrupt_actions(unit, team, thread));
    record.watchdog->arm(kLoadWatchdogSeconds);
    std::string error;
    try {
        // Before anything else runs in the interpreter.
        record.output = BotOutput::for_unit(team, unit);
        record.output.set_round(shown_round(round));
        record.player = prepare_unit(config_, team);
        record.drain_code = py::checked(Py_CompileString("None", "<drain>", Py_eval_input));
        PyObject* main_module = PyImport_AddModule("__main__");  // borrowed
        if (!main_module) throw py::ErrorAlreadySet{};
        // `drain_pending` evaluates its `None` code in these globals.
        record.main_dict = py::Ref::borrow(PyModule_GetDict(main_module));
        // Interns the turn names during a start, before any turn of this unit can use them.
        names();
        record.output.end_partial_line();
    } catch (const py::ErrorAlreadySet&) {
        const py::Ref exception = fetch_exception();
        error = describe_exception(exception.get());
        // No traceback for SystemExit or KeyboardInterrupt, and none when the output never got set
        // up.
        if (deserves_traceback(exception.get()) && record.output.ready()) {
            record.output.print_traceback(
                traceback_header(round, unit, kind, team, exception.get()) + " while starting", exception.get());
        }
        // References owned by this interpreter are released while it is still current, before it
        // is ended.
        record.player = py::Ref();
        record.drain_code = py::Ref();
        record.main_dict = py::Ref();
        record.output.release();
    } catch (...) {
        // An engine fault: end the half-made interpreter, then report it.
        record.player = py::Ref();
        record.drain_code = py::Ref();
        record.main_dict = py::Ref();
        record.output.release();
        // The watchdog is stopped before its interpreter ends, then the main thread state is
        // restored and the engine's exception rethrown.
        record.watchdog->stop();
        remove_type_cache();
        end_sub_interpreter(thread);
        PyThreadState_Swap(main_thread_);
        throw;
    }
    // Disarmed on both the success and Python-error paths; the failure path below also stops it.
    record.watchdog->disarm();
    PyThreadState_Swap(main_thread_);
    if (error.empty()) {
        units_.emplace(unit, std::move(record));
        return true;
    }
    std::fprintf(stderr, "[runner] unit %d failed to init: %s\n", unit, one_line(error).c_str());
    record.watchdog->stop();
    // The failed interpreter is made current again so that it can be ended, mirroring the
    // catch-all path.
    PyThreadState_Swap(thread);
    remove_type_cache();
    end_sub_interpreter(thread);
    PyThreadState_Swap(main_thread_);
    auto game = game_->borrow_mut();
    // The unit is destroyed only if the game still holds it.
    if (game->entities.contains(unit)) game->destroy(unit);
    return false;
}

void UnitInterpreters::end_unit(std::unordered_map<EntityId, UnitInterpreter>::iterator it) {
    // The record is moved out and erased before teardown, and `timing_` forgets the unit.
    UnitInterpreter record = std::move(it->second);
    units_.erase(it);
    timing_.forget(record.unit);
    match_report::BotCodeSpan span(record.team);  // ending it runs the bot's finalisers
    record.watchdog->stop();
    // The bot's references are dropped inside its own interpreter, and the type cache is removed,
    // before the interpreter ends.
    PyThreadState_Swap(record.thread);
    record.player = py::Ref();
    record.drain_code = py::Ref();
    record.main_dict = py::Ref();
    record.output.release();
    remove_type_cache();
    end_sub_interpreter(record.thread);
    PyThreadState_Swap(main_thread_);
}

void UnitInterpreters::reap_dead() {
    std::vector<EntityId> dead;
    {
        auto game = game_->borrow();
        for (const auto& [unit, record] : units_)
            if (!game->entities.contains(unit)) dead.push_back(unit);
    }
    // Ids are gathered first because `end_unit` erases from `units_`, which would break a loop
    // over it.
    for (const EntityId unit : dead) end_unit(units_.find(unit));
}

void UnitInterpreters::end_all() {
    while (!units_.empty()) end_unit(units_.begin());
}

void UnitInterpreters::collect_all() {
    for (auto& [unit, record] : units_) {
        match_report::BotCodeSpan span(record.team);
        PyThreadState_Swap(record.thread);
        // A failure to import or collect is cleared so that no error is left set in the unit's
        // interpreter.
        if (py::Ref gc = py::Ref::steal(PyImport_ImportModule("gc"))) {
            if (py::Ref result = py::Ref::steal(PyObject_CallMethod(gc.get(), "collect", nullptr)); !result)
                PyErr_Clear();
        } else {
            PyErr_Clear();
        }
        PyThreadState_Swap(main_thread_);
    }
}

// ----------------------------------------------------------------- turns

void UnitInterpreters::take_turn(EntityId unit) {
    UnitInterpreter& record = units_.at(unit);
    // The budget is fixed before anything runs; the time used is charged at the end with
    // `end_turn`.
    const TurnBudget budget = timing_.begin_turn(unit);
    const int32_t round = game_->borrow()->round;
    TurnOutcome outcome;

    match_report::BotCodeSpan span(record.team);
    PyThreadState_Swap(record.thread);
    record.output.set_round(shown_round(round));
    // Delivers and discards whatever was still pending from before, so that it does not raise
    // inside this turn's `run`.
    drain_pending(record);
    {
        py::Ref controller;
        try {
            // A controller that cannot be made is recorded here; the unit is destroyed after the
            // swap back.
            controller = new_controller(game_, unit);
        } catch (const py::ErrorAlreadySet&) {
            const py::Ref exception = fetch_exception();
            outcome.setup_failed = true;
            outcome.setup_error = describe_exception(exception.get());
        }
        if (!outcome.setup_failed) {
            // The watchdog guards only turns whose budget carries a watchdog deadline.
            if (budget.watchdog_seconds) record.watchdog->arm(*budget.watchdog_seconds);
            const auto started = std::chrono::steady_clock::now();
            py::Ref result = py::Ref::steal(
                PyObject_CallMethodOneArg(record.player.get(), names().run, controller.get()));
            outcome.used = std::chrono::steady_clock::now() - started;
            if (budget.watchdog_seconds) record.watchdog->disarm();
            controller = py::Ref();
            // The exception is fetched before draining, because `drain_pending` clears errors.
            py::Ref raised = result ? py::Ref() : fetch_exception();
            // An interrupt that arrived after `run` returned still marks the turn interrupted.
            outcome.interrupted = drain_pending(record) != 0;
            if (raised) {
                if (PyErr_GivenExceptionMatches(raised.get(), PyExc_KeyboardInterrupt)) {
                    outcome.keyboard_interrupt = true;
                } else if (PyErr_GivenExceptionMatches(raised.get(), PyExc_SystemExit)) {
                    outcome.interrupted = true;
                } else {
                    record.output.print_traceback(
                        traceback_header(round, unit, record.kind, record.team, raised.get()), raised.get());
                    outcome.destroy = true;
                }
            }
            // A keyboard interrupt abandons the turn, so its output is not taken.
            if (!outcome.keyboard_interrupt) outcome.output = record.output.take_printed();
            record.output.end_partial_line();
        }
    }
    // Back on the main thread state before the game is borrowed or KeyboardInterrupt is raised
    // there.
    PyThreadState_Swap(main_thread_);
    span.end();

    if (outcome.keyboard_interrupt) {
        // The interrupt is raised again in the main interpreter, where the caller's handler
        // expects it.
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::ErrorAlreadySet{};
    }
    auto game = game_->borrow_mut();
    if (outcome.setup_failed) {
        std::fprintf(stderr, "[runner] unit %d turn setup failed: %s\n", unit, one_line(outcome.setup_error).c_str());
        if (game->entities.contains(unit)) game->destroy(unit);
        return;
    }
    if (outcome.destroy && game->entities.contains(unit)) game->destroy(unit);
    // A turn counts as timed out only in a limited match, when it was interrupted, the unit is
    // still alive and no team resigned. For example, a bot that raises SystemExit in a limited
    // match and survives is recorded as timed out.
    const bool timed_out = timing_.limited() && outcome.interrupted && game->entities.contains(unit) &&
                           !game->resigned_team;
    game->recorder.append(UnitOutput{unit, std::move(outcome.output), timed_out});
    timing_.end_turn(unit, outcome.used);
}

// ------------------------------------------------------------ trial load

std::optional<std::string> trial_load(const MatchConfig& config, Team team) {
    match_report::BotCodeSpan span(team);
    // Whatever thread state was current is restored on every exit.
    PyThreadState* previous = PyThreadState_Get();
    PyThreadState* thread = try_new_sub_interpreter();
    if (!thread) {
        PyThreadState_Swap(previous);
        // A sub-interpreter that could not be created is reported through the same
        // `describe_exception` text as a load error.
        PyErr_SetString(PyExc_RuntimeError, "Failed to create subinterpreter for trial load");
        const py::Ref exception = fetch_exception();
        return describe_exception(exception.get());
    }
    // A watchdog local to the trial, armed for the same load time as a unit start.
    Watchdog watchdog(trial_load_interrupt_actions(team, thread));
    watchdog.arm(kLoadWatchdogSeconds);
    std::optional<std::string> error;
    BotOutput output;
    try {
        // Before anything else runs in the interpreter. What the bot prints
        // while loading is dropped; what it writes to stderr is labelled.
        output = BotOutput::for_trial_load(team);
        word_thread_refusal();
        put_engine_dirs_on_path(config.engine_root);
        const py::Ref tessar = py::import("tessar");
        // Registered for this load and removed again before the interpreter ends.
        register_type_cache(build_type_cache());
        trial_load_player(config, team);
    } catch (const py::ErrorAlreadySet&) {
        const py::Ref exception = fetch_exception();
        error = describe_exception(exception.get());
    } catch (...) {
        // An engine fault: end the trial interpreter, then report it.
        output.release();
        watchdog.stop();
        remove_type_cache();
        end_sub_interpreter(thread);
        PyThreadState_Swap(previous);
        throw;
    }
    // Same teardown order as a unit: output released, watchdog stopped, type cache removed, then
    // the interpreter ended and the previous thread state restored.
    watchdog.disarm();
    output.release();
    watchdog.stop();
    remove_type_cache();
    end_sub_interpreter(thread);
    PyThreadState_Swap(previous);
    return error;
}

}  // namespace tessar
