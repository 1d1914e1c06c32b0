#include "watchdog.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../fault.hpp"

namespace tessar {

using Clock = std::chrono::steady_clock;

// One watchdog's state. Everything but the actions is guarded by the
// monitor's mutex.
struct WatchdogState {
    explicit WatchdogState(WatchdogActions a) : actions(std::move(a)) {}

    const WatchdogActions actions;
    bool armed = false;
    std::optional<Clock::time_point> soft_deadline;  // absent: no deadlines
    std::optional<Clock::time_point> hard_deadline;
    uint64_t arming = 0;      // counts armings
    bool soft_fired = false;  // for the current arming
    bool interrupted = false;  // the soft action noted an interrupt of this arming
    int swallowed = 0;         // interrupts the guarded code took and ran on after
    bool hard_fired = false;
    bool stopped = false;
    int actions_running = 0;
};

namespace {

constexpr double kHardFactor = 50.0;

std::atomic<bool> process_interrupted{false};

void check_duration(double seconds, double longest) {
    if (!(seconds >= 0.0 && seconds <= longest)) fault("watchdog duration out of range: " + std::to_string(seconds));
}

// The soft and hard deadlines of an arming made at `now`.
std::pair<Clock::time_point, Clock::time_point> deadlines_from(Clock::time_point now, double seconds,
                                                                 double hard_seconds) {
    check_duration(seconds, Watchdog::kLongestArmingSeconds);
    check_duration(hard_seconds, Watchdog::kLongestArmingSeconds * kHardFactor);
    const auto after = [now](double s) {
        return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    };
    return {after(seconds), after(std::max(seconds, hard_seconds))};
}

// The threads behind every watchdog and the one mutex that guards all their
// states.
class Monitor {
public:
    static Monitor& instance() {
        // Never destroyed: its threads wait for work until the process exits.
        static Monitor* const monitor = new Monitor;
        return *monitor;
    }

    std::mutex mutex;
    std::condition_variable action_finished;

    // The members below are called with `mutex` held.
    void watch(std::shared_ptr<WatchdogState> state) { watched_.push_back(std::move(state)); }
    void fire_soft(const std::shared_ptr<WatchdogState>& state) {
        state->soft_fired = true;
        if (!state->actions.on_soft_deadline) return;
        soft_queue_.emplace_back(state, state->arming);
        soft_requested_.notify_one();
    }
    bool any_armed() const {
        return std::any_of(watched_.begin(), watched_.end(), [](const auto& state) { return state->armed; });
    }
    void interrupt_all() {
        for (const auto& state : watched_)
            if (state->armed && !state->soft_fired) fire_soft(state);
    }
    void unwatch(const WatchdogState* state) {
        std::erase_if(watched_, [state](const auto& w) { return w.get() == state; });
    }
    // Only a deadline earlier than the monitor's planned wake-up needs it
    // woken; a disarmed deadline it wakes for is simply found not due.
    void deadline_set(Clock::time_point deadline) {
        if (deadline < next_wake_) deadlines_changed_.notify_one();
    }

private:
    Monitor() {
        std::thread([this] { time_deadlines(); }).detach();
        std::thread([this] { run_soft_actions(); }).detach();
    }

    void time_deadlines();
    void run_soft_actions();
    std::vector<std::shared_ptr<WatchdogState>> collect_due(Clock::time_point now);

