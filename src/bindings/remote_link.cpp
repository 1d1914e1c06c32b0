#include "remote_link.hpp"

#include "../calls/execute.hpp"
#include "controller.hpp"

namespace tessar {

void answer_remote(ControllerObject& controller, const CallRecord& call, Answer& out) {
    answer_from(out, [&] { controller.remote->request(call, out); });
}

}  // namespace tessar
