/*
 * Converts Controller calls and their answers between the in-process CallRecord and Answer forms
 * and the channel's Request and Answer messages. A team process sends request_from_record's
 * request and reads the reply with answer_from_channel; the engine rebuilds the record with
 * record_from_request and turns the rules side's answer into a message with channel_answer. Wire
 * tags come from tag_of in both directions, and value bytes from lay_out_value and read_value,
 * which must keep the same layout.
 */
#include "call_messages.hpp"

#include <bit>
#include <cstring>
#include <string_view>

#include "../calls/call_table.hpp"
#include "../calls/execute.hpp"
#include "../channel/wire.hpp"

namespace tessar::remote {

namespace {

using channel::ArgTag;
using channel::Argument;

// Several parameter kinds share one wire tag: the optional and unnoted ints travel as I32, the
// build extra as DIRECTION, U32 as U64. A kind outside the switch maps to ABSENT.
// record_from_request checks incoming tags against this, so a change here changes which requests
// are accepted.
ArgTag tag_of(ArgKind kind) {
    switch (kind) {
        case ArgKind::I32:
        case ArgKind::OPTIONAL_I32:
        case ArgKind::I32_UNNOTED: return ArgTag::I32;
        case ArgKind::POSITION: return ArgTag::POSITION;
        case ArgKind::DIRECTION:
        case ArgKind::OPTIONAL_BUILD_EXTRA: return ArgTag::DIRECTION;
        case ArgKind::TURRET_TYPE: return ArgTag::TURRET_KIND;
        case ArgKind::BUILD_KIND: return ArgTag::ENTITY_KIND;
        case ArgKind::U64:
        case ArgKind::U32: return ArgTag::U64;
        case ArgKind::OPTIONAL_TEXT: return ArgTag::TEXT;
    }
    return ArgTag::ABSENT;
}

// An argument the binder left out stays a default Argument. A TEXT argument carries no payload
// here; request_from_record moves its text into the request.
Argument argument_of(ArgKind kind, const CallArg& arg) {
    Argument out;
    if (!arg.present) return out;
    out.tag = tag_of(kind);
    switch (out.tag) {
        case ArgTag::I32: out.x = arg.i32; break;
        case ArgTag::POSITION:
            out.x = arg.pos.x;
            out.y = arg.pos.y;
            break;
        case ArgTag::DIRECTION: out.code = static_cast<uint8_t>(arg.direction); break;
        case ArgTag::TURRET_KIND:
        case ArgTag::ENTITY_KIND: out.code = static_cast<uint8_t>(arg.kind); break;
        case ArgTag::U64: out.value = arg.u64; break;
        default: break;
    }
    return out;
}

// ------------------------------------------------------------ value layout
//
// kind u8, then by kind: a flag u8 (BOOL, TITANIUM_OR_NONE); an i32 (the
// codes and ints); a u64 (UNSIGNED; REAL as its bits); the map's width and
// height and x, y (POSITION; POSITION_OR_NONE after its flag); the map's
// size, a u32 count and x, y per tile (POSITIONS); a u32 count and an i32 per
// id (IDS). OUT_OF_MEMORY and NONE carry nothing more.

bool is_i32_kind(AnswerKind kind) {
    return kind == AnswerKind::INT || kind == AnswerKind::ID_OR_NONE || kind == AnswerKind::TEAM ||
           kind == AnswerKind::ENTITY_TYPE || kind == AnswerKind::DIRECTION || kind == AnswerKind::ENVIRONMENT;
}

// Writes the kind byte, then the kind's payload, and returns the bytes written; for example an IDS
// answer with two ids takes 1 + 4 + 2·4 = 13 bytes. Kinds with no payload and no i32, such as NONE
// and OUT_OF_MEMORY, are the kind byte alone.
size_t lay_out_value(const Answer& a, std::span<uint8_t> space) {
    channel::WireWriter w(space);
    w.put(static_cast<uint8_t>(a.kind));
    const auto put_map_and_pos = [&] {
        w.put(a.map_width);
        w.put(a.map_height);
        w.put(a.pos.x);
        w.put(a.pos.y);
    };
    switch (a.kind) {
        case AnswerKind::BOOL:
        case AnswerKind::TITANIUM_OR_NONE: w.put(static_cast<uint8_t>(a.flag ? 1 : 0)); break;
        case AnswerKind::UNSIGNED: w.put(a.u64); break;
        // The double's bits go across unchanged; read_value casts them back.
        case AnswerKind::REAL: w.put(std::bit_cast<uint64_t>(a.real)); break;
        case AnswerKind::POSITION: put_map_and_pos(); break;
        case AnswerKind::POSITION_OR_NONE:
            w.put(static_cast<uint8_t>(a.flag ? 1 : 0));
            if (a.flag) put_map_and_pos();
            break;
        case AnswerKind::POSITIONS:
            w.put(a.map_width);
            w.put(a.map_height);
            w.put(static_cast<uint32_t>(a.count));
            for (int i = 0; i < a.count; ++i) {
                w.put(a.tiles[i].x);
                w.put(a.tiles[i].y);
            }
            break;
        case AnswerKind::IDS:
            w.put(static_cast<uint32_t>(a.count));
            for (int i = 0; i < a.count; ++i) w.put(static_cast<int32_t>(a.ids[i]));
            break;
        default:
            if (is_i32_kind(a.kind)) w.put(a.i32);
            break;
    }
    return w.used();
}

// Only 0 or 1 is a flag; any other byte makes the value invalid.
bool read_flag(channel::WireReader& r, bool& flag) {
    uint8_t byte = 0;
    if (!r.get(byte) || byte > 1) return false;
    flag = byte == 1;
    return true;
}

// Fills a from bytes laid out by lay_out_value, failing on an unknown kind, a bad flag, a count
// over its limit, a short read or leftover bytes.
bool read_value(std::span<const uint8_t> bytes, Answer& a) {
    channel::WireReader r(bytes);
    uint8_t kind = 0;
    if (!r.get(kind)) return false;
    a.kind = static_cast<AnswerKind>(kind);
    // OUT_OF_MEMORY is admitted besides the value kinds because channel_answer sends it as a VALUE
    // outcome.
    if (!(a.is_value() || a.kind == AnswerKind::OUT_OF_MEMORY)) return false;
    const auto read_map_and_pos = [&] {
        return r.get(a.map_width) && r.get(a.map_height) && r.get(a.pos.x) && r.get(a.pos.y);
    };
    bool ok = true;
    switch (a.kind) {
        case AnswerKind::NONE:
        case AnswerKind::OUT_OF_MEMORY: break;
        case AnswerKind::BOOL:
        case AnswerKind::TITANIUM_OR_NONE: ok = read_flag(r, a.flag); break;
        case AnswerKind::UNSIGNED: ok = r.get(a.u64); break;
        case AnswerKind::REAL: {
            uint64_t bits = 0;
            ok = r.get(bits);
            a.real = std::bit_cast<double>(bits);
            break;
        }
        case AnswerKind::POSITION: ok = read_map_and_pos(); break;
        case AnswerKind::POSITION_OR_NONE: ok = read_flag(r, a.flag) && (!a.flag || read_map_and_pos()); break;
        case AnswerKind::POSITIONS: {
            uint32_t count = 0;
            // The count is checked against kMaxAnswerTiles before any tile is read into a.tiles,
            // and a failed read leaves the count at 0.
            ok = r.get(a.map_width) && r.get(a.map_height) && r.get(count) && count <= kMaxAnswerTiles;
            a.count = ok ? static_cast<int32_t>(count) : 0;
            for (int i = 0; ok && i < a.count; ++i) ok = r.get(a.tiles[i].x) && r.get(a.tiles[i].y);
            break;
        }
        case AnswerKind::IDS: {
            uint32_t count = 0;
            ok = r.get(count) && count <= kMaxAnswerIds;
            a.count = ok ? static_cast<int32_t>(count) : 0;
            for (int i = 0; ok && i < a.count; ++i) {
                int32_t id = 0;
                ok = r.get(id);
                a.ids[i] = static_cast<EntityId>(id);
            }
            break;
        }
        // Every other admitted kind is read as one i32, the counterpart of lay_out_value's i32
        // kinds.
        default: ok = r.get(a.i32); break;
    }
    // Trailing bytes after the payload reject the value, e.g. a BOOL followed by a second byte.
    return ok && r.left() == 0;
}

std::string_view bounded(std::string_view text, size_t limit) { return text.substr(0, std::min(text.size(), limit)); }

}  // namespace

channel::TableSizes call_tables() { return {.methods = static_cast<uint16_t>(kCallCount), .refusals = 1}; }

channel::Request request_from_record(const CallRecord& call) {
    channel::Request request;
    request.method = call.method;
    // An unknown method goes out with no arguments filled; record_from_request rejects it on the
    // engine's side.
    if (call.method >= kCallCount) return request;
    const CallSpec& row = kCalls[call.method];
    request.argument_count = static_cast<uint8_t>(row.param_count);
    for (int i = 0; i < row.param_count; ++i) {
        request.arguments[i] = argument_of(row.params[i].kind, call.args[i]);
        if (request.arguments[i].tag == ArgTag::TEXT) request.text = call.args[i].text_view();
    }
    return request;
}

bool record_from_request(const channel::Request& request, CallRecord& out) {
    if (request.method >= kCallCount) return false;
    const CallSpec& row = kCalls[request.method];
    if (request.argument_count != row.param_count) return false;
    out.method = request.method;
    // Every slot is reset, so slots past the row's parameter count hold defaults rather than
    // values from an earlier record.
    for (int i = 0; i < kMaxParams; ++i) out.args[i] = CallArg{};
    for (int i = 0; i < row.param_count; ++i) {
        const Argument& a = request.arguments[i];
        CallArg& arg = out.args[i];
        arg.present = a.tag != ArgTag::ABSENT;
        if (!arg.present) continue;
        // A present argument must carry exactly the tag its parameter kind maps to, e.g. a
        // POSITION argument for an I32 parameter fails the whole request.
        if (a.tag != tag_of(row.params[i].kind)) return false;
        switch (a.tag) {
            case ArgTag::I32: arg.i32 = a.x; break;
            case ArgTag::POSITION: arg.pos = Pos{a.x, a.y}; break;
            case ArgTag::DIRECTION: arg.direction = static_cast<Direction>(a.code); break;
            case ArgTag::TURRET_KIND:
            case ArgTag::ENTITY_KIND: arg.kind = static_cast<EntityType>(a.code); break;
            case ArgTag::U64: arg.u64 = a.value; break;
            case ArgTag::TEXT:
                arg.text = request.text.data();
                arg.text_size = static_cast<uint32_t>(request.text.size());
                break;
            default: return false;
        }
    }
    // A kind without a facing still gets one from the binder (CENTRE), which
    // the request leaves absent.
    if (row.param_count == 3 && row.params[0].kind == ArgKind::BUILD_KIND && !out.args[2].present)
        out.args[2].direction = Direction::CENTRE;
    // Even a well-tagged record must pass valid_call_record before it is returned as usable.
    return valid_call_record(out);
}

channel::Answer channel_answer(uint16_t method, const Answer& answer, std::span<uint8_t, kMaxValueLayout> value_space) {
    channel::Answer message;
    switch (answer.kind) {
        case AnswerKind::END_TURN:
            message.outcome = channel::AnswerOutcome::END_TURN;
            // The end reason is read off the method's table name: a call named resign ends the
            // turn as a resignation, any other method, including one outside the table's range, as
            // a self-destruct.
            message.end_reason = method < kCallCount && std::string_view(kCalls[method].name) == "resign"
                                     ? channel::EndReason::RESIGN
                                     : channel::EndReason::SELF_DESTRUCT;
            break;
        case AnswerKind::REFUSAL:
            message.outcome = channel::AnswerOutcome::REFUSAL;
            // The refusal's message bytes travel in the value field, capped at kMaxRefusalMessage,
            // the limit answer_from_channel accepts; the note text goes in text.
            message.value = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(answer.message),
                                                     std::min<size_t>(answer.message_size, kMaxRefusalMessage));
            message.text = bounded(answer.text_view(), channel::kMaxNoteText);
            break;
        case AnswerKind::INTERNAL_ERROR:
            message.outcome = channel::AnswerOutcome::INTERNAL_ERROR;
            message.text = bounded(answer.text_view(), channel::kMaxNoteText);
            break;
        default:
            message.outcome = channel::AnswerOutcome::VALUE;
            // Every other kind, OUT_OF_MEMORY and NONE included, goes as a VALUE laid out in
            // value_space, and the message's value views that buffer.
            message.value = std::span<const uint8_t>(value_space.data(), lay_out_value(answer, value_space));
            break;
    }
    return message;
}

