// Round trip of one Controller request between two processes, for the
// channels a team process could use to reach the engine process, against
// the same work done by a direct call in one process (the same-run
// baseline).
//
// The team side (the parent here) writes a request, the engine side (a
// forked child) reads it, copies a prepared answer of the call's size and
// sends it back. Message sizes are those of the wire format the design
// note describes: an 8-byte header, then the arguments or the answer.
//
//   channel_bench [--quick]
//
// Channels: a socketpair of datagram-like SEQPACKET sockets; a pair of
// pipes; shared memory whose waiter sleeps on a futex at once; shared
// memory whose waiter spins up to kSpinNs first and then sleeps; and the
// engine's own channel library (src/channel: sealed region, futex
// mailboxes, every message encoded and checked on receipt). Each is
// timed with both processes free to run on any core and with both pinned
// to one core, the case of a loaded machine where the answer needs a
// context switch whatever the channel.
//
// Prints a table (ns per round trip: the fastest of several runs, and the
// median) and, last, one JSON object with every figure. Nothing is
// asserted: the figures are for reading.
#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "channel/mailbox.hpp"
#include "vocab.hpp"

namespace tessar {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kHeader = 8;          // length u32, method u16, flags u16
constexpr size_t kMaxMessage = 16384;  // more than any answer below
constexpr int64_t kSpinNs = 3000;

// ------------------------------------------------------------ message sizes

// On-map tiles within radius_sq of a footprint of side x side tiles, on
// open ground: what get_nearby_tiles answers at most.
int nearby_tiles(int32_t radius_sq, int32_t side) {
    int count = 0;
    for (int32_t y = -20; y < 20 + side; ++y)
        for (int32_t x = -20; x < 20 + side; ++x) {
            const int32_t gx = x < 0 ? -x : x >= side ? x - side + 1 : 0;
            const int32_t gy = y < 0 ? -y : y >= side ? y - side + 1 : 0;
            if (gx * gx + gy * gy <= radius_sq) ++count;
        }
    return count;
}

struct Call {
    std::string name;
    size_t request;  // bytes, header included
    size_t answer;
};

// Tiles in scan order (environment, building, builder bot: 12 bytes); at
// most a building and a builder bot per tile (id, kind, team, direction,
// position, hit points, stored item: 24 bytes); 64 bytes of the acting
// unit's and its team's own figures.
size_t view_bytes(int tiles) {
    return kHeader + 64 + 12 * static_cast<size_t>(tiles) + 2 * 24 * static_cast<size_t>(tiles);
}

std::vector<Call> calls() {
    const int builder = nearby_tiles(vision_radius_sq(EntityType::BUILDER_BOT), 1);
    const int core = nearby_tiles(vision_radius_sq(EntityType::CORE), 2);
    return {
        // No argument; the identifier back.
        {"get_id", kHeader, kHeader + 4},
        // dist_sq; a count and an (x, y) pair of i32 per tile.
        {"get_nearby_tiles, builder bot (" + std::to_string(builder) + " tiles)", kHeader + 4,
         kHeader + 4 + 8 * static_cast<size_t>(builder)},
        {"get_nearby_tiles, core (" + std::to_string(core) + " tiles)", kHeader + 4,
         kHeader + 4 + 8 * static_cast<size_t>(core)},
        // build_conveyor(position, direction): x, y, direction; the new id,
        // or a refusal code and its note (about a line of text).
        {"build_conveyor", kHeader + 12, kHeader + 4},
        {"build_conveyor refused, with its note", kHeader + 12, kHeader + 4 + 120},
        // What a unit may read in its turn, at its largest: the team's own
        // figures, then per tile of its vision the environment and the two
        // identifiers, per entity on them its visible fields.
        {"vision view, builder bot (largest)", kHeader + 4, view_bytes(builder)},
        {"vision view, core (largest)", kHeader + 4, view_bytes(core)},
    };
}

// ------------------------------------------------------------ the engine side

// What both sides of every channel share: the answers prepared once, and the
// work of serving one request (read its header, copy the answer).
struct Server {
    unsigned char answer[kMaxMessage];
    size_t answer_size = 0;

