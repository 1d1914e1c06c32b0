#include "remote_team.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "../../bindings/view_check.hpp"
#include "../../calls/call_table.hpp"
#include "../../calls/execute.hpp"
#include "../../calls/view/vision_view.hpp"
#include "../../game.hpp"
#include "../../remote/call_messages.hpp"
#include "../bots/sources.hpp"
#include "../limits/bot_interrupt.hpp"
#include "../records/bot_output.hpp"

namespace tessar {
namespace {

namespace ch = tessar::channel;
using Clock = std::chrono::steady_clock;

// How long the engine waits for a team process: to start Python and read
// `start`, to prepare and trial-load its bot (the load's own hard limit and
// the process's preparation), and for the housekeeping between turns (the
// collection, the end of interpreters; each runs bot code under a
// housekeeping watchdog of its own). A turn's is its hard deadline.
constexpr std::chrono::seconds kStartAllowance{30};
constexpr std::chrono::seconds kLoadAllowance{40};
constexpr std::chrono::seconds kHousekeepingAllowance{20};
// Room for the lines the team's output streams add when they drop text.
constexpr size_t kDroppedLinesRoom = 512;
// A match without a time limit still has the engine wait with a deadline.
constexpr std::chrono::hours kUnlimitedTurnAllowance{24};

Clock::time_point after(Clock::duration allowance) { return Clock::now() + allowance; }

std::string_view text_of(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Before the first line break, and after it.
std::pair<std::string, std::string> split_first_line(std::string_view text) {
    const size_t at = text.find('\n');
    if (at == text.npos) return {std::string(text), std::string()};
    return {std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

}  // namespace

RemoteTeam::RemoteTeam(const MatchConfig& config, Team team, std::unique_ptr<TeamPeer> process)
    : team_(team),
      process_(std::move(process)),
      printed_left_(kTeamOutputLimit + 64 * 1024),
      view_(kMaxVisionViewBytes) {
    const std::string root = config.engine_root.string();
    ch::Start start;
    start.team = static_cast<uint8_t>(index(team));
    start.mode = config.use_precompiled ? ch::BotMode::PRECOMPILED : ch::BotMode::SOURCE;
    start.time_limit_ms = config.turn_timeout_ms;
    start.engine_py_path = root;
    // Its reply is awaited at the next message, so that both teams' processes
    // start side by side.
    process_->end().send(ch::EngineMessage{start});
    start_deadline_ = after(kStartAllowance);
}

void RemoteTeam::await_start() {
    if (started_) return;
    const ch::TeamMessage reply = await_reply(start_deadline_, kNone, "starting");
    if (!std::holds_alternative<ch::Done>(reply)) lose("invalid_message", "answered start with another message", "starting");
    started_ = true;
}

[[noreturn]] void RemoteTeam::lose(const char* cause, const std::string& why, const char* doing) {
    process_->kill();
    // Until it has answered `start` a team process has run nothing of its
    // bot: a process or sandbox that failed to start is the setup's fault.
    if (!started_)
        throw std::runtime_error("team " + std::string(to_text(team_)) + "'s " + process_->description() + " " + why +
                                 " while " + doing);
    std::string line = "[engine] team " + std::string(to_text(team_)) + "'s process " + why + " while " + doing +
                       "; team " + to_text(team_) + " loses\n";
    // A turn past its hard deadline reads as in one process, naming the unit.
    if (std::string_view(cause) == "hard_time_limit" && turn_unit_ != kNone)
        line = "[runner] unit " + std::to_string(turn_unit_) + " (team " + to_text(team_) +
               ") exceeded the hard time limit; ending the match\n";
    end_match_blaming(team_, cause, line);
}

ch::TeamMessage RemoteTeam::exchange(const ch::EngineMessage& message, Deadline deadline, EntityId acting,
                                     const char* doing) {
    await_start();
    if (process_->hung_up()) lose("process_ended", "had ended", doing);
    process_->end().send(message);
    return await_reply(deadline, acting, doing);
}

ch::TeamMessage RemoteTeam::await_reply(Deadline deadline, EntityId acting, const char* doing) {
    for (;;) {
        switch (process_->end().wait(deadline)) {
            case ch::WaitResult::MESSAGE: break;
            case ch::WaitResult::WOKEN: lose("process_ended", "ended", doing);
            case ch::WaitResult::DEADLINE_PASSED: lose("hard_time_limit", "passed its deadline", doing);
        }
        ch::Decoded<ch::TeamMessage> taken = process_->end().take();
        if (!taken.ok()) lose("invalid_message", std::string("sent an invalid message (") + ch::to_text(taken.error) + ")", doing);
        if (const auto* request = std::get_if<ch::Request>(&taken.message)) {
            answer(*request, acting, doing);
            continue;
        }
        return taken.message;
    }
}

void RemoteTeam::answer(const ch::Request& request, EntityId acting, const char* doing) {
    CallRecord record;
    if (!remote::record_from_request(request, record))
        lose("invalid_message", "sent a request no Controller call makes", doing);
    if (view_check_enabled) [[unlikely]]
        count_served_request();
    Answer answer;
    std::span<const uint8_t> view;
    if (!game_ || game_->closed()) {
        answer.set_refusal(Refusal{"The match is over", {}});
    } else {
        {
            auto game = game_->borrow_mut();
            execute_call(*game, acting, record, answer);
        }
        // Only the acting unit changes the game in its turn, and only by an
        // action: after one, refused or not, its view is written anew (an
        // answer without one tells the team process to drop the old).
        if (acting == turn_unit_ && kCalls[record.method].access == GameAccess::WRITE &&
            answer.kind != AnswerKind::END_TURN)
            view = write_view(acting);
    }
    uint8_t space[remote::kMaxValueLayout];
    ch::Answer message = remote::channel_answer(record.method, answer, space);
    message.view = view;
    process_->end().send(ch::EngineMessage{message});
}

std::span<const uint8_t> RemoteTeam::write_view(EntityId unit) {
    if (!game_ || game_->closed()) return {};
    const auto game = game_->borrow();
    return {view_.data(), write_vision_view(*game, unit, view_)};
}

void RemoteTeam::begin_trial_load(Team) {
    await_start();
    if (process_->hung_up()) lose("process_ended", "had ended", "loading its bot");
    process_->end().send(ch::EngineMessage{ch::TrialLoad{}});
    load_deadline_ = after(kLoadAllowance);
}

std::optional<std::string> RemoteTeam::trial_load(Team team) {
    if (!load_deadline_) begin_trial_load(team);
    const ch::TeamMessage reply = await_reply(*load_deadline_, kNone, "loading its bot");
    const ch::Loaded& loaded = std::get<ch::Loaded>(reply);  // the conversation allows nothing else
    if (loaded.outcome == ch::LoadOutcome::OK) return std::nullopt;
    if (loaded.outcome == ch::LoadOutcome::VALIDATION_FAILED) {
        // A team process its holder started validates its own sources.
        const std::string failure(loaded.failure);
        exit_for_bot_failure("failed validation", team_ == Team::A ? std::optional(failure) : std::nullopt,
                             team_ == Team::B ? std::optional(failure) : std::nullopt);
    }
    return std::string(loaded.failure);
}

UnitStart RemoteTeam::init_unit(EntityId unit, Team, EntityType kind, int32_t round) {
    const ch::TeamMessage reply =
        exchange(ch::EngineMessage{ch::InitUnit{unit, static_cast<uint8_t>(kind), round}}, after(kLoadAllowance),
                 unit, "starting a unit");
    const ch::UnitReady& ready = std::get<ch::UnitReady>(reply);
    UnitStart start;
    start.ok = ready.ok;
    start.error = std::string(ready.failure);
    start.crash = {std::string(ready.stderr_text), std::string(ready.error), std::string(ready.traceback)};
    if (ready.ok) units_.push_back(unit);
    return start;
}

UnitTurn RemoteTeam::turn(EntityId unit, int32_t round, const TurnBudget& budget) {
    const Clock::time_point sent = Clock::now();
    const Deadline deadline =
        budget.watchdog_seconds
            ? sent + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(budget.hard_seconds))
            : sent + kUnlimitedTurnAllowance;
    turn_unit_ = unit;
    const ch::TeamMessage reply = exchange(ch::EngineMessage{ch::Turn{unit, round, budget.budget_ns, write_view(unit)}},
                                           deadline, unit, "a unit's turn ran");
    turn_unit_ = kNone;
    UnitTurn turn;
    turn.used = Clock::now() - sent;
    const ch::TurnEnd& end = std::get<ch::TurnEnd>(reply);
    turn.swallowed = end.swallowed;
    // The output caps again: a team process keeps a turn's printed text
    // under its limit, and its whole match's; past that the engine keeps none.
    if (end.printed.size() > kTurnOutputLimit + kDroppedLinesRoom)
        lose("invalid_message", "sent more printed text than a turn may keep", "a unit's turn ran");
    if (end.printed.size() <= printed_left_) {
        printed_left_ -= end.printed.size();
        turn.output = std::string(end.printed);
    }
    turn.crash.stderr_text = std::string(end.stderr_text);
    if (end.how == ch::RunEnd::RAISED) {
        turn.destroy = true;
        std::tie(turn.crash.error, turn.crash.traceback) = split_first_line(end.traceback);
    } else if (end.how == ch::RunEnd::INTERRUPTED) {
        turn.interrupted = true;
        // Where the time limit cut `run` short, then its frames.
        auto [where, frames] = split_first_line(end.traceback);
        turn.stack.where = std::move(where);
        for (size_t at = 0; at < frames.size();) {
            const size_t line_end = std::min(frames.find('\n', at), frames.size());
            turn.stack.frames.push_back(frames.substr(at, line_end - at));
            at = line_end + 1;
        }
    }
    return turn;
}

void RemoteTeam::collect(EntityId unit) {
    exchange(ch::EngineMessage{ch::Collect{unit}}, after(kHousekeepingAllowance), unit, "collecting garbage");
}

void RemoteTeam::end_unit(EntityId unit, int32_t) {
    const auto it = std::find(units_.begin(), units_.end(), unit);
    if (it == units_.end()) return;
    units_.erase(it);
    exchange(ch::EngineMessage{ch::EndUnit{unit}}, after(kHousekeepingAllowance), unit, "ending a unit");
}

void RemoteTeam::end_all() {
    if (ended_) return;
    ended_ = true;
    units_.clear();
    exchange(ch::EngineMessage{ch::EndAll{}}, after(kHousekeepingAllowance), kNone, "ending");
}

}  // namespace tessar
