// The channel's messages: every kind survives encoding, and every check of
// the decoder refuses what it should with its own error.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "channel/codec.hpp"
#include "channel/conversation.hpp"
#include "channel/wire.hpp"
#include "channel_samples.hpp"
#include "vocab.hpp"

namespace tessar::channel {
namespace {

using samples::encoded;
using samples::kAllEngineKinds;
using samples::kAllTeamKinds;
using samples::kTables;

// Both helpers default the expected set to every kind a side may send, so tests that are not about
// conversation order fail only on header or field checks. kBoxCapacity is the largest size
// accepted.
Decoded<EngineMessage> decode_engine(const std::vector<uint8_t>& bytes, KindSet expected = kAllEngineKinds) {
    return decode_engine_message(bytes, kBoxCapacity, expected, kTables);
}
Decoded<TeamMessage> decode_team(const std::vector<uint8_t>& bytes, KindSet expected = kAllTeamKinds) {
    return decode_team_message(bytes, kBoxCapacity, expected, kTables);
}

// The channel numbers kinds and directions as the rules do.
static_assert(kEntityKindCount == kEntityTypeCount);
// These asserts make the channel's kind and direction numbers line up with the rules' enums, so a
// request's codes can be cast straight across.
static_assert(kDirectionCount == tessar::kDirectionCount);
// GUNNER is the first turret kind, SENTINEL follows it and LAUNCHER is the last entity kind, so
// every kind from kFirstTurretKind to the end counts as a turret.
static_assert(kFirstTurretKind == index(EntityType::GUNNER) && index(EntityType::SENTINEL) > kFirstTurretKind &&
              index(EntityType::LAUNCHER) == kEntityKindCount - 1);
static_assert(kTeamCount == tessar::kTeamCount);

// Both helpers copy raw bytes in host order at a byte offset. They are used to overwrite the
// length at offset 0, the kind at 4 and the flags at 6.
void set_u32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) { std::memcpy(bytes.data() + at, &value, 4); }
void set_u16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) { std::memcpy(bytes.data() + at, &value, 2); }

// Each sample is encoded, decoded and encoded again. The variant index must survive, and the
// second encoding must match the first byte for byte.
TEST(ChannelCodec, EveryKindRoundTripsToTheSameBytes) {
    for (const EngineMessage& m : samples::engine_messages()) {
        const std::vector<uint8_t> bytes = encoded(m);
        const auto d = decode_engine(bytes);
        ASSERT_TRUE(d.ok()) << to_text(kind_of(m)) << ": " << to_text(d.error);
        EXPECT_EQ(d.message.index(), m.index());
        EXPECT_EQ(encoded(d.message), bytes) << to_text(kind_of(m));
    }
    for (const TeamMessage& m : samples::team_messages()) {
        const std::vector<uint8_t> bytes = encoded(m);
        const auto d = decode_team(bytes);
        ASSERT_TRUE(d.ok()) << to_text(kind_of(m)) << ": " << to_text(d.error);
        EXPECT_EQ(d.message.index(), m.index());
        EXPECT_EQ(encoded(d.message), bytes) << to_text(kind_of(m));
    }
}

