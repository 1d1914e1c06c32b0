// libFuzzer target for the channel's decoder: the first byte picks the side
// that receives and what the conversation expects there, the rest is the
// message as copied out of the box. Any input is either refused with a
// named error or accepted as a message of an expected kind that encodes back
// to exactly the input.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "channel/codec.hpp"
#include "channel/conversation.hpp"
#include "channel/region.hpp"

namespace {

using namespace tessar::channel;

constexpr TableSizes kTables{.methods = 81, .refusals = 40};

// The conversation's state after each of these, and "anything".
KindSet expected_for(uint8_t selector, Sender sender) {
    static const std::vector<std::vector<Kind>> paths = {
        {},
        {Kind::START},
        {Kind::START, Kind::DONE},
        {Kind::START, Kind::DONE, Kind::TRIAL_LOAD},
        {Kind::START, Kind::DONE, Kind::INIT_UNIT},
        {Kind::START, Kind::DONE, Kind::TURN},
        {Kind::START, Kind::DONE, Kind::TURN, Kind::REQUEST},
        {Kind::START, Kind::DONE, Kind::COLLECT},
        {Kind::START, Kind::DONE, Kind::END_ALL},
    };
    const size_t pick = selector % (paths.size() + 1);
    if (pick == paths.size()) return ~KindSet{0};
    Conversation c;
    for (const Kind k : paths[pick]) c.advance(k);
    return c.expected(sender);
}

template <typename Message>
void check(const Decoded<Message>& result, std::span<const uint8_t> bytes, KindSet expected) {
    if (!result.ok()) {
        if (std::string_view(to_text(result.error)) == "unknown error") __builtin_trap();  // one with no name
        return;
    }
    if (!(expected & kind_bit(kind_of(result.message)))) __builtin_trap();
    std::vector<uint8_t> again(kBoxCapacity);
    again.resize(encode(result.message, again));
    if (again.size() != bytes.size() || !std::equal(again.begin(), again.end(), bytes.begin())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size - 1 > kBoxCapacity) return 0;
    const uint8_t selector = data[0];
    // An exact copy, so that any read past the message is caught.
    const std::vector<uint8_t> message(data + 1, data + size);
    const Sender sender = selector & 0x80 ? Sender::ENGINE : Sender::TEAM;
    const KindSet expected = expected_for(selector & 0x7F, sender);
    if (sender == Sender::ENGINE) {
        check(decode_engine_message(message, kBoxCapacity, expected, kTables), message, expected);
    } else {
        check(decode_team_message(message, kBoxCapacity, expected, kTables), message, expected);
    }
    return 0;
}
