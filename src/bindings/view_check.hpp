// The vision view's checking mode, for tests of single-process matches:
// every Controller call is also answered from a view of the acting unit
// written from the game just before the call, and a view that decides the
// call must answer exactly as the game does. A difference, or a view that
// decides an action, ends the process at once with a "[engine] vision view
// check failed" line on stderr and exit status kViewCheckFailedStatus.
//
// With team processes the calls run in the team processes, out of this
// check's reach; =counts then says how many requests the engine answered,
// which is what the views of the turns spared.
//
// It is switched on by TESSAR_CHECK_VISION_VIEWS=1 in the environment of the
// process that loads the engine (=counts also prints, at exit, how many calls
// were checked and how many the view answered), read once when the engine's
// code is loaded, before any bot runs, and then removed from the process's
// environment: interpreters made later do not list it, and nothing a bot
// does can turn it on or off.
#pragma once

#include <cstdint>

#include "../calls/call_record.hpp"
#include "controller.hpp"

namespace tessar {

inline constexpr int kViewCheckFailedStatus = 86;

extern const bool view_check_enabled;

// Before the call runs: answers it from a fresh view, and keeps the answer.
void check_view_before(ControllerObject& controller, uint16_t method, const CallArgs& args);
// After the call: compares the game's answer with the view's, if it decided.
void check_view_after(const Answer& from_game);
// The engine answered a team process's request.
void count_served_request();

}  // namespace tessar