    std::condition_variable deadlines_changed_;
    std::condition_variable soft_requested_;
    std::vector<std::shared_ptr<WatchdogState>> watched_;
    std::deque<std::pair<std::shared_ptr<WatchdogState>, uint64_t>> soft_queue_;
    Clock::time_point next_wake_ = Clock::time_point::max();
};

// Queues the soft actions that are due, returns the watchdogs whose hard
// action is due, and plans the next wake-up.
std::vector<std::shared_ptr<WatchdogState>> Monitor::collect_due(Clock::time_point now) {
    std::vector<std::shared_ptr<WatchdogState>> hard_due;
    next_wake_ = Clock::time_point::max();
    for (const auto& state : watched_) {
        if (!state->soft_deadline) continue;
        if (!state->soft_fired) {
            if (now < *state->soft_deadline) {
                next_wake_ = std::min(next_wake_, *state->soft_deadline);
                continue;
            }
            fire_soft(state);
        }
        if (state->hard_fired) continue;
        if (now < *state->hard_deadline) {
            next_wake_ = std::min(next_wake_, *state->hard_deadline);
            continue;
        }
        state->hard_fired = true;
        ++state->actions_running;
        hard_due.push_back(state);
    }
    return hard_due;
}

void Monitor::time_deadlines() {
    std::unique_lock lock(mutex);
    for (;;) {
        const auto hard_due = collect_due(Clock::now());
        if (!hard_due.empty()) {
            lock.unlock();
            for (const auto& state : hard_due)
                if (state->actions.on_hard_deadline) state->actions.on_hard_deadline();
            lock.lock();
            for (const auto& state : hard_due) --state->actions_running;
            action_finished.notify_all();
            continue;  // time has moved on while the actions ran
        }
        if (next_wake_ == Clock::time_point::max())
            deadlines_changed_.wait(lock);
        else
            deadlines_changed_.wait_until(lock, next_wake_);
    }
}

void Monitor::run_soft_actions() {
    std::unique_lock lock(mutex);
    for (;;) {
        soft_requested_.wait(lock, [this] { return !soft_queue_.empty(); });
        const auto [state, arming] = std::move(soft_queue_.front());
        soft_queue_.pop_front();
        // A stopped watchdog's target may be gone; a superseded arming's bot
        // code has already returned.
        if (state->stopped || state->arming != arming || !state->armed) continue;
        ++state->actions_running;
        lock.unlock();
        if (state->actions.on_soft_deadline) state->actions.on_soft_deadline(ArmingCheck(*state, arming));
        lock.lock();
        --state->actions_running;
        action_finished.notify_all();
    }
}

}  // namespace

void ArmingCheck::note_interrupted() const {
    std::lock_guard lock(Monitor::instance().mutex);
    if (state_.arming == arming_) state_.interrupted = true;
}

void ArmingCheck::note_swallowed() const {
    std::lock_guard lock(Monitor::instance().mutex);
    if (state_.arming == arming_) ++state_.swallowed;
}

bool ArmingCheck::still_armed() const {
    std::lock_guard lock(Monitor::instance().mutex);
    return !state_.stopped && state_.arming == arming_ && state_.armed;
}

bool Watchdog::any_armed() {
    Monitor& monitor = Monitor::instance();
    std::lock_guard lock(monitor.mutex);
    return monitor.any_armed();
}

bool interrupt_requested() { return process_interrupted.load(); }
void clear_interrupt_request() { process_interrupted = false; }

void Watchdog::interrupt_running() {
    Monitor& monitor = Monitor::instance();
    std::lock_guard lock(monitor.mutex);
    process_interrupted = true;
    monitor.interrupt_all();
}

Watchdog::Watchdog(WatchdogActions actions) : state_(std::make_shared<WatchdogState>(std::move(actions))) {
    Monitor& monitor = Monitor::instance();
    std::lock_guard lock(monitor.mutex);
    monitor.watch(state_);
}

Watchdog::~Watchdog() { stop(); }

void Watchdog::arm(double seconds) { start_arming(std::pair{seconds, seconds * kHardFactor}); }
void Watchdog::arm(double seconds, double hard_seconds) { start_arming(std::pair{seconds, hard_seconds}); }
void Watchdog::arm_without_deadline() { start_arming(std::nullopt); }

WatchdogActions Watchdog::hard_action_only() const { return {.on_hard_deadline = state_->actions.on_hard_deadline}; }

void Watchdog::start_arming(std::optional<std::pair<double, double>> seconds) {
    std::optional<std::pair<Clock::time_point, Clock::time_point>> deadlines;
    if (seconds) deadlines = deadlines_from(Clock::now(), seconds->first, seconds->second);
    Monitor& monitor = Monitor::instance();
    std::lock_guard lock(monitor.mutex);
    if (state_->stopped) return;
    state_->armed = true;
    ++state_->arming;
    state_->soft_fired = false;
    state_->interrupted = false;
    state_->swallowed = 0;
    state_->hard_fired = false;
    state_->soft_deadline.reset();
    state_->hard_deadline.reset();
    if (deadlines) {
        state_->soft_deadline = deadlines->first;
        state_->hard_deadline = deadlines->second;
        monitor.deadline_set(deadlines->first);
    }
    // An interrupt that came while no bot code ran reaches this code too.
    if (process_interrupted) monitor.interrupt_all();
}

bool Watchdog::disarm() {
    bool interrupted;
    {
        std::lock_guard lock(Monitor::instance().mutex);
        interrupted = state_->interrupted;
        state_->armed = false;
        state_->soft_deadline.reset();
        state_->hard_deadline.reset();
    }
    // An interrupt still under way may be waiting for the GIL through this
    // interpreter: let it finish here, before another interpreter runs and
    // leaves it waiting (and every later interrupt queued behind it).
    wait_for_actions();
    return interrupted;
}

int Watchdog::swallowed() const {
    std::lock_guard lock(Monitor::instance().mutex);
    return state_->swallowed;
}

void Watchdog::stop() {
    {
        std::lock_guard lock(Monitor::instance().mutex);
        if (!state_->stopped) {
            state_->stopped = true;
            state_->armed = false;
            state_->soft_deadline.reset();
            state_->hard_deadline.reset();
            Monitor::instance().unwatch(state_.get());
        }
    }
    wait_for_actions();
}

void Watchdog::wait_for_actions() {
    Monitor& monitor = Monitor::instance();
    {
        std::lock_guard lock(monitor.mutex);
        if (state_->actions_running == 0) return;
    }
    const auto wait = [&] {
        std::unique_lock lock(monitor.mutex);
        monitor.action_finished.wait(lock, [&] { return state_->actions_running == 0; });
    };
    if (state_->actions.around_stop_wait)
        state_->actions.around_stop_wait(wait);
    else
        wait();
}

}  // namespace tessar
