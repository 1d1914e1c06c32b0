// The messages between the engine and a team process: a fixed header
// (length u32, kind u16, flags u16) and a body of fixed-layout little-endian
// fields, whose only variable parts are counted arrays and UTF-8 texts, each
// under a stated maximum.
//
// A decoded message does not own its variable parts: texts and byte arrays
// are views into the receiver's private copy of the message (Inbox), valid
// until the next message is taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

namespace tessar::channel {

// Raised whenever the layout of any message changes; a team process of
// another build is refused at `start` instead of misread.
inline constexpr uint32_t kProtocolVersion = 2;

inline constexpr size_t kHeaderSize = 8;

enum class Kind : uint16_t {
    // engine to team
    START = 1,
    TRIAL_LOAD = 2,
    INIT_UNIT = 3,
    TURN = 4,
    ANSWER = 5,
    COLLECT = 6,
    END_UNIT = 7,
    END_ALL = 8,
    // team to engine
    LOADED = 32,
    UNIT_READY = 33,
    REQUEST = 34,
    TURN_END = 35,
    DONE = 36,
};

enum class Sender : uint8_t { ENGINE, TEAM };

// ------------------------------------------------------------------ limits

// Paths inside the team's sandbox.
inline constexpr size_t kMaxPathText = 4096;
// The vision view and an answer's value are laid out by the rules side; the
// channel carries them as bytes. The largest view is about 8.5 KB.
inline constexpr size_t kMaxViewBytes = 24 * 1024;
inline constexpr size_t kMaxValueBytes = 8 * 1024;
// A refusal's note and an internal error's text: a line or two.
inline constexpr size_t kMaxNoteText = 1024;
// A request's one text argument (a resignation message, an indicator's text).
inline constexpr size_t kMaxArgumentText = 4096;
// What a bot printed, its stderr lines and a traceback: the engine caps a
// turn's output at 8 KiB per stream and applies the caps again on receipt;
// these maxima only leave room for the lines saying what was dropped.
inline constexpr size_t kMaxOutputText = 16 * 1024;
// An exception text from validation or loading (a traceback at most).
inline constexpr size_t kMaxFailureText = 16 * 1024;

inline constexpr int kMaxArguments = 5;
// Entity kinds, directions and turret kinds as the rules number them.
inline constexpr uint8_t kEntityKindCount = 9;
inline constexpr uint8_t kDirectionCount = 9;
inline constexpr uint8_t kFirstTurretKind = 6;  // gunner, sentinel, launcher
inline constexpr uint8_t kTeamCount = 2;

// The sizes of tables the rules side owns; a number at or past them is out of
// range. Set by the user of the codec from its own tables.
struct TableSizes {
    uint16_t methods = 0;
    uint16_t refusals = 0;
};

// ---------------------------------------------------------- engine to team

enum class BotMode : uint8_t { SOURCE = 0, PRECOMPILED = 1 };
inline constexpr uint8_t kBotModeCount = 2;

struct Start {
    uint32_t protocol_version = kProtocolVersion;
    uint8_t team = 0;  // 0 = A, 1 = B
    BotMode mode = BotMode::SOURCE;
    uint64_t time_limit_ms = 0;  // 0: no limit
    uint32_t turn_output_limit = 0;
    uint32_t team_output_limit = 0;
    std::string_view engine_py_path;  // the engine root's py directory in the sandbox
};

struct TrialLoad {};

struct InitUnit {
    int32_t unit = 0;
    uint8_t kind = 0;
    int32_t round = 0;
};

struct Turn {
    int32_t unit = 0;
    int32_t round = 0;
    uint64_t budget_ns = 0;
    std::span<const uint8_t> view;
};

enum class AnswerOutcome : uint8_t {
    VALUE = 0,           // value: the method's result, as the rules side lays it out
    REFUSAL = 1,         // refusal_code, the message as value bytes, and the note: the bot gets GameError
    INTERNAL_ERROR = 2,  // text: the controller's internal error
    END_TURN = 3,        // end_reason: the team side raises SystemExit
};
inline constexpr uint8_t kAnswerOutcomeCount = 4;

enum class EndReason : uint8_t { SELF_DESTRUCT = 0, RESIGN = 1 };
inline constexpr uint8_t kEndReasonCount = 2;

// Fields an outcome does not use are zero or empty.
struct Answer {
    AnswerOutcome outcome = AnswerOutcome::VALUE;
    EndReason end_reason = EndReason::SELF_DESTRUCT;
    uint16_t refusal_code = 0;
    std::span<const uint8_t> value;
    std::string_view text;  // the refusal's note or the internal error's text
    std::span<const uint8_t> view;  // after an action, the new view; else empty
};

struct Collect {
    int32_t unit = 0;  // whose interpreter collects
};

struct EndUnit {
    int32_t unit = 0;
};

struct EndAll {};

using EngineMessage = std::variant<Start, TrialLoad, InitUnit, Turn, Answer, Collect, EndUnit, EndAll>;

// ---------------------------------------------------------- team to engine

enum class LoadOutcome : uint8_t { OK = 0, VALIDATION_FAILED = 1, LOAD_FAILED = 2 };
inline constexpr uint8_t kLoadOutcomeCount = 3;

struct Loaded {
    LoadOutcome outcome = LoadOutcome::OK;
    std::string_view failure;  // the exception text; empty when OK
};

struct UnitReady {
    bool ok = true;
    std::string_view failure;  // empty when ok
    // For the match log: what the bot wrote to stderr while it started, and
    // when it failed, the exception's type and traceback.
    std::string_view stderr_text;
    std::string_view error;
    std::string_view traceback;
};

// One converted argument of a Controller call. Fields a tag does not use are
// zero.
enum class ArgTag : uint8_t {
    ABSENT = 0,
    I32 = 1,          // x
    U64 = 2,          // value (a store index or value)
    POSITION = 3,     // x, y
    DIRECTION = 4,    // code, below kDirectionCount
    ENTITY_KIND = 5,  // code, below kEntityKindCount
    TURRET_KIND = 6,  // code, a turret's kind
    TEXT = 7,         // the request's text
};
inline constexpr uint8_t kArgTagCount = 8;

struct Argument {
    ArgTag tag = ArgTag::ABSENT;
    uint8_t code = 0;
    int32_t x = 0;
    int32_t y = 0;
    uint64_t value = 0;

