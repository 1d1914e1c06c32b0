// What each team's code costs the match process, and the allowances that
// keep a team from spending what the process as a whole may use.
//
// The caller that bounds the process (CPU seconds, a wall-clock timeout, an
// address-space limit) says so; each team then gets an allowance below it,
// and the engine keeps a reserve for its own work, so that only the engine
// can ever meet the process's own limits. Time is counted over the spans in
// which a team's code runs (its loads, its units' creations, turns,
// collections and endings): wall time by the monotonic clock and CPU time by
// the engine thread's CPU clock. A team that passes an allowance loses: the
// `on_excess` action (the runner's: it writes the replay, signs the blame
// and ends the process) is called with the team and the cause, at the end
// of the span or, for a span that does not end, by a thread that watches it.
//
// Memory is counted where it is allocated (team_memory); the allowance is
// kept here with the rest.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "../../entity.hpp"

namespace tessar::team_account {

// Limits the caller puts on the whole match process.
struct ProcessLimits {
    std::optional<double> cpu_seconds;
    std::optional<double> wall_seconds;
    std::optional<uint64_t> memory_bytes;
};

// What each team may use; absent: no allowance of that kind.
struct Allowances {
    std::optional<double> cpu_seconds;
    std::optional<double> wall_seconds;
    std::optional<uint64_t> memory_bytes;
};

// The engine keeps the larger of its share of a limit and its floor (or
// half of a limit below twice the floor); each team gets half of the rest.
inline constexpr double kReserveShare = 0.2;
inline constexpr double kTimeReserveFloorSeconds = 2.0;
inline constexpr double kMemoryReserveShare = 0.4;
inline constexpr uint64_t kMemoryReserveFloorBytes = uint64_t{512} << 20;

Allowances allowances_below(const ProcessLimits& limits);

// Why a team lost: the cause signed in its blame.
inline constexpr const char* kCpuCause = "cpu_time_limit";
inline constexpr const char* kWallCause = "wall_time_limit";
inline constexpr const char* kMemoryCause = "memory_limit";

struct Usage {
    std::chrono::nanoseconds cpu{0};
    std::chrono::nanoseconds wall{0};
};

using ExcessAction = std::function<void(Team, const char* cause)>;

// From the engine thread, before any bot code runs: clears the counts and
// sets the allowances. `on_excess` must not return (it ends the process) or
// must at least stop the match; it may be called from another thread.
void configure(const Allowances& allowances, ExcessAction on_excess);
const Allowances& allowances();

// The span of a team's code on the engine thread.
void enter(Team team);
void leave();
// The team whose code the engine thread runs, if any. Any thread.
std::optional<Team> running_team();

Usage usage(Team team);

// The engine's line for a team that passed an allowance, e.g. "[runner] team
// A exceeded its CPU time allowance of 8 s; ending the match".
std::string excess_line(Team team, const char* cause);

}  // namespace tessar::team_account
