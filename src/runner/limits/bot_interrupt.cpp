#include "bot_interrupt.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "../records/early_end.hpp"
#include "../records/fd_write.hpp"
#include "../records/match_report.hpp"

namespace tessar {
namespace {

// The engine's thread inside the interpreter whose bot code is interrupted.
struct BotThread {
    PyInterpreterState* interpreter;
    unsigned long thread_id;
    PyThreadState* state;
};

// How often an interrupt is raised again while the bot code has not returned:
// a `with` whose __exit__ swallows one must not let the code run on.
constexpr auto kInterruptRepeat = std::chrono::milliseconds(10);

// Runs on the watchdog's interrupter thread. The engine waits for it when it
// disarms, so it never waits for the GIL while another interpreter runs.
//
// Why this is safe: while this action runs, the watchdog's stop() cannot
// return, and the engine stops the watchdog before it ends the interpreter,
// so the interpreter outlives this call and a thread state may be made in it
// without the GIL. The GIL is awaited through that thread state because here
// a waiter asks only its own interpreter's eval loop to hand the GIL over: a
// waiter in any other interpreter would wait until the bot code returned.
// Nothing here swaps thread states, since a swap lets go of the GIL. Once
// this thread holds the GIL the engine thread, which holds it whenever it
// arms, disarms or stops, is paused; if the arming is still in force, the
// exception lands in the bot code it guards (or, had that just returned, in
// the engine's drain of pending exceptions).
//
// The exception is SystemExit for a passed deadline and KeyboardInterrupt
// for an interrupt of the process; it is raised again until the arming ends.
// An interrupt that was taken (raised in the bot's code: no longer pending)
// while the arming is still in force was swallowed: the bot pays for that.
void interrupt_until_returned(const BotThread& bot, const ArmingCheck& arming) {
    bool pending = false;
    while (arming.still_armed()) {
        PyThreadState* own = PyThreadState_New(bot.interpreter);
        if (!own) return;  // no memory: the hard deadline still holds
        PyEval_RestoreThread(own);
        if (arming.still_armed()) {
            if (pending && bot.state->async_exc == nullptr) arming.note_swallowed();
            pending = PyThreadState_SetAsyncExc(
                          bot.thread_id, interrupt_requested() ? PyExc_KeyboardInterrupt : PyExc_SystemExit) == 1;
            if (pending) arming.note_interrupted();
        }
        PyThreadState_Clear(own);
        PyThreadState_DeleteCurrent();  // and lets go of the GIL
        const auto again = std::chrono::steady_clock::now() + kInterruptRepeat;
        while (std::chrono::steady_clock::now() < again && arming.still_armed())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// stop() may wait for interrupt_until_returned, which needs the GIL: let it go meanwhile.
void wait_without_gil(const std::function<void()>& wait) {
    if (!_PyThreadState_UncheckedGet()) {
        wait();
        return;
    }
    PyThreadState* saved = PyEval_SaveThread();
    wait();
    PyEval_RestoreThread(saved);
}

// Runs on the watchdog's monitor thread while the bot still holds the engine
// thread, so no Python finalisation and no exit handlers run. The rounds
// played so far are written first: `blamed` loses the match, which is kept,
// and a caller that reads the signed records learns it with the replay's
// digest. Nothing here uses Python: the stuck thread may hold the GIL.
}  // namespace

[[noreturn]] void end_match_blaming(Team blamed, const char* cause, const std::string& line) {
    const EarlyEndReplay replay = write_replay_before_exit(blamed, cause);
    match_report::write_blame(blamed, cause, replay);
    // Straight to the descriptor: the stuck thread may hold stderr's stdio lock.
    write_fully(STDERR_FILENO, line + replay.line);
    // The engine's own output goes out first, unless the stuck thread is inside a print.
    if (ftrylockfile(stdout) == 0) {
        std::fflush(stdout);
        funlockfile(stdout);
    }
    std::_Exit(10 + index(blamed));
}

namespace {

WatchdogActions interrupt_actions(PyThreadState* bot_thread_state, std::string hard_limit_line,
                                  Team team) {
    const BotThread bot{PyThreadState_GetInterpreter(bot_thread_state), bot_thread_state->thread_id,
                        bot_thread_state};
    return {
        .on_soft_deadline = [bot](const ArmingCheck& arming) { interrupt_until_returned(bot, arming); },
        .on_hard_deadline = [line = std::move(hard_limit_line),
                             team] { end_match_blaming(team, "hard_time_limit", line); },
        .around_stop_wait = wait_without_gil,
    };
}

}  // namespace

WatchdogActions unit_interrupt_actions(EntityId unit, Team team, PyThreadState* bot_thread_state) {
    return interrupt_actions(bot_thread_state,
                             "[runner] unit " + std::to_string(unit) + " (team " + to_text(team) +
                                 ") exceeded the hard time limit; ending the match\n",
                             team);
}

WatchdogActions trial_load_interrupt_actions(Team team, PyThreadState* bot_thread_state) {
    return interrupt_actions(bot_thread_state,
                             std::string("[runner] bot ") + to_text(team) +
                                 " exceeded the hard time limit while loading; ending the match\n",
                             team);
}

}  // namespace tessar