TEST(ChannelCodec, FieldsComeBackAsSent) {
    const std::vector<uint8_t> view = samples::view_bytes();
    // A decoded message points into the bytes it came from.
    const std::vector<uint8_t> turn_bytes = encoded(Turn{7, 999, 123456789, view});
    const auto turn = decode_engine(turn_bytes);
    ASSERT_TRUE(turn.ok());
    const Turn& t = std::get<Turn>(turn.message);
    EXPECT_EQ(t.unit, 7);
    EXPECT_EQ(t.round, 999);
    EXPECT_EQ(t.budget_ns, 123456789u);
    EXPECT_TRUE(std::equal(t.view.begin(), t.view.end(), view.begin(), view.end()));

    // The arguments test edge values: a negative x, y = 1 << 30, the largest u64 (~0ull), and a
    // text whose second character is a two-byte UTF-8 sequence.
    const Request sent = samples::request_of(
        44, {{ArgTag::POSITION, 0, -3, 1 << 30, 0}, {ArgTag::TEXT}, {ArgTag::U64, 0, 0, 0, ~0ull}}, "h\xc3\xa9");
    const std::vector<uint8_t> request_bytes = encoded(sent);
    const auto request = decode_team(request_bytes);
    ASSERT_TRUE(request.ok());
    const Request& r = std::get<Request>(request.message);
    EXPECT_EQ(r.method, 44);
    ASSERT_EQ(r.argument_count, 3);
    // All kMaxArguments slots are compared, including those past argument_count, so unused slots
    // must decode exactly as the sender left them.
    for (int i = 0; i < kMaxArguments; ++i) EXPECT_EQ(r.arguments[i], sent.arguments[i]) << i;
    EXPECT_EQ(r.text, "h\xc3\xa9");

    // A Start message carrying team 1 and the path "/p". The check confirms that the trailing text
    // field and a numeric field decode intact.
    const std::vector<uint8_t> start_bytes = encoded(Start{kProtocolVersion, 1, BotMode::SOURCE, 50, 1, 2, "/p"});
    const auto start = decode_engine(start_bytes);
    ASSERT_TRUE(start.ok());
    EXPECT_EQ(std::get<Start>(start.message).engine_py_path, "/p");
    EXPECT_EQ(std::get<Start>(start.message).team, 1);
}

// ------------------------------------------------------- header and length

struct HeaderCase {
    const char* name;
    // `spoil` damages one copy of a valid encoded request in place, and `error` is the DecodeError
    // the team decoder must report for it.
    std::function<void(std::vector<uint8_t>&)> spoil;
    DecodeError error;
};

TEST(ChannelCodec, HeaderAndLengthChecks) {
    // The spoils below rely on a header that holds a u32 total length at offset 0, a u16 kind at 4
    // and u16 flags at 6, followed by the body at kHeaderSize.
    const std::vector<uint8_t> request = encoded(samples::request_of(3, {{ArgTag::I32, 0, 5, 0, 0}}));
    const HeaderCase cases[] = {
        {"shorter than a header", [](auto& b) { b.resize(5); }, DecodeError::TRUNCATED},
        {"length below the header", [](auto& b) { set_u32(b, 0, 4); }, DecodeError::TRUNCATED},
        {"length past the box", [](auto& b) { set_u32(b, 0, kBoxCapacity + 1); }, DecodeError::OVERSIZE},
        {"length of 4 GiB", [](auto& b) { set_u32(b, 0, 0xFFFFFFFF); }, DecodeError::OVERSIZE},
        {"length past the copy", [](auto& b) { b.pop_back(); }, DecodeError::TRUNCATED},
        {"bytes after the length", [](auto& b) { b.push_back(0); }, DecodeError::LENGTH_MISMATCH},
        {"a field cut off",
         [](auto& b) {
             // The message is cut by 5 bytes and its length rewritten to match. The header is then
             // consistent and only the body runs short, giving TRUNCATED rather than
             // LENGTH_MISMATCH.
             b.resize(b.size() - 5);
             set_u32(b, 0, static_cast<uint32_t>(b.size()));
         },
         DecodeError::TRUNCATED},
        {"a byte too many",
         [](auto& b) {
             b.push_back(0);
             set_u32(b, 0, static_cast<uint32_t>(b.size()));
         },
         DecodeError::LENGTH_MISMATCH},
        {"unknown kind", [](auto& b) { set_u16(b, 4, 999); }, DecodeError::UNKNOWN_KIND},
        {"the engine's kind from the team", [](auto& b) { set_u16(b, 4, static_cast<uint16_t>(Kind::ANSWER)); },
         DecodeError::UNKNOWN_KIND},
        {"flags set", [](auto& b) { set_u16(b, 6, 1); }, DecodeError::RESERVED_SET},
        {"reserved byte set", [](auto& b) { b[kHeaderSize + 3] = 1; }, DecodeError::RESERVED_SET},
    };
    // Each case spoils a fresh copy, so damage never builds up from one case to the next.
    for (const HeaderCase& c : cases) {
        std::vector<uint8_t> bytes = request;
        c.spoil(bytes);
        EXPECT_EQ(decode_team(bytes).error, c.error) << c.name;
    }
}

