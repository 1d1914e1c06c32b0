/*
 * Validates a call record and runs it against the game. valid_call_record checks the method number
 * and each argument against its row's parameter kinds. execute_call repeats these checks inside
 * answer_from, so a bad record becomes an INTERNAL_ERROR answer rather than undefined behaviour.
 * It then dispatches on the row's access to its free, read or write rule.
 */
#include "execute.hpp"

#include <string>

#include "../game.hpp"
#include "call_table.hpp"

namespace tessar {

namespace {

bool valid_arg(const Param& param, const CallArg& arg) {
    // An absent argument is valid only for an optional parameter; a present optional argument is
    // checked like any other.
    if (!arg.present) return is_optional(param.kind);
    switch (param.kind) {
        case ArgKind::I32:
        case ArgKind::OPTIONAL_I32:
        case ArgKind::I32_UNNOTED:
        case ArgKind::POSITION:
        case ArgKind::U64: return true;
        // U32 values travel in the u64 slot, so their upper bound is checked here.
        case ArgKind::U32: return arg.u64 <= UINT32_MAX;
        case ArgKind::DIRECTION:
        case ArgKind::OPTIONAL_BUILD_EXTRA: return index(arg.direction) < kDirectionCount;
        case ArgKind::TURRET_TYPE:
            return arg.kind == EntityType::GUNNER || arg.kind == EntityType::SENTINEL ||
                   arg.kind == EntityType::LAUNCHER;
        case ArgKind::BUILD_KIND:
            // The index is bounded first, so buildable is only asked about a kind inside the
            // enum's range.
            return index(arg.kind) < kEntityTypeCount && buildable(arg.kind).word != nullptr;
        case ArgKind::OPTIONAL_TEXT: return arg.text_size <= kMaxTextBytes && (arg.text || arg.text_size == 0);
    }
    // Reached only for an ArgKind value outside its enumerators.
    return false;
}

}  // namespace

bool valid_call_record(const CallRecord& call) noexcept {
    if (call.method >= kCallCount) return false;
    const CallSpec& row = kCalls[call.method];
    for (int i = 0; i < row.param_count; ++i)
        if (!valid_arg(row.params[i], call.args[i])) return false;
    // The generic build: a facing exactly for the kinds that take one.
    if (row.param_count == 3 && row.params[0].kind == ArgKind::BUILD_KIND)
        return call.args[2].present == takes_direction(call.args[0].kind);
    return true;
}

void execute_call(Game& game, EntityId unit, const CallRecord& call, Answer& out) noexcept {
    answer_from(out, [&] {
        // The number is tested first so that kCalls[call.method] in the next message stays in
        // range.
        if (call.method >= kCallCount) fault("no Controller call has number " + std::to_string(call.method));
        if (!valid_call_record(call)) fault(std::string("invalid arguments for Controller.") + kCalls[call.method].name);
        const CallSpec& row = kCalls[call.method];
        switch (row.access) {
            case GameAccess::NONE: row.free_rule(unit, call.args, out); break;
            case GameAccess::READ: row.read_rule(game, unit, call.args, out); break;
            case GameAccess::WRITE: row.write_rule(game, unit, call.args, out); break;
        }
    });
}

}  // namespace tessar
