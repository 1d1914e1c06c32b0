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

void ReplayOnEarlyEnd::finished(ReplayOutcome outcome) {
    std::lock_guard lock(registry_mutex);
    registered->finished = std::move(outcome);
}

void ReplayOnEarlyEnd::write_finished() {
    std::lock_guard lock(registry_mutex);
    write_replay_file(registered->path, registered->sealed->encode(*registered->finished));
}

std::string write_replay_before_exit(Team blamed, const char* cause) noexcept {
    try {
        registry_mutex.lock();  // never released: the process ends next
        if (!registered) return {};
        const bool finished = registered->finished.has_value();
        const ReplayOutcome outcome =
            finished ? *registered->finished : ReplayOutcome{other(blamed), cause, std::nullopt};
        try {
            write_replay_file(registered->path, registered->sealed->encode(outcome));
        } catch (const ReplayWriteError& e) {
            return "[engine] failed to write replay " + registered->path + ": " + e.what() + "\n";
        }
        if (finished) return "[runner] the match had finished: its replay stands\n";
        return "[runner] replay of " + std::to_string(registered->sealed->round_count()) +
               " rounds written; team " + to_text(other(blamed)) + " wins (" + cause + ")\n";
    } catch (...) {
        return {};  // no memory left: the exit line still goes out
    }
}

}  // namespace tessar
