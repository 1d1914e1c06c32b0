/*
 * Sends each remote controller call to the vision view or, failing that, over the link.
 */
#include "remote_link.hpp"

#include "../calls/execute.hpp"
#include "controller.hpp"

namespace tessar {

void answer_remote(ControllerObject& controller, const CallRecord& call, Answer& out) {
    const VisionView& view = controller.remote->view();
    // The view answers only for the unit it was sent for.
    if (view.unit() == controller.unit && view.answer(call, out)) return;
    answer_from(out, [&] { controller.remote->request(call, out); });
}

}  // namespace tessar
