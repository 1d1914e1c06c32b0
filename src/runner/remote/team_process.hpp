// A team process started by the engine itself (tessar-match
// --team-processes): the channel's sealed region and hang-up socket are made
// here, the process (tessar-team, beside this program) inherits only its
// ends of them, and is held by a pidfd so that it can be killed at the end.
// It dies with the engine's main thread too (its parent-death signal).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "../../channel/hangup.hpp"
#include "../../channel/mailbox.hpp"
#include "../../channel/region.hpp"
#include "../limits/team_account.hpp"
#include "team_peer.hpp"

namespace tessar {

class TeamProcess final : public TeamPeer {
public:
    // Starts `program` for `bot` (its main file or precompiled file). Throws
    // std::runtime_error when the process cannot be started.
    // The process runs under the caller's CPU time and address-space limits
    // (`limits`), each for itself.
    TeamProcess(const std::filesystem::path& program, const std::string& bot,
                const team_account::ProcessLimits& limits);
    // Kills the process and reaps it.
    ~TeamProcess() override;
    TeamProcess(const TeamProcess&) = delete;
    TeamProcess& operator=(const TeamProcess&) = delete;

    channel::EngineEnd& end() override { return *end_; }
    // The process has ended (its socket hung up) or sent bytes on it.
    bool hung_up() const override { return hung_up_.load(std::memory_order_acquire); }
    // Stops the process now; the holder does this when the team has lost.
    void kill() override;
    std::string description() const override { return "process (" + program_ + ")"; }

private:
    std::string program_;
    channel::UniqueFd region_fd_;
    channel::HangupPair hangup_;
    std::optional<channel::Region> region_;
    std::optional<channel::EngineEnd> end_;
    std::atomic<bool> hung_up_{false};
    std::unique_ptr<channel::HangupMonitor> monitor_;
    channel::UniqueFd pidfd_;
    pid_t pid_ = -1;
};

// tessar-team beside the running program.
std::filesystem::path team_program();

}  // namespace tessar