    // Serves the request in `in`; returns the answer's size, written to `out`.
    size_t serve(const unsigned char* in, unsigned char* out) {
        uint32_t length;
        std::memcpy(&length, in, 4);
        if (length < kHeader) std::abort();
        std::memcpy(out, answer, answer_size);
        std::memcpy(out, &answer_size, 4);
        return answer_size;
    }
};

// ------------------------------------------------------------ descriptors

bool write_all(int fd, const unsigned char* data, size_t size) {
    while (size) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool read_exact(int fd, unsigned char* data, size_t size) {
    while (size) {
        const ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A message on a byte stream: its header first, which says its length.
bool read_message(int fd, unsigned char* data) {
    if (!read_exact(fd, data, kHeader)) return false;
    uint32_t length;
    std::memcpy(&length, data, 4);
    if (length < kHeader || length > kMaxMessage) return false;
    return read_exact(fd, data + kHeader, length - kHeader);
}

// One message per send on a SEQPACKET socket.
bool read_packet(int fd, unsigned char* data) {
    for (;;) {
        const ssize_t n = ::recv(fd, data, kMaxMessage, 0);
        if (n < 0 && errno == EINTR) continue;
        return n >= static_cast<ssize_t>(kHeader);
    }
}

// ------------------------------------------------------------ shared memory

long futex(std::atomic<uint32_t>* word, int op, uint32_t value) {
    return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, nullptr, nullptr, 0);
}

// One direction of the shared-memory channel: a sequence number the writer
// raises after filling the buffer, and a flag the reader sets before it
// sleeps, so that a writer makes the wake-up call only when someone sleeps.
struct alignas(64) Mailbox {
    std::atomic<uint32_t> sequence{0};
    std::atomic<uint32_t> sleeping{0};
    alignas(64) unsigned char data[kMaxMessage];

    void post() {
        sequence.fetch_add(1, std::memory_order_seq_cst);
        // Only the reader clears the flag (as in src/channel's mailbox).
        if (sleeping.load(std::memory_order_seq_cst)) futex(&sequence, FUTEX_WAKE, 1);
    }

    // Waits until the sequence is no longer `seen`; returns the new one.
    uint32_t wait(uint32_t seen, int64_t spin_ns) {
        if (spin_ns > 0) {
            const auto until = Clock::now() + std::chrono::nanoseconds(spin_ns);
            for (int i = 0;; ++i) {
                const uint32_t now = sequence.load(std::memory_order_acquire);
                if (now != seen) return now;
                __builtin_ia32_pause();
                if ((i & 63) == 63 && Clock::now() > until) break;
            }
        }
        for (;;) {
            sleeping.store(1, std::memory_order_seq_cst);
            const uint32_t now = sequence.load(std::memory_order_seq_cst);
            if (now != seen) {
                sleeping.store(0, std::memory_order_relaxed);
                return now;
            }
            futex(&sequence, FUTEX_WAIT, seen);
            sleeping.store(0, std::memory_order_relaxed);
        }
    }
};

struct Shared {
    Mailbox request;
    Mailbox answer;
    std::atomic<uint32_t> stop{0};
};

// ------------------------------------------------------------ timing

enum class Channel { SEQPACKET, PIPES, FUTEX, SPIN_FUTEX, LIBRARY };

const char* channel_name(Channel c) {
    switch (c) {
        case Channel::SEQPACKET: return "socketpair (SEQPACKET)";
        case Channel::PIPES: return "two pipes";
        case Channel::FUTEX: return "shared memory + futex";
        case Channel::SPIN_FUTEX: return "shared memory + spin, then futex";
        case Channel::LIBRARY: return "channel library (checked)";
    }
    return "?";
}

const char* channel_key(Channel c) {
    switch (c) {
        case Channel::SEQPACKET: return "socketpair";
        case Channel::PIPES: return "pipes";
        case Channel::FUTEX: return "futex";
        case Channel::SPIN_FUTEX: return "spin_futex";
        case Channel::LIBRARY: return "channel_library";
    }
    return "?";
}

void pin_to_first_core() {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(0, &set);
    sched_setaffinity(0, sizeof set, &set);
}

struct Figures {
    double best_ns;
    double median_ns;
};

Figures summarise(std::vector<double> runs) {
    std::sort(runs.begin(), runs.end());
    return {runs.front(), runs[runs.size() / 2]};
}

// The engine side's loop, in the child.
[[noreturn]] void serve_forever(Channel channel, Server& server, int request_fd, int answer_fd, Shared* shared,
                                bool pinned) {
    if (pinned) pin_to_first_core();
    static unsigned char in[kMaxMessage], out[kMaxMessage];
    if (channel == Channel::FUTEX || channel == Channel::SPIN_FUTEX) {
        const int64_t spin = channel == Channel::SPIN_FUTEX ? kSpinNs : 0;
        uint32_t seen = 0;
        for (;;) {
            seen = shared->request.wait(seen, spin);
            if (shared->stop.load()) _exit(0);
            server.serve(shared->request.data, shared->answer.data);
            shared->answer.post();
        }
    }
    for (;;) {
        const bool got = channel == Channel::SEQPACKET ? read_packet(request_fd, in) : read_message(request_fd, in);
        if (!got) _exit(0);
        const size_t size = server.serve(in, out);
        const bool sent = channel == Channel::SEQPACKET
                              ? ::send(answer_fd, out, size, 0) == static_cast<ssize_t>(size)
                              : write_all(answer_fd, out, size);
        if (!sent) _exit(1);
    }
}

// The channel library: the engine (the child) starts the team and opens a
// turn; the team makes `rounds` requests a run, each answered with a value
// that brings the answer to the call's size. Every message is encoded,
// copied out and checked as in a match.
Figures library_round_trips(const Call& call, bool pinned, int rounds, int runs) {
    namespace ch = channel;
    constexpr ch::TableSizes tables{.methods = 81, .refusals = 40};
    const ch::UniqueFd fd = ch::Region::create();
    const ch::Region region(fd.get());
    // Answer header and counts: 8 + 4 + 3 * 4 bytes. What is larger than a
    // value may be travels as the view, as after an action.
    const std::vector<uint8_t> payload(call.answer > 24 ? call.answer - 24 : 0, 7);
    const bool as_view = payload.size() > ch::kMaxValueBytes;
    const std::span<const uint8_t> value = as_view ? std::span<const uint8_t>() : payload;
    const std::span<const uint8_t> view = as_view ? std::span<const uint8_t>(payload) : std::span<const uint8_t>();
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) std::abort();
    if (child == 0) {
        if (pinned) pin_to_first_core();
        ch::EngineEnd engine = ch::engine_end(region, tables);
        auto next = [&] {
            if (engine.wait(ch::MonotonicClock::now() + std::chrono::seconds(60)) != ch::WaitResult::MESSAGE) _exit(1);
            auto message = engine.take();
            if (!message.ok()) _exit(2);
            return message;
        };
        engine.send(ch::Start{});
        next();
        engine.send(ch::Turn{1, 0, 0, {}});
        for (;;) {
            if (std::holds_alternative<ch::TurnEnd>(next().message)) break;
            engine.send(ch::Answer{ch::AnswerOutcome::VALUE, {}, 0, value, "", view});
        }
        engine.send(ch::EndAll{});
        next();
        _exit(0);
    }
    cpu_set_t before;
    sched_getaffinity(0, sizeof before, &before);
    if (pinned) pin_to_first_core();
    ch::TeamEnd team = ch::team_end(region, tables);
    auto next = [&] {
        if (team.wait_without_deadline() != ch::WaitResult::MESSAGE || !team.take().ok()) std::abort();
    };
    next();
    team.send(ch::Done{});
    next();
    // Arguments of the call's size: a position and a direction for an action.
    const ch::Request request = call.request > kHeader + 4
                                    ? ch::Request{30, 2, {{ch::ArgTag::POSITION, 0, 3, 4, 0}, {ch::ArgTag::DIRECTION, 2}}}
                                    : ch::Request{3, 0, {}};
    auto one = [&] {
        team.send(request);
        next();
    };
    for (int i = 0; i < rounds / 10; ++i) one();
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) {
        const auto started = Clock::now();
        for (int i = 0; i < rounds; ++i) one();
        times.push_back(std::chrono::duration<double, std::nano>(Clock::now() - started).count() / rounds);
    }
    team.send(ch::TurnEnd{});
    next();
    team.send(ch::Done{});
    int status = 0;
    ::waitpid(child, &status, 0);
    sched_setaffinity(0, sizeof before, &before);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    return summarise(times);
}

// ns per round trip of `rounds` requests, `runs` times.
Figures round_trips(Channel channel, const Call& call, bool pinned, int rounds, int runs) {
    if (channel == Channel::LIBRARY) return library_round_trips(call, pinned, rounds, runs);
    static Server server;
    server.answer_size = call.answer;
    std::memset(server.answer, 7, sizeof server.answer);
    std::memcpy(server.answer, &server.answer_size, 4);

    int to_engine[2] = {-1, -1}, to_team[2] = {-1, -1};
    Shared* shared = nullptr;
    if (channel == Channel::SEQPACKET) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) std::abort();
        to_engine[0] = to_team[1] = pair[1];  // the engine's end
        to_engine[1] = to_team[0] = pair[0];  // the team's end
    } else if (channel == Channel::PIPES) {
        if (::pipe(to_engine) != 0 || ::pipe(to_team) != 0) std::abort();
    } else {
        void* memory = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) std::abort();
        shared = new (memory) Shared;
    }
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) std::abort();
    if (child == 0) {
        if (channel == Channel::PIPES) {
            ::close(to_engine[1]);
            ::close(to_team[0]);
        } else if (channel == Channel::SEQPACKET) {
            ::close(to_engine[1]);  // the team's end
        }
        serve_forever(channel, server, to_engine[0], to_team[1], shared, pinned);
    }
    if (channel == Channel::PIPES) {
        ::close(to_engine[0]);
        ::close(to_team[1]);
    } else if (channel == Channel::SEQPACKET) {
        ::close(to_engine[0]);  // the engine's end
    }
    cpu_set_t before;
    sched_getaffinity(0, sizeof before, &before);
    if (pinned) pin_to_first_core();

    unsigned char request[kMaxMessage], answer[kMaxMessage];
    std::memset(request, 1, sizeof request);
    const uint32_t request_size = static_cast<uint32_t>(call.request);
    std::memcpy(request, &request_size, 4);
    const int64_t spin = channel == Channel::SPIN_FUTEX ? kSpinNs : 0;
    uint32_t seen = 0;
    auto one = [&] {
        switch (channel) {
            case Channel::SEQPACKET:
                if (::send(to_engine[1], request, call.request, 0) != static_cast<ssize_t>(call.request) ||
                    !read_packet(to_team[0], answer))
                    std::abort();
                break;
            case Channel::PIPES:
                if (!write_all(to_engine[1], request, call.request) || !read_message(to_team[0], answer))
                    std::abort();
                break;
            case Channel::FUTEX:
            case Channel::SPIN_FUTEX:
                std::memcpy(shared->request.data, request, call.request);
                shared->request.post();
                seen = shared->answer.wait(seen, spin);
                std::memcpy(answer, shared->answer.data, call.answer);
                break;
            case Channel::LIBRARY: std::abort();  // library_round_trips
        }
    };
    for (int i = 0; i < rounds / 10; ++i) one();  // warm up both sides
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) {
        const auto started = Clock::now();
        for (int i = 0; i < rounds; ++i) one();
        times.push_back(std::chrono::duration<double, std::nano>(Clock::now() - started).count() / rounds);
    }

    if (shared) {
        shared->stop.store(1);
        shared->request.post();
    } else {
        ::close(to_engine[1]);
        if (channel == Channel::PIPES) ::close(to_team[0]);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (shared) ::munmap(shared, sizeof(Shared));
    sched_setaffinity(0, sizeof before, &before);
    return summarise(times);
}

