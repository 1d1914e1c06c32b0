// A Controller call as plain data: the method's number in the one call
// table and its arguments, already converted by the calling side. The rules
// side executes it against the game for the acting unit and writes an
// Answer; neither record nor rules see a Python object.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "../entity.hpp"
#include "../vocab.hpp"
#include "answer.hpp"

namespace tessar {

class Game;

// How the calling side converts a parameter's value. OPTIONAL_* parameters
// default to None, which leaves the argument absent.
enum class ArgKind : uint8_t {
    I32,              // an int in the 32-bit range
    OPTIONAL_I32,     // the same, or None
    I32_UNNOTED,      // an int in the 32-bit range; its errors carry no parameter note
    POSITION,         // a Position or an (x, y) tuple of ints
    DIRECTION,        // a Direction
    TURRET_TYPE,      // EntityType.GUNNER, SENTINEL or LAUNCHER
    U64,              // a non-negative integer below 2**64
    U32,              // an integer from 0 to 2**32 - 1
    OPTIONAL_TEXT,    // a str, kept as the UTF-8 of its first kMaxTextCodePoints code points, or None
    BUILD_KIND,       // an EntityType a builder bot builds, read with BUILD_EXTRA
    OPTIONAL_BUILD_EXTRA,  // the facing of a BUILD_KIND that has one, or None
};

constexpr bool is_optional(ArgKind kind) {
    return kind == ArgKind::OPTIONAL_I32 || kind == ArgKind::OPTIONAL_TEXT || kind == ArgKind::OPTIONAL_BUILD_EXTRA;
}

inline constexpr int kMaxParams = 5;
// Code points of a text argument that are kept; each is at most 4 UTF-8 bytes.
inline constexpr int kMaxTextCodePoints = 500;
inline constexpr int kMaxTextBytes = 4 * kMaxTextCodePoints;

struct Param {
    const char* name = nullptr;
    ArgKind kind = ArgKind::I32;
};

// A converted argument; which member holds the value depends on the kind,
// and none is meaningful unless `present`. The record stays trivial so that
// a call does not pay for clearing slots it never fills.
struct CallArg {
    uint64_t u64;            // U64, U32
    Pos pos;                 // POSITION
    int32_t i32;             // I32 kinds
    bool present;
    Direction direction;     // DIRECTION, OPTIONAL_BUILD_EXTRA (CENTRE for a kind without facing)
    EntityType kind;         // TURRET_TYPE, BUILD_KIND
    const char* text;        // OPTIONAL_TEXT: text_size UTF-8 bytes, valid for the call
    uint32_t text_size;

    std::string_view text_view() const { return {text, text_size}; }
};

using CallArgs = std::array<CallArg, kMaxParams>;

// A call's rule: what it reads or changes of the game. A rule reports a
// refusal by throwing Refusal and an engine fault by throwing Fault; the
// executor turns both into the answer.
using ReadRule = void (*)(const Game& game, EntityId unit, const CallArgs& args, Answer& out);
using WriteRule = void (*)(Game& game, EntityId unit, const CallArgs& args, Answer& out);
// Rules that read nothing of the game (the unit's own id, its clock).
using FreeRule = void (*)(EntityId unit, const CallArgs& args, Answer& out);

enum class GameAccess : uint8_t { NONE, READ, WRITE };

// One row of the call table: the method's name and parameters as the bot
// sees them, the kind of value it answers with, and its rule.
struct CallSpec {
    const char* name = nullptr;
    AnswerKind returns = AnswerKind::NONE;
    GameAccess access = GameAccess::NONE;
    FreeRule free_rule = nullptr;
    ReadRule read_rule = nullptr;
    WriteRule write_rule = nullptr;
    std::array<Param, kMaxParams> params{};
    int param_count = 0;

    constexpr CallSpec() = default;
    constexpr CallSpec(const char* method_name, FreeRule rule, AnswerKind answer, std::initializer_list<Param> p = {})
        : name(method_name), returns(answer), access(GameAccess::NONE), free_rule(rule) {
        add(p);
    }
    constexpr CallSpec(const char* method_name, ReadRule rule, AnswerKind answer, std::initializer_list<Param> p = {})
        : name(method_name), returns(answer), access(GameAccess::READ), read_rule(rule) {
        add(p);
    }
    constexpr CallSpec(const char* method_name, WriteRule rule, AnswerKind answer, std::initializer_list<Param> p = {})
        : name(method_name), returns(answer), access(GameAccess::WRITE), write_rule(rule) {
        add(p);
    }

private:
    constexpr void add(std::initializer_list<Param> p) {
        for (const Param& param : p) params[param_count++] = param;
    }
};

// A call as it travels: the method's number in the call table and its arguments.
struct CallRecord {
    uint16_t method;
    CallArgs args;
};

}  // namespace tessar
