// A Controller whose game is in another process: the team process's side of
// a call that its own process cannot answer. The binder converts the
// arguments as always; the link carries the record to the engine and brings
// back the rules side's answer. The reads that the acting unit's vision
// view decides are answered from it first, without a request.
#pragma once

#include "../calls/answer.hpp"
#include "../calls/call_record.hpp"
#include "../calls/view/vision_view.hpp"

namespace tessar {

struct ControllerObject;

class RemoteLink {
public:
    virtual ~RemoteLink() = default;
    // Sends the call for the acting unit and waits for its answer. Throws
    // Fault when the answer cannot be read.
    virtual void request(const CallRecord& call, Answer& out) = 0;
    // The acting unit's view as the engine last sent it; none outside turns.
    const VisionView& view() const { return view_; }

protected:
    VisionView view_;
};

// Every read and action of a remote controller comes here; a read that the
// acting unit's vision view decides is answered from it, the rest by a
// request.
void answer_remote(ControllerObject& controller, const CallRecord& call, Answer& out);

}  // namespace tessar
