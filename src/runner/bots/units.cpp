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

// "[runner] round 40: unit 12 (builder bot, team A)"
std::string runner_unit_head(int32_t round, EntityId unit, EntityType kind, Team team) {
    return "[runner] round " + std::to_string(round) + ": unit " + std::to_string(unit) + " (" + to_text(kind) +
           ", team " + to_text(team) + ")";
}

std::string traceback_header(int32_t round, EntityId unit, EntityType kind, Team team, PyObject* exception) {
    return runner_unit_head(round, unit, kind, team) + " raised " + exception_type_name(exception);
}

// How many timeouts of a team the terminal shows one by one; the match log
// and the summaries count every one.
constexpr int kTimeoutLinesShown = 10;
// How many timeouts of a team the match log keeps the whole stack of; later
// ones keep where they were cut, so a bot timing out every turn with a deep
// stack cannot swell the log.
constexpr int kTimeoutStacksLogged = 100;

CutShort cut_short(int32_t round, const UnitInterpreter& record, BotStack stack) {
    return {round, record.unit, record.team, record.kind, std::move(stack.where), std::move(stack.frames)};
}

// What a failing bot left for the match log: its stderr text of the turn,
// and the exception's type and traceback.
struct Crash {
    std::string stderr_text;
    std::string error;
    std::string traceback;
};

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

struct TurnOutcome {
    bool setup_failed = false;
    std::string setup_error;
    bool interrupted = false;
    bool swallowed = false;  // took the interrupt and ran on
    bool destroy = false;
    std::string output;
    Crash crash;
    BotStack stack;  // where an interrupt or the time limit cut `run` short
    std::chrono::nanoseconds used{0};
};

}  // namespace

// ------------------------------------------------------------ lifecycle

UnitInterpreters::UnitInterpreters(const MatchConfig& config, GameHandle game,
                                   PyThreadState* main_thread, py::Ref main_gc, MatchLog* log)
    : config_(config), game_(std::move(game)), main_thread_(main_thread),
      main_gc_(std::move(main_gc)), log_(log), timing_(config.turn_timeout_ms),
      bot_files_{BotFiles(config.player_a), BotFiles(config.player_b)} {}

void UnitInterpreters::report_timeout(CutShort turn) {
    int& lines = timeout_lines_[index(turn.team)];
    if (lines < kTimeoutLinesShown) {
        const std::string at = turn.where.empty() ? "" : " at " + one_line(turn.where);
        std::fprintf(stderr, "%s timed out%s\n",
                     runner_unit_head(turn.round, turn.unit, turn.kind, turn.team).c_str(), at.c_str());
    } else if (lines == kTimeoutLinesShown) {
        std::fprintf(stderr, "[runner] team %s: more turns timed out; %s\n", to_text(turn.team),
                     log_ ? "the match log lists every one" : "they are not shown one by one");
    }
    if (lines >= kTimeoutStacksLogged) turn.stack.clear();
    ++lines;
    if (log_) log_->timeout(turn);
}

void UnitInterpreters::destroy_failed(Game& game, EntityId unit) {
    if (!game.entities.contains(unit)) return;
    const DeathCauseScope cause(game, DeathCause::ERROR, kNone);
    game.destroy(unit);
}

void UnitInterpreters::log_departures(Game& game, int32_t round) {
    if (!log_) return;
    for (const Departure& departure : game.departures)
        if (is_unit(departure.kind)) log_->death(round, departure);
    game.departures.clear();
}

void UnitInterpreters::log_round(int32_t round) {
    if (!log_) return;
    log_departures(*game_->borrow_mut(), round);
    log_->end_round(round);
}

// A match aborted by an exception still ends every interpreter it made.
UnitInterpreters::~UnitInterpreters() {
    PyObject* pending = PyErr_GetRaisedException();
    end_all();
    PyErr_SetRaisedException(pending);
}

bool UnitInterpreters::ensure_initialised(EntityId unit, Team team) {
    if (units_.count(unit)) return true;
    return init_unit(unit, team);
}

bool UnitInterpreters::init_unit(EntityId unit, Team team) {
    int32_t round;
    EntityType kind;
    {
        auto game = game_->borrow();
        round = round_ = game->round;
        kind = game->entities.get(unit)->kind;  // the driver checked it exists
    }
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
        if (log_) record.output.keep_stderr();
        names();
        record.player = prepare_unit(config_, team, record.handles);
        record.output.end_turn();
        if (log_) crash.stderr_text = record.output.take_stderr();
    } catch (const py::ErrorAlreadySet&) {
        const py::Ref exception = fetch_exception();
        error = describe_exception(exception.get());
        if (interrupt_requested()) stack = bot_stack(exception.get(), bot_files_[index(team)]);
        if (log_ && record.output.ready()) {
            crash.stderr_text = record.output.take_stderr();
            crash.error = exception_type_name(exception.get());
        }
        if (deserves_traceback(exception.get()) && record.output.ready()) {
            record.output.print_traceback(
                traceback_header(round, unit, kind, team, exception.get()) + " while starting", exception.get());
            if (log_) crash.traceback = record.output.take_stderr();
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
        if (log_ && !crash.stderr_text.empty()) log_->stderr_text(round, unit, team, crash.stderr_text);
        units_.emplace(unit, std::move(record));
        deliver_console_interrupt();
        return true;
    }
    const std::vector<const char*> overran =
        end_bot_interpreter(thread, *record.watchdog, record.handles, record.output);
    PyThreadState_Swap(main_thread_);
    report_overruns(overran, round, unit, kind, team, log_);
    deliver_console_interrupt();  // an interrupted initialisation is not the bot's failure
    if (log_ && !crash.stderr_text.empty()) log_->stderr_text(round, unit, team, crash.stderr_text);
    if (log_) log_->crash(round, unit, team, kind, "init", crash.error, crash.traceback);
    std::fprintf(stderr, "[runner] unit %d failed to init: %s\n", unit, one_line(error).c_str());
    auto game = game_->borrow_mut();
    destroy_failed(*game, unit);
    log_departures(*game, round);
    return false;
}

