/*
 * Keeps the match's replay in one process-wide slot under a mutex, so any thread can write it when
 * the process must end early. The constructor fills the slot, the destructor empties it, and
 * finished stores the result that both writers then use. write_replay_before_exit takes the mutex
 * for good, so no later write or registration can follow before exit.
 */
#include "early_end.hpp"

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

}  // namespace

ReplayOnEarlyEnd::ReplayOnEarlyEnd(std::shared_ptr<const SealedReplay> sealed, std::string path) {
    std::lock_guard lock(registry_mutex);
    registered = Registered{std::move(sealed), std::move(path), std::nullopt};
}

ReplayOnEarlyEnd::~ReplayOnEarlyEnd() {
    std::lock_guard lock(registry_mutex);
    registered.reset();
}

// Needs a registered replay; an early end afterwards writes this result instead of blaming a team.
void ReplayOnEarlyEnd::finished(ReplayOutcome outcome) {
    std::lock_guard lock(registry_mutex);
    registered->finished = std::move(outcome);
}

// Needs both a registration and a result stored by finished.
void ReplayOnEarlyEnd::write_finished() {
    std::lock_guard lock(registry_mutex);
    write_replay_file(registered->path, registered->sealed->encode(*registered->finished));
}

EarlyEndReplay write_replay_before_exit(Team blamed, const char* cause) noexcept {
    EarlyEndReplay done;
    try {
        registry_mutex.lock();  // never released: the process ends next
        if (!registered) return done;
        done.finished = registered->finished.has_value();
        // An unfinished match goes to the team not blamed: if A is blamed, B wins, with cause as
        // the reason.
        done.outcome = done.finished ? *registered->finished : ReplayOutcome{other(blamed), cause, std::nullopt};
        done.rounds = registered->sealed->round_count();
        done.bytes = registered->sealed->encode(done.outcome);
        try {
            write_replay_file(registered->path, done.bytes);
        } catch (const ReplayWriteError& e) {
            // Cleared so a failed write reports no replay content, only the error line.
            done.bytes.clear();
            done.line = "[engine] failed to write replay " + registered->path + ": " + e.what() + "\n";
            return done;
        }
        done.written = true;
        done.line = done.finished ? "[runner] the match had finished: its replay stands\n"
                                  : "[runner] replay of " + std::to_string(done.rounds) +
                                        " rounds written; team " + to_text(other(blamed)) + " wins (" + cause +
                                        ")\n";
    } catch (...) {
        // No memory left: the exit line still goes out.
    }
    return done;
}

}  // namespace tessar
