// The two ends of a channel over a mapped region.
//
// Each direction is a mailbox: the writer fills the box, raises the
// sequence, and calls FUTEX_WAKE only when the reader has said it sleeps; the
// reader sleeps on the sequence with a shared (not private) FUTEX_WAIT, as
// the two processes map the same pages. Nobody spins. One message is in
// flight per direction: a writer posts again only after the peer's reply.
//
// A reader's wait ends at an absolute CLOCK_MONOTONIC deadline, or early
// when another thread calls wake() (a monitor that saw the peer hang up or a
// deadline pass). A woken end stays woken: once the messages posted before
// are taken, every wait returns WOKEN. A wakeable inbox (the engine's) sleeps
// on both the shared sequence and a private wake word at once (futex_waitv,
// Linux 5.16), so that neither a post nor a wake can slip in before the
// sleep; the team's inbox, which nothing wakes, sleeps on the sequence alone
// (FUTEX_WAIT_BITSET), which costs about 150 ns less per wait.
//
// A received message is copied out of shared memory before any byte of it is
// read, then checked (codec.hpp, conversation.hpp); the peer may rewrite the
// box meanwhile without effect on the copy.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "codec.hpp"
#include "conversation.hpp"
#include "region.hpp"

namespace tessar::channel {

using MonotonicClock = std::chrono::steady_clock;  // CLOCK_MONOTONIC
using Deadline = MonotonicClock::time_point;

enum class WaitResult : uint8_t {
    MESSAGE,          // the peer has posted; take it
    DEADLINE_PASSED,  // nothing came in time
    WOKEN,            // wake() was called: the peer hung up, or the monitor gave up on it
};

const char* to_text(WaitResult result);

class Outbox {
public:
    explicit Outbox(BoxView box) : box_(box) {}
    std::span<uint8_t> space() const { return {box_.data, kBoxCapacity}; }
    // The message is in space(): make it the peer's.
    void post();

private:
    BoxView box_;
};

class Inbox {
public:
    enum class Wakes : uint8_t { NO, YES };
    Inbox(BoxView box, Wakes wakes);
    // Waits until the peer posts, the deadline passes (none: no deadline) or
    // wake() is called. A posted message comes first, then a wake, then the
    // deadline.
    WaitResult wait(std::optional<Deadline> deadline);
    // The posted message, copied out of the box: its header's length bytes,
    // bounded by the box (a longer claim copies the box's full capacity).
    // Valid until the next copy_out.
    std::span<const uint8_t> copy_out();
    // Whether the peer has posted since the last wait returned MESSAGE.
    bool has_unseen_post() const;
    // From any thread, on a wakeable inbox (std::logic_error otherwise);
    // wait() returns WOKEN now and from now on.
    void wake();
    bool woken() const { return wake_word_.load(std::memory_order_acquire) != 0; }

private:
    BoxView box_;
    Wakes wakes_;
    uint32_t seen_ = 0;  // a new region starts at 0: a message posted before this end existed counts
    std::atomic<uint32_t> wake_word_{0};  // a futex word of this process alone
    std::vector<uint8_t> copy_;
};

// What one side sees of the channel: it sends `Own` messages and receives
// `Peer` messages, checked against the conversation and the tables.
template <typename Own, typename Peer>
class Endpoint {
public:
    Endpoint(const Region& region, BoxId out, BoxId in, TableSizes tables)
        : outbox_(region.box(out)),
          inbox_(region.box(in), std::is_same_v<Own, EngineMessage> ? Inbox::Wakes::YES : Inbox::Wakes::NO),
          tables_(tables) {}

    // Throws std::logic_error for a message the conversation does not allow
    // now (a fault of the sender's own driver), EncodeOverflow for one that
    // does not fit the box.
    void send(const Own& message);
    // The engine never waits without a deadline; a team process may (its
    // holder ends it).
    WaitResult wait(Deadline deadline) { return inbox_.wait(deadline); }
    WaitResult wait_without_deadline()
        requires std::is_same_v<Own, TeamMessage>
    {
        return inbox_.wait(std::nullopt);
    }
    // Copies out and checks the posted message; a valid one moves the
    // conversation on. Its texts and arrays are valid until the next take().
    // A peer that posted while no message of its was expected (seen when this
    // side sends) is refused from then on as UNEXPECTED: a message it wrote
    // before it saw ours is no reply to ours.
    Decoded<Peer> take();
    // The engine's monitor ends its wait early.
    void wake()
        requires std::is_same_v<Own, EngineMessage>
    {
        inbox_.wake();
    }
    const Conversation& conversation() const { return conversation_; }

private:
    Outbox outbox_;
    Inbox inbox_;
    TableSizes tables_;
    Conversation conversation_;
    bool posted_out_of_turn_ = false;
};

using EngineEnd = Endpoint<EngineMessage, TeamMessage>;
using TeamEnd = Endpoint<TeamMessage, EngineMessage>;

// The engine's end sends into ENGINE_TO_TEAM and reads TEAM_TO_ENGINE.
EngineEnd engine_end(const Region& region, TableSizes tables);
TeamEnd team_end(const Region& region, TableSizes tables);

extern template class Endpoint<EngineMessage, TeamMessage>;
extern template class Endpoint<TeamMessage, EngineMessage>;

}  // namespace tessar::channel
