// A Controller call between a team process and the engine: the call record
// as a channel request, and the rules side's answer as a channel answer,
// whose value bytes are laid out here.
//
// The engine reads a request as untrusted input: a record is made from it
// only when every argument has its parameter's tag, and only a record that
// passes valid_call_record is executed.
#pragma once

#include <cstdint>
#include <span>

#include "../calls/answer.hpp"
#include "../calls/call_record.hpp"
#include "../channel/messages.hpp"

namespace tessar::remote {

// The sizes of the call table and of the refusal codes the codec checks
// against. A refusal's message travels as text in the answer, so one code.
channel::TableSizes call_tables();

// The team's side: the request of a record made by the binder. Texts point
// into the record's arguments.
channel::Request request_from_record(const CallRecord& call);

// The engine's side: false when the request is not one a binder could have
// made (an argument of another tag, a count other than the row's, a record
// that fails valid_call_record). Texts point into the request's.
bool record_from_request(const channel::Request& request, CallRecord& out);

// Room for the largest value of any kind.
inline constexpr size_t kMaxValueLayout = 16 + 8 * (kMaxAnswerTiles > kMaxAnswerIds ? kMaxAnswerTiles : kMaxAnswerIds);
static_assert(kMaxValueLayout <= channel::kMaxValueBytes, "every value fits an answer");

// The engine's side: the channel answer of the rules side's answer to a call
// of `method`. A value is laid out in `value_space`; texts point into
// `answer`.
channel::Answer channel_answer(uint16_t method, const Answer& answer, std::span<uint8_t, kMaxValueLayout> value_space);

// The team's side: the rules side's answer again; false for an answer whose
// value bytes are not a value's layout.
bool answer_from_channel(const channel::Answer& message, Answer& out);

}  // namespace tessar::remote
