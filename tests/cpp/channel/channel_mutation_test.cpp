// The decoder against damaged messages: valid messages of every kind,
// mutated at random (fixed seed) and decoded in every state of the
// conversation. Nothing may crash or read past the copy (the sanitizer build
// runs this too); a message the decoder accepts must be exactly what the
// encoder makes of its result, so nothing it accepts was misread.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "channel/codec.hpp"
#include "channel/conversation.hpp"
#include "channel_samples.hpp"

namespace tessar::channel {
namespace {

using samples::encoded;
using samples::kTables;

void mutate(std::vector<uint8_t>& bytes, std::mt19937& random) {
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
    const uint16_t kinds[] = {1, 2, 3, 4, 5, 6, 7, 8, 32, 33, 34, 35, 36, 0, 9, 37, 0xFFFF};
    switch (pick(8)) {
        case 0:  // flip a bit
            if (!bytes.empty()) bytes[pick(bytes.size())] ^= static_cast<uint8_t>(1u << pick(8));
            break;
        case 1:  // set a byte to a boundary value
            if (!bytes.empty()) bytes[pick(bytes.size())] = std::array<uint8_t, 4>{0, 1, 0x7F, 0xFF}[pick(4)];
            break;
        case 2:  // cut the message short
            bytes.resize(pick(bytes.size() + 1));
            break;
        case 3:  // append bytes
            for (size_t n = pick(16) + 1; n; --n) bytes.push_back(static_cast<uint8_t>(random()));
            break;
        case 4:  // make the length field say something else
            if (bytes.size() >= 4) {
                const uint32_t lengths[] = {0, 7, 8, static_cast<uint32_t>(bytes.size()) - 1,
                                            static_cast<uint32_t>(bytes.size()) + 1, static_cast<uint32_t>(random()),
                                            static_cast<uint32_t>(kBoxCapacity), 0xFFFFFFFF};
                std::memcpy(bytes.data(), &lengths[pick(std::size(lengths))], 4);
            }
            break;
        case 5:  // another kind in the header
            if (bytes.size() >= 6) std::memcpy(bytes.data() + 4, &kinds[pick(std::size(kinds))], 2);
            break;
        case 6:  // a count or field rewritten: a random u32 anywhere in the body
            if (bytes.size() >= kHeaderSize + 4) {
                const uint32_t value = pick(2) ? static_cast<uint32_t>(random()) : static_cast<uint32_t>(pick(64));
                std::memcpy(bytes.data() + kHeaderSize + pick(bytes.size() - kHeaderSize - 3), &value, 4);
            }
            break;
        case 7:  // an invalid UTF-8 byte in the tail, where texts are
            if (bytes.size() > kHeaderSize) bytes[bytes.size() - 1 - pick(std::min<size_t>(bytes.size() - kHeaderSize, 8))] = 0xC0;
            break;
    }
}

// Every state's expectations for both senders, and "anything".
std::vector<KindSet> expectations(Sender sender) {
    std::vector<KindSet> sets = {sender == Sender::ENGINE ? samples::kAllEngineKinds : samples::kAllTeamKinds};
    const std::vector<std::vector<Kind>> paths = {
        {},
        {Kind::START},
        {Kind::START, Kind::DONE},
        {Kind::START, Kind::DONE, Kind::TRIAL_LOAD},
        {Kind::START, Kind::DONE, Kind::INIT_UNIT},
        {Kind::START, Kind::DONE, Kind::TURN},
        {Kind::START, Kind::DONE, Kind::TURN, Kind::REQUEST},
        {Kind::START, Kind::DONE, Kind::COLLECT},
        {Kind::START, Kind::DONE, Kind::END_ALL},
        {Kind::START, Kind::DONE, Kind::END_ALL, Kind::DONE},
    };
    for (const auto& path : paths) {
        Conversation c;
        for (const Kind k : path) c.advance(k);
        sets.push_back(c.expected(sender));
    }
    return sets;
}

template <typename Message, typename Decode>
void run_mutations(const std::vector<Message>& messages, Decode decode, Sender sender, uint32_t seed) {
    std::mt19937 random(seed);
    const std::vector<KindSet> sets = expectations(sender);
    std::map<DecodeError, int> seen;
    for (int round = 0; round < 40000; ++round) {
        std::vector<uint8_t> bytes = encoded(messages[random() % messages.size()]);
        for (int n = 1 + static_cast<int>(random() % 3); n; --n) mutate(bytes, random);
        // An exact-size heap copy: any read past it is the sanitizer's to see.
        std::vector<uint8_t> copy(bytes);
        const KindSet expected = sets[random() % sets.size()];
        const auto result = decode(std::span<const uint8_t>(copy.data(), copy.size()), expected);
        ++seen[result.error];
        if (result.ok()) {
            ASSERT_TRUE(expected & kind_bit(kind_of(result.message)));
            ASSERT_EQ(encoded(result.message), bytes) << "round " << round;
        }
    }
    // The mutations reach the checks; not a count to keep, a sign the test works.
    for (const DecodeError e : {DecodeError::NONE, DecodeError::UNEXPECTED, DecodeError::UNKNOWN_KIND,
                                DecodeError::TRUNCATED, DecodeError::OVERSIZE, DecodeError::LENGTH_MISMATCH,
                                DecodeError::RESERVED_SET, DecodeError::FIELD_OUT_OF_RANGE,
                                DecodeError::COUNT_OVER_LIMIT, DecodeError::INVALID_UTF8})
        EXPECT_GT(seen[e], 0) << to_text(e);
}

TEST(ChannelMutation, DamagedTeamMessagesAreRefusedOrExact) {
    run_mutations(
        samples::team_messages(),
        [](std::span<const uint8_t> b, KindSet expected) {
            return decode_team_message(b, kBoxCapacity, expected, kTables);
        },
        Sender::TEAM, 27);
}

TEST(ChannelMutation, DamagedEngineMessagesAreRefusedOrExact) {
    run_mutations(
        samples::engine_messages(),
        [](std::span<const uint8_t> b, KindSet expected) {
            return decode_engine_message(b, kBoxCapacity, expected, kTables);
        },
        Sender::ENGINE, 2027);
}

}  // namespace
}  // namespace tessar::channel