    bool operator==(const Argument&) const = default;
};

struct Request {
    uint16_t method = 0;
    uint8_t argument_count = 0;
    Argument arguments[kMaxArguments] = {};  // past argument_count: absent
    std::string_view text;  // the one TEXT argument's value; empty without one
};

enum class RunEnd : uint8_t { RETURNED = 0, RAISED = 1, INTERRUPTED = 2 };
inline constexpr uint8_t kRunEndCount = 3;

struct TurnEnd {
    RunEnd how = RunEnd::RETURNED;
    std::string_view printed;
    std::string_view stderr_text;
    std::string_view traceback;
    // The bot took the time limit's interrupt and ran on: its bank owes the
    // time it ran past its budget.
    bool swallowed = false;
};

// Acknowledges start (the version is the team's own), collect, end_unit and end_all.
struct Done {};

using TeamMessage = std::variant<Loaded, UnitReady, Request, TurnEnd, Done>;

// ------------------------------------------------------------------ errors

// Why a received message was refused; each is an invalid message of its
// sender.
enum class DecodeError : uint8_t {
    NONE = 0,
    UNEXPECTED,            // no message of this kind may arrive now
    UNKNOWN_KIND,          // the kind is not one of the sender's
    TRUNCATED,             // shorter than its header or than its fields say
    OVERSIZE,              // its length runs past the box
    LENGTH_MISMATCH,       // bytes left over after its last field
    RESERVED_SET,          // header flags, a reserved field or one its variant does not use set
    FIELD_OUT_OF_RANGE,    // an enumeration code, method or table index out of range
    COUNT_OVER_LIMIT,      // a counted array longer than its maximum
    TEXT_OVER_LIMIT,       // a text longer than its maximum
    INVALID_UTF8,          // a text that is not valid UTF-8
    UNSUPPORTED_VERSION,   // `start` from another build
};

const char* to_text(DecodeError error);
const char* to_text(Kind kind);
bool is_known(uint16_t kind);
Sender sender_of(Kind kind);

}  // namespace tessar::channel