bool answer_from_channel(const channel::Answer& message, Answer& out) {
    switch (message.outcome) {
        case channel::AnswerOutcome::VALUE: return read_value(message.value, out);
        case channel::AnswerOutcome::END_TURN: out.kind = AnswerKind::END_TURN; return true;
        case channel::AnswerOutcome::REFUSAL: {
            const std::string_view text(reinterpret_cast<const char*>(message.value.data()), message.value.size());
            // A refusal message is rejected when it is too long, holds a NUL byte or is not valid
            // UTF-8.
            if (text.size() > kMaxRefusalMessage || text.find('\0') != std::string_view::npos ||
                !channel::is_valid_utf8(text))
                return false;
            out.kind = AnswerKind::REFUSAL;
            out.message_size = static_cast<uint32_t>(text.size());
            std::memcpy(out.message, text.data(), text.size());
            // The NUL after the copied bytes lets the message be read as a C string as well as by
            // message_size.
            out.message[text.size()] = '\0';
            out.set_text(message.text);
            return true;
        }
        case channel::AnswerOutcome::INTERNAL_ERROR:
            out.kind = AnswerKind::INTERNAL_ERROR;
            out.set_text(message.text);
            return true;
    }
    // An outcome outside the four handled ones is not a valid answer.
    return false;
}

}  // namespace tessar::remote