TEST(ChannelCodec, ExpectedNowIsCheckedFirst) {
    std::vector<uint8_t> turn_end = encoded(TurnEnd{RunEnd::RETURNED, "", "", ""});
    // TurnEnd is valid, but LOADED is the only kind allowed here, so it is refused as UNEXPECTED.
    EXPECT_EQ(decode_team(turn_end, kinds({Kind::LOADED})).error, DecodeError::UNEXPECTED);
    // Nothing may arrive: refused whatever it holds.
    EXPECT_EQ(decode_team(turn_end, 0).error, DecodeError::UNEXPECTED);
    // Even with an impossible 4 GiB length, the answer stays UNEXPECTED rather than OVERSIZE. This
    // shows the expected-kind check runs before any length check.
    set_u32(turn_end, 0, 0xFFFFFFFF);
    EXPECT_EQ(decode_team(turn_end, 0).error, DecodeError::UNEXPECTED);
    EXPECT_EQ(decode_team(turn_end, kinds({Kind::LOADED})).error, DecodeError::UNEXPECTED);
    EXPECT_EQ(decode_engine(encoded(EndAll{}), kinds({Kind::ANSWER})).error, DecodeError::UNEXPECTED);
}

// ------------------------------------------------------------------ fields

std::string text_of(size_t size) { return std::string(size, 'x'); }
// The string ends in byte 0xFF, which never occurs in UTF-8.
const std::string kBadUtf8 = "ok \xff";

struct EngineCase {
    const char* name;
    EngineMessage message;
    DecodeError error;
};