void UnitInterpreters::end_unit(std::unordered_map<EntityId, UnitInterpreter>::iterator it) {
    UnitInterpreter record = std::move(it->second);
    units_.erase(it);
    timing_.forget(record.unit);
    const int32_t round = round_;  // no borrow: this also runs while an abort unwinds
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

void UnitInterpreters::reap_dead() {
    std::vector<EntityId> dead;
    {
        auto game = game_->borrow();
        for (const auto& [unit, record] : units_)
            if (!game->entities.contains(unit)) dead.push_back(unit);
    }
    for (const EntityId unit : dead) end_unit(units_.find(unit));
}

void UnitInterpreters::end_all() {
    while (!units_.empty()) end_unit(units_.begin());
}

void UnitInterpreters::collect_all() {
    for (auto& [unit, record] : units_) {
        match_report::BotCodeSpan span(record.team);
        PyThreadState_Swap(record.thread);
        record.watchdog->arm(kHousekeepingWatchdogSeconds);
        collect_garbage(record.handles);
        record.watchdog->disarm();
        drain_pending(record.handles);
        PyThreadState_Swap(main_thread_);
        deliver_console_interrupt();
    }
}

// ----------------------------------------------------------------- turns

// A unit in debt by a whole turn time: its code does not run this turn.
void UnitInterpreters::sit_out(UnitInterpreter& record, int32_t round) {
    auto game = game_->borrow_mut();
    game->recorder.append(UnitOutput{record.unit, std::string(), /*timed_out=*/true});
    if (log_) {
        log_->timeout(CutShort{round, record.unit, record.team, record.kind, {}, {}});
        log_->turn_time(record.unit, std::chrono::nanoseconds(0));
    }
}

void UnitInterpreters::report_overrun(const UnitInterpreter& record, std::chrono::nanoseconds used,
                                      uint64_t budget_ns) {
    std::fprintf(stderr,
                 "[runner] unit %d (team %s) ran on after the time limit interrupted it (%lld ms of a %llu ms "
                 "budget); destroyed\n",
                 record.unit, to_text(record.team),
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(used).count()),
                 static_cast<unsigned long long>(budget_ns / 1'000'000));
}

void UnitInterpreters::take_turn(EntityId unit) {
    UnitInterpreter& record = units_.at(unit);
    const TurnBudget budget = timing_.begin_turn(unit);
    const int32_t round = round_ = game_->borrow()->round;
    if (budget.sits_out) {
        sit_out(record, round);
        return;
    }
    TurnOutcome outcome;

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
            controller = new_controller(game_, unit);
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
                    if (log_) {
                        outcome.crash.stderr_text = record.output.take_stderr();
                        outcome.crash.error = exception_type_name(raised.get());
                    }
                    record.output.print_traceback(
                        traceback_header(round, unit, record.kind, record.team, raised.get()), raised.get());
                    if (log_) outcome.crash.traceback = record.output.take_stderr();
                    outcome.destroy = true;
                }
            }
            outcome.output = record.output.take_printed();
            record.output.end_turn();
            if (log_) outcome.crash.stderr_text += record.output.take_stderr();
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
    deliver_console_interrupt();
    auto game = game_->borrow_mut();
    if (outcome.setup_failed) {
        std::fprintf(stderr, "[runner] unit %d turn setup failed: %s\n", unit, one_line(outcome.setup_error).c_str());
        destroy_failed(*game, unit);
        log_departures(*game, round);
        return;
    }
    const TurnCharge charge = timing_.end_turn(unit, TurnEnd{outcome.used, outcome.swallowed});
    const bool overran = charge.destroy && game->entities.contains(unit) && !game->resigned_team;
    if (overran) report_overrun(record, outcome.used, budget.budget_ns);
    if (outcome.destroy || overran) destroy_failed(*game, unit);
    const bool timed_out = timing_.limited() && (outcome.interrupted || overran) &&
                           (game->entities.contains(unit) || overran) && !game->resigned_team;
    game->recorder.append(UnitOutput{unit, std::move(outcome.output), timed_out});
    const Crash& crash = outcome.crash;
    if (log_ && !crash.stderr_text.empty()) log_->stderr_text(round, unit, record.team, crash.stderr_text);
    if (log_ && outcome.destroy)
        log_->crash(round, unit, record.team, record.kind, "turn", crash.error, crash.traceback);
    if (timed_out) report_timeout(cut_short(round, record, std::move(outcome.stack)));
    if (log_) {
        log_->turn_time(unit, outcome.used);
        log_departures(*game, round);
    }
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
