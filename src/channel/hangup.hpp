// The hang-up detector of a team process: a socketpair whose team end only
// the team process holds. Nothing travels on it; when the process ends, for
// any reason, the kernel closes its end and the engine's end reports a
// hang-up at once. A monitor thread polls the engine's end and calls back
// once, typically to wake the engine's waiting end of the channel.
#pragma once

#include <functional>
#include <thread>

#include "region.hpp"

namespace tessar::channel {

struct HangupPair {
    UniqueFd engine;  // polled by the engine's monitor
    UniqueFd team;    // held by the team process alone

    // Both ends close on exec: the holder passes the team end on explicitly.
    static HangupPair create();
};

enum class PeerEvent : uint8_t {
    HUNG_UP,    // the team end is closed: the process has ended
    SENT_DATA,  // bytes arrived, which no team process sends: a misbehaving one
};

const char* to_text(PeerEvent event);

class HangupMonitor {
public:
    // Starts watching `engine_fd` (which stays the caller's) on a thread of
    // its own; `on_event` runs there, at most once.
    HangupMonitor(int engine_fd, std::function<void(PeerEvent)> on_event);
    HangupMonitor(const HangupMonitor&) = delete;
    HangupMonitor& operator=(const HangupMonitor&) = delete;
    // Stops watching and joins the thread.
    ~HangupMonitor();

private:
    void watch(int engine_fd);

    std::function<void(PeerEvent)> on_event_;
    UniqueFd stop_;
    std::thread thread_;
};

}  // namespace tessar::channel
