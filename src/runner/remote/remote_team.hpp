// A team's units in a team process of their own, driven over the channel:
// the engine's end of every message, the deadlines of every wait, and the
// requests of the team's bot code answered for the unit whose code runs.
// In a turn, the acting unit's vision view goes with the turn and with the
// answer to each of its actions, so that the team process answers the reads
// the view decides without asking.
//
// Every message of the team is untrusted: the codec and the conversation
// check it, a request becomes a call record only when it is one a binder
// could have made, and the rules run for the acting unit alone. A team whose
// process ends, passes a deadline or sends an invalid message loses the
// match, with the replay of the rounds played (the hard-limit stop).
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../../bindings/game_cell.hpp"
#include "../../channel/codec.hpp"
#include "../bots/team_units.hpp"
#include "../match_config.hpp"
#include "team_peer.hpp"

namespace tessar {

class RemoteTeam final : public TeamUnits {
public:
    // Hands the team's process `start`.
    RemoteTeam(const MatchConfig& config, Team team, std::unique_ptr<TeamPeer> process);

    // The game the team's requests are answered from, once it exists.
    void set_game(GameHandle game) { game_ = std::move(game); }

    void begin_trial_load(Team team) override;
    std::optional<std::string> trial_load(Team team) override;
    UnitStart init_unit(EntityId unit, Team team, EntityType kind, int32_t round) override;
    UnitTurn turn(EntityId unit, int32_t round, const TurnBudget& budget) override;
    void collect(EntityId unit) override;
    void end_unit(EntityId unit, int32_t round) override;
    void end_all() override;
    std::vector<EntityId> units() const override { return units_; }
    const CutShort* interrupted_unit() const override { return nullptr; }

private:
    using Deadline = std::chrono::steady_clock::time_point;

    // Sends `message` and serves the team's requests, for `acting`, until its
    // reply comes; the reply's texts are valid until the next exchange.
    channel::TeamMessage exchange(const channel::EngineMessage& message, Deadline deadline, EntityId acting,
                                  const char* doing);
    channel::TeamMessage await_reply(Deadline deadline, EntityId acting, const char* doing);
    // Waits for the acknowledgement of `start`, once.
    void await_start();
    void answer(const channel::Request& request, EntityId acting, const char* doing);
    // The view of `unit`'s turn as the game stands; empty once the match is
    // over or when `unit` is no live unit.
    std::span<const uint8_t> write_view(EntityId unit);
    // Ends the match on this team's account.
    [[noreturn]] void lose(const char* cause, const std::string& why, const char* doing);

    Team team_;
    GameHandle game_;
    std::unique_ptr<TeamPeer> process_;
    std::vector<EntityId> units_;  // in the order they started
    // What the team may still print in the match, as its process counts it,
    // with room for the lines that say what was dropped.
    size_t printed_left_;
    bool started_ = false;  // the process has acknowledged `start`
    Deadline start_deadline_;
    std::optional<Deadline> load_deadline_;  // the trial load under way
    bool ended_ = false;
    EntityId turn_unit_ = kNone;  // whose turn runs; kNone outside turns
    std::vector<uint8_t> view_;   // the last view written
};

}  // namespace tessar
