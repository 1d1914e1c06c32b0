/*
 * Charges each team's CPU and wall time over spans opened by enter() and closed by leave() on the
 * engine thread, and enforces the allowances derived from the process limits. All state lives in
 * one Ledger that is never destroyed and is guarded by its mutex; running_code mirrors the open
 * span's team so any thread can read it without the lock. leave() checks a closed span. A detached
 * watcher thread, started by the first configure() that sets a time allowance, polls an open span
 * so a team stuck in its code is caught. configure() must come before any enter(), and the span
 * counter tells the watcher when the span it acted on has changed.
 */
#include "team_account.hpp"

#include "../../vocab.hpp"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tessar::team_account {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// How often a span that does not end is looked at.
constexpr auto kLongestLook = std::chrono::milliseconds(50);

// Converts fractional seconds, such as 0.75, to whole nanoseconds by truncation.
nanoseconds seconds_ns(double seconds) {
    return std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(seconds));
}

struct Ledger {
    std::mutex mutex;
    std::condition_variable changed;
    Allowances allowances;
    ExcessAction on_excess;
    // The CPU clock of the thread that called configure(): spans are timed correctly only when
    // enter() and leave() run on that thread.
    clockid_t engine_cpu_clock{};
    // Totals over closed spans only; so_far() adds the open span's share.
    Usage used[kTeamCount];
    // The open span, if any.
    std::optional<Team> running;
    Clock::time_point wall_start;
    nanoseconds cpu_start{0};
    // Bumped by both enter() and leave(), so any start or end of a span changes it.
    uint64_t span = 0;  // counts spans
    bool watcher_started = false;
};

Ledger& ledger() {
    // Never destroyed: the watcher may look at it until the process exits.
    static Ledger* const instance = new Ledger;
    return *instance;
}

// Set even when no time allowance is in force, because running_team() depends on it alone.
std::atomic<int> running_code{-1};  // the running team's index, -1 for none

nanoseconds cpu_now(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return std::chrono::seconds(now.tv_sec) + nanoseconds(now.tv_nsec);
}

// The open span's team's usage so far. `ledger.mutex` held.
Usage so_far(Ledger& l) {
    // Precondition: a span is open.
    Usage usage = l.used[index(*l.running)];
    usage.wall += Clock::now() - l.wall_start;
    usage.cpu += cpu_now(l.engine_cpu_clock) - l.cpu_start;
    return usage;
}

const char* excess(const Allowances& allowances, const Usage& usage) {
    // CPU is tested before wall time, and an allowance is passed only when usage strictly exceeds
    // it.
    if (allowances.cpu_seconds && usage.cpu > seconds_ns(*allowances.cpu_seconds)) return kCpuCause;
    if (allowances.wall_seconds && usage.wall > seconds_ns(*allowances.wall_seconds)) return kWallCause;
    return nullptr;
}

// Time the open span's team may still run before an allowance could pass:
// CPU time never runs faster than the wall clock on one thread.
nanoseconds headroom(const Allowances& allowances, const Usage& usage) {
    // Can be negative once an allowance is nearly used; the watcher clamps the result.
    nanoseconds left = nanoseconds::max();
    if (allowances.cpu_seconds) left = std::min(left, seconds_ns(*allowances.cpu_seconds) - usage.cpu);
    if (allowances.wall_seconds) left = std::min(left, seconds_ns(*allowances.wall_seconds) - usage.wall);
    return left;
}

bool timed(const Allowances& allowances) { return allowances.cpu_seconds || allowances.wall_seconds; }

// Watches spans that run on: a team stuck in its code is caught without
// waiting for the span to end.
void watch() {
    Ledger& l = ledger();
    std::unique_lock lock(l.mutex);
    for (;;) {
        // Spans come and go too often to be signalled: the watcher looks.
        if (!l.running || !timed(l.allowances)) {
            // enter() and leave() never notify, so the watcher wakes on a timeout at least every
            // 50 ms.
            l.changed.wait_for(lock, kLongestLook);
            continue;
        }
        const Usage usage = so_far(l);
        if (const char* cause = excess(l.allowances, usage)) {
            const Team team = *l.running;
            const uint64_t span = l.span;
            ExcessAction action = l.on_excess;
            // The lock is released before the action runs, because the action may itself call
            // usage() or excess_line(), or end the process.
            lock.unlock();
            action(team, cause);
            lock.lock();
            // An action that returned has stopped the match some other way:
            // once is enough for this span.
            while (l.span == span) l.changed.wait_for(lock, kLongestLook);
            continue;
        }
        // Example: with 3 s of headroom the watcher looks again in 50 ms; with 0.2 ms it waits the
        // 1 ms floor.
        const nanoseconds wait = std::clamp(headroom(l.allowances, usage), nanoseconds(1'000'000),
                                            nanoseconds(kLongestLook));
        l.changed.wait_for(lock, wait);
    }
}

}  // namespace

