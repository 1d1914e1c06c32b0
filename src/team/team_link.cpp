#include "team_link.hpp"

#include <string>

#include "../calls/call_table.hpp"
#include "../fault.hpp"
#include "../remote/call_messages.hpp"

namespace tessar::team {
namespace {

// This process trusts the engine: a view it cannot read is the engine's fault.
void take_view(VisionView& view, std::span<const uint8_t> bytes) {
    if (!view.assign(bytes)) fault("the engine's vision view was refused");
}

}  // namespace

void TeamLink::begin_turn(std::span<const uint8_t> view) {
    if (view.empty())
        view_.clear();
    else
        take_view(view_, view);
}

void TeamLink::request(const CallRecord& call, Answer& out) {
    end_.send(channel::TeamMessage{remote::request_from_record(call)});
    // The engine answers or ends this process; it never leaves it waiting.
    end_.wait_without_deadline();
    const channel::Decoded<channel::EngineMessage> taken = end_.take();
    if (!taken.ok()) fault(std::string("the engine's answer was refused: ") + channel::to_text(taken.error));
    const auto* answer = std::get_if<channel::Answer>(&taken.message);
    if (!answer || !remote::answer_from_channel(*answer, out)) {
        view_.clear();
        fault("the engine's answer is not an answer's layout");
    }
    // An action changes what the unit sees: its answer brings the new view,
    // or none when there is nothing left to view (the match is over).
    if (!answer->view.empty())
        take_view(view_, answer->view);
    else if (kCalls[call.method].access == GameAccess::WRITE)
        view_.clear();
}

}  // namespace tessar::team
