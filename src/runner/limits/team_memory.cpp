#include "team_memory.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <string_view>

#include "team_account.hpp"

// CPython's name for the allocators in place: "pymalloc", "malloc", a
// "_debug" variant, or null for anything else.
extern "C" const char* _PyMem_GetCurrentAllocatorName(void);

namespace tessar::team_memory {
namespace {

constexpr int kNoTeam = -1;
// Interpreter ids below this get their team remembered; a match creates a
// few hundred interpreters, a process rarely more than some thousands.
constexpr int64_t kRememberedInterpreters = 1 << 16;

PyMemAllocatorEx raw_inner{};
PyObjectArenaAllocator arena_inner{};
bool installed = false;

// The bytes each team holds: what the engine thread counted, written by it
// alone (a plain store, no locked add), and what other threads (a bot's
// own) counted.
std::atomic<int64_t> engine_counted[kTeamCount];
std::atomic<int64_t> elsewhere_counted[kTeamCount];
std::atomic<int64_t> allowance{-1};  // -1: no allowance
std::atomic<int> refused{kNoTeam};
// The team of each interpreter the engine thread has run a team's code in.
std::atomic<int8_t> interpreter_team[kRememberedInterpreters];

// This thread's part, in one block: every allocation reads it, and the
// initial-exec model makes that a plain load.
struct ThisThread {
    bool engine = false;
    int unrefused = 0;
    PyInterpreterState* last_seen = nullptr;  // the interpreter last remembered, and for which team
    int last_team = kNoTeam;
};
thread_local ThisThread this_thread __attribute__((tls_model("initial-exec")));

int interpreter_of_thread_team() {
    PyThreadState* state = _PyThreadState_UncheckedGet();
    if (!state) return kNoTeam;
    const int64_t id = PyInterpreterState_GetID(state->interp);
    if (id <= 0 || id >= kRememberedInterpreters) return kNoTeam;
    return interpreter_team[id].load(std::memory_order_relaxed);
}

// Whose code the allocation serves.
int current_team(ThisThread& thread) {
    if (!thread.engine) return interpreter_of_thread_team();
    const std::optional<Team> running = team_account::running_team();
    if (!running) return kNoTeam;
    const int team = index(*running);
    // Remembered once per interpreter the engine thread enters for a team.
    PyThreadState* state = _PyThreadState_UncheckedGet();
    if (state && (state->interp != thread.last_seen || team != thread.last_team)) {
        thread.last_seen = state->interp;
        thread.last_team = team;
        const int64_t id = PyInterpreterState_GetID(state->interp);
        if (id > 0 && id < kRememberedInterpreters)
            interpreter_team[id].store(static_cast<int8_t>(team), std::memory_order_relaxed);
    }
    return team;
}

int64_t held_by(int team) {
    return engine_counted[team].load(std::memory_order_relaxed) + elsewhere_counted[team].load(std::memory_order_relaxed);
}

void count(const ThisThread& thread, int team, int64_t bytes) {
    if (team == kNoTeam) return;
    if (thread.engine)
        engine_counted[team].store(engine_counted[team].load(std::memory_order_relaxed) + bytes,
                                   std::memory_order_relaxed);
    else
        elsewhere_counted[team].fetch_add(bytes, std::memory_order_relaxed);
}

// Whether `team` may take `bytes` more; counts them if so.
bool take(const ThisThread& thread, int team, size_t bytes) {
    if (team == kNoTeam) return true;
    const int64_t limit = allowance.load(std::memory_order_relaxed);
    if (limit >= 0 && held_by(team) + static_cast<int64_t>(bytes) > limit && thread.unrefused == 0) {
        refused.store(team, std::memory_order_relaxed);
        return false;
    }
    count(thread, team, static_cast<int64_t>(bytes));
    return true;
}

void give_back(const ThisThread& thread, int team, size_t bytes) { count(thread, team, -static_cast<int64_t>(bytes)); }

// The raw domain is malloc underneath: its blocks know their own size.
// A team whose allocation fails underneath (the process at its own limit)
// is remembered like one refused.
void note_failed(int team) {
    if (team != kNoTeam) refused.store(team, std::memory_order_relaxed);
}

void* counted_malloc(void* ctx, size_t size) {
    ThisThread& thread = this_thread;
    const int team = current_team(thread);
    void* block = raw_inner.malloc(ctx, size);
    if (!block) note_failed(team);
    if (block && !take(thread, team, malloc_usable_size(block))) {
        raw_inner.free(ctx, block);
        return nullptr;
    }
    return block;
}

void* counted_calloc(void* ctx, size_t count, size_t size) {
    ThisThread& thread = this_thread;
    const int team = current_team(thread);
    void* block = raw_inner.calloc(ctx, count, size);
    if (!block) note_failed(team);
    if (block && !take(thread, team, malloc_usable_size(block))) {
        raw_inner.free(ctx, block);
        return nullptr;
    }
    return block;
}

void* counted_realloc(void* ctx, void* old, size_t size) {
    ThisThread& thread = this_thread;
    const int team = current_team(thread);
    const size_t before = old ? malloc_usable_size(old) : 0;
    // Growth is taken before it happens, so that a refused one leaves the old block as it was.
    const size_t growth = size > before ? size - before : 0;
    if (growth && !take(thread, team, growth)) return nullptr;
    void* block = raw_inner.realloc(ctx, old, size);
    give_back(thread, team, growth);
    if (!block) {
        note_failed(team);
        return nullptr;
    }
    count(thread, team, static_cast<int64_t>(malloc_usable_size(block)) - static_cast<int64_t>(before));
    return block;
}

void counted_free(void* ctx, void* block) {
    ThisThread& thread = this_thread;
    if (block) give_back(thread, current_team(thread), malloc_usable_size(block));
    raw_inner.free(ctx, block);
}

void* counted_arena_alloc(void* ctx, size_t size) {
    ThisThread& thread = this_thread;
    const int team = current_team(thread);
    if (!take(thread, team, size)) return nullptr;
    void* arena = arena_inner.alloc(ctx, size);
    if (!arena) {
        give_back(thread, team, size);
        note_failed(team);
    }
    return arena;
}

void counted_arena_free(void* ctx, void* arena, size_t size) {
    ThisThread& thread = this_thread;
    give_back(thread, current_team(thread), size);
    arena_inner.free(ctx, arena, size);
}

// Wraps the allocators in place, on the engine thread, before bot code or
// any thread of the engine's own runs. Only over CPython's own allocators:
// the debug hooks (PYTHONMALLOC=debug, -X dev) or another wrapper put
// blocks where malloc_usable_size cannot read them, and memory then goes
// uncounted.
void install() {
    const char* current = _PyMem_GetCurrentAllocatorName();
    if (!current || (std::string_view(current) != "pymalloc" && std::string_view(current) != "malloc")) return;
    PyMem_GetAllocator(PYMEM_DOMAIN_RAW, &raw_inner);
    PyMemAllocatorEx counted{raw_inner.ctx, counted_malloc, counted_calloc, counted_realloc, counted_free};
    PyMem_SetAllocator(PYMEM_DOMAIN_RAW, &counted);
    PyObject_GetArenaAllocator(&arena_inner);
    PyObjectArenaAllocator arenas{arena_inner.ctx, counted_arena_alloc, counted_arena_free};
    PyObject_SetArenaAllocator(&arenas);
}

}  // namespace

void configure(std::optional<uint64_t> allowance_bytes) {
    this_thread = ThisThread{.engine = true};
    refused = kNoTeam;
    for (int team = 0; team < kTeamCount; ++team) {
        engine_counted[team] = 0;
        elsewhere_counted[team] = 0;
    }
    for (auto& team : interpreter_team) team.store(kNoTeam, std::memory_order_relaxed);
    allowance = allowance_bytes ? static_cast<int64_t>(std::min<uint64_t>(*allowance_bytes, INT64_MAX)) : -1;
    if (allowance_bytes && !installed) {
        install();
        installed = true;  // or found unfit: tried once
    }
}

Unrefused::Unrefused() { ++this_thread.unrefused; }
Unrefused::~Unrefused() { --this_thread.unrefused; }

int64_t held(Team team) { return held_by(index(team)); }

std::optional<Team> last_refused() {
    const int team = refused.load(std::memory_order_relaxed);
    if (team == kNoTeam) return std::nullopt;
    return team == 0 ? Team::A : Team::B;
}

}  // namespace tessar::team_memory