Allowances allowances_below(const ProcessLimits& limits) {
    Allowances allowances;
    const auto share_of_time = [](double limit) {
        // Example: a 10 s limit keeps max(2, min(2, 5)) = 2 s, so each team gets (10 − 2) / 2 = 4
        // s. A 3 s limit keeps max(0.6, 1.5) = 1.5 s, so each team gets 0.75 s. A 20 s limit keeps
        // 4 s, so each team gets 8 s.
        const double reserve = std::max(limit * kReserveShare, std::min(kTimeReserveFloorSeconds, limit / 2));
        return std::max(limit - reserve, 0.0) / 2;
    };
    if (limits.cpu_seconds) allowances.cpu_seconds = share_of_time(*limits.cpu_seconds);
    if (limits.wall_seconds) allowances.wall_seconds = share_of_time(*limits.wall_seconds);
    if (limits.memory_bytes) {
        const uint64_t limit = *limits.memory_bytes;
        // Example: a 4096 MiB limit keeps max(1638.4, 512) MiB, so each team gets about 1228.8
        // MiB.
        const uint64_t reserve = std::max(static_cast<uint64_t>(static_cast<double>(limit) * kMemoryReserveShare),
                                          std::min(kMemoryReserveFloorBytes, limit / 2));
        allowances.memory_bytes = (limit > reserve ? limit - reserve : 0) / 2;
    }
    return allowances;
}

void configure(const Allowances& allowances, ExcessAction on_excess) {
    Ledger& l = ledger();
    std::lock_guard lock(l.mutex);
    l.allowances = allowances;
    l.on_excess = std::move(on_excess);
    pthread_getcpuclockid(pthread_self(), &l.engine_cpu_clock);
    l.used[0] = l.used[1] = Usage{};
    l.running.reset();
    running_code = -1;
    // The watcher starts at most once per process; a later untimed configure() leaves it idling.
    if (timed(allowances) && !l.watcher_started) {
        l.watcher_started = true;
        std::thread(watch).detach();
    }
}

const Allowances& allowances() { return ledger().allowances; }

void enter(Team team) {
    running_code = index(team);
    Ledger& l = ledger();
    // With no time allowance, only running_code is tracked.
    if (!timed(l.allowances)) return;
    std::lock_guard lock(l.mutex);
    l.running = team;
    l.wall_start = Clock::now();
    l.cpu_start = cpu_now(l.engine_cpu_clock);
    ++l.span;
}

void leave() {
    running_code = -1;
    Ledger& l = ledger();
    if (!timed(l.allowances)) return;
    std::unique_lock lock(l.mutex);
    // A leave() with no open span, for example one following configure(), changes nothing further.
    if (!l.running) return;
    const Team team = *l.running;
    l.used[index(team)] = so_far(l);
    l.running.reset();
    ++l.span;
    // Only the team of the span just closed is checked, with its new total.
    if (const char* cause = excess(l.allowances, l.used[index(team)])) {
        ExcessAction action = l.on_excess;
        lock.unlock();
        action(team, cause);
    }
}

std::optional<Team> running_team() {
    const int running = running_code.load(std::memory_order_relaxed);
    if (running < 0) return std::nullopt;
    return running == 0 ? Team::A : Team::B;
}

std::string excess_line(Team team, const char* cause) {
    const Allowances& a = ledger().allowances;
    char figure[64] = "";
    std::string what;
    // The comparison is by text, and any cause other than CPU or wall time is reported as memory.
    if (cause == std::string_view(kCpuCause)) {
        what = "CPU time allowance";
        if (a.cpu_seconds) std::snprintf(figure, sizeof figure, " of %g s", *a.cpu_seconds);
    } else if (cause == std::string_view(kWallCause)) {
        what = "wall-clock allowance";
        if (a.wall_seconds) std::snprintf(figure, sizeof figure, " of %g s", *a.wall_seconds);
    } else {
        what = "memory allowance";
        // The figure is rounded down to whole MiB.
        if (a.memory_bytes) std::snprintf(figure, sizeof figure, " of %llu MiB",
                                          static_cast<unsigned long long>(*a.memory_bytes >> 20));
    }
    return std::string("[runner] team ") + to_text(team) + " exceeded its " + what + figure + "; ending the match\n";
}

Usage usage(Team team) {
    Ledger& l = ledger();
    std::lock_guard lock(l.mutex);
    // For the team with the open span, the result includes the time elapsed in that span so far.
    if (l.running == team) return so_far(l);
    return l.used[index(team)];
}

}  // namespace tessar::team_account
