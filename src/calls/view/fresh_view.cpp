/*
 * Renders answers as text and answers a call from a vision view built for that one call.
 * answer_text writes the kind's number and then only the fields that kind uses, so unused fields
 * never cause a difference. answer_from_fresh_view writes the unit's view from the live game into
 * a reused per-thread buffer, decodes it through the reading side, and asks the decoded view for
 * the answer.
 */
#include "fresh_view.hpp"

#include <cstdio>
#include <vector>

#include "../../fault.hpp"

namespace tessar {

namespace {

std::string real_text(double value) {
    char text[32];
    // Seventeen significant digits are enough to print any double so that it reads back as the
    // same value, so different reals never print alike.
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

std::string tile_text(Answer::Tile t) { return std::to_string(t.x) + "," + std::to_string(t.y); }

std::string map_text(const Answer& a) { return " on " + std::to_string(a.map_width) + "x" + std::to_string(a.map_height); }

}  // namespace

std::string answer_text(const Answer& a) {
    std::string s = "kind " + std::to_string(static_cast<int>(a.kind)) + ": ";
    switch (a.kind) {
        case AnswerKind::NONE:
        case AnswerKind::END_TURN:
        case AnswerKind::OUT_OF_MEMORY: return s;
        case AnswerKind::BOOL:
        // The flag is all that this kind carries.
        case AnswerKind::TITANIUM_OR_NONE: return s + (a.flag ? "true" : "false");
        case AnswerKind::INT:
        case AnswerKind::ID_OR_NONE:
        case AnswerKind::TEAM:
        case AnswerKind::ENTITY_TYPE:
        case AnswerKind::DIRECTION:
        case AnswerKind::ENVIRONMENT: return s + std::to_string(a.i32);
        case AnswerKind::UNSIGNED: return s + std::to_string(a.u64);
        case AnswerKind::REAL: return s + real_text(a.real);
        case AnswerKind::POSITION: return s + tile_text(a.pos) + map_text(a);
        // Map size is printed only when a position is present; otherwise "None".
        case AnswerKind::POSITION_OR_NONE: return s + (a.flag ? tile_text(a.pos) + map_text(a) : "None");
        case AnswerKind::POSITIONS:
            s += std::to_string(a.count) + " tiles" + map_text(a) + ":";
            for (int i = 0; i < a.count; ++i) s += " " + tile_text(a.tiles[i]);
            return s;
        case AnswerKind::IDS:
            s += std::to_string(a.count) + " ids:";
            for (int i = 0; i < a.count; ++i) s += " " + std::to_string(a.ids[i]);
            return s;
        case AnswerKind::REFUSAL:
            // A refusal compares on both its fixed message and its free-text note.
            return s + "refused \"" + std::string(a.message, a.message_size) + "\" note \"" + std::string(a.text_view()) + "\"";
        case AnswerKind::INTERNAL_ERROR: return s + "internal error \"" + std::string(a.text_view()) + "\"";
    }
    // Reached only for a kind value outside the enumerators handled by the switch.
    return s + "unknown kind";
}

bool answer_from_fresh_view(const Game& game, EntityId unit, const CallRecord& call, Answer& out) {
    // Both buffers persist per thread and are reused across calls. The byte buffer is sized once
    // for the largest possible view.
    thread_local std::vector<uint8_t> bytes(kMaxVisionViewBytes);
    thread_local VisionView view;
    // A returned size of 0 means there was no live unit to write a view of.
    const size_t size = write_vision_view(game, unit, bytes);
    if (size == 0) return false;  // no live unit, no view
    // A view the engine wrote itself must always decode; a rejection here is treated as an engine
    // fault rather than a false answer.
    if (!view.assign(std::span(bytes.data(), size))) fault("the reading side refused the engine's own vision view");
    return view.answer(call, out);
}

}  // namespace tessar
