// A Controller whose game is in another process: the team process's side of
// a call that its own process cannot answer. The binder converts the
// arguments as always; the link carries the record to the engine and brings
// back the rules side's answer.
#pragma once

#include "../calls/answer.hpp"
#include "../calls/call_record.hpp"

namespace tessar {

struct ControllerObject;

class RemoteLink {
public:
    virtual ~RemoteLink() = default;
    // Sends the call for the acting unit and waits for its answer. Throws
    // Fault when the answer cannot be read.
    virtual void request(const CallRecord& call, Answer& out) = 0;
};

// Every read and action of a remote controller comes here; a read that the
// acting unit's vision view decides will be answered here first, without a
// request.
void answer_remote(ControllerObject& controller, const CallRecord& call, Answer& out);

}  // namespace tessar
