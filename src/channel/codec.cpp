/*
 * Encodes and decodes the messages between the engine and a team's process: a header of u32 total
 * length, u16 kind and u16 flags (zero), followed by a body laid out per kind. Encoding visits the
 * message variant with the write_body overloads, then patches the finished length into the first
 * four bytes. Decoding checks the header against the kind table, the caller's expected kinds and
 * the box capacity, maps the kind to its variant alternative through the order arrays, and reads
 * the body with BodyReader, which keeps the first failure and requires the body to be used up
 * exactly. Reserved bytes, and any field that a message's outcome or tag does not use, must be
 * zero or empty, so each message has one encoding. Every text field must also pass the UTF-8
 * check.
 */
#include "codec.hpp"

#include <type_traits>

#include "wire.hpp"

namespace tessar::channel {

namespace {

// ------------------------------------------------------------ the kind table

struct KindInfo {
    Kind kind;
    const char* name;
    // Which side may send the kind: decode_variant reports a kind from the other side as
    // UNKNOWN_KIND, the same as a number no entry carries.
    Sender sender;
};

// find_kind searches this table linearly, so a wire number missing from it is unknown everywhere:
// to_text gives "unknown", is_known gives false, and sender_of falls back to ENGINE.
constexpr KindInfo kKindTable[] = {
    {Kind::START, "start", Sender::ENGINE},         {Kind::TRIAL_LOAD, "trial_load", Sender::ENGINE},
    {Kind::INIT_UNIT, "init_unit", Sender::ENGINE}, {Kind::TURN, "turn", Sender::ENGINE},
    {Kind::ANSWER, "answer", Sender::ENGINE},       {Kind::COLLECT, "collect", Sender::ENGINE},
    {Kind::END_UNIT, "end_unit", Sender::ENGINE},   {Kind::END_ALL, "end_all", Sender::ENGINE},
    {Kind::LOADED, "loaded", Sender::TEAM},         {Kind::UNIT_READY, "unit_ready", Sender::TEAM},
    {Kind::REQUEST, "request", Sender::TEAM},       {Kind::TURN_END, "turn_end", Sender::TEAM},
    {Kind::DONE, "done", Sender::TEAM},
};

const KindInfo* find_kind(uint16_t number) {
    for (const KindInfo& info : kKindTable)
        if (static_cast<uint16_t>(info.kind) == number) return &info;
    return nullptr;
}

// The variant alternatives in the order of their kinds.
constexpr Kind kEngineKinds[] = {Kind::START,  Kind::TRIAL_LOAD, Kind::INIT_UNIT, Kind::TURN,
                                 Kind::ANSWER, Kind::COLLECT,    Kind::END_UNIT,  Kind::END_ALL};
constexpr Kind kTeamKinds[] = {Kind::LOADED, Kind::UNIT_READY, Kind::REQUEST, Kind::TURN_END, Kind::DONE};
// kind_of indexes these arrays by variant index, and decode_variant searches them for the
// alternative to emplace, so adding an alternative without listing its kind fails to compile.
static_assert(std::size(kEngineKinds) == std::variant_size_v<EngineMessage>);
static_assert(std::size(kTeamKinds) == std::variant_size_v<TeamMessage>);

// A request's argument: tag u8, code u8, reserved u16, x i32, y i32, value u64.
constexpr size_t kArgumentSlotSize = 20;

// ------------------------------------------------------------------ writing

void write_reserved(WireWriter& w, size_t count) {
    // Every reserved byte is written as zero, because BodyReader::reserved refuses any nonzero one
    // with RESERVED_SET.
    for (size_t i = 0; i < count; ++i) w.put(uint8_t{0});
}

void write_body(WireWriter& w, const Start& m) {
    // Each field's width is that of its member's type, and read_body must read the same types in
    // the same order; changing one member's type shifts every later field on the wire.
    w.put(m.protocol_version);
    w.put(m.team);
    w.put(static_cast<uint8_t>(m.mode));
    write_reserved(w, 2);
    w.put(m.time_limit_ms);
    w.put(m.turn_output_limit);
    w.put(m.team_output_limit);
    // BodyReader::text reads a u32 size followed by that many bytes, so counted must write the
    // same shape.
    w.counted(m.engine_py_path);
}
void write_body(WireWriter&, const TrialLoad&) {}
void write_body(WireWriter& w, const InitUnit& m) {
    w.put(m.unit);
    w.put(m.kind);
    write_reserved(w, 3);
    w.put(m.round);
}
void write_body(WireWriter& w, const Turn& m) {
    w.put(m.unit);
    w.put(m.round);
    w.put(m.budget_ns);
    w.counted(m.view);
}
// The reader refuses an answer whose unused fields are set: the end reason is allowed only with
// END_TURN, the refusal code only with REFUSAL, the value only with VALUE or REFUSAL, and the text
// only with REFUSAL or INTERNAL_ERROR.
void write_body(WireWriter& w, const Answer& m) {
    w.put(static_cast<uint8_t>(m.outcome));
    w.put(static_cast<uint8_t>(m.end_reason));
    w.put(m.refusal_code);
    w.counted(m.value);
    w.counted(m.text);
    w.counted(m.view);
}
void write_body(WireWriter& w, const Collect& m) { w.put(m.unit); }
void write_body(WireWriter& w, const EndUnit& m) { w.put(m.unit); }
void write_body(WireWriter&, const EndAll&) {}
void write_body(WireWriter& w, const Loaded& m) {
    w.put(static_cast<uint8_t>(m.outcome));
    write_reserved(w, 3);
    w.counted(m.failure);
}
void write_body(WireWriter& w, const UnitReady& m) {
    w.put(static_cast<uint8_t>(m.ok ? 1 : 0));
    write_reserved(w, 3);
    w.counted(m.failure);
    w.counted(m.stderr_text);
    w.counted(m.error);
    w.counted(m.traceback);
}
void write_body(WireWriter& w, const Request& m) {
    w.put(m.method);
    w.put(m.argument_count);
    write_reserved(w, 1);
    // The reader always reads kMaxArguments slots and requires each slot past argument_count to
    // equal Argument{}, so every entry is written, including the unused ones.
    for (const Argument& a : m.arguments) {
        // The aggregate initializer zeroes the rest of the slot, which keeps bytes 2 and 3
        // reserved; x, y and value are copied in native byte order at offsets 4, 8 and 12.
        uint8_t slot[kArgumentSlotSize] = {static_cast<uint8_t>(a.tag), a.code};
        std::memcpy(slot + 4, &a.x, 4);
        std::memcpy(slot + 8, &a.y, 4);
        std::memcpy(slot + 12, &a.value, 8);
        w.bytes(slot, sizeof slot);
    }
    w.counted(m.text);
}
void write_body(WireWriter& w, const TurnEnd& m) {
    w.put(static_cast<uint8_t>(m.how));
    w.put(static_cast<uint8_t>(m.swallowed ? 1 : 0));
    write_reserved(w, 2);
    w.counted(m.printed);
    w.counted(m.stderr_text);
    w.counted(m.traceback);
}
void write_body(WireWriter&, const Done&) {}

template <typename Variant>
size_t encode_variant(const Variant& message, Kind kind, std::span<uint8_t> out) {
    WireWriter w(out);
    w.put(uint32_t{0});  // the length, filled in below
    w.put(static_cast<uint16_t>(kind));
    w.put(uint16_t{0});  // flags: none defined
    std::visit([&](const auto& m) { write_body(w, m); }, message);
    // The length counts the header as well as the body: a Collect, for instance, is the header
    // plus its 4-byte unit.
    const uint32_t length = static_cast<uint32_t>(w.used());
    std::memcpy(w.data(), &length, sizeof length);
    return w.used();
}

// ------------------------------------------------------------------ reading

// Reads fields in order and keeps the first failure; after one, every read
// gives a zero value and the rest of the message is not looked at.
class BodyReader {
public:
    explicit BodyReader(std::span<const uint8_t> body) : r_(body) {}

