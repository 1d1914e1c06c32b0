#include "team_server.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <variant>

#include "../bindings/controller.hpp"
#include "../channel/mailbox.hpp"
#include "../channel/wire.hpp"
#include "../fault.hpp"
#include "../remote/call_messages.hpp"
#include "../runner/bots/bot_loading.hpp"
#include "../runner/bots/precompiled.hpp"
#include "../runner/bots/sources.hpp"
#include "../runner/bots/units.hpp"
#include "../runner/hardening/audit_hook.hpp"
#include "../runner/interpreters/interpreter.hpp"
#include "../runner/interpreters/module_cache.hpp"
#include "../runner/limits/time_budget.hpp"
#include "team_link.hpp"
#ifdef TESSAR_TEST_HELPERS
#include "../test_helpers/poke_module.hpp"
#endif

namespace tessar::team {
namespace {

namespace ch = tessar::channel;

// At most `limit` bytes of `text`, never cutting a character in two.
std::string_view bounded(std::string_view text, size_t limit) {
    if (text.size() <= limit) return text;
    size_t size = limit;
    while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
    return text.substr(0, size);
}

ch::Decoded<ch::EngineMessage> next_message(ch::TeamEnd& end) {
    end.wait_without_deadline();
    ch::Decoded<ch::EngineMessage> taken = end.take();
    if (!taken.ok()) fault(std::string("a message of the engine was refused: ") + ch::to_text(taken.error));
    return taken;
}

// The configuration the unit code reads, for this team alone: its bot
// stands in both teams' places, as the other team's is not here.
MatchConfig team_config(const ch::Start& start, const TeamArgs& args) {
    MatchConfig config;
    config.engine_root = std::string(start.engine_py_path);
    config.turn_timeout_ms = start.time_limit_ms;
    config.player_a = config.player_b = args.bot.string();
    if (start.mode == ch::BotMode::PRECOMPILED) {
        config.precompiled_a = config.precompiled_b = args.bot;
        config.use_precompiled = true;
    }
    return config;
}

// The main interpreter as the single-process engine prepares it before the
// first bot interpreter.
void prepare_main_interpreter(MatchConfig& config, const TeamArgs& args) {
    install_audit_hook();
    put_engine_dirs_on_path(config.engine_root);
    install_controller_class();
    run_stdlib_preimport();
    prepare_bot_imports(config.engine_root);
    // A source bot is validated at the trial load; a precompiled one is read here.
    if (config.use_precompiled) {
        config.bytecode_a = load_precompiled_file(args.bot);
        config.bytecode_b = config.bytecode_a;
    }
}

// The hard deadline is the engine's: this process's own comes this much
// later, so that the engine, which counts from sending the turn, names the
// cause (a hard time limit) rather than seeing this process end.
constexpr double kHardDeadlineGraceSeconds = 2.0;

// Why a source bot fails validation, checked here as well: an engine whose
// holder started this process in a sandbox of its own has no bot files.
std::optional<std::string> invalid_sources(const MatchConfig& config) {
    if (config.use_precompiled) return std::nullopt;
    const CollectedBot bot = collect_sources(config.player_a);
    if (!bot.refused.empty()) return "ValueError: " + bot.refused.front();
    return validate_sources(bot.sources);
}

// The turn's budget as the engine's time bank gave it, with the watchdog's
// deadlines that guard it in this process.
TurnBudget turn_budget(uint64_t budget_ns, bool limited) {
    turn_budget_ns = budget_ns;
    TurnBudget budget = budget_for(budget_ns, limited);
    if (budget.watchdog_seconds) budget.hard_seconds += kHardDeadlineGraceSeconds;
    return budget;
}

ch::TurnEnd turn_end(const UnitTurn& turn, std::string& traceback) {
    ch::TurnEnd end;
    end.how = turn.destroy || turn.setup_failed ? ch::RunEnd::RAISED
              : turn.interrupted                ? ch::RunEnd::INTERRUPTED
                                                : ch::RunEnd::RETURNED;
    // The exception's type leads its traceback, for the match log; where an
    // interrupt cut `run` short leads the frames, for the timeout's report.
    if (end.how == ch::RunEnd::RAISED) {
        traceback = turn.crash.error + "\n" + turn.crash.traceback;
    } else if (end.how == ch::RunEnd::INTERRUPTED) {
        traceback = turn.stack.where;
        for (const std::string& frame : turn.stack.frames) traceback += "\n" + frame;
    }
    end.swallowed = turn.swallowed;
    end.printed = bounded(turn.output, ch::kMaxOutputText);
    end.stderr_text = bounded(turn.crash.stderr_text, ch::kMaxOutputText);
    end.traceback = bounded(traceback, ch::kMaxOutputText);
    return end;
}

}  // namespace

int serve_team(const TeamArgs& args) {
    const ch::Region region(args.region_fd);
    ch::TeamEnd end = ch::team_end(region, remote::call_tables());

    // `start`: the codec refuses another build's version.
    const ch::Decoded<ch::EngineMessage> first = next_message(end);
    const ch::Start& start = std::get<ch::Start>(first.message);
    const Team team = start.team == 0 ? Team::A : Team::B;
    const bool limited = start.time_limit_ms != 0;
    MatchConfig config = team_config(start, args);
    end.send(ch::TeamMessage{ch::Done{}});

    prepare_main_interpreter(config, args);
    const py::Ref gc = py::import("gc");
    py::call_method(gc.get(), "freeze");
    UnitInterpreters units(config, PyThreadState_Get(), gc);
    units.keep_crash_texts();
    TeamLink link(end);
#ifdef TESSAR_TEST_HELPERS
    // A test build: every unit's bot finds `tessar_poke` among its builtins,
    // standing in for a memory bug it exploits in this process.
    tessar_poke_set_region(region.bytes().data(), region.bytes().size());
    units.set_controller_factory([&link](EntityId unit) {
        const py::Ref poke = py::checked(tessar_poke_new_module());
        py::check_status(PyDict_SetItemString(PyEval_GetBuiltins(), "tessar_poke", poke.get()));
        return new_remote_controller(link, unit);
    });
#else
    units.set_controller_factory([&link](EntityId unit) { return new_remote_controller(link, unit); });
#endif

    int32_t round = 0;
    for (;;) {
        const ch::Decoded<ch::EngineMessage> taken = next_message(end);
        const ch::EngineMessage& message = taken.message;
        if (std::holds_alternative<ch::TrialLoad>(message)) {
            const std::optional<std::string> invalid = invalid_sources(config);
            const std::optional<std::string> failure = invalid ? invalid : units.trial_load(team);
            const ch::LoadOutcome outcome = invalid    ? ch::LoadOutcome::VALIDATION_FAILED
                                            : failure ? ch::LoadOutcome::LOAD_FAILED
                                                      : ch::LoadOutcome::OK;
            end.send(ch::TeamMessage{ch::Loaded{outcome, failure ? bounded(*failure, ch::kMaxFailureText) : ""}});
        } else if (const auto* init = std::get_if<ch::InitUnit>(&message)) {
            round = init->round;
            const UnitStart started = units.init_unit(init->unit, team, static_cast<EntityType>(init->kind), round);
            std::string failure = started.ok ? std::string() : started.error;
            if (!started.ok && failure.empty()) failure = "unknown error";
            end.send(ch::TeamMessage{ch::UnitReady{started.ok, bounded(failure, ch::kMaxFailureText),
                                                   bounded(started.crash.stderr_text, ch::kMaxOutputText),
                                                   started.ok ? "" : bounded(started.crash.error, ch::kMaxNoteText),
                                                   started.ok ? "" : bounded(started.crash.traceback, ch::kMaxOutputText)}});
        } else if (const auto* turn = std::get_if<ch::Turn>(&message)) {
            round = turn->round;
            const EntityId unit = turn->unit;
            link.begin_turn(turn->view);
            const UnitTurn played = units.turn(unit, round, turn_budget(turn->budget_ns, limited));
            link.end_turn();
            std::string traceback;
            end.send(ch::TeamMessage{turn_end(played, traceback)});
        } else if (const auto* collect = std::get_if<ch::Collect>(&message)) {
            units.collect(collect->unit);
            end.send(ch::TeamMessage{ch::Done{}});
        } else if (const auto* ended = std::get_if<ch::EndUnit>(&message)) {
            units.end_unit(ended->unit, round);
            end.send(ch::TeamMessage{ch::Done{}});
        } else if (std::holds_alternative<ch::EndAll>(message)) {
            units.end_all();
            end.send(ch::TeamMessage{ch::Done{}});
            return 0;
        } else {
            fault("the engine sent a message out of turn");
        }
    }
}

}  // namespace tessar::team
