// The team process's end of a Controller call: a request over the channel
// for every call the process cannot answer itself, the engine's answer back.
#pragma once

#include "../bindings/remote_link.hpp"
#include "../channel/mailbox.hpp"

namespace tessar::team {

class TeamLink final : public RemoteLink {
public:
    explicit TeamLink(channel::TeamEnd& end) : end_(end) {}
    void request(const CallRecord& call, Answer& out) override;

private:
    channel::TeamEnd& end_;
};

}  // namespace tessar::team
