// The team process's end of a Controller call: a request over the channel
// for every call the process cannot answer itself, the engine's answer back,
// and the acting unit's vision view that the turn and each action bring.
#pragma once

#include <cstdint>
#include <span>

#include "../bindings/remote_link.hpp"
#include "../channel/mailbox.hpp"

namespace tessar::team {

class TeamLink final : public RemoteLink {
public:
    explicit TeamLink(channel::TeamEnd& end) : end_(end) {}
    void request(const CallRecord& call, Answer& out) override;

    // The view a turn starts with, and the end of the turn, which drops it.
    // Faults when the engine's view is not one.
    void begin_turn(std::span<const uint8_t> view);
    void end_turn() { view_.clear(); }

private:
    channel::TeamEnd& end_;
};

}  // namespace tessar::team