TEST(ChannelCodec, EngineFieldChecks) {
    const std::string path_at_limit = text_of(kMaxPathText), path_over = text_of(kMaxPathText + 1);
    const std::vector<uint8_t> view_at_limit(kMaxViewBytes), view_over(kMaxViewBytes + 1);
    const std::vector<uint8_t> value_over(kMaxValueBytes + 1), value{1};
    const std::string note_over = text_of(kMaxNoteText + 1);
    // Each limit is tried at its exact value, which passes, and one past it, which fails with the
    // limit's error.
    const EngineCase cases[] = {
        {"path at its limit", Start{kProtocolVersion, 0, BotMode::SOURCE, 0, 0, 0, path_at_limit}, DecodeError::NONE},
        {"path over its limit", Start{kProtocolVersion, 0, BotMode::SOURCE, 0, 0, 0, path_over},
         DecodeError::TEXT_OVER_LIMIT},
        {"path not UTF-8", Start{kProtocolVersion, 0, BotMode::SOURCE, 0, 0, 0, kBadUtf8}, DecodeError::INVALID_UTF8},
        {"another version", Start{kProtocolVersion + 1, 0, BotMode::SOURCE, 0, 0, 0, ""},
         DecodeError::UNSUPPORTED_VERSION},
        {"another version, bad fields too", Start{0, 9, static_cast<BotMode>(7), 0, 0, 0, kBadUtf8},
         DecodeError::UNSUPPORTED_VERSION},
        {"team 2", Start{kProtocolVersion, 2, BotMode::SOURCE, 0, 0, 0, ""}, DecodeError::FIELD_OUT_OF_RANGE},
        {"mode 2", Start{kProtocolVersion, 0, static_cast<BotMode>(2), 0, 0, 0, ""}, DecodeError::FIELD_OUT_OF_RANGE},
        {"unit 0", InitUnit{0, 0, 1}, DecodeError::FIELD_OUT_OF_RANGE},
        {"negative unit", InitUnit{-4, 0, 1}, DecodeError::FIELD_OUT_OF_RANGE},
        {"kind 9", InitUnit{4, 9, 1}, DecodeError::FIELD_OUT_OF_RANGE},
        {"negative round", InitUnit{4, 5, -1}, DecodeError::FIELD_OUT_OF_RANGE},
        {"turn of unit 0", Turn{0, 1, 1, {}}, DecodeError::FIELD_OUT_OF_RANGE},
        {"view at its limit", Turn{1, 1, 1, view_at_limit}, DecodeError::NONE},
        {"view over its limit", Turn{1, 1, 1, view_over}, DecodeError::COUNT_OVER_LIMIT},
        {"answer outcome 4", Answer{static_cast<AnswerOutcome>(4), {}, 0, {}, "", {}}, DecodeError::FIELD_OUT_OF_RANGE},
        {"value over its limit", Answer{AnswerOutcome::VALUE, {}, 0, value_over, "", {}},
         DecodeError::COUNT_OVER_LIMIT},
        {"refusal code past the table", Answer{AnswerOutcome::REFUSAL, {}, kTables.refusals, {}, "no", {}},
         DecodeError::FIELD_OUT_OF_RANGE},
        {"refusal with its message", Answer{AnswerOutcome::REFUSAL, {}, 1, value, "no", {}}, DecodeError::NONE},
        {"internal error with a value", Answer{AnswerOutcome::INTERNAL_ERROR, {}, 0, value, "no", {}},
         DecodeError::RESERVED_SET},
        {"value with a refusal code", Answer{AnswerOutcome::VALUE, {}, 1, value, "", {}}, DecodeError::RESERVED_SET},
        {"value with a note", Answer{AnswerOutcome::VALUE, {}, 0, value, "note", {}}, DecodeError::RESERVED_SET},
        {"value with an end reason", Answer{AnswerOutcome::VALUE, EndReason::RESIGN, 0, value, "", {}},
         DecodeError::RESERVED_SET},
        {"note over its limit", Answer{AnswerOutcome::REFUSAL, {}, 1, {}, note_over, {}}, DecodeError::TEXT_OVER_LIMIT},
        {"note not UTF-8", Answer{AnswerOutcome::INTERNAL_ERROR, {}, 0, {}, kBadUtf8, {}}, DecodeError::INVALID_UTF8},
        {"end reason 2", Answer{AnswerOutcome::END_TURN, static_cast<EndReason>(2), 0, {}, "", {}},
         DecodeError::FIELD_OUT_OF_RANGE},
        {"answer view over its limit", Answer{AnswerOutcome::VALUE, {}, 0, value, "", view_over},
         DecodeError::COUNT_OVER_LIMIT},
        {"collect for unit 0", Collect{0}, DecodeError::FIELD_OUT_OF_RANGE},
        {"end of unit -1", EndUnit{-1}, DecodeError::FIELD_OUT_OF_RANGE},
    };
    // encoded() writes out-of-range fields as given, so each case reaches the decoder's field
    // checks instead of being stopped at encoding.
    for (const EngineCase& c : cases) EXPECT_EQ(decode_engine(encoded(c.message)).error, c.error) << c.name;
}

struct TeamCase {
    const char* name;
    TeamMessage message;
    DecodeError error;
};

