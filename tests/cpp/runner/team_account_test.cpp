/*
 * Tests the per-team accounting of CPU and wall time. It checks how allowances are derived from
 * process limits, how time inside enter/leave spans is charged to the running team, and how an
 * excess is reported through the action given to configure. configure, enter, leave and usage act
 * on shared state, so each span test calls configure first. Reports may arrive while a span is
 * still open, so the recorder below locks.
 */
#include "runner/limits/team_account.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessar::team_account {
namespace {

using namespace std::chrono_literals;

TEST(TeamAccount, AllowancesLeaveTheEngineItsReserve) {
    struct Case {
        ProcessLimits limits;
        std::optional<double> cpu, wall;
        std::optional<uint64_t> memory;
    };
    // For example, 600 s of CPU keeps 20 % (120 s) and gives half of the other 480 s, which is
    // 240. A 5 s wall limit would keep 1 s, below the 2 s floor, so 2 s is kept and half of the
    // other 3 s gives 1.5.
    const Case cases[] = {
        {{}, {}, {}, {}},
        // 20 % kept, at least 2 s; half the rest each.
        {{600.0, 1800.0, {}}, 240.0, 720.0, {}},
        {{12.0, 5.0, {}}, 4.8, 1.5, {}},
        {{3.0, {}, {}}, 0.75, {}, {}},  // half kept under twice the floor
        {{1.0, {}, {}}, 0.25, {}, {}},
        // 40 % of the address space kept, at least 512 MiB.
        {{{}, {}, uint64_t{4096} << 20}, {}, {}, (uint64_t{4096} << 20) * 3 / 10 + 1},
        {{{}, {}, uint64_t{1024} << 20}, {}, {}, uint64_t{256} << 20},
        {{{}, {}, uint64_t{256} << 20}, {}, {}, uint64_t{64} << 20},
    };
    for (const Case& c : cases) {
        const Allowances a = allowances_below(c.limits);
        EXPECT_EQ(a.cpu_seconds.has_value(), c.cpu.has_value());
        if (a.cpu_seconds) EXPECT_DOUBLE_EQ(*a.cpu_seconds, *c.cpu);
        EXPECT_EQ(a.wall_seconds.has_value(), c.wall.has_value());
        if (a.wall_seconds) EXPECT_DOUBLE_EQ(*a.wall_seconds, *c.wall);
        // Compared within a byte, since 3/10 of the size is not a whole number of bytes. For 1024
        // MiB, 40 % is under the 512 MiB floor, so 512 MiB is kept and half the other 512 MiB
        // gives 256 MiB.
        if (c.memory) EXPECT_NEAR(double(*a.memory_bytes), double(*c.memory), 1.0);
        else EXPECT_FALSE(a.memory_bytes);
    }
}

// Records each (team, cause) the excess action reports; the mutex covers a report arriving from
// another thread while a span is still open.
struct Excesses {
    std::mutex mutex;
    std::vector<std::pair<Team, std::string>> seen;
    ExcessAction action() {
        return [this](Team team, const char* cause) {
            std::lock_guard lock(mutex);
            seen.emplace_back(team, cause);
        };
    }
    // Returns a copy taken under the lock.
    std::vector<std::pair<Team, std::string>> taken() {
        std::lock_guard lock(mutex);
        return seen;
    }
};

TEST(TeamAccount, TimeCountsOnlyInsideTheTeamsSpans) {
    Excesses excesses;
    configure(Allowances{.wall_seconds = 10.0}, excesses.action());
    const auto a_started = std::chrono::steady_clock::now();
    enter(Team::A);
    EXPECT_EQ(running_team(), Team::A);
    std::this_thread::sleep_for(20ms);
    leave();
    const auto a_took = std::chrono::steady_clock::now() - a_started;
    EXPECT_EQ(running_team(), std::nullopt);
    std::this_thread::sleep_for(50ms);  // the engine's time: nobody's
    const auto b_started = std::chrono::steady_clock::now();
    enter(Team::B);
    leave();
    const auto b_took = std::chrono::steady_clock::now() - b_started;
    EXPECT_GE(usage(Team::A).wall, 20ms);
    // The measured interval encloses the span, so it bounds the charged time from above.
    EXPECT_LE(usage(Team::A).wall, a_took);
    EXPECT_LE(usage(Team::B).wall, b_took);
    EXPECT_LE(usage(Team::A).cpu, usage(Team::A).wall);  // it slept
    EXPECT_TRUE(excesses.taken().empty());
}

TEST(TeamAccount, ASpanThatEndsPastTheAllowanceLosesAtItsEnd) {
    Excesses excesses;
    configure(Allowances{.cpu_seconds = 0.01}, excesses.action());
    enter(Team::B);
    const auto thread_cpu = [] {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    };
    // Spins until the thread has used 20 ms of CPU, twice the allowance; sleeping would use none.
    for (const auto until = thread_cpu() + 20ms; thread_cpu() < until;) {
    }
    leave();
    const auto seen = excesses.taken();
    ASSERT_FALSE(seen.empty());
    // The excess is reported at leave with the CPU cause; back() takes the latest report.
    EXPECT_EQ(seen.back(), std::make_pair(Team::B, std::string(kCpuCause)));
    EXPECT_EQ(excess_line(Team::B, kCpuCause),
              "[runner] team B exceeded its CPU time allowance of 0.01 s; ending the match\n");
}

TEST(TeamAccount, ASpanThatNeverEndsIsCaughtWhileItRuns) {
    Excesses excesses;
    configure(Allowances{.wall_seconds = 0.03}, excesses.action());
    enter(Team::A);
    // Sleeps five times the allowance without leaving, so the report must come while the span is
    // open, and only once.
    std::this_thread::sleep_for(150ms);
    const auto seen = excesses.taken();
    leave();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::make_pair(Team::A, std::string(kWallCause)));
    // Clears the action, whose lambda points at the local `excesses`, before that object goes
    // away.
    configure(Allowances{}, {});
}

}  // namespace
}  // namespace tessar::team_account