    template <typename T>
    T field() {
        T value{};
        // After a failure no more bytes are consumed and the value stays zero-initialised.
        if (error_ == DecodeError::NONE && !r_.get(value)) fail(DecodeError::TRUNCATED);
        return value;
    }
    // A code below `count`.
    template <typename Enum>
    Enum code(uint8_t count) {
        const uint8_t value = field<uint8_t>();
        check(value < count, DecodeError::FIELD_OUT_OF_RANGE);
        // An out-of-range code is still cast and returned, so callers test failed() before relying
        // on it.
        return static_cast<Enum>(value);
    }
    void reserved(size_t count) {
        for (size_t i = 0; i < count; ++i) check(field<uint8_t>() == 0, DecodeError::RESERVED_SET);
    }
    // The next `size` bytes, in place; empty after a failure.
    std::span<const uint8_t> block(size_t size) {
        std::span<const uint8_t> out;
        if (error_ == DecodeError::NONE && !r_.take(size, out)) fail(DecodeError::TRUNCATED);
        return out;
    }
    std::span<const uint8_t> bytes(size_t maximum) {
        const uint32_t size = field<uint32_t>();
        std::span<const uint8_t> out;
        if (error_ != DecodeError::NONE) return out;
        // The limit is tested before the take, so a huge declared size is reported as
        // COUNT_OVER_LIMIT rather than as TRUNCATED.
        if (size > maximum) {
            fail(DecodeError::COUNT_OVER_LIMIT);
        } else if (!r_.take(size, out)) {
            fail(DecodeError::TRUNCATED);
        }
        return out;
    }
    std::string_view text(size_t maximum) {
        const uint32_t size = field<uint32_t>();
        std::span<const uint8_t> raw;
        if (error_ != DecodeError::NONE) return {};
        if (size > maximum) {
            fail(DecodeError::TEXT_OVER_LIMIT);
            return {};
        }
        if (!r_.take(size, raw)) {
            fail(DecodeError::TRUNCATED);
            return {};
        }
        // The view points into the message bytes, so the decoded message refers to the caller's
        // buffer, which must outlive it.
        const std::string_view out(reinterpret_cast<const char*>(raw.data()), raw.size());
        // Invalid UTF-8 records the failure but still returns the view; the caller's final error
        // makes the message unusable.
        check(is_valid_utf8(out), DecodeError::INVALID_UTF8);
        return out;
    }
    void check(bool condition, DecodeError error) {
        if (!condition) fail(error);
    }
    // The result once every field has been read: nothing may be left over.
    DecodeError finish() {
        // Leftover bytes after the last field turn an otherwise valid body into LENGTH_MISMATCH.
        if (error_ == DecodeError::NONE && r_.left() != 0) fail(DecodeError::LENGTH_MISMATCH);
        return error_;
    }
    bool failed() const { return error_ != DecodeError::NONE; }

private:
    void fail(DecodeError error) {
        if (error_ == DecodeError::NONE) error_ = error;
    }

