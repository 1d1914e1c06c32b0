/*
 * Wraps the descriptors a holder passed in: they are marked close-on-exec, the hang-up descriptor
 * must be a socket, and the engine's channel end is opened over the mapped region. A hang-up sets
 * hung_up_ and wakes any wait on that end.
 */
#include "held_team.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <stdexcept>

#include "../../remote/call_messages.hpp"

namespace tessar {

HeldTeam::HeldTeam(HeldTeamFds fds) : region_fd_(fds.region), hangup_fd_(fds.hangup) {
    // Nothing the engine starts later inherits them.
    ::fcntl(region_fd_.get(), F_SETFD, FD_CLOEXEC);
    ::fcntl(hangup_fd_.get(), F_SETFD, FD_CLOEXEC);
    struct stat status {};
    if (::fstat(hangup_fd_.get(), &status) != 0 || !S_ISSOCK(status.st_mode))
        throw std::runtime_error("a team's hang-up descriptor is not a socket");
    // The region is mapped before end_, which is built over it.
    region_.emplace(region_fd_.get());
    end_.emplace(*region_, channel::BoxId::ENGINE_TO_TEAM, channel::BoxId::TEAM_TO_ENGINE, remote::call_tables());
    monitor_ = std::make_unique<channel::HangupMonitor>(hangup_fd_.get(), [this](channel::PeerEvent) {
        hung_up_.store(true, std::memory_order_release);
        end_->wake();
    });
}

// The monitor is stopped before end_ goes, because its callback wakes end_.
HeldTeam::~HeldTeam() { monitor_.reset(); }

}  // namespace tessar
