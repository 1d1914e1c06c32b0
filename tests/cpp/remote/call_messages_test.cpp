// A Controller call across the channel: every row's arguments as a request
// and back, every kind of answer as a channel answer and back, each through
// the real codec; and what the engine refuses to execute.
#include "remote/call_messages.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "calls/call_table.hpp"
#include "calls/execute.hpp"
#include "channel/codec.hpp"
#include "channel/region.hpp"
#include "../fixtures.hpp"
#include "game.hpp"

namespace tessar {
namespace {

namespace ch = tessar::channel;
namespace fx = tessar::testing;
using K = EntityType;

// The kind sets handed to the decoders: the engine-side decode is given only answers and the
// team-side decode only requests, which is all these tests send.
constexpr ch::KindSet kAnyEngineKind = ch::kinds({ch::Kind::ANSWER});
constexpr ch::KindSet kAnyTeamKind = ch::kinds({ch::Kind::REQUEST});

// Through the codec as the peer would receive it; the decoded views point
// into `bytes`.
ch::Decoded<ch::TeamMessage> through_codec(const ch::Request& request, std::vector<uint8_t>& bytes) {
    // Filled to the full box capacity first so encode has the whole box to write into; encode
    // returns the number of bytes it used.
    bytes.assign(ch::kBoxCapacity, 0);
    // Trimmed to the encoded length so the decoder sees just this message, while still being told
    // the box capacity.
    bytes.resize(ch::encode(ch::TeamMessage{request}, bytes));
    // The caller owns `bytes` and must keep it alive for as long as it reads the decoded message.
    return ch::decode_team_message(bytes, ch::kBoxCapacity, kAnyTeamKind, remote::call_tables());
}
// The same path for an engine answer, using the engine-side kind set and decoder.
ch::Decoded<ch::EngineMessage> through_codec(const ch::Answer& answer, std::vector<uint8_t>& bytes) {
    bytes.assign(ch::kBoxCapacity, 0);
    bytes.resize(ch::encode(ch::EngineMessage{answer}, bytes));
    return ch::decode_engine_message(bytes, ch::kBoxCapacity, kAnyEngineKind, remote::call_tables());
}

// A binder's record of `method`, every parameter given a value of its kind.
CallRecord sample_record(size_t method, EntityType build_kind = K::CONVEYOR) {
    // Static so the pointer that OPTIONAL_TEXT arguments keep stays valid after the record is
    // returned.
    static const std::string text = "gg \xc3\xa9\xe2\x82\xac";  // non-ASCII UTF-8
    CallRecord record{static_cast<uint16_t>(method), {}};
    // Clears every slot, not only the row's, so slots past param_count start absent and zeroed.
    for (CallArg& arg : record.args) arg = CallArg{}, arg.present = false;
    const CallSpec& row = kCalls[method];
    // Only the first param_count slots get values, and each kind's value sits at or near the edge
    // of its range.
    for (int i = 0; i < row.param_count; ++i) {
        CallArg& arg = record.args[i];
        arg.present = true;
        switch (row.params[i].kind) {
            case ArgKind::I32:
            case ArgKind::OPTIONAL_I32:
            // Near INT32_MIN and offset by the index so the arguments differ; for example,
            // argument 1 holds -1'999'999'999.
            case ArgKind::I32_UNNOTED: arg.i32 = -2'000'000'000 + i; break;
            // One negative and one very large coordinate, to catch lost sign or width.
            case ArgKind::POSITION: arg.pos = {-3, 2'000'000'000}; break;
            case ArgKind::DIRECTION: arg.direction = Direction::SOUTHWEST; break;
            case ArgKind::TURRET_TYPE: arg.kind = K::SENTINEL; break;
            case ArgKind::U64: arg.u64 = UINT64_MAX - 1; break;
            // The largest value a U32 holds; the refusal test below sends one more than this.
            case ArgKind::U32: arg.u64 = UINT32_MAX; break;
            case ArgKind::OPTIONAL_TEXT:
                arg.text = text.data();
                // text_size counts the bytes of the UTF-8 text, not its characters.
                arg.text_size = static_cast<uint32_t>(text.size());
                break;
            case ArgKind::BUILD_KIND: arg.kind = build_kind; break;
            case ArgKind::OPTIONAL_BUILD_EXTRA:
                // Present only when build_kind takes a facing, and then WEST; otherwise absent
                // with CENTRE, which is what the refusal cases below treat as valid.
                arg.present = takes_direction(build_kind);
                arg.direction = arg.present ? Direction::WEST : Direction::CENTRE;
                break;
        }
    }
    return record;
}

// Two absent arguments are equal whatever their payloads. When present, only the field that kind
// uses is compared, so stray values in the other fields do not count. An ArgKind outside the
// switch compares unequal.
bool same_argument(ArgKind kind, const CallArg& a, const CallArg& b) {
    if (a.present != b.present) return false;
    if (!a.present) return true;
    switch (kind) {
        case ArgKind::I32:
        case ArgKind::OPTIONAL_I32:
        case ArgKind::I32_UNNOTED: return a.i32 == b.i32;
        case ArgKind::POSITION: return a.pos == b.pos;
        case ArgKind::DIRECTION:
        case ArgKind::OPTIONAL_BUILD_EXTRA: return a.direction == b.direction;
        case ArgKind::TURRET_TYPE:
        case ArgKind::BUILD_KIND: return a.kind == b.kind;
        case ArgKind::U64:
        case ArgKind::U32: return a.u64 == b.u64;
        case ArgKind::OPTIONAL_TEXT: return a.text_view() == b.text_view();
    }
    return false;
}

// Checks that the record is valid, turns it into a request, sends it through the codec, turns it
// back into a record, then compares the method and each of the row's arguments. An ASSERT failure
// returns from this helper only, so the caller's loop goes on to the next record.
void expect_record_round_trip(const CallRecord& sent, const std::string& label) {
    ASSERT_TRUE(valid_call_record(sent)) << label;
    std::vector<uint8_t> bytes;
    // `bytes` lives until this helper returns, so the decoded views into it stay readable through
    // the comparisons.
    const auto decoded = through_codec(remote::request_from_record(sent), bytes);
    ASSERT_TRUE(decoded.ok()) << label << ": " << ch::to_text(decoded.error);
    CallRecord received;
    // std::get throws if the decoded message holds anything but a Request.
    ASSERT_TRUE(remote::record_from_request(std::get<ch::Request>(decoded.message), received)) << label;
    EXPECT_EQ(received.method, sent.method) << label;
    const CallSpec& row = kCalls[sent.method];
    // Arguments past param_count are not compared.
    for (int i = 0; i < row.param_count; ++i)
        EXPECT_TRUE(same_argument(row.params[i].kind, sent.args[i], received.args[i])) << label << " argument " << i;
}

// One round trip per row of kCalls, with every parameter present.
TEST(CallMessages, EveryRowsArgumentsSurviveTheRequest) {
    for (size_t method = 0; method < kCallCount; ++method)
        expect_record_round_trip(sample_record(method), kCalls[method].name);
}

TEST(CallMessages, OptionalArgumentsLeftOutAndBuildKindsWithAndWithoutFacing) {
    for (size_t method = 0; method < kCallCount; ++method) {
        const CallSpec& row = kCalls[method];
        CallRecord record = sample_record(method);
        bool any_optional = false;
        // Drops every optional argument except OPTIONAL_BUILD_EXTRA, whose presence is tied to the
        // build kind rather than left to the caller.
        for (int i = 0; i < row.param_count; ++i)
            if (is_optional(row.params[i].kind) && row.params[i].kind != ArgKind::OPTIONAL_BUILD_EXTRA)
                record.args[i].present = false, any_optional = true;
        // Runs only when something was dropped; otherwise the record equals the one the previous
        // test sent.
        if (any_optional) expect_record_round_trip(record, std::string(row.name) + " without its optional arguments");
        // Rows that start with a build kind get one round trip per listed kind whose
        // buildable(kind).word is set, so kinds with and without a facing are both covered.
        if (row.param_count > 0 && row.params[0].kind == ArgKind::BUILD_KIND)
            for (const K kind : {K::CONVEYOR, K::SPLITTER, K::HARVESTER, K::GUNNER, K::BARRIER})
                if (buildable(kind).word)
                    expect_record_round_trip(sample_record(method, kind),
                                             std::string(row.name) + " of " + to_text(kind));
    }
}

// The engine executes only what a binder could have made.
TEST(CallMessages, EngineRefusesRequestsNoBinderMakes) {
    // Looked up by name. move and build must exist, while write_store is optional and its case is
    // added only when its number falls inside the table.
    const size_t move = call_number("move");
    const size_t build = call_number("build");
    const size_t store = call_number("write_store");
    ASSERT_LT(move, kCallCount);
    ASSERT_LT(build, kCallCount);
    struct Case {
        const char* name;
        ch::Request request;
    };
    std::vector<Case> cases;
    // Each case starts from a valid request and breaks one thing, so a refusal points at that one
    // change.
    const auto from = [](size_t method) { return remote::request_from_record(sample_record(method)); };
    {
        ch::Request r = from(move);
        // A well-formed I32 argument where the row's first parameter is a direction.
        r.arguments[0] = {ch::ArgTag::I32, 0, 4, 0, 0};
        cases.push_back({"direction as an int", r});
    }
    {
        ch::Request r = from(move);
        // The slot is emptied while argument_count still counts it.
        r.arguments[0] = {};
        cases.push_back({"required argument absent", r});
    }
    {
        ch::Request r = from(move);
        // Both the count and the slot are cleared, so the request lists fewer arguments than
        // move's row.
        r.argument_count = 0;
        r.arguments[0] = {};
        cases.push_back({"fewer arguments than the row", r});
    }
    {
        ch::Request r = from(call_number("get_id"));
        // One argument more than the get_id row lists.
        r.argument_count = 1;
        r.arguments[0] = {ch::ArgTag::I32, 0, 1, 0, 0};
        cases.push_back({"more arguments than the row", r});
    }
    {
        ch::Request r = from(build);
        // The kind code is overwritten in place with CORE, which this case treats as a kind no
        // builder bot builds.
        r.arguments[0].code = static_cast<uint8_t>(K::CORE);
        cases.push_back({"a kind no builder bot builds", r});
    }
    {
        ch::Request r = from(build);
        // The sample builds a CONVEYOR, which this case treats as a kind with a facing; clearing
        // the third argument leaves it without one.
        r.arguments[2] = {};
        cases.push_back({"a facing left out for a kind with one", r});
    }
    {
        // A BARRIER sample has its facing absent (see sample_record), and a DIRECTION is then put
        // into that slot.
        ch::Request r = remote::request_from_record(sample_record(build, K::BARRIER));
        r.arguments[2] = {ch::ArgTag::DIRECTION, static_cast<uint8_t>(Direction::EAST), 0, 0, 0};
        cases.push_back({"a facing for a kind without one", r});
    }
    if (store < kCallCount) {
        ch::Request r = from(store);
        for (int i = 0; i < r.argument_count; ++i)
            if (kCalls[store].params[i].kind == ArgKind::U32) r.arguments[i].value = uint64_t{UINT32_MAX} + 1;
        cases.push_back({"a store value past 32 bits", r});
    }
    // A case passes if decoding fails or, once decoded, record_from_request refuses it; the &&
    // runs the record check only on a decoded message.
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes;
        const auto decoded = through_codec(c.request, bytes);
        CallRecord record;
        // Either the codec or the record check refuses it.
        EXPECT_FALSE(decoded.ok() && remote::record_from_request(std::get<ch::Request>(decoded.message), record))
            << c.name;
    }
    std::vector<uint8_t> bytes;
    ch::Request unknown;
    // kCallCount is one past the last row, so the codec itself, given the call tables, must refuse
    // the request.
    unknown.method = static_cast<uint16_t>(kCallCount);
    EXPECT_FALSE(through_codec(unknown, bytes).ok()) << "a method past the table";
}

// Compares only the fields each kind uses, so differences in unused fields do not count.
bool same_answer(const Answer& a, const Answer& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case AnswerKind::NONE:
        case AnswerKind::END_TURN:
        case AnswerKind::OUT_OF_MEMORY: return true;
        case AnswerKind::BOOL:
        case AnswerKind::TITANIUM_OR_NONE: return a.flag == b.flag;
        case AnswerKind::UNSIGNED: return a.u64 == b.u64;
        // Compared bytewise, so 0.0 and -0.0 count as different even though == calls them equal.
        case AnswerKind::REAL: return std::memcmp(&a.real, &b.real, sizeof a.real) == 0;
        case AnswerKind::POSITION:
            return a.pos.x == b.pos.x && a.pos.y == b.pos.y && a.map_width == b.map_width &&
                   a.map_height == b.map_height;
        case AnswerKind::POSITION_OR_NONE:
            // The position and map are compared only when the flag is set.
            return a.flag == b.flag && (!a.flag || (a.pos.x == b.pos.x && a.pos.y == b.pos.y &&
                                                    a.map_width == b.map_width && a.map_height == b.map_height));
        case AnswerKind::POSITIONS:
            if (a.count != b.count || a.map_width != b.map_width || a.map_height != b.map_height) return false;
            for (int i = 0; i < a.count; ++i)
                if (a.tiles[i].x != b.tiles[i].x || a.tiles[i].y != b.tiles[i].y) return false;
            return true;
        case AnswerKind::IDS:
            if (a.count != b.count) return false;
            for (int i = 0; i < a.count; ++i)
                if (a.ids[i] != b.ids[i]) return false;
            return true;
        case AnswerKind::REFUSAL:
            return std::string_view(a.message, a.message_size) == std::string_view(b.message, b.message_size) &&
                   a.text_view() == b.text_view();
        case AnswerKind::INTERNAL_ERROR: return a.text_view() == b.text_view();
        // The other kinds, such as INT and the code kinds, carry their value in i32.
        default: return a.i32 == b.i32;
    }
}

// Sends `sent` as the channel answer for `method` through the codec and back. When `seen` is
// given, it receives the decoded channel answer, so callers can check fields Answer lacks, such as
// the end reason.
Answer round_trip(uint16_t method, const Answer& sent, ch::Answer* seen = nullptr) {
    // Room of kMaxValueLayout bytes handed to channel_answer; it stays on this frame until the
    // encode on the line below is done.
    uint8_t space[remote::kMaxValueLayout];
    std::vector<uint8_t> bytes;
    const auto decoded = through_codec(remote::channel_answer(method, sent, space), bytes);
    EXPECT_TRUE(decoded.ok()) << ch::to_text(decoded.error);
    Answer received;
    // Filled with a pattern so that any field answer_from_channel skips holds filler, not a value
    // that could match by chance.
    std::memset(&received, 0x5a, sizeof received);  // nothing is left from before
    // On a failed decode the filler is returned, and the caller's comparison fails too.
    if (!decoded.ok()) return received;
    const ch::Answer& message = std::get<ch::Answer>(decoded.message);
    if (seen) *seen = message;
    EXPECT_TRUE(remote::answer_from_channel(message, received));
    return received;
}

// One Answer is reused and changed between pushes, so each entry is a copy of its state at the
// moment of its push.
TEST(CallMessages, EveryAnswerKindSurvivesTheAnswer) {
    std::vector<Answer> answers;
    Answer a;
    a.set_none();
    answers.push_back(a);
    // For each flag, this pushes one BOOL, one TITANIUM_OR_NONE with the same flag, and one
    // POSITION_OR_NONE. With the flag false, that last answer still carries a position, which must
    // not matter.
    for (const bool flag : {false, true}) {
        a.set_bool(flag);
        answers.push_back(a);
        a.kind = AnswerKind::TITANIUM_OR_NONE;
        answers.push_back(a);
        a.kind = AnswerKind::POSITION_OR_NONE;
        a.set_pos({7, 0});
        a.set_map(30, 41);
        answers.push_back(a);
    }
    a.set_int(INT32_MIN);
    answers.push_back(a);
    for (const AnswerKind code : {AnswerKind::ID_OR_NONE, AnswerKind::TEAM, AnswerKind::ENTITY_TYPE,
                                  AnswerKind::DIRECTION, AnswerKind::ENVIRONMENT}) {
        // ID_OR_NONE carries kNone; the other code kinds carry 2.
        a.set_code(code, code == AnswerKind::ID_OR_NONE ? kNone : 2);
        answers.push_back(a);
    }
    a.set_unsigned(UINT64_MAX);
    answers.push_back(a);
    // Zero of both signs, a tiny value, and -1/3, which has no exact binary form; -0.0 is told
    // apart from 0.0 by the bytewise check.
    for (const double real : {0.0, -0.0, 1e-300, 3.25, -1.0 / 3.0}) {
        a.set_real(real);
        answers.push_back(a);
    }
    a.kind = AnswerKind::POSITION;
    a.set_pos({59, 60});
    a.set_map(60, 61);
    answers.push_back(a);
    // Empty, one tile, and the most tiles an answer holds. Tile i sits at (i % 80, i / 80); for
    // example, tile 85 is at (5, 1).
    for (const int count : {0, 1, kMaxAnswerTiles}) {
        a.kind = AnswerKind::POSITIONS;
        a.set_map(80, 80);
        a.count = count;
        for (int i = 0; i < count; ++i) a.tiles[i] = {i % 80, i / 80};
        answers.push_back(a);
    }
    for (const int count : {0, 3, kMaxAnswerIds}) {
        a.kind = AnswerKind::IDS;
        a.count = count;
        // Ids 1000, 1007, 1014 and so on.
        for (int i = 0; i < count; ++i) a.ids[i] = 1000 + 7 * i;
        answers.push_back(a);
    }
    a.set_refusal(Refusal{"Cannot move: the tile is taken", "by unit 12 \xe2\x80\x94 a builder bot"});
    answers.push_back(a);
    // A note of exactly kMaxAnswerText bytes, the largest allowed.
    a.set_refusal(Refusal{"store index 9 out of range (0..7)", std::string(kMaxAnswerText, 'n')});
    answers.push_back(a);
    a.kind = AnswerKind::INTERNAL_ERROR;
    a.set_text("the game is closed");
    answers.push_back(a);
    a.kind = AnswerKind::OUT_OF_MEMORY;
    answers.push_back(a);
    // Method 0 serves for all of them; how the method shapes END_TURN answers is checked in the
    // next test.
    for (const Answer& sent : answers)
        EXPECT_TRUE(same_answer(sent, round_trip(0, sent))) << "answer kind " << static_cast<int>(sent.kind);
}

// An END_TURN Answer has no field for why the turn ended; the channel answer's end_reason must
// follow the method, resign or self_destruct.
TEST(CallMessages, EndOfTurnSaysWhich) {
    Answer ended;
    ended.kind = AnswerKind::END_TURN;
    ch::Answer seen;
    EXPECT_EQ(round_trip(static_cast<uint16_t>(call_number("resign")), ended, &seen).kind, AnswerKind::END_TURN);
    EXPECT_EQ(seen.end_reason, ch::EndReason::RESIGN);
    round_trip(static_cast<uint16_t>(call_number("self_destruct")), ended, &seen);
    EXPECT_EQ(seen.end_reason, ch::EndReason::SELF_DESTRUCT);
}

// The team process refuses value bytes that are no value's layout.
TEST(CallMessages, TeamRefusesMalformedValues) {
    // Each value starts with an AnswerKind byte and breaks one layout rule.
    const std::vector<std::vector<uint8_t>> values = {
        {},                                                             // no kind
        {static_cast<uint8_t>(AnswerKind::REFUSAL)},                    // not a value kind
        {static_cast<uint8_t>(AnswerKind::BOOL), 2},                    // a flag of 2
        {static_cast<uint8_t>(AnswerKind::INT), 1, 2, 3},               // short
        {static_cast<uint8_t>(AnswerKind::NONE), 0},                    // bytes left over
        {static_cast<uint8_t>(AnswerKind::IDS), 0xff, 0xff, 0, 0},      // count over its limit
    };
    for (const auto& value : values) {
        // Only the value bytes are set; the rest of the message keeps its defaults.
        ch::Answer message;
        message.value = value;
        Answer out;
        EXPECT_FALSE(remote::answer_from_channel(message, out)) << "value of " << value.size() << " bytes";
    }
    ch::Answer refusal;
    refusal.outcome = ch::AnswerOutcome::REFUSAL;
    // A refusal whose text bytes are not valid UTF-8 must be refused as well.
    const std::vector<uint8_t> not_utf8 = {0xc0, 0x80};
    refusal.value = not_utf8;
    Answer out;
    EXPECT_FALSE(remote::answer_from_channel(refusal, out));
}

// What the rules answer real calls with crosses unchanged, refusals and
// their notes included.
TEST(CallMessages, RealAnswersOfEveryRowSurvive) {
    // A 20 by 20 open board with two team A units and one team B bot; new_turn is called before
    // any call is executed.
    Game game(fx::open_board(20, 20), 1, false);
    game.recorder.new_turn();
    const EntityId core = fx::place(game, K::CORE, Team::A, {5, 5});
    const EntityId bot = fx::place(game, K::BUILDER_BOT, Team::A, {8, 8});
    fx::place(game, K::BUILDER_BOT, Team::B, {10, 9});
    // Every row is executed for the core and then for the bot with the sample arguments, and
    // whatever the rules answer, success or refusal, must cross unchanged.
    for (const EntityId unit : {core, bot})
        for (size_t method = 0; method < kCallCount; ++method) {
            const CallRecord record = sample_record(method);
            Answer sent;
            execute_call(game, unit, record, sent);
            // The real method number is sent so that END_TURN answers get their end reason.
            EXPECT_TRUE(same_answer(sent, round_trip(static_cast<uint16_t>(method), sent)))
                << kCalls[method].name << " for unit " << unit;
            // This return leaves the whole test, so rows and units after the first END_TURN are
            // not run.
            if (sent.kind == AnswerKind::END_TURN) return;  // the unit is gone
        }
}

}  // namespace
}  // namespace tessar
