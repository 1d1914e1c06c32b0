#include "mailbox.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tessar::channel {

namespace {

std::atomic_ref<uint32_t> word(uint32_t* address) { return std::atomic_ref<uint32_t>(*address); }

// Sleeps while the peer's sequence is `seen` and the end's own wake word is 0,
// until either changes or `deadline` (absolute, CLOCK_MONOTONIC) passes: one
// futex_waitv on both words, the sequence shared (the peer's post comes from
// another process), the wake word private. EAGAIN (a word changed), EINTR and
// ETIMEDOUT all send the caller round its loop.
timespec to_timespec(Deadline deadline) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

[[noreturn]] void futex_failed(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

bool benign(int error) { return error == EAGAIN || error == EINTR || error == ETIMEDOUT; }

void futex_wait_either(uint32_t* sequence, uint32_t seen, std::atomic<uint32_t>& wake_word,
                       const std::optional<Deadline>& deadline) {
    futex_waitv waiters[2] = {};
    waiters[0].uaddr = reinterpret_cast<uintptr_t>(sequence);
    waiters[0].val = seen;
    waiters[0].flags = FUTEX_32;
    waiters[1].uaddr = reinterpret_cast<uintptr_t>(&wake_word);
    waiters[1].val = 0;
    waiters[1].flags = FUTEX_32 | FUTEX_PRIVATE_FLAG;
    const timespec until = deadline ? to_timespec(*deadline) : timespec{};
    if (::syscall(SYS_futex_waitv, waiters, 2, 0, deadline ? &until : nullptr, CLOCK_MONOTONIC) < 0 &&
        !benign(errno))
        futex_failed("futex_waitv");
}

// The same on the sequence alone: FUTEX_WAIT_BITSET takes an absolute time on
// CLOCK_MONOTONIC.
void futex_wait_sequence(uint32_t* sequence, uint32_t seen, const std::optional<Deadline>& deadline) {
    const timespec until = deadline ? to_timespec(*deadline) : timespec{};
    if (::syscall(SYS_futex, sequence, FUTEX_WAIT_BITSET, seen, deadline ? &until : nullptr, nullptr,
                  FUTEX_BITSET_MATCH_ANY) < 0 &&
        !benign(errno))
        futex_failed("futex");
}

void futex_wake(uint32_t* address, int count) { ::syscall(SYS_futex, address, FUTEX_WAKE, count, nullptr, nullptr, 0); }

}  // namespace

const char* to_text(WaitResult result) {
    switch (result) {
        case WaitResult::MESSAGE: return "message";
        case WaitResult::DEADLINE_PASSED: return "deadline passed";
        case WaitResult::WOKEN: return "woken";
    }
    return "unknown";
}

// ------------------------------------------------------------------ Outbox

void Outbox::post() {
    // Dekker's pattern with the reader's wait: it stores "sleeping" and then
    // loads the sequence; we raise the sequence and then load "sleeping". With
    // both sequentially consistent, at least one of us sees the other. Only
    // the reader clears the flag: cleared here, a store delayed past the
    // reader's next wait would erase that wait's flag, and the post after it
    // would wake no one.
    word(box_.sequence).fetch_add(1, std::memory_order_seq_cst);
    if (word(box_.sleeping).load(std::memory_order_seq_cst) != 0) futex_wake(box_.sequence, 1);
}

// ------------------------------------------------------------------ Inbox

Inbox::Inbox(BoxView box, Wakes wakes) : box_(box), wakes_(wakes), copy_(kBoxCapacity) {}

WaitResult Inbox::wait(std::optional<Deadline> deadline) {
    auto sequence = word(box_.sequence);
    auto sleeping = word(box_.sleeping);
    for (;;) {
        // A message posted before a wake is still delivered: a team that sends
        // its last reply and exits has replied.
        const uint32_t now = sequence.load(std::memory_order_acquire);
        if (now != seen_) {
            seen_ = now;
            return WaitResult::MESSAGE;
        }
        if (woken()) return WaitResult::WOKEN;
        if (deadline && MonotonicClock::now() >= *deadline) return WaitResult::DEADLINE_PASSED;
        sleeping.store(1, std::memory_order_seq_cst);
        if (sequence.load(std::memory_order_seq_cst) != seen_) {
            sleeping.store(0, std::memory_order_relaxed);
            continue;
        }
        if (wakes_ == Wakes::YES) {
            futex_wait_either(box_.sequence, seen_, wake_word_, deadline);
        } else {
            futex_wait_sequence(box_.sequence, seen_, deadline);
        }
        sleeping.store(0, std::memory_order_relaxed);
    }
}

bool Inbox::has_unseen_post() const { return word(box_.sequence).load(std::memory_order_acquire) != seen_; }

std::span<const uint8_t> Inbox::copy_out() {
    // The header once, and the length from that copy: the peer may change the
    // box's own header at any moment.
    std::memcpy(copy_.data(), box_.data, kHeaderSize);
    uint32_t length;
    std::memcpy(&length, copy_.data(), sizeof length);
    size_t size = length < kHeaderSize ? kHeaderSize : length;
    if (size > kBoxCapacity) size = kBoxCapacity;
    std::memcpy(copy_.data() + kHeaderSize, box_.data + kHeaderSize, size - kHeaderSize);
    return {copy_.data(), size};
}

void Inbox::wake() {
    if (wakes_ != Wakes::YES) throw std::logic_error("channel: this inbox cannot be woken");
    // The wait compares the word before it sleeps: a wake before the sleep
    // makes the sleep return at once, one during it ends it.
    wake_word_.store(1, std::memory_order_seq_cst);
    ::syscall(SYS_futex, &wake_word_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// ------------------------------------------------------------------ Endpoint

namespace {

Decoded<TeamMessage> decode_peer(std::span<const uint8_t> bytes, KindSet expected, const TableSizes& tables,
                                 const TeamMessage*) {
    return decode_team_message(bytes, kBoxCapacity, expected, tables);
}
Decoded<EngineMessage> decode_peer(std::span<const uint8_t> bytes, KindSet expected, const TableSizes& tables,
                                   const EngineMessage*) {
    return decode_engine_message(bytes, kBoxCapacity, expected, tables);
}

constexpr Sender sender_of_message(const EngineMessage*) { return Sender::ENGINE; }
constexpr Sender sender_of_message(const TeamMessage*) { return Sender::TEAM; }

}  // namespace

template <typename Own, typename Peer>
void Endpoint<Own, Peer>::send(const Own& message) {
    const Kind kind = kind_of(message);
    if (!conversation_.may_send(sender_of_message(static_cast<const Own*>(nullptr)), kind))
        throw std::logic_error(std::string("channel: ") + to_text(kind) + " may not be sent while " +
                               to_text(conversation_.state()));
    // Our previous message has had its reply, taken already: the peer has
    // nothing to say until it reads this one.
    if (inbox_.has_unseen_post()) posted_out_of_turn_ = true;
    // Written in place: the box is the peer's to read only once posted.
    encode(message, outbox_.space());
    conversation_.advance(kind);
    outbox_.post();
}

template <typename Own, typename Peer>
Decoded<Peer> Endpoint<Own, Peer>::take() {
    if (posted_out_of_turn_) return {DecodeError::UNEXPECTED, {}};
    const std::span<const uint8_t> bytes = inbox_.copy_out();
    const Sender peer = sender_of_message(static_cast<const Peer*>(nullptr));
    Decoded<Peer> decoded = decode_peer(bytes, conversation_.expected(peer), tables_, static_cast<const Peer*>(nullptr));
    if (decoded.ok()) conversation_.advance(kind_of(decoded.message));
    return decoded;
}

template class Endpoint<EngineMessage, TeamMessage>;
template class Endpoint<TeamMessage, EngineMessage>;

EngineEnd engine_end(const Region& region, TableSizes tables) {
    return EngineEnd(region, BoxId::ENGINE_TO_TEAM, BoxId::TEAM_TO_ENGINE, tables);
}
TeamEnd team_end(const Region& region, TableSizes tables) {
    return TeamEnd(region, BoxId::TEAM_TO_ENGINE, BoxId::ENGINE_TO_TEAM, tables);
}

}  // namespace tessar::channel
