/*
 * Keeps the one registered match (its sealed replay, the path to write it to, and its result once
 * known) in a process-wide slot under a mutex, so that any thread can write that replay when the
 * process ends the match early. Registration lives as long as a ReplayOnEarlyEnd object; both
 * early-end writers lock the mutex and go through write_registered. The unit whose code the engine
 * thread runs is packed into one atomic word, set on that thread and read by whichever thread
 * writes the exit line.
 */
#include "early_end.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace tessar {
namespace {

struct Registered {
    std::shared_ptr<const SealedReplay> sealed;
    std::string path;
    std::optional<ReplayOutcome> finished;
};

std::mutex registry_mutex;
std::optional<Registered> registered;  // guarded by registry_mutex

// unit id, team and kind in one word, so that a reader on another thread
// never sees half of an update; kNoUnit when none runs.
constexpr uint64_t kNoUnit = ~uint64_t{0};
std::atomic<uint64_t> running_unit{kNoUnit};

// With registry_mutex held: writes the replay of the sealed rounds closed by
// `unfinished` (or the finished match's own), and says what it wrote.
EarlyEndReplay write_registered(const ReplayOutcome& unfinished) {
    EarlyEndReplay done;
    // No registered match: an empty EarlyEndReplay, whose empty line tells the caller nothing was
    // written.
    if (!registered) return done;
    done.finished = registered->finished.has_value();
    // A finished match's own result wins over the early-end outcome the caller passes.
    done.outcome = done.finished ? *registered->finished : unfinished;
    done.rounds = registered->sealed->round_count();
    done.bytes = registered->sealed->encode(done.outcome);
    try {
        write_replay_file(registered->path, done.bytes);
    } catch (const ReplayWriteError& e) {
        // A failed write leaves written false and no bytes, and the line reports the path and the
        // error.
        done.bytes.clear();
        done.line = "[engine] failed to write replay " + registered->path + ": " + e.what() + "\n";
        return done;
    }
    done.written = true;
    done.line = done.finished ? "[runner] the match had finished: its replay stands\n"
                              : "[runner] replay of " + std::to_string(done.rounds) + " rounds written; " +
                                    (unfinished.winner ? "team " + std::string(to_text(*unfinished.winner)) + " wins"
                                                       : std::string("no winner")) +
                                    " (" + unfinished.win_condition + ")\n";
    return done;
}

}  // namespace

ReplayOnEarlyEnd::ReplayOnEarlyEnd(std::shared_ptr<const SealedReplay> sealed, std::string path) {
    std::lock_guard lock(registry_mutex);
    registered = Registered{std::move(sealed), std::move(path), std::nullopt};
}

ReplayOnEarlyEnd::~ReplayOnEarlyEnd() {
    std::lock_guard lock(registry_mutex);
    registered.reset();
}

void ReplayOnEarlyEnd::finished(ReplayOutcome outcome) {
    std::lock_guard lock(registry_mutex);
    registered->finished = std::move(outcome);
}

void ReplayOnEarlyEnd::write_finished() {
    std::lock_guard lock(registry_mutex);
    write_replay_file(registered->path, registered->sealed->encode(*registered->finished));
}

EarlyEndReplay write_replay_before_exit(Team blamed, const char* cause) noexcept {
    try {
        registry_mutex.lock();  // never released: the process ends next
        // The team other than `blamed` wins, with `cause` as the win condition.
        return write_registered({other(blamed), cause, std::nullopt});
    } catch (...) {
        // No memory left: the exit line still goes out.
    }
    return {};
}

EarlyEndReplay write_replay_after_interrupt(bool keep_lock) noexcept {
    try {
        registry_mutex.lock();
        EarlyEndReplay done = write_registered({std::nullopt, kInterruptedCondition, std::nullopt});
        // With keep_lock true the mutex stays held, so no later write can follow before the
        // process ends.
        if (!keep_lock) registry_mutex.unlock();
        return done;
    } catch (...) {
        if (!keep_lock) registry_mutex.unlock();
    }
    return {};
}

void note_running_unit(EntityId unit, Team team, EntityType kind) noexcept {
    // Low 32 bits hold the unit id, bits 32 to 39 the team's index, bits 40 to 47 the kind's
    // index; unit 12 of team index 1 and kind index 0 gives 0x10000000C. Bits 48 to 63 stay zero,
    // so no packed unit ever equals kNoUnit. Relaxed order is enough, as the word is stored and
    // loaded whole.
    running_unit.store(static_cast<uint32_t>(unit) | static_cast<uint64_t>(index(team)) << 32 |
                           static_cast<uint64_t>(index(kind)) << 40,
                       std::memory_order_relaxed);
}

void note_no_unit_running() noexcept { running_unit.store(kNoUnit, std::memory_order_relaxed); }

std::string running_unit_text() {
    const uint64_t word = running_unit.load(std::memory_order_relaxed);
    if (word == kNoUnit) return {};
    const auto unit = static_cast<EntityId>(static_cast<uint32_t>(word));
    // Each mask keeps only the 8 bits the store gave that field.
    const auto team = static_cast<Team>((word >> 32) & 0xff);
    const auto kind = static_cast<EntityType>((word >> 40) & 0xff);
    return "unit " + std::to_string(unit) + " (" + to_text(kind) + ", team " + to_text(team) + ")";
}

}  // namespace tessar