    WireReader r_;
    DecodeError error_ = DecodeError::NONE;
};

// Unit ids on the wire are positive, so zero and negative ids are refused.
bool valid_unit(int32_t unit) { return unit > 0; }

void read_body(BodyReader& b, Start& m, const TableSizes&) {
    m.protocol_version = b.field<uint32_t>();
    // Another build's message may be laid out differently: the version is
    // checked first, so that its failure is the one reported.
    b.check(b.failed() || m.protocol_version == kProtocolVersion, DecodeError::UNSUPPORTED_VERSION);
    m.team = b.field<uint8_t>();
    b.check(m.team < kTeamCount, DecodeError::FIELD_OUT_OF_RANGE);
    m.mode = b.code<BotMode>(kBotModeCount);
    b.reserved(2);
    m.time_limit_ms = b.field<uint64_t>();
    m.turn_output_limit = b.field<uint32_t>();
    m.team_output_limit = b.field<uint32_t>();
    m.engine_py_path = b.text(kMaxPathText);
}
void read_body(BodyReader&, TrialLoad&, const TableSizes&) {}
void read_body(BodyReader& b, InitUnit& m, const TableSizes&) {
    m.unit = b.field<int32_t>();
    b.check(valid_unit(m.unit), DecodeError::FIELD_OUT_OF_RANGE);
    m.kind = b.field<uint8_t>();
    b.check(m.kind < kEntityKindCount, DecodeError::FIELD_OUT_OF_RANGE);
    b.reserved(3);
    m.round = b.field<int32_t>();
    b.check(m.round >= 0, DecodeError::FIELD_OUT_OF_RANGE);
}
void read_body(BodyReader& b, Turn& m, const TableSizes&) {
    m.unit = b.field<int32_t>();
    b.check(valid_unit(m.unit), DecodeError::FIELD_OUT_OF_RANGE);
    m.round = b.field<int32_t>();
    b.check(m.round >= 0, DecodeError::FIELD_OUT_OF_RANGE);
    m.budget_ns = b.field<uint64_t>();
    m.view = b.bytes(kMaxViewBytes);
}
void read_body(BodyReader& b, Answer& m, const TableSizes& tables) {
    m.outcome = b.code<AnswerOutcome>(kAnswerOutcomeCount);
    const uint8_t end_reason = b.field<uint8_t>();
    m.refusal_code = b.field<uint16_t>();
    m.value = b.bytes(kMaxValueBytes);
    m.text = b.text(kMaxNoteText);
    m.view = b.bytes(kMaxViewBytes);
    // After a read failure the fields hold zeros and empties, so the cross-checks below are
    // skipped and the first error stands.
    if (b.failed()) return;
    // What the outcome does not use is zero and empty.
    const bool ending = m.outcome == AnswerOutcome::END_TURN;
    const bool refusing = m.outcome == AnswerOutcome::REFUSAL;
    // Example: outcome VALUE with refusal code 3 leaves refusing false and the code nonzero, so
    // the check fails with RESERVED_SET.
    b.check((ending || end_reason == 0) && (refusing || m.refusal_code == 0) &&
                (m.outcome == AnswerOutcome::VALUE || refusing || m.value.empty()) &&
                (refusing || m.outcome == AnswerOutcome::INTERNAL_ERROR || m.text.empty()),
            DecodeError::RESERVED_SET);
    // This runs after the reserved check, so a nonzero end reason on a non-ending answer is
    // reported as RESERVED_SET, not as out of range.
    b.check(end_reason < kEndReasonCount, DecodeError::FIELD_OUT_OF_RANGE);
    // Refusal codes are bounded by the size of the refusal table that the caller passes in.
    b.check(!refusing || m.refusal_code < tables.refusals, DecodeError::FIELD_OUT_OF_RANGE);
    m.end_reason = static_cast<EndReason>(end_reason);
}
void read_body(BodyReader& b, Collect& m, const TableSizes&) {
    m.unit = b.field<int32_t>();
    b.check(valid_unit(m.unit), DecodeError::FIELD_OUT_OF_RANGE);
}
void read_body(BodyReader& b, EndUnit& m, const TableSizes&) {
    m.unit = b.field<int32_t>();
    b.check(valid_unit(m.unit), DecodeError::FIELD_OUT_OF_RANGE);
}
void read_body(BodyReader&, EndAll&, const TableSizes&) {}

void read_body(BodyReader& b, Loaded& m, const TableSizes&) {
    m.outcome = b.code<LoadOutcome>(kLoadOutcomeCount);
    b.reserved(3);
    m.failure = b.text(kMaxFailureText);
    // A successful load must carry an empty failure text.
    b.check(b.failed() || m.outcome != LoadOutcome::OK || m.failure.empty(), DecodeError::RESERVED_SET);
}
void read_body(BodyReader& b, UnitReady& m, const TableSizes&) {
    // The flag byte must be 0 or 1; any other value fails the range check.
    m.ok = b.code<uint8_t>(2) == 1;
    b.reserved(3);
    m.failure = b.text(kMaxFailureText);
    m.stderr_text = b.text(kMaxOutputText);
    m.error = b.text(kMaxNoteText);
    m.traceback = b.text(kMaxOutputText);
    // A ready unit may still carry stderr text, but not a failure, an error or a traceback.
    b.check(b.failed() || !m.ok || (m.failure.empty() && m.error.empty() && m.traceback.empty()),
            DecodeError::RESERVED_SET);
}

void read_argument(BodyReader& b, Argument& a) {
    const std::span<const uint8_t> slot = b.block(kArgumentSlotSize);
    // After a failed block the slot is empty, so returning here avoids indexing into it.
    if (b.failed()) return;
    b.check(slot[0] < kArgTagCount, DecodeError::FIELD_OUT_OF_RANGE);
    b.check(slot[2] == 0 && slot[3] == 0, DecodeError::RESERVED_SET);
    a.tag = static_cast<ArgTag>(slot[0]);
    a.code = slot[1];
    std::memcpy(&a.x, slot.data() + 4, 4);
    std::memcpy(&a.y, slot.data() + 8, 4);
    std::memcpy(&a.value, slot.data() + 12, 8);
    // An unknown tag stops the checks here, so the per-tag rules below never run on it.
    if (b.failed()) return;
    const bool has_code = a.tag == ArgTag::DIRECTION || a.tag == ArgTag::ENTITY_KIND || a.tag == ArgTag::TURRET_KIND;
    const bool has_x = a.tag == ArgTag::I32 || a.tag == ArgTag::POSITION;
    // Only POSITION uses both x and y, I32 uses x alone, U64 uses value, and the three code tags
    // use code; an I32 argument with y set to 5 is RESERVED_SET.
    b.check((has_code || a.code == 0) && (has_x || a.x == 0) && (a.tag == ArgTag::POSITION || a.y == 0) &&
                (a.tag == ArgTag::U64 || a.value == 0),
            DecodeError::RESERVED_SET);
    switch (a.tag) {
        case ArgTag::DIRECTION: b.check(a.code < kDirectionCount, DecodeError::FIELD_OUT_OF_RANGE); break;
        case ArgTag::ENTITY_KIND: b.check(a.code < kEntityKindCount, DecodeError::FIELD_OUT_OF_RANGE); break;
        case ArgTag::TURRET_KIND:
            // Turret kinds occupy the entity-kind codes from kFirstTurretKind up to
            // kEntityKindCount.
            b.check(a.code >= kFirstTurretKind && a.code < kEntityKindCount, DecodeError::FIELD_OUT_OF_RANGE);
            break;
        default: break;
    }
}

void read_body(BodyReader& b, Request& m, const TableSizes& tables) {
    m.method = b.field<uint16_t>();
    b.check(m.method < tables.methods, DecodeError::FIELD_OUT_OF_RANGE);
    m.argument_count = b.field<uint8_t>();
    b.check(m.argument_count <= kMaxArguments, DecodeError::COUNT_OVER_LIMIT);
    b.reserved(1);
    int texts = 0;
    // All kMaxArguments slots are read, whatever the count says, so a request's body size is fixed
    // apart from its text.
    for (int i = 0; i < kMaxArguments; ++i) {
        Argument& a = m.arguments[i];
        read_argument(b, a);
        if (i >= m.argument_count) b.check(a == Argument{}, DecodeError::RESERVED_SET);
        if (a.tag == ArgTag::TEXT) ++texts;
    }
    b.check(texts <= 1, DecodeError::COUNT_OVER_LIMIT);
    m.text = b.text(kMaxArgumentText);
    // Trailing text may appear only when one argument is tagged TEXT; that argument's text may
    // itself be empty.
    b.check(b.failed() || texts == 1 || m.text.empty(), DecodeError::RESERVED_SET);
}
void read_body(BodyReader& b, TurnEnd& m, const TableSizes&) {
    m.how = b.code<RunEnd>(kRunEndCount);
    m.swallowed = b.code<uint8_t>(2) == 1;
    b.reserved(2);
    m.printed = b.text(kMaxOutputText);
    m.stderr_text = b.text(kMaxOutputText);
    m.traceback = b.text(kMaxOutputText);
}
void read_body(BodyReader&, Done&, const TableSizes&) {}

// Compile-time recursion turns the runtime index into emplace<I>; an index past the last
// alternative falls through to UNKNOWN_KIND.
template <typename Variant, size_t I = 0>
DecodeError read_alternative(size_t index, BodyReader& b, Variant& out, const TableSizes& tables) {
    if constexpr (I < std::variant_size_v<Variant>) {
        if (index == I) {
            auto& m = out.template emplace<I>();
            read_body(b, m, tables);
            return b.finish();
        }
        return read_alternative<Variant, I + 1>(index, b, out, tables);
    } else {
        return DecodeError::UNKNOWN_KIND;
    }
}

template <typename Variant, size_t N>
Decoded<Variant> decode_variant(std::span<const uint8_t> bytes, size_t box_capacity, KindSet expected,
                                const TableSizes& tables, Sender sender, const Kind (&order)[N]) {
    Decoded<Variant> result;
    auto refuse = [&](DecodeError error) {
        result.error = error;
        return result;
    };
    // The order of the checks below decides which error is reported: with 12 bytes in hand, a
    // declared length of 16 is TRUNCATED, while a declared length of 10 is LENGTH_MISMATCH.
    if (bytes.size() < kHeaderSize) return refuse(DecodeError::TRUNCATED);
    // An empty expected set means no message may arrive at this point.
    if (expected == 0) return refuse(DecodeError::UNEXPECTED);
    uint32_t length;
    uint16_t kind, flags;
    std::memcpy(&length, bytes.data(), 4);
    std::memcpy(&kind, bytes.data() + 4, 2);
    std::memcpy(&flags, bytes.data() + 6, 2);
    const KindInfo* info = find_kind(kind);
    if (!info || info->sender != sender) return refuse(DecodeError::UNKNOWN_KIND);
    if (!(expected & kind_bit(info->kind))) return refuse(DecodeError::UNEXPECTED);
    if (length < kHeaderSize) return refuse(DecodeError::TRUNCATED);
    // Capacity is tested before the bytes in hand, so an oversized declaration reports OVERSIZE
    // even when the bytes are also short.
    if (length > box_capacity) return refuse(DecodeError::OVERSIZE);
    if (length > bytes.size()) return refuse(DecodeError::TRUNCATED);
    if (length < bytes.size()) return refuse(DecodeError::LENGTH_MISMATCH);
    if (flags != 0) return refuse(DecodeError::RESERVED_SET);
    size_t index = 0;
    while (order[index] != info->kind) ++index;
    BodyReader body(bytes.subspan(kHeaderSize));
    // refuse also serves for success: it returns the message with the error NONE.
    return refuse(read_alternative<Variant>(index, body, result.message, tables));
}

}  // namespace

const char* to_text(DecodeError error) {
    switch (error) {
        case DecodeError::NONE: return "valid";
        case DecodeError::UNEXPECTED: return "unexpected message";
        case DecodeError::UNKNOWN_KIND: return "unknown message kind";
        case DecodeError::TRUNCATED: return "truncated message";
        case DecodeError::OVERSIZE: return "message larger than its box";
        case DecodeError::LENGTH_MISMATCH: return "message longer than its fields";
        case DecodeError::RESERVED_SET: return "reserved or unused field set";
        case DecodeError::FIELD_OUT_OF_RANGE: return "field out of range";
        case DecodeError::COUNT_OVER_LIMIT: return "count over its limit";
        case DecodeError::TEXT_OVER_LIMIT: return "text over its limit";
        case DecodeError::INVALID_UTF8: return "text not valid UTF-8";
        case DecodeError::UNSUPPORTED_VERSION: return "unsupported protocol version";
    }
    return "unknown error";
}

const char* to_text(Kind kind) {
    const KindInfo* info = find_kind(static_cast<uint16_t>(kind));
    return info ? info->name : "unknown";
}

bool is_known(uint16_t kind) { return find_kind(kind) != nullptr; }

Sender sender_of(Kind kind) {
    const KindInfo* info = find_kind(static_cast<uint16_t>(kind));
    // An unknown kind falls back to ENGINE, so callers test is_known first when the difference
    // matters.
    return info ? info->sender : Sender::ENGINE;
}

Kind kind_of(const EngineMessage& message) { return kEngineKinds[message.index()]; }
Kind kind_of(const TeamMessage& message) { return kTeamKinds[message.index()]; }

size_t encode(const EngineMessage& message, std::span<uint8_t> out) {
    return encode_variant(message, kind_of(message), out);
}
size_t encode(const TeamMessage& message, std::span<uint8_t> out) {
    return encode_variant(message, kind_of(message), out);
}

Decoded<EngineMessage> decode_engine_message(std::span<const uint8_t> bytes, size_t box_capacity,
                                             KindSet expected, const TableSizes& tables) {
    return decode_variant<EngineMessage>(bytes, box_capacity, expected, tables, Sender::ENGINE, kEngineKinds);
}
Decoded<TeamMessage> decode_team_message(std::span<const uint8_t> bytes, size_t box_capacity, KindSet expected,
                                         const TableSizes& tables) {
    return decode_variant<TeamMessage>(bytes, box_capacity, expected, tables, Sender::TEAM, kTeamKinds);
}

// Reads only the declared length from the header, without checking it, so a caller can size a read
// before the whole message is in.
bool read_declared_length(std::span<const uint8_t> bytes, uint32_t& length) {
    if (bytes.size() < kHeaderSize) return false;
    std::memcpy(&length, bytes.data(), 4);
    return true;
}

// ------------------------------------------------------------------ UTF-8

bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        // Printed text is mostly ASCII: eight bytes at a time while it lasts.
        for (uint64_t chunk; end - p >= 8; p += 8) {
            std::memcpy(&chunk, p, 8);
            // The mask tests the high bit of all eight bytes; on a hit, p stays at the chunk's
            // start and the bytes are then checked one at a time.
            if (chunk & 0x8080808080808080ull) break;
        }
        if (p == end) break;
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra;
        uint32_t lowest, code;
        if ((c & 0xE0) == 0xC0) {
            extra = 1, lowest = 0x80, code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, lowest = 0x800, code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, lowest = 0x10000, code = c & 0x07;
        } else {
            return false;  // a continuation byte first, or 0xF8 and above
        }
        // A lead byte needs `extra` bytes after it: a three-byte lead 0xE2 with only two bytes
        // left gives end - p = 2, which is not above 2, so the text is refused.
        if (end - p <= extra) return false;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            code = (code << 6) | (p[i] & 0x3F);
        }
        // Refuses overlong forms, values past U+10FFFF and surrogates: C0 80 decodes to 0, below
        // lowest 0x80, so it fails.
        if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        p += extra + 1;
    }
    return true;
}

}  // namespace tessar::channel
