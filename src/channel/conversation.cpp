/*
 * Implements the channel's state machine. expected() maps the current state and sender to the
 * kinds that may arrive now, and advance() checks a kind against that set before moving the state.
 * Both sides feed advance every message they send and accept, so their two copies stay in step. A
 * REQUEST saves the state it interrupts in before_request_, and the matching ANSWER restores it.
 * One saved state is enough, because ANSWERING lets the team send nothing.
 */
#include "conversation.hpp"

namespace tessar::channel {

namespace {

using State = Conversation::State;

// Requests a bot may make: added to the team's set in init, turn, housekeeping and ending, never
// in starting or loading.
constexpr KindSet kHousekeepingRequests = kinds({Kind::REQUEST});

}  // namespace

// In states where the engine awaits a reply, the engine's set is 0, and the team's set is 0 where
// the team awaits the engine.
KindSet Conversation::expected(Sender from) const {
    if (from == Sender::ENGINE) {
        switch (state_) {
            case State::BEFORE_START: return kinds({Kind::START});
            case State::READY:
                return kinds({Kind::TRIAL_LOAD, Kind::INIT_UNIT, Kind::TURN, Kind::COLLECT, Kind::END_UNIT,
                              Kind::END_ALL});
            case State::ANSWERING: return kinds({Kind::ANSWER});
            default: return 0;
        }
    }
    switch (state_) {
        case State::STARTING: return kinds({Kind::DONE});
        case State::LOADING: return kinds({Kind::LOADED});
        case State::INIT: return kinds({Kind::UNIT_READY}) | kHousekeepingRequests;
        case State::TURN: return kinds({Kind::TURN_END}) | kHousekeepingRequests;
        case State::HOUSEKEEPING:
        case State::ENDING: return kinds({Kind::DONE}) | kHousekeepingRequests;
        default: return 0;
    }
}

bool Conversation::advance(Kind kind) {
    // A kind not expected from its own sender now leaves the state untouched; the sender is taken
    // from the kind, so a caller cannot mislabel it.
    if (!may_send(sender_of(kind), kind)) return false;
    switch (kind) {
        case Kind::START: state_ = State::STARTING; break;
        case Kind::TRIAL_LOAD: state_ = State::LOADING; break;
        case Kind::INIT_UNIT: state_ = State::INIT; break;
        case Kind::TURN: state_ = State::TURN; break;
        case Kind::COLLECT:
        case Kind::END_UNIT: state_ = State::HOUSEKEEPING; break;
        case Kind::END_ALL: state_ = State::ENDING; break;
        case Kind::REQUEST:
            before_request_ = state_;
            state_ = State::ANSWERING;
            break;
        case Kind::ANSWER: state_ = before_request_; break;
        // DONE ends the conversation only from ENDING; from STARTING or HOUSEKEEPING it returns to
        // READY.
        case Kind::DONE: state_ = state_ == State::ENDING ? State::ENDED : State::READY; break;
        case Kind::LOADED:
        case Kind::UNIT_READY:
        case Kind::TURN_END: state_ = State::READY; break;
    }
    return true;
}

const char* to_text(Conversation::State state) {
    switch (state) {
        case State::BEFORE_START: return "before start";
        case State::STARTING: return "starting";
        case State::READY: return "ready";
        case State::LOADING: return "loading";
        case State::INIT: return "starting a unit";
        case State::TURN: return "turn";
        case State::HOUSEKEEPING: return "housekeeping";
        case State::ENDING: return "ending";
        case State::ANSWERING: return "answering a request";
        case State::ENDED: return "ended";
    }
    return "unknown";
}

}  // namespace tessar::channel
