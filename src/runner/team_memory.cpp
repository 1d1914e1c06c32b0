#include "team_memory.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>

#include "team_account.hpp"

namespace tessar::team_memory {
namespace {

constexpr int kNoTeam = -1;
// Interpreter ids below this get their team remembered; a match creates a
// few hundred interpreters, a process rarely more than some thousands.
constexpr int64_t kRememberedInterpreters = 1 << 16;

PyMemAllocatorEx raw_inner{};
PyObjectArenaAllocator arena_inner{};
bool installed = false;

std::atomic<int64_t> held_bytes[kTeamCount];
std::atomic<int64_t> allowance{-1};  // -1: no allowance
std::atomic<int> refused{kNoTeam};
// The team of each interpreter the engine thread has run a team's code in.
std::atomic<int8_t> interpreter_team[kRememberedInterpreters];
thread_local bool engine_thread = false;
thread_local int unrefused = 0;

int interpreter_of_thread_team() {
    PyThreadState* state = _PyThreadState_UncheckedGet();
    if (!state) return kNoTeam;
    const int64_t id = PyInterpreterState_GetID(state->interp);
    if (id <= 0 || id >= kRememberedInterpreters) return kNoTeam;
    return interpreter_team[id].load(std::memory_order_relaxed);
}

// Whose code the allocation serves.
int current_team() {
    if (engine_thread) {
        const std::optional<Team> running = team_account::running_team();
        if (!running) return kNoTeam;
        const int team = index(*running);
        if (PyThreadState* state = _PyThreadState_UncheckedGet()) {
            const int64_t id = PyInterpreterState_GetID(state->interp);
            if (id > 0 && id < kRememberedInterpreters) interpreter_team[id].store(static_cast<int8_t>(team), std::memory_order_relaxed);
        }
        return team;
    }
    return interpreter_of_thread_team();
}

// Whether `team` may take `bytes` more; counts them if so.
bool take(int team, size_t bytes) {
    if (team == kNoTeam) return true;
    const int64_t limit = allowance.load(std::memory_order_relaxed);
    const int64_t after = held_bytes[team].fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed) +
                          static_cast<int64_t>(bytes);
    if (limit < 0 || after <= limit || unrefused > 0) return true;
    held_bytes[team].fetch_sub(static_cast<int64_t>(bytes), std::memory_order_relaxed);
    refused.store(team, std::memory_order_relaxed);
    return false;
}

void give_back(int team, size_t bytes) {
    if (team != kNoTeam) held_bytes[team].fetch_sub(static_cast<int64_t>(bytes), std::memory_order_relaxed);
}

// The raw domain is malloc underneath: its blocks know their own size.
// A team whose allocation fails underneath (the process at its own limit)
// is remembered like one refused.
void note_failed(int team) {
    if (team != kNoTeam) refused.store(team, std::memory_order_relaxed);
}

void* counted_malloc(void* ctx, size_t size) {
    const int team = current_team();
    void* block = raw_inner.malloc(ctx, size);
    if (!block) note_failed(team);
    if (block && !take(team, malloc_usable_size(block))) {
        raw_inner.free(ctx, block);
        return nullptr;
    }
    return block;
}

void* counted_calloc(void* ctx, size_t count, size_t size) {
    const int team = current_team();
    void* block = raw_inner.calloc(ctx, count, size);
    if (!block) note_failed(team);
    if (block && !take(team, malloc_usable_size(block))) {
        raw_inner.free(ctx, block);
        return nullptr;
    }
    return block;
}

void* counted_realloc(void* ctx, void* old, size_t size) {
    const int team = current_team();
    const size_t before = old ? malloc_usable_size(old) : 0;
    // Growth is taken before it happens, so that a refused one leaves the old block as it was.
    const size_t growth = size > before ? size - before : 0;
    if (growth && !take(team, growth)) return nullptr;
    void* block = raw_inner.realloc(ctx, old, size);
    give_back(team, growth);
    if (!block) {
        note_failed(team);
        return nullptr;
    }
    if (team != kNoTeam)
        held_bytes[team].fetch_add(static_cast<int64_t>(malloc_usable_size(block)) - static_cast<int64_t>(before),
                                   std::memory_order_relaxed);
    return block;
}

void counted_free(void* ctx, void* block) {
    if (block) give_back(current_team(), malloc_usable_size(block));
    raw_inner.free(ctx, block);
}

void* counted_arena_alloc(void* ctx, size_t size) {
    const int team = current_team();
    if (!take(team, size)) return nullptr;
    void* arena = arena_inner.alloc(ctx, size);
    if (!arena) {
        give_back(team, size);
        note_failed(team);
    }
    return arena;
}

void counted_arena_free(void* ctx, void* arena, size_t size) {
    give_back(current_team(), size);
    arena_inner.free(ctx, arena, size);
}

// Wraps the allocators in place, on the engine thread, before bot code or
// any thread of the engine's own runs.
void install() {
    PyMem_GetAllocator(PYMEM_DOMAIN_RAW, &raw_inner);
    PyMemAllocatorEx counted{raw_inner.ctx, counted_malloc, counted_calloc, counted_realloc, counted_free};
    PyMem_SetAllocator(PYMEM_DOMAIN_RAW, &counted);
    PyObject_GetArenaAllocator(&arena_inner);
    PyObjectArenaAllocator arenas{arena_inner.ctx, counted_arena_alloc, counted_arena_free};
    PyObject_SetArenaAllocator(&arenas);
    installed = true;
}

}  // namespace

void configure(std::optional<uint64_t> allowance_bytes) {
    engine_thread = true;
    refused = kNoTeam;
    for (auto& bytes : held_bytes) bytes = 0;
    for (auto& team : interpreter_team) team.store(kNoTeam, std::memory_order_relaxed);
    allowance = allowance_bytes ? static_cast<int64_t>(std::min<uint64_t>(*allowance_bytes, INT64_MAX)) : -1;
    if (allowance_bytes && !installed) install();
}

Unrefused::Unrefused() { ++unrefused; }
Unrefused::~Unrefused() { --unrefused; }

int64_t held(Team team) { return held_bytes[index(team)].load(std::memory_order_relaxed); }

std::optional<Team> last_refused() {
    const int team = refused.load(std::memory_order_relaxed);
    if (team == kNoTeam) return std::nullopt;
    return team == 0 ? Team::A : Team::B;
}

}  // namespace tessar::team_memory
