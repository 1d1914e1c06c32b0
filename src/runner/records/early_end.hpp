// The replay of the match in progress, kept where the process can still
// write it when it must end the match before the driver does: a bot stuck
// past the hard time limit, a teardown that cannot finish, or an interrupt
// of the process (Ctrl-C).
//
// The driver registers the match's SealedReplay (which the match thread
// only changes under its own short lock, never around bot code) and, once
// the round loop has ended, the match's result. From then on a write from
// any thread is consistent: rounds the driver has sealed, and the result.
#pragma once

#include <memory>
#include <string>

#include "../../entity.hpp"
#include "../../replay/sealed_replay.hpp"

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

// The win condition of a match the process was interrupted in: no winner.
inline constexpr const char* kInterruptedCondition = "interrupted";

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

// The process was interrupted: writes the rounds sealed so far with no
// winner, or the finished match's own replay, and says what it wrote. From
// the engine thread as the interrupt ends the match (`keep_lock` false), or
// from any thread before the caller ends the process (`keep_lock` true).
EarlyEndReplay write_replay_after_interrupt(bool keep_lock) noexcept;

// The unit whose bot code the engine thread runs, for a line another
// thread writes as it ends the process: set around each turn and start.
void note_running_unit(EntityId unit, Team team, EntityType kind) noexcept;
void note_no_unit_running() noexcept;
// "unit 12 (builder bot, team A)", or "" when no unit's code runs.
std::string running_unit_text();

}  // namespace tessar
