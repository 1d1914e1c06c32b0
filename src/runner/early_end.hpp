// The replay of the match in progress, kept where the process can still
// write it when it must end the match before the driver does: a bot stuck
// past the hard time limit, or a teardown that cannot finish.
//
// The driver registers the match's SealedReplay (which the match thread
// only changes under its own short lock, never around bot code) and, once
// the round loop has ended, the match's result. From then on a write from
// any thread is consistent: rounds the driver has sealed, and the result.
#pragma once

#include <memory>
#include <string>

#include "../replay/sealed_replay.hpp"

namespace tessar {

// One match at a time per process (run_game refuses to nest).
class ReplayOnEarlyEnd {
public:
    ReplayOnEarlyEnd(std::shared_ptr<const SealedReplay> sealed, std::string path);
    ~ReplayOnEarlyEnd();
    ReplayOnEarlyEnd(const ReplayOnEarlyEnd&) = delete;
    ReplayOnEarlyEnd& operator=(const ReplayOnEarlyEnd&) = delete;

    // The match is over with this result: an early end keeps it.
    void finished(ReplayOutcome outcome);
    // Writes the replay with the finished result; throws ReplayWriteError.
    void write_finished();
};

// What was written when the process ended a match early.
struct EarlyEndReplay {
    std::string line;   // for standard error; "" when no match is registered
    bool written = false;
    bool finished = false;  // the match had finished: its own result stands
    size_t rounds = 0;
    ReplayOutcome outcome;
    std::string bytes;  // the replay file's content, when written
};

// Before the process ends the match on `blamed`'s account, from any thread:
// writes the replay of the rounds sealed so far with the other team winning
// by `cause`, or the finished match's own replay, and says what it wrote.
// Keeps the lock it takes, so that no other write can follow: the caller
// ends the process.
EarlyEndReplay write_replay_before_exit(Team blamed, const char* cause) noexcept;

}  // namespace tessar
