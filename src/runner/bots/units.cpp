#include "units.hpp"

#include <chrono>
#include <cstdio>
#include <vector>

#include "../../bindings/controller.hpp"
#include "../../bindings/python/py_convert.hpp"
#include "../hardening/audit_hook.hpp"
#include "../interpreters/interpreter.hpp"
#include "../py_errors.hpp"
#include "../limits/bot_interrupt.hpp"
#include "bot_loading.hpp"
#include "../console_interrupt.hpp"
#include "../records/early_end.hpp"
#include "../records/match_report.hpp"
#include "../limits/team_memory.hpp"

namespace tessar {
namespace {

// ------------------------------------------------ per-interpreter helpers

// Sets up a fresh unit interpreter up to its Player instance; throws
// py::ErrorAlreadySet with the interpreter's exception set. The engine's
// handles are taken before the bot's code loads.
py::Ref prepare_unit(const MatchConfig& config, Team team, EngineHandles& handles) {
    word_thread_refusal();
    const py::Ref gc = py::import("gc");
    py::call_method(gc.get(), "disable");
    prepare_bot_imports(config, team);
    install_controller_class();
    handles = take_engine_handles();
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

// The line the engine prints before a bot's traceback, e.g. "[runner] round
// 40: unit 12 (builder bot, team A) raised KeyError". The class name is the
// bot's to choose, so it is kept to one line.
std::string exception_type_name(PyObject* exception) {
    std::string type_name = Py_TYPE(exception)->tp_name;
    if (const py::Ref qualname = py::Ref::steal(PyType_GetQualName(Py_TYPE(exception)))) {
        Py_ssize_t size = 0;
        if (const char* utf8 = PyUnicode_AsUTF8AndSize(qualname.get(), &size))
            type_name.assign(utf8, static_cast<size_t>(size));
    }
    PyErr_Clear();  // of the name look-up alone: nothing else is pending here
    return one_line(type_name);
}

std::string traceback_header(int32_t round, EntityId unit, EntityType kind, Team team, PyObject* exception) {
    return runner_unit_head(round, unit, kind, team) + " raised " + exception_type_name(exception);
}

CutShort cut_short(int32_t round, const UnitInterpreter& record, BotStack stack) {
    return {round, record.unit, record.team, record.kind, std::move(stack.where), std::move(stack.frames)};
}

// SystemExit ends a turn or a load without a traceback, as does whatever
// an interrupt of the process ended it with.
bool deserves_traceback(PyObject* exception) {
    return !interrupt_requested() && !PyErr_GivenExceptionMatches(exception, PyExc_SystemExit);
}

// Ends the current interpreter, `thread`. The bot code its end would run
// runs first, phase by phase, each under the allowance for housekeeping
// (interrupted at the soft deadline, the process ended at the hard one, as a
// turn is); Py_EndInterpreter itself, which nothing can interrupt (a thread
// state of an ending interpreter cannot be made), is held to the hard limit
// only, and by then no object of the bot's is left for it to release. The
// watchdog is stopped here; `handles` and `output` are released. Returns the
// phases that overran their allowance.
std::vector<const char*> end_bot_interpreter(PyThreadState* thread, Watchdog& watchdog, EngineHandles& handles,
                                             BotOutput& output) {
    std::vector<const char*> overran;
    const auto timed = [&](const char* phase, auto&& step) {
        watchdog.arm(kHousekeepingWatchdogSeconds);
        step();
        if (watchdog.disarm()) overran.push_back(phase);
        if (handles.drain_code) drain_pending(handles);
    };
    const bool bot_code_ran = static_cast<bool>(handles.collect);
    if (bot_code_ran) {
        timed("exit callbacks", [&] { run_bot_exit_callbacks(handles); });
        timed("finalizers of its modules", [&] { release_bot_modules(handles); });
    }
    output.release();
    timed("finalizers of what it left", [&] {
        remove_type_cache();
        if (bot_code_ran) wipe_interpreter(handles);
    });
    handles = EngineHandles{};
    Watchdog last(watchdog.hard_action_only());
    watchdog.stop();
    last.arm(kHousekeepingWatchdogSeconds);
    const team_memory::Unrefused engine_work;
    end_sub_interpreter(thread);
    last.stop();
    return overran;
}

// "[runner] unit 12 (builder bot, team A) overran its time limit while its
// interpreter ended (finalizers of what it left)"; the match log counts it as
// one of the unit's timeouts.
void report_overruns(const std::vector<const char*>& phases, int32_t round, EntityId unit, EntityType kind, Team team,
                     MatchLog* log) {
    for (const char* phase : phases) {
        std::fprintf(stderr, "[runner] unit %d (%s, team %s) overran its time limit while its interpreter ended (%s)\n",
                     unit, to_text(kind), to_text(team), phase);
        if (log) log->timeout(CutShort{round, unit, team, kind, {}, {}});
    }
}

// The error of a load or a Player() that the time limit interrupted and
// that finished all the same.
std::string load_overrun_error() {
    char text[120];
    std::snprintf(text, sizeof text, "TimeoutError: ran on after the %g s time limit interrupted it",
                  kLoadWatchdogSeconds);
    return text;
}

}  // namespace

std::string runner_unit_head(int32_t round, EntityId unit, EntityType kind, Team team) {
    return "[runner] round " + std::to_string(round) + ": unit " + std::to_string(unit) + " (" + to_text(kind) +
           ", team " + to_text(team) + ")";
}

// ------------------------------------------------------------ lifecycle

UnitInterpreters::UnitInterpreters(const MatchConfig& config, PyThreadState* main_thread, py::Ref main_gc,
                                   MatchLog* log)
    : config_(config), main_thread_(main_thread), main_gc_(std::move(main_gc)), log_(log), keep_texts_(log != nullptr),
      bot_files_{BotFiles(config.player_a), BotFiles(config.player_b)} {}

// A match aborted by an exception still ends every interpreter it made.
UnitInterpreters::~UnitInterpreters() {
    PyObject* pending = PyErr_GetRaisedException();
    end_all();
    PyErr_SetRaisedException(pending);
}

std::optional<std::string> UnitInterpreters::trial_load(Team team) { return tessar::trial_load(config_, team); }

std::vector<EntityId> UnitInterpreters::units() const {
    std::vector<EntityId> ids;
    ids.reserve(units_.size());
    for (const auto& [unit, record] : units_) ids.push_back(unit);
    return ids;
}

UnitStart UnitInterpreters::init_unit(EntityId unit, Team team, EntityType kind, int32_t round) {
    round_ = round;
    match_report::BotCodeSpan span(team);
    PyThreadState* thread = nullptr;
    {
        const team_memory::Unrefused engine_work;
        thread = new_sub_interpreter(main_thread_, main_gc_.get());
    }
    // The new interpreter is current from here until the swap back below.
    UnitInterpreter record;
    record.unit = unit;
    record.team = team;
    record.kind = kind;
    record.thread = thread;
    record.watchdog = std::make_unique<Watchdog>(unit_interrupt_actions(unit, team, thread));
    note_running_unit(unit, team, kind);
    record.watchdog->arm(kLoadWatchdogSeconds, kLoadHardSeconds);
    std::string error;
    Crash crash;
    BotStack stack;  // where an interrupt of the process cut the start short
    try {
        // Before anything else runs in the interpreter.
        record.output = BotOutput::for_unit(team, unit, team_output_[index(team)]);
        record.output.set_round(round);
        if (keep_texts_) record.output.keep_stderr();
        names();
        record.player = prepare_unit(config_, team, record.handles);
        record.output.end_turn();
        if (keep_texts_) crash.stderr_text = record.output.take_stderr();
    } catch (const py::ErrorAlreadySet&) {
        const py::Ref exception = fetch_exception();
        error = describe_exception(exception.get());
        if (interrupt_requested()) stack = bot_stack(exception.get(), bot_files_[index(team)]);
        if (keep_texts_ && record.output.ready()) {
            crash.stderr_text = record.output.take_stderr();
            crash.error = exception_type_name(exception.get());
        }
        if (deserves_traceback(exception.get()) && record.output.ready()) {
            record.output.print_traceback(
                traceback_header(round, unit, kind, team, exception.get()) + " while starting", exception.get());
            if (keep_texts_) crash.traceback = record.output.take_stderr();
        }
        record.player = py::Ref();
    } catch (...) {
        // An engine fault: end the half-made interpreter, then report it.
        record.player = py::Ref();
        record.watchdog->disarm();
        note_no_unit_running();
        report_overruns(end_bot_interpreter(thread, *record.watchdog, record.handles, record.output), round, unit,
                        kind, team, log_);
        PyThreadState_Swap(main_thread_);
        throw;
    }
    const bool cut = record.watchdog->disarm();
    note_no_unit_running();
    if (cut && interrupt_requested()) interrupted_ = cut_short(round, record, std::move(stack));
    if (cut && error.empty() && !interrupt_requested()) {
        // It took the interrupt and ran on: as if it had not, it fails.
        error = load_overrun_error();
        record.watchdog->arm(kHousekeepingWatchdogSeconds);
        record.player = py::Ref();
        record.watchdog->disarm();
    }
    if (error.empty()) {
        drain_pending(record.handles);
        PyThreadState_Swap(main_thread_);
        units_.emplace(unit, std::move(record));
        return {true, {}, std::move(crash)};
    }
    const std::vector<const char*> overran =
        end_bot_interpreter(thread, *record.watchdog, record.handles, record.output);
    PyThreadState_Swap(main_thread_);
    report_overruns(overran, round, unit, kind, team, log_);
    return {false, std::move(error), std::move(crash)};
}

void UnitInterpreters::end_unit(EntityId unit, int32_t round) {
    const auto it = units_.find(unit);
    if (it == units_.end()) return;
    UnitInterpreter record = std::move(it->second);
    units_.erase(it);
    match_report::BotCodeSpan span(record.team);  // ending it runs the bot's finalisers
    PyThreadState_Swap(record.thread);
    // The instance's own finalizer is bot code too.
    record.watchdog->arm(kHousekeepingWatchdogSeconds);
    record.player = py::Ref();
    const bool player_overran = record.watchdog->disarm();
    std::vector<const char*> overran =
        end_bot_interpreter(record.thread, *record.watchdog, record.handles, record.output);
    PyThreadState_Swap(main_thread_);
    if (player_overran) overran.insert(overran.begin(), "finalizer of its Player");
    report_overruns(overran, round, record.unit, record.kind, record.team, log_);
}

void UnitInterpreters::end_all() {
    while (!units_.empty()) end_unit(units_.begin()->first, round_);
}

void UnitInterpreters::collect(EntityId unit) {
    UnitInterpreter& record = units_.at(unit);
    match_report::BotCodeSpan span(record.team);
    PyThreadState_Swap(record.thread);
    record.watchdog->arm(kHousekeepingWatchdogSeconds);
    collect_garbage(record.handles);
    record.watchdog->disarm();
    drain_pending(record.handles);
    PyThreadState_Swap(main_thread_);
}

// ----------------------------------------------------------------- turns

UnitTurn UnitInterpreters::turn(EntityId unit, int32_t round, const TurnBudget& budget) {
    UnitInterpreter& record = units_.at(unit);
    round_ = round;
    UnitTurn outcome;

    match_report::BotCodeSpan span(record.team);
    PyThreadState_Swap(record.thread);
    record.output.set_round(round);
    drain_pending(record.handles);
    // Everything from here to the disarm may run bot code (its exception's
    // text, a stream it handed the engine's output to) and is the turn's.
    note_running_unit(unit, record.team, record.kind);
    start_turn_clock();
    if (budget.watchdog_seconds)
        record.watchdog->arm(*budget.watchdog_seconds, budget.hard_seconds);
    else
        record.watchdog->arm_without_deadline();
    bool returned = false;  // `run` returned rather than raised
    {
        py::Ref controller;
        try {
            controller = make_controller_(unit);
        } catch (const py::ErrorAlreadySet&) {
            const py::Ref exception = fetch_exception();
            outcome.setup_failed = true;
            outcome.setup_error = describe_exception(exception.get());
        }
        if (!outcome.setup_failed) {
            py::Ref result = py::Ref::steal(
                PyObject_CallMethodOneArg(record.player.get(), names().run, controller.get()));
            controller = py::Ref();
            returned = static_cast<bool>(result);
            if (!result) {
                py::Ref raised = fetch_exception();
                // Once the process is interrupted, whatever ended the turn is the
                // interrupt's doing; a KeyboardInterrupt the bot raised itself is
                // its own exception like any other.
                if (!deserves_traceback(raised.get())) {
                    outcome.interrupted = true;
                    outcome.stack = bot_stack(raised.get(), bot_files_[index(record.team)]);
                } else {
                    if (keep_texts_) {
                        outcome.crash.stderr_text = record.output.take_stderr();
                        outcome.crash.error = exception_type_name(raised.get());
                    }
                    record.output.print_traceback(
                        traceback_header(round, unit, record.kind, record.team, raised.get()), raised.get());
                    if (keep_texts_) outcome.crash.traceback = record.output.take_stderr();
                    outcome.destroy = true;
                }
            }
            outcome.output = record.output.take_printed();
            record.output.end_turn();
            if (keep_texts_) outcome.crash.stderr_text += record.output.take_stderr();
        }
    }
    const bool cut = record.watchdog->disarm();
    outcome.used = stop_turn_clock();
    note_no_unit_running();
    const int pending = drain_pending(record.handles);
    // Interrupted, yet `run` returned and no interrupt was left pending: the
    // bot took it and carried on, whether or not it was seen running on.
    outcome.swallowed = record.watchdog->swallowed() != 0 || (cut && returned && pending == 0);
    outcome.interrupted = pending != 0 || outcome.interrupted || cut;
    PyThreadState_Swap(main_thread_);
    span.end();

    if (cut && interrupt_requested()) interrupted_ = cut_short(round, record, outcome.stack);
    return outcome;
}

// ------------------------------------------------------------ trial load

std::optional<std::string> trial_load(const MatchConfig& config, Team team) {
    match_report::BotCodeSpan span(team);
    PyThreadState* previous = PyThreadState_Get();
    PyThreadState* thread = nullptr;
    {
        const team_memory::Unrefused engine_work;
        thread = try_new_sub_interpreter();
    }
    if (!thread) {
        PyThreadState_Swap(previous);
        PyErr_SetString(PyExc_RuntimeError, "Failed to create subinterpreter for trial load");
        const py::Ref exception = fetch_exception();
        return describe_exception(exception.get());
    }
    Watchdog watchdog(trial_load_interrupt_actions(team, thread));
    watchdog.arm(kLoadWatchdogSeconds, kLoadHardSeconds);
    EngineHandles handles;
    std::optional<std::string> error;
    BotOutput output;
    try {
        // Before anything else runs in the interpreter. What the bot prints
        // while loading is dropped; what it writes to stderr is labelled.
        output = BotOutput::for_trial_load(team);
        word_thread_refusal();
        prepare_bot_imports(config, team);
        const py::Ref tessar = py::import("tessar");
        register_type_cache(build_type_cache());
        handles = take_engine_handles();
        trial_load_player(config, team);
    } catch (const py::ErrorAlreadySet&) {
        const py::Ref exception = fetch_exception();
        error = describe_exception(exception.get());
    } catch (...) {
        // An engine fault: end the trial interpreter, then report it.
        watchdog.disarm();
        end_bot_interpreter(thread, watchdog, handles, output);
        PyThreadState_Swap(previous);
        throw;
    }
    // A load that took the interrupt and ran on fails as if it had not.
    if (watchdog.disarm() && !error && !interrupt_requested()) error = load_overrun_error();
    const std::vector<const char*> overran = end_bot_interpreter(thread, watchdog, handles, output);
    PyThreadState_Swap(previous);
    for (const char* phase : overran)
        std::fprintf(stderr, "[runner] team %s's bot overran its time limit while its trial interpreter ended (%s)\n",
                     to_text(team), phase);
    deliver_console_interrupt();  // an interrupted load is not the bot's failure
    return error;
}

}  // namespace tessar
