#include "execute.hpp"

#include <string>

#include "../game.hpp"
#include "call_table.hpp"

namespace tessar {

void execute_call(Game& game, EntityId unit, const CallRecord& call, Answer& out) noexcept {
    answer_from(out, [&] {
        if (call.method >= kCallCount) fault("no Controller call has number " + std::to_string(call.method));
        const CallSpec& row = kCalls[call.method];
        switch (row.access) {
            case GameAccess::NONE: row.free_rule(unit, call.args, out); break;
            case GameAccess::READ: row.read_rule(game, unit, call.args, out); break;
            case GameAccess::WRITE: row.write_rule(game, unit, call.args, out); break;
        }
    });
}

}  // namespace tessar
