/*
 * Checks the vision view against the game, call by call. check_view_before answers the call from a
 * fresh view of the acting unit and keeps the result in this thread's Pending. check_view_after,
 * run once the game has answered, compares the two answers' texts and ends the process on any
 * difference. The two must run in that order on the same thread, because the kept answer is
 * thread-local. Three relaxed atomic counters feed the report printed at exit in counts mode.
 */
#include "view_check.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "../calls/call_table.hpp"
#include "../calls/view/fresh_view.hpp"

namespace tessar {

namespace {

constexpr const char* kSwitch = "TESSAR_CHECK_VISION_VIEWS";

std::atomic<uint64_t> calls_checked{0};
std::atomic<uint64_t> calls_decided{0};
std::atomic<uint64_t> requests_served{0};

void print_counts() {
    std::fprintf(stderr, "[engine] vision view check: %llu calls, %llu answered from the view\n",
                 static_cast<unsigned long long>(calls_checked.load()),
                 static_cast<unsigned long long>(calls_decided.load()));
    // The team-process line is printed only when at least one request was served.
    if (const uint64_t served = requests_served.load())
        std::fprintf(stderr, "[engine] team processes: %llu requests answered by the engine\n",
                     static_cast<unsigned long long>(served));
}

// Only the values "counts" and "1" switch the check on; any other value, or none, leaves it off.
// The variable is unset on every path, and the exit report is registered only for "counts".
bool read_switch() {
    const char* value = std::getenv(kSwitch);
    const bool counts = value && std::strcmp(value, "counts") == 0;
    const bool on = counts || (value && std::strcmp(value, "1") == 0);
    unsetenv(kSwitch);
    if (counts) std::atexit(print_counts);
    return on;
}

struct Pending {
    bool decided;
    uint16_t method;
    EntityId unit;
    Answer answer;
};
// On the heap: an answer is too large for the static TLS of a loaded module.
thread_local std::unique_ptr<Pending> pending_call;

// The Pending is allocated on the thread's first call and reused after that, so each call
// overwrites the thread's previous record.
Pending& pending_of_thread() {
    if (!pending_call) pending_call = std::make_unique<Pending>();
    return *pending_call;
}

// _Exit runs no atexit handlers and flushes no streams, hence the explicit fflush; the counts
// report is not printed after a failure.
[[noreturn]] void check_failed(uint16_t method, EntityId unit, const std::string& how) {
    std::fprintf(stderr, "[engine] vision view check failed: Controller.%s for unit %d: %s\n", kCalls[method].name,
                 unit, how.c_str());
    std::fflush(stderr);
    std::_Exit(kViewCheckFailedStatus);
}

}  // namespace

// This is set during the module's static initialization, so read_switch runs exactly once, when
// the engine is loaded.
const bool view_check_enabled = read_switch();

void count_served_request() { requests_served.fetch_add(1, std::memory_order_relaxed); }

void check_view_before(ControllerObject& controller, uint16_t method, const CallArgs& args) {
    Pending& pending = pending_of_thread();
    // decided is cleared before any early return, so a closed game or a failed borrow leaves
    // check_view_after nothing to compare.
    pending.decided = false;
    pending.method = method;
    pending.unit = controller.unit;
    if (controller.game->closed()) return;
    const CallRecord call{method, args};
    try {
        const auto game = controller.game->borrow();
        try {
            // A view that throws is treated as a failure of the check itself, not as the call's
            // answer.
            pending.decided = answer_from_fresh_view(*game, controller.unit, call, pending.answer);
            calls_checked.fetch_add(1, std::memory_order_relaxed);
            if (pending.decided) calls_decided.fetch_add(1, std::memory_order_relaxed);
        } catch (const std::exception& e) {
            check_failed(method, controller.unit, std::string("no view: ") + e.what());
        }
    } catch (const Fault&) {
        // The game is borrowed already: the call itself will say so.
    }
}

void check_view_after(const Answer& from_game) {
    Pending& pending = pending_of_thread();
    if (!pending.decided) return;
    pending.decided = false;
    // A view that decides a WRITE method fails even when its answer would match the game's.
    if (kCalls[pending.method].access == GameAccess::WRITE) check_failed(pending.method, pending.unit, "the view decided an action");
    const std::string from_view = answer_text(pending.answer);
    const std::string expected = answer_text(from_game);
    if (from_view != expected)
        check_failed(pending.method, pending.unit, "the view answered " + from_view + ", the game " + expected);
}

}  // namespace tessar
