// What a match is played from: the run_game arguments, and the precompiled
// inputs other entry points may set.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "limits/team_account.hpp"

namespace tessar {

// The engine's ends of a team's channel (its sealed region, its end of the
// hang-up socket), inherited from the holder that started the team process.
struct HeldTeamFds {
    int region = -1;
    int hangup = -1;
};

// Module name to marshalled code bytes; "main" is the bot's main file.
using CodeMap = std::map<std::string, std::string>;

struct MatchConfig {
    std::string player_a;
    std::string player_b;
    std::string replay = "replay.replay26";
    std::string map_path;
    std::filesystem::path engine_root;
    std::optional<std::filesystem::path> precompiled_a;
    std::optional<std::filesystem::path> precompiled_b;
    bool use_precompiled = false;
    uint64_t turn_timeout_ms = 0;
    uint64_t seed = 1;
    // Validate and trial-load the bots, then stop: run_match returns None.
    bool check_only = false;
    std::optional<CodeMap> bytecode_a;
    std::optional<CodeMap> bytecode_b;
    std::string log_path;  // the match log to append to; empty for none
    // The limits the caller puts on the whole process: each team gets an
    // allowance below them (team_account).
    team_account::ProcessLimits process_limits;
    // Each team's units in a process of its own (tessar-team), driven over
    // a channel; the engine's process runs no bot code.
    bool team_processes = false;
    // With team_processes: the team processes were started by the engine's
    // holder, in sandboxes of their own; the engine is given their channels
    // (A's, then B's) and no bot file.
    std::optional<std::array<HeldTeamFds, 2>> held_teams;
};

}  // namespace tessar
