// A team process started by the engine's holder (a sandboxed tournament's
// worker), in a sandbox of its own the engine cannot see into: the engine is
// handed only its ends of the team's channel, the sealed region and its end
// of the hang-up socket. It learns the process has ended from the socket
// alone (no pidfd reaches across the sandboxes) and never kills it: the
// holder does, once the engine has exited.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "../../channel/hangup.hpp"
#include "../../channel/mailbox.hpp"
#include "../../channel/region.hpp"
#include "../match_config.hpp"
#include "team_peer.hpp"

namespace tessar {

class HeldTeam final : public TeamPeer {
public:
    // Takes both descriptors. Throws channel::RegionRefused for a region
    // that is not a sealed memory file of the channel's size, and
    // std::runtime_error for a hang-up descriptor that is not a socket.
    explicit HeldTeam(HeldTeamFds fds);
    ~HeldTeam() override;
    HeldTeam(const HeldTeam&) = delete;
    HeldTeam& operator=(const HeldTeam&) = delete;

    channel::EngineEnd& end() override { return *end_; }
    bool hung_up() const override { return hung_up_.load(std::memory_order_acquire); }
    void kill() override {}

private:
    channel::UniqueFd region_fd_;
    channel::UniqueFd hangup_fd_;
    std::optional<channel::Region> region_;
    std::optional<channel::EngineEnd> end_;
    std::atomic<bool> hung_up_{false};
    std::unique_ptr<channel::HangupMonitor> monitor_;
};

}  // namespace tessar