TEST(ChannelCodec, TeamFieldChecks) {
    using samples::request_of;
    const std::string failure_over = text_of(kMaxFailureText + 1), output_at_limit = text_of(kMaxOutputText),
                      output_over = text_of(kMaxOutputText + 1), argument_over = text_of(kMaxArgumentText + 1);
    // argument_count is set to one past kMaxArguments, which the decoder refuses as
    // COUNT_OVER_LIMIT before reading the slots.
    Request too_many = request_of(1, {});
    too_many.argument_count = kMaxArguments + 1;
    // The count says one argument, but slot 3 is filled. Slots past the count must be all zero, or
    // the decoder reports RESERVED_SET.
    Request past_count = request_of(1, {{ArgTag::I32, 0, 1, 0, 0}});
    past_count.arguments[3] = {ArgTag::I32, 0, 9, 0, 0};
    const TeamCase cases[] = {
        {"load outcome 3", Loaded{static_cast<LoadOutcome>(3), ""}, DecodeError::FIELD_OUT_OF_RANGE},
        {"loaded OK with a failure", Loaded{LoadOutcome::OK, "but"}, DecodeError::RESERVED_SET},
        {"failure over its limit", Loaded{LoadOutcome::LOAD_FAILED, failure_over}, DecodeError::TEXT_OVER_LIMIT},
        {"failure not UTF-8", UnitReady{false, kBadUtf8}, DecodeError::INVALID_UTF8},
        {"ready with a failure", UnitReady{true, "but"}, DecodeError::RESERVED_SET},
        {"ready with a traceback", UnitReady{true, "", "", "", "Traceback"}, DecodeError::RESERVED_SET},
        {"ready with what it wrote", UnitReady{true, "", "note\n"}, DecodeError::NONE},
        {"stderr over its limit at start", UnitReady{false, "E", output_over}, DecodeError::TEXT_OVER_LIMIT},
        {"method past the table", request_of(kTables.methods, {}), DecodeError::FIELD_OUT_OF_RANGE},
        {"last method", request_of(kTables.methods - 1, {}), DecodeError::NONE},
        {"six arguments", too_many, DecodeError::COUNT_OVER_LIMIT},
        {"an argument past the count", past_count, DecodeError::RESERVED_SET},
        {"argument tag 8", request_of(1, {{static_cast<ArgTag>(8)}}), DecodeError::FIELD_OUT_OF_RANGE},
        {"direction 9", request_of(1, {{ArgTag::DIRECTION, 9}}), DecodeError::FIELD_OUT_OF_RANGE},
        {"direction CENTRE", request_of(1, {{ArgTag::DIRECTION, 8}}), DecodeError::NONE},
        {"entity kind 9", request_of(1, {{ArgTag::ENTITY_KIND, 9}}), DecodeError::FIELD_OUT_OF_RANGE},
        {"a core as turret", request_of(1, {{ArgTag::TURRET_KIND, 5}}), DecodeError::FIELD_OUT_OF_RANGE},
        {"turret kind 9", request_of(1, {{ArgTag::TURRET_KIND, 9}}), DecodeError::FIELD_OUT_OF_RANGE},
        {"an i32 with a y", request_of(1, {{ArgTag::I32, 0, 1, 2, 0}}), DecodeError::RESERVED_SET},
        {"a position with a code", request_of(1, {{ArgTag::POSITION, 1, 1, 2, 0}}), DecodeError::RESERVED_SET},
        {"absent with a value", request_of(1, {{ArgTag::ABSENT, 0, 0, 0, 3}}), DecodeError::RESERVED_SET},
        {"a u64 with an x", request_of(1, {{ArgTag::U64, 0, 1, 0, 3}}), DecodeError::RESERVED_SET},
        {"two texts", request_of(1, {{ArgTag::TEXT}, {ArgTag::TEXT}}, "a"), DecodeError::COUNT_OVER_LIMIT},
        {"a text without its argument", request_of(1, {{ArgTag::I32, 0, 1, 0, 0}}, "a"), DecodeError::RESERVED_SET},
        {"an empty text", request_of(1, {{ArgTag::TEXT}}, ""), DecodeError::NONE},
        {"text over its limit", request_of(1, {{ArgTag::TEXT}}, argument_over), DecodeError::TEXT_OVER_LIMIT},
        {"text not UTF-8", request_of(1, {{ArgTag::TEXT}}, kBadUtf8), DecodeError::INVALID_UTF8},
        {"run end 3", TurnEnd{static_cast<RunEnd>(3), "", "", ""}, DecodeError::FIELD_OUT_OF_RANGE},
        {"swallowed", TurnEnd{RunEnd::INTERRUPTED, "", "", "", true}, DecodeError::NONE},
        {"printed at its limit", TurnEnd{RunEnd::RETURNED, output_at_limit, "", ""}, DecodeError::NONE},
        {"printed over its limit", TurnEnd{RunEnd::RETURNED, output_over, "", ""}, DecodeError::TEXT_OVER_LIMIT},
        {"stderr over its limit", TurnEnd{RunEnd::RAISED, "", output_over, ""}, DecodeError::TEXT_OVER_LIMIT},
        {"traceback not UTF-8", TurnEnd{RunEnd::RAISED, "", "", kBadUtf8}, DecodeError::INVALID_UTF8},
    };
    // Each case is encoded and then decoded by the team decoder with every team kind allowed.
    for (const TeamCase& c : cases) EXPECT_EQ(decode_team(encoded(c.message)).error, c.error) << c.name;
}

