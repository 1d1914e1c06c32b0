// The rules side of a call: runs a row's rule against the game for the
// acting unit and turns whatever the rule throws into the answer. Needs no
// Python: the calling side converts the arguments before and the answer
// after.
#pragma once

#include <new>

#include "../fault.hpp"
#include "call_record.hpp"

namespace tessar {

class Game;

// Records an engine fault in the answer.
inline void answer_fault(Answer& out, const Fault& fault) noexcept {
    out.kind = AnswerKind::INTERNAL_ERROR;
    out.set_text(fault.what());
}

// Runs rule() and keeps a refusal or a fault it throws as the answer.
template <class Rule>
inline void answer_from(Answer& out, Rule&& rule) noexcept {
    try {
        rule();
    } catch (const Refusal& refusal) {
        out.set_refusal(refusal);
    } catch (const Fault& fault) {
        answer_fault(out, fault);
    } catch (const std::bad_alloc&) {
        out.kind = AnswerKind::OUT_OF_MEMORY;
    }
}

// Whether a record could have come from the calling side's binder: a number
// in the table, every required argument present, and every code, text size
// and number in its parameter's range. A record from another process is
// checked with this before it is executed.
bool valid_call_record(const CallRecord& call) noexcept;

// Executes a call record for the acting unit by the row's number: what a
// process that holds the game runs for a request. A record that is not
// valid is an internal error.
void execute_call(Game& game, EntityId unit, const CallRecord& call, Answer& out) noexcept;

}  // namespace tessar