// The same request served by a direct call in this process: what the
// single-process engine pays for the copy alone.
Figures direct_calls(const Call& call, int rounds, int runs) {
    static Server server;
    server.answer_size = call.answer;
    std::memset(server.answer, 7, sizeof server.answer);
    static unsigned char request[kMaxMessage], answer[kMaxMessage];
    const uint32_t request_size = static_cast<uint32_t>(call.request);
    std::memcpy(request, &request_size, 4);
    size_t (*volatile serve)(Server&, const unsigned char*, unsigned char*) =
        [](Server& s, const unsigned char* in, unsigned char* out) { return s.serve(in, out); };
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) {
        const auto started = Clock::now();
        for (int i = 0; i < rounds * 10; ++i) serve(server, request, answer);
        times.push_back(std::chrono::duration<double, std::nano>(Clock::now() - started).count() / (rounds * 10));
    }
    return summarise(times);
}

}  // namespace
}  // namespace tessar

int main(int argc, char** argv) {
    using namespace tessar;
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int rounds = quick ? 2000 : 10000;
    const int runs = quick ? 3 : 7;
    const Channel channels[] = {Channel::SEQPACKET, Channel::PIPES, Channel::FUTEX, Channel::SPIN_FUTEX,
                                Channel::LIBRARY};

    std::string json = "{\"spin_ns\": " + std::to_string(kSpinNs) + ", \"calls\": [";
    std::printf("ns per round trip (fastest of %d runs of %d, median in brackets); spin budget %lld ns\n", runs,
                rounds, static_cast<long long>(kSpinNs));
    bool first_call = true;
    for (const Call& call : calls()) {
        const Figures direct = direct_calls(call, rounds, runs);
        std::printf("\n%s: request %zu B, answer %zu B; direct call %.1f ns\n", call.name.c_str(), call.request,
                    call.answer, direct.best_ns);
        std::printf("  %-34s %18s %18s\n", "channel", "any core", "one core");
        json += std::string(first_call ? "" : ", ") + "{\"name\": \"" + call.name + "\", \"request_bytes\": " +
                std::to_string(call.request) + ", \"answer_bytes\": " + std::to_string(call.answer) +
                ", \"direct_ns\": " + std::to_string(direct.best_ns) + ", \"channels\": {";
        first_call = false;
        bool first_channel = true;
        for (const Channel channel : channels) {
            const Figures free = round_trips(channel, call, false, rounds, runs);
            const Figures pinned = round_trips(channel, call, true, rounds / 4, runs);
            std::printf("  %-34s %8.0f (%7.0f) %8.0f (%7.0f)\n", channel_name(channel), free.best_ns, free.median_ns,
                        pinned.best_ns, pinned.median_ns);
            json += std::string(first_channel ? "" : ", ") + "\"" + channel_key(channel) +
                    "\": {\"any_core_ns\": " + std::to_string(free.best_ns) +
                    ", \"any_core_median_ns\": " + std::to_string(free.median_ns) +
                    ", \"one_core_ns\": " + std::to_string(pinned.best_ns) +
                    ", \"one_core_median_ns\": " + std::to_string(pinned.median_ns) + "}";
            first_channel = false;
        }
        json += "}}";
    }
    json += "]}";
    std::printf("\n%s\n", json.c_str());
    return 0;
}
