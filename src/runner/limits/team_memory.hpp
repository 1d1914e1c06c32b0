// Memory as a team's own: the bytes each team's code holds, counted where
// CPython allocates them, and its allowance (team_account).
//
// The counting wraps CPython's raw allocator (malloc, and every object
// larger than the small-object allocator's blocks) and its arena allocator
// (the 1 MiB arenas the small objects live in). It is installed before the
// first sub-interpreter of the first match that has a memory allowance, and
// stays: it wraps the allocators in place, so memory from before goes back
// through it unharmed. An allocation is the team's whose code runs on the
// engine thread at the time (team_account's spans: its loads, creations,
// turns and endings), or, on another thread, the team whose interpreter
// that thread runs in; anything else is the engine's. A team's allocation
// that would take it past its allowance fails: the bot gets MemoryError in
// its own code, and the team is remembered as the last one refused, so that
// an engine failure for want of memory that follows is that team's loss.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>

#include "../../entity.hpp"

namespace tessar::team_memory {

// Main interpreter, GIL held, before any bot code runs. An absent allowance
// leaves memory uncounted (or, once counting is installed, unrefused).
void configure(std::optional<uint64_t> allowance_bytes);
// The bytes the team holds now, as counted (0 when uncounted).
int64_t held(Team team);
// The last team refused an allocation in this match.
std::optional<Team> last_refused();

// Engine work on the engine thread that CPython cannot fail half-way
// through safely (making and ending an interpreter): counted to the team
// as usual, never refused. Whatever the team's code then allocates is.
class Unrefused {
public:
    Unrefused();
    ~Unrefused();
    Unrefused(const Unrefused&) = delete;
    Unrefused& operator=(const Unrefused&) = delete;
};

}  // namespace tessar::team_memory
