// Which message may come next on a channel. Both sides keep one and feed it
// every message they send and every message they accept; a received message
// of a kind not expected now is refused before any other check.
//
//   start --done--> ready             (the team has checked the version)
//   ready --trial_load-->  loading   --loaded-->     ready
//   ready --init_unit-->   init      --unit_ready--> ready
//   ready --turn-->        turn      --turn_end-->   ready
//   ready --collect / end_unit--> housekeeping --done--> ready
//   ready --end_all-->     ending    --done-->       ended
//   init, turn, housekeeping, ending --request--> waiting for the answer
//                                    --answer-->  back where it was
//
// Bot code runs in init (Player()), turn and, through finalisers, in
// housekeeping and ending: a controller kept from an earlier turn may make
// requests in all four, never while the team loads a bot.
//
// Every message of the engine has its reply, so that one message at most is
// in flight each way and a box is never rewritten before it has been read.
#pragma once

#include <cstdint>

#include "codec.hpp"

namespace tessar::channel {

class Conversation {
public:
    enum class State : uint8_t { BEFORE_START, STARTING, READY, LOADING, INIT, TURN, HOUSEKEEPING, ENDING, ANSWERING, ENDED };

    State state() const { return state_; }
    // The kinds `from` may send now.
    KindSet expected(Sender from) const;
    bool may_send(Sender from, Kind kind) const { return expected(from) & kind_bit(kind); }
    // Moves on for a message sent or accepted; false (and no change) for one
    // not expected now.
    bool advance(Kind kind);

private:
    State state_ = State::BEFORE_START;
    State before_request_ = State::BEFORE_START;  // where an answer returns to
};

const char* to_text(Conversation::State state);

}  // namespace tessar::channel