TEST(ChannelCodec, TextCountPastTheMessageIsTruncatedNotRead) {
    // A text's count within its limit but past the end of the message.
    std::vector<uint8_t> bytes = encoded(TurnEnd{RunEnd::RETURNED, "abc", "", ""});
    // The u32 at kHeaderSize + 4 is the text count overwritten here. 4000 is within the text limit
    // but runs past the end of the message, so the decoder must stop with TRUNCATED and never read
    // beyond its bytes.
    set_u32(bytes, kHeaderSize + 4, 4000);
    EXPECT_EQ(decode_team(bytes).error, DecodeError::TRUNCATED);
}

TEST(ChannelCodec, Utf8AsPythonAcceptsIt) {
    // Well-formed one- to four-byte forms up to U+10FFFF are valid. Stray continuation bytes,
    // overlong forms, surrogates, values past U+10FFFF, cut-off sequences and five-byte forms are
    // not.
    const std::pair<const char*, bool> cases[] = {
        {"", true},
        {"plain", true},
        {"\xc3\xa9t\xc3\xa9", true},               // two-byte forms
        {"\xe2\x82\xac", true},                    // three bytes
        {"\xf0\x9f\x98\x80", true},                // four bytes
        {"\xf4\x8f\xbf\xbf", true},                // U+10FFFF
        {"\x80", false},                           // a continuation byte first
        {"\xc0\x80", false},                       // overlong NUL
        {"\xe0\x80\xaf", false},                   // overlong slash
        {"\xed\xa0\x80", false},                   // a surrogate
        {"\xf4\x90\x80\x80", false},               // past U+10FFFF
        {"\xe2\x82", false},                       // cut short
        {"\xe2\x28\xa1", false},                   // a bad continuation
        {"\xf8\x88\x80\x80\x80", false},           // five-byte form
        {"\xff", false},
        // Past the eight-byte steps over ASCII.
        {"abcdefghij\xc3\xa9klmnopqrstuvwxyz0123", true},
        {"abcdefghijklmnop\xff", false},
        {"abcdefgh\xe2\x82", false},
        {"abcdefgh12345678\xed\xa0\x80abcdefgh", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << text;
}

// ------------------------------------------------------------ conversation

TEST(ChannelConversation, AWholeMatchIsAccepted) {
    // The sequence walks a whole match. Start is acknowledged by DONE, then a trial load and a
    // unit start with a request inside it, then a turn with two requests and a collect. After that
    // come a unit's end, a further turn, and END_ALL with a last request before the final DONE.
    Conversation c;
    const Kind match[] = {
        Kind::START,     Kind::DONE,       Kind::TRIAL_LOAD, Kind::LOADED,  Kind::INIT_UNIT, Kind::REQUEST,  Kind::ANSWER,
        Kind::UNIT_READY, Kind::TURN,      Kind::REQUEST, Kind::ANSWER,    Kind::REQUEST,  Kind::ANSWER,
        Kind::TURN_END,  Kind::COLLECT,    Kind::REQUEST, Kind::ANSWER,    Kind::DONE,     Kind::END_UNIT,
        Kind::DONE,      Kind::TURN,       Kind::TURN_END, Kind::END_ALL,  Kind::REQUEST,  Kind::ANSWER,
        Kind::DONE,
    };
    // advance returns false when a kind is not allowed in the current state. The failure message
    // names both the kind and the state.
    for (const Kind k : match) ASSERT_TRUE(c.advance(k)) << to_text(k) << " while " << to_text(c.state());
    EXPECT_EQ(c.state(), Conversation::State::ENDED);
    // Once ENDED, neither side may send anything, so both expected sets are empty.
    EXPECT_EQ(c.expected(Sender::ENGINE), 0u);
    EXPECT_EQ(c.expected(Sender::TEAM), 0u);
}

struct OutOfState {
    const char* name;
    std::vector<Kind> before;
    Kind refused;
};

TEST(ChannelConversation, MessagesOutOfStateAreRefused) {
    const OutOfState cases[] = {
        {"anything before start", {}, Kind::TURN},
        {"a second start", {Kind::START}, Kind::START},
        {"anything before the start is acknowledged", {Kind::START}, Kind::TRIAL_LOAD},
        {"a request while starting", {Kind::START}, Kind::REQUEST},
        {"a request between turns", {Kind::START, Kind::DONE}, Kind::REQUEST},
        {"a request while loading", {Kind::START, Kind::DONE, Kind::TRIAL_LOAD}, Kind::REQUEST},
        {"turn_end while loading", {Kind::START, Kind::DONE, Kind::TRIAL_LOAD}, Kind::TURN_END},
        {"turn_end while a unit starts", {Kind::START, Kind::DONE, Kind::INIT_UNIT}, Kind::TURN_END},
        {"unit_ready in a turn", {Kind::START, Kind::DONE, Kind::TURN}, Kind::UNIT_READY},
        {"done in a turn", {Kind::START, Kind::DONE, Kind::TURN}, Kind::DONE},
        {"a second request before the answer", {Kind::START, Kind::DONE, Kind::TURN, Kind::REQUEST}, Kind::REQUEST},
        {"turn_end before the answer", {Kind::START, Kind::DONE, Kind::TURN, Kind::REQUEST}, Kind::TURN_END},
        {"an answer with no request", {Kind::START, Kind::DONE, Kind::TURN}, Kind::ANSWER},
        {"a turn inside a turn", {Kind::START, Kind::DONE, Kind::TURN}, Kind::TURN},
        {"loaded twice", {Kind::START, Kind::DONE, Kind::TRIAL_LOAD, Kind::LOADED}, Kind::LOADED},
        {"anything after the end", {Kind::START, Kind::DONE, Kind::END_ALL, Kind::DONE}, Kind::REQUEST},
        {"a turn after the end", {Kind::START, Kind::DONE, Kind::END_ALL, Kind::DONE}, Kind::TURN},
    };
    for (const OutOfState& c : cases) {
        Conversation conversation;
        for (const Kind k : c.before) ASSERT_TRUE(conversation.advance(k)) << c.name;
        const auto state = conversation.state();
        // A refused kind must leave the state exactly as it was, so one bad message cannot move
        // the conversation.
        EXPECT_FALSE(conversation.advance(c.refused)) << c.name;
        EXPECT_EQ(conversation.state(), state) << c.name;
        // The decoder refuses it as unexpected.
        const KindSet expected = conversation.expected(sender_of(c.refused));
        EXPECT_FALSE(expected & kind_bit(c.refused)) << c.name;
    }
}

TEST(ChannelConversation, AnAnswerReturnsWhereTheRequestCameFrom) {
    // Requests may come from within each of these contexts, and the answer must return the
    // conversation to the state it had before that request.
    for (const Kind context : {Kind::INIT_UNIT, Kind::TURN, Kind::COLLECT, Kind::END_UNIT, Kind::END_ALL}) {
        Conversation c;
        ASSERT_TRUE(c.advance(Kind::START));
        ASSERT_TRUE(c.advance(Kind::DONE));
        ASSERT_TRUE(c.advance(context));
        const auto state = c.state();
        ASSERT_TRUE(c.advance(Kind::REQUEST)) << to_text(context);
        // While a request waits for its answer, the team may send nothing at all.
        EXPECT_EQ(c.expected(Sender::TEAM), 0u);
        ASSERT_TRUE(c.advance(Kind::ANSWER));
        EXPECT_EQ(c.state(), state) << to_text(context);
    }
}

}  // namespace
}  // namespace tessar::channel
