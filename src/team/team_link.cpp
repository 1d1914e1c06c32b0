#include "team_link.hpp"

#include <string>

#include "../fault.hpp"
#include "../remote/call_messages.hpp"

namespace tessar::team {

void TeamLink::request(const CallRecord& call, Answer& out) {
    end_.send(channel::TeamMessage{remote::request_from_record(call)});
    // The engine answers or ends this process; it never leaves it waiting.
    end_.wait_without_deadline();
    const channel::Decoded<channel::EngineMessage> taken = end_.take();
    if (!taken.ok()) fault(std::string("the engine's answer was refused: ") + channel::to_text(taken.error));
    const auto* answer = std::get_if<channel::Answer>(&taken.message);
    if (!answer || !remote::answer_from_channel(*answer, out)) fault("the engine's answer is not an answer's layout");
}

}  // namespace tessar::team
