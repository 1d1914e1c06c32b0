// A deadline armed around every piece of bot code the runner calls, and the
// enforcement behind it. Arming sets a soft deadline (now + seconds) and a
// hard one (now + 50 x seconds, or as given). When the soft deadline passes while armed,
// the watchdog's soft action runs once for that arming; when the hard
// deadline passes while the same arming is still in force, its hard action
// runs. An interrupt of the process (interrupt_running) runs the soft action
// of every arming in force at once, deadline or not.
//
// All watchdogs share one monitor thread, which times the deadlines and runs
// hard actions, and one interrupter thread, which runs soft actions. A soft
// action may wait (for the GIL, say) without holding up hard deadlines.
// Neither thread touches the game: they only call the actions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace tessar {

struct WatchdogState;

// Handed to a soft action: is the arming that fired it still in force (not
// disarmed, re-armed or stopped since)?
class ArmingCheck {
public:
    ArmingCheck(WatchdogState& state, uint64_t arming) : state_(state), arming_(arming) {}
    bool still_armed() const;
    // Records that the action interrupted the code this arming guards.
    void note_interrupted() const;
    // Records that the guarded code took an interrupt and ran on regardless.
    void note_swallowed() const;

private:
    WatchdogState& state_;
    uint64_t arming_;
};

// What a watchdog does when its deadlines pass. Any may be left empty.
// Actions must not throw and must not call stop() on their own watchdog.
struct WatchdogActions {
    // On the interrupter thread, once per arming whose soft deadline passed
    // or that an interrupt of the process reached. It may block (it may run
    // until the arming ends); later soft actions of every watchdog wait for it.
    std::function<void(const ArmingCheck&)> on_soft_deadline;
    // On the monitor thread; must return promptly or end the process.
    std::function<void()> on_hard_deadline;
    // stop() waits for a running action of its watchdog by calling this with
    // the wait, so a caller holding something the action needs (the GIL) can
    // let go of it meanwhile. Empty: stop() waits as it is.
    std::function<void(const std::function<void()>& wait)> around_stop_wait;
};

class Watchdog {
public:
    // The longest arming: 50 times it must still fit on the monotonic clock.
    static constexpr double kLongestArmingSeconds = 1e8;

    explicit Watchdog(WatchdogActions actions = {});
    ~Watchdog();  // stops
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Starts a new arming; throws Fault for a negative, NaN or too large
    // duration. Ignored once stopped. The hard deadline lies 50 times the
    // duration away, or `hard_seconds` (at least `seconds`) when given.
    void arm(double seconds);
    void arm(double seconds, double hard_seconds);
    // An arming without deadlines: only an interrupt of the process acts on it.
    void arm_without_deadline();
    // Ends the arming, once no action of this watchdog runs any more; true
    // when its soft action noted an interrupt.
    bool disarm();
    // How often the code of the last arming took an interrupt and ran on
    // (swallowed it): read after disarm().
    int swallowed() const;
    // Final. Returns once no action of this watchdog is running or can start,
    // so the interpreter its actions target may then be ended.
    void stop();

    // This watchdog's hard action alone: for a watchdog guarding code that no
    // interrupt may reach, held to its hard deadline only.
    WatchdogActions hard_action_only() const;

    // Runs the soft action of every arming in force, once each, and makes
    // interrupt_requested() true. For an interrupt of the whole process.
    static void interrupt_running();
    // Whether any watchdog is armed: bot code is running.
    static bool any_armed();

private:
    void start_arming(std::optional<std::pair<double, double>> seconds);
    void wait_for_actions();

    std::shared_ptr<WatchdogState> state_;
};

// Whether an interrupt of the process reached the running bot code and has
// not been dealt with yet; clear_interrupt_request() says it has.
bool interrupt_requested();
void clear_interrupt_request();

}  // namespace tessar
