// What the rules side answers a call with: a value of one of a few plain
// kinds, a refusal, the end of the turn, or an internal error. Fixed fields
// and counted arrays with stated maxima, so an answer lives on the stack and
// a codec can copy it as it is; the calling side turns it into Python.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "../entity.hpp"
#include "../vocab.hpp"
#include "refusal.hpp"
#include "rules/nearby_limits.hpp"

namespace tessar {

enum class AnswerKind : uint8_t {
    // Values, each a row's declared kind.
    NONE,
    BOOL,              // flag
    INT,               // i32
    UNSIGNED,          // u64
    REAL,              // real
    ID_OR_NONE,        // i32; kNone stands for None
    TEAM,              // i32: the team's code
    ENTITY_TYPE,       // i32: the kind's code
    DIRECTION,         // i32: the direction's code
    ENVIRONMENT,       // i32: the terrain's code
    TITANIUM_OR_NONE,  // flag: titanium is there
    POSITION,          // pos, on a map of map_width x map_height
    POSITION_OR_NONE,  // flag: present; pos
    POSITIONS,         // count tiles
    IDS,               // count ids
    // Outcomes other than a value.
    END_TURN,        // the call took effect and ends the unit's turn
    REFUSAL,         // message, and text as the note when it is not empty
    INTERNAL_ERROR,  // text: an engine fault
    OUT_OF_MEMORY,
};

// The longest lists: a nearby scan's tiles, and one id per building and
// builder bot on them; a turret's reach is smaller than the scan (13 x 13).
inline constexpr int kMaxAnswerTiles = kMaxNearbyTiles > 169 ? kMaxNearbyTiles : 169;
inline constexpr int kMaxAnswerIds = 2 * kMaxNearbyTiles;
// The longest refusal message: the rules' messages are short fixed texts.
inline constexpr int kMaxRefusalMessage = 127;
// The longest note or internal error text. The rules word their notes from
// a few numbers, positions and kind words, far below this; a longer text
// would be cut here.
inline constexpr int kMaxAnswerText = 1024;

struct Answer {
    struct Tile {
        int32_t x;
        int32_t y;
    };

    AnswerKind kind;
    bool flag;
    int32_t i32;
    uint64_t u64;
    double real;
    Tile pos;
    // Positions are made per map tile by the calling side, which needs the
    // map's size with them.
    int32_t map_width;
    int32_t map_height;
    int32_t count;
    union {
        Tile tiles[kMaxAnswerTiles];  // only [0, count) is ever read
        EntityId ids[kMaxAnswerIds];
    };
    uint32_t message_size;
    char message[kMaxRefusalMessage + 1];  // REFUSAL: the message; NUL-terminated
    uint32_t text_size;
    char text[kMaxAnswerText + 1];  // REFUSAL: the note; INTERNAL_ERROR: the fault; NUL-terminated

    // Every field is left unset: the rule sets what it answers.

    void set_none() { kind = AnswerKind::NONE; }
    void set_bool(bool value) {
        kind = AnswerKind::BOOL;
        flag = value;
    }
    void set_int(int32_t value) {
        kind = AnswerKind::INT;
        i32 = value;
    }
    void set_code(AnswerKind code_kind, int32_t code) {
        kind = code_kind;
        i32 = code;
    }
    void set_unsigned(uint64_t value) {
        kind = AnswerKind::UNSIGNED;
        u64 = value;
    }
    void set_real(double value) {
        kind = AnswerKind::REAL;
        real = value;
    }
    void set_pos(Pos p) { pos = {p.x, p.y}; }
    void set_map(int32_t width, int32_t height) {
        map_width = width;
        map_height = height;
    }
    void set_text(std::string_view value) {
        text_size = static_cast<uint32_t>(std::min<size_t>(value.size(), kMaxAnswerText));
        std::memcpy(text, value.data(), text_size);
        text[text_size] = '\0';
    }
    std::string_view text_view() const { return {text, text_size}; }
    void set_refusal(const Refusal& refusal) {
        kind = AnswerKind::REFUSAL;
        const std::string_view text(refusal.message);
        message_size = static_cast<uint32_t>(std::min<size_t>(text.size(), kMaxRefusalMessage));
        std::memcpy(message, text.data(), message_size);
        message[message_size] = '\0';
        set_text(refusal.note);
    }
    // A value kind, not a refusal, an internal error or the end of a turn.
    bool is_value() const { return kind < AnswerKind::END_TURN; }
};

// An answer lives in the calling frame: nothing to construct or destroy, and
// under a page of stack.
static_assert(std::is_trivially_default_constructible_v<Answer> && std::is_trivially_destructible_v<Answer>);
static_assert(sizeof(Answer) <= 4096);

}  // namespace tessar
