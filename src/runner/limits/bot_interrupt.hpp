// What a watchdog does to the bot code of one sub-interpreter when its
// deadlines pass.
//
//   soft: raises SystemExit (KeyboardInterrupt when the process was
//         interrupted) in the bot code running in that interpreter, again and
//         again until the arming ends, so `run` (or the module code of a load)
//         ends with it;
//   hard: the bot is stuck in C code no exception can reach: writes the
//         replay of the rounds played so far (the other team winning by
//         "hard_time_limit"; a finished match keeps its own result), reports
//         it on standard error and ends the process with status 10 (team A)
//         or 11 (team B).
//
// Usage, on the engine thread with the GIL held:
//
//   Watchdog watchdog(unit_interrupt_actions(unit, team, unit_thread_state));
//   watchdog.arm(seconds);  ... bot code ...  watchdog.disarm();
//   ...
//   watchdog.stop();        // always before Py_EndInterpreter of that interpreter
//
// stop() may have to wait for an interrupt in progress; it lets the GIL go
// while it waits, so call it with the GIL held (or with no thread state).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "../../entity.hpp"
#include "watchdog.hpp"

namespace tessar {

// `bot_thread_state` is the thread state the engine runs the bot code with:
// the one Py_NewInterpreterFromConfig returned for the interpreter.
WatchdogActions unit_interrupt_actions(EntityId unit, Team team, PyThreadState* bot_thread_state);
WatchdogActions trial_load_interrupt_actions(Team team, PyThreadState* bot_thread_state);

// Ends the match on `blamed`'s account, from any thread, without Python:
// writes the replay of the rounds played (the other team winning by
// `cause`; a finished match keeps its own result), signs a blame record,
// writes `line` and the replay's line to standard error and ends the
// process with status 10 (team A) or 11 (team B).
[[noreturn]] void end_match_blaming(Team blamed, const char* cause, const std::string& line);

}  // namespace tessar
