// The channel between two real processes: the sealed region, the futex
// mailboxes with their deadlines, the hang-up detector, and a peer that
// rewrites the box while the other side reads it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "channel/hangup.hpp"
#include "channel/mailbox.hpp"
#include "channel/region.hpp"
#include "channel_samples.hpp"

namespace tessar::channel {
namespace {

using namespace std::chrono_literals;
using samples::kTables;

Deadline in(std::chrono::nanoseconds from_now) { return MonotonicClock::now() + from_now; }

// Runs `body` in a child process, which exits with its result (0 = passed).
template <typename Body>
pid_t fork_child(Body body) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) ::_exit(body());
    return child;
}

int exit_status_of(pid_t child) {
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ------------------------------------------------------------------ region

UniqueFd memfd(size_t size, int seals) {
    UniqueFd fd(::memfd_create("test-region", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    EXPECT_GE(fd.get(), 0);
    EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
    if (seals) {
        EXPECT_EQ(::fcntl(fd.get(), F_ADD_SEALS, seals), 0);
    }
    return fd;
}

TEST(ChannelRegion, OnlyASealedRegionOfItsSizeIsMapped) {
    const int all = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
    struct Case {
        const char* name;
        UniqueFd fd;
        bool refused;
    } cases[] = {
        {"made by create", Region::create(), false},
        {"not sealed", memfd(kRegionSize, 0), true},
        {"may still shrink", memfd(kRegionSize, F_SEAL_GROW | F_SEAL_SEAL), true},
        {"may still grow", memfd(kRegionSize, F_SEAL_SHRINK | F_SEAL_SEAL), true},
        {"seals may be removed... or added", memfd(kRegionSize, F_SEAL_SHRINK | F_SEAL_GROW), true},
        {"too small", memfd(kRegionSize / 2, all), true},
        {"too large", memfd(kRegionSize * 2, all), true},
        {"empty", memfd(0, all), true},
    };
    for (Case& c : cases) {
        if (c.refused) {
            EXPECT_THROW(Region{c.fd.get()}, RegionRefused) << c.name;
        } else {
            EXPECT_NO_THROW(Region{c.fd.get()}) << c.name;
        }
    }
    // Not a memfd at all: a pipe cannot carry seals.
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    EXPECT_THROW(Region{pipe_ends[0]}, RegionRefused);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
}

TEST(ChannelRegion, TheTeamCannotResizeIt) {
    const UniqueFd fd = Region::create();
    const Region region(fd.get());
    EXPECT_NE(::ftruncate(fd.get(), 4096), 0);
    EXPECT_NE(::ftruncate(fd.get(), static_cast<off_t>(kRegionSize) * 2), 0);
    EXPECT_NE(::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_WRITE), 0);
    // Boxes and the view area lie inside it and apart.
    EXPECT_EQ(region.box(BoxId::ENGINE_TO_TEAM).data - region.box(BoxId::TEAM_TO_ENGINE).data,
              static_cast<ptrdiff_t>(kBoxSize));
    EXPECT_EQ(region.view_area().size(), kViewAreaSize);
}

// ------------------------------------------------------------------ waits

TEST(ChannelMailbox, AWaitEndsAtItsDeadline) {
    const UniqueFd fd = Region::create();
    const Region region(fd.get());
    EngineEnd engine = engine_end(region, kTables);
    const auto started = MonotonicClock::now();
    EXPECT_EQ(engine.wait(started + 30ms), WaitResult::DEADLINE_PASSED);
    const auto waited = MonotonicClock::now() - started;
    EXPECT_GE(waited, 30ms);
    EXPECT_LT(waited, 5s);
    // A deadline already passed returns at once.
    EXPECT_EQ(engine.wait(started), WaitResult::DEADLINE_PASSED);
    // The team's end, which sleeps on its sequence alone, and which nothing
    // wakes.
    TeamEnd team = team_end(region, kTables);
    const auto team_started = MonotonicClock::now();
    EXPECT_EQ(team.wait(team_started + 30ms), WaitResult::DEADLINE_PASSED);
    EXPECT_GE(MonotonicClock::now() - team_started, 30ms);
    Inbox team_inbox(region.box(BoxId::ENGINE_TO_TEAM), Inbox::Wakes::NO);
    EXPECT_THROW(team_inbox.wake(), std::logic_error);
}

TEST(ChannelMailbox, AWakeIsNeverLost) {
    // Before the wait, and from another thread at any moment during it.
    for (int i = 0; i < 200; ++i) {
        const UniqueFd fd = Region::create();
        const Region region(fd.get());
        EngineEnd engine = engine_end(region, kTables);
        std::thread waker;
        if (i == 0) {
            engine.wake();
        } else {
            waker = std::thread([&engine, i] {
                if (i % 2) std::this_thread::yield();
                engine.wake();
            });
        }
        const auto started = MonotonicClock::now();
        EXPECT_EQ(engine.wait(in(20s)), WaitResult::WOKEN) << i;
        EXPECT_LT(MonotonicClock::now() - started, 5s) << i;
        if (waker.joinable()) waker.join();
        // Woken stays woken.
        EXPECT_EQ(engine.wait(in(20s)), WaitResult::WOKEN);
    }
}

TEST(ChannelMailbox, AMessagePostedBeforeTheWakeComesFirst) {
    const UniqueFd fd = Region::create();
    const Region region(fd.get());
    Outbox team(region.box(BoxId::TEAM_TO_ENGINE));
    Inbox engine(region.box(BoxId::TEAM_TO_ENGINE), Inbox::Wakes::YES);
    team.post();
    engine.wake();
    EXPECT_EQ(engine.wait(in(1s)), WaitResult::MESSAGE);
    EXPECT_EQ(engine.wait(in(20s)), WaitResult::WOKEN);
}

TEST(ChannelMailbox, APostWithNoMessageIsRefusedAndChangesNothing) {
    const UniqueFd fd = Region::create();
    const Region region(fd.get());
    EngineEnd engine = engine_end(region, kTables);
    engine.send(Start{});
    // The team raises the sequence over an empty box, then over headers of
    // its own making.
    Outbox team(region.box(BoxId::TEAM_TO_ENGINE));
    auto post_header = [&](uint32_t length, Kind kind) {
        const uint16_t number = static_cast<uint16_t>(kind);
        std::memcpy(team.space().data(), &length, 4);
        std::memcpy(team.space().data() + 4, &number, 2);
        team.post();
    };
    team.post();
    ASSERT_EQ(engine.wait(in(1s)), WaitResult::MESSAGE);
    EXPECT_EQ(engine.take().error, DecodeError::UNKNOWN_KIND);
    post_header(0xFFFFFFFF, Kind::DONE);
    ASSERT_EQ(engine.wait(in(1s)), WaitResult::MESSAGE);
    EXPECT_EQ(engine.take().error, DecodeError::OVERSIZE);
    post_header(3, Kind::DONE);
    ASSERT_EQ(engine.wait(in(1s)), WaitResult::MESSAGE);
    EXPECT_EQ(engine.take().error, DecodeError::TRUNCATED);
    post_header(kHeaderSize, Kind::TURN_END);
    ASSERT_EQ(engine.wait(in(1s)), WaitResult::MESSAGE);
    EXPECT_EQ(engine.take().error, DecodeError::UNEXPECTED);
    EXPECT_EQ(engine.conversation().state(), Conversation::State::STARTING);
    // No new post: the same box is not read twice.
    EXPECT_EQ(engine.wait(in(10ms)), WaitResult::DEADLINE_PASSED);
}

TEST(ChannelMailbox, AReplyWrittenBeforeTheMessageIsRefused) {
    const UniqueFd fd = Region::create();
    const Region region(fd.get());
    EngineEnd engine = engine_end(region, kTables);
    TeamEnd team = team_end(region, kTables);
    engine.send(Start{});
    ASSERT_EQ(team.wait_without_deadline(), WaitResult::MESSAGE);
    ASSERT_TRUE(team.take().ok());
    team.send(Done{});
    ASSERT_EQ(engine.wait(in(1s)), WaitResult::MESSAGE);
    ASSERT_TRUE(engine.take().ok());
    // Between turns the team writes a valid turn_end of its own accord (past
    // its own conversation, which would refuse to send it), then the engine
    // starts the turn.
    Outbox raw(region.box(BoxId::TEAM_TO_ENGINE));
    encode(TeamMessage(TurnEnd{}), raw.space());
    raw.post();
    engine.send(Turn{3, 1, 1000, {}});
    ASSERT_EQ(engine.wait(in(1s)), WaitResult::MESSAGE);
    EXPECT_EQ(engine.take().error, DecodeError::UNEXPECTED);
}

TEST(ChannelMailbox, ASideSendsOnlyWhatItsTurnAllows) {
    const UniqueFd fd = Region::create();
    const Region region(fd.get());
    EngineEnd engine = engine_end(region, kTables);
    TeamEnd team = team_end(region, kTables);
    EXPECT_THROW(team.send(Done{}), std::logic_error);
    engine.send(Start{});
    // Until the team acknowledges, the engine's message is still in its box.
    EXPECT_THROW(engine.send(TrialLoad{}), std::logic_error);
    ASSERT_EQ(team.wait(in(1s)), WaitResult::MESSAGE);
    ASSERT_TRUE(team.take().ok());
    team.send(Done{});
    ASSERT_EQ(engine.wait(in(1s)), WaitResult::MESSAGE);
    ASSERT_TRUE(engine.take().ok());
    engine.send(TrialLoad{});
    // The team's own side checks what it receives just the same.
    ASSERT_EQ(team.wait(in(1s)), WaitResult::MESSAGE);
    ASSERT_TRUE(team.take().ok());
    EXPECT_EQ(team.conversation().state(), Conversation::State::LOADING);
}

// ------------------------------------------------------------------ two processes

// The team side: answers `start`, then for each turn makes `requests`
// requests and ends the turn; acknowledges `end_all`. Returns its exit status.
int play_team(int region_fd, int requests) {
    try {
        const Region region(region_fd);
        TeamEnd team = team_end(region, kTables);
        auto next = [&]() -> Decoded<EngineMessage> {
            if (team.wait(in(10s)) != WaitResult::MESSAGE) return {DecodeError::UNEXPECTED, {}};
            return team.take();
        };
        if (!std::holds_alternative<Start>(next().message)) return 2;
        team.send(Done{});
        for (;;) {
            const auto message = next();
            if (!message.ok()) return 3;
            if (std::holds_alternative<EndAll>(message.message)) {
                team.send(Done{});
                return 0;
            }
            const Turn& turn = std::get<Turn>(message.message);
            for (int i = 0; i < requests; ++i) {
                team.send(samples::request_of(static_cast<uint16_t>(i % kTables.methods),
                                              {{ArgTag::I32, 0, turn.unit, 0, 0}}));
                const auto answer = next();
                if (!answer.ok()) return 4;
                const Answer& a = std::get<Answer>(answer.message);
                int32_t echoed;
                if (a.value.size() != 4) return 5;
                std::memcpy(&echoed, a.value.data(), 4);
                if (echoed != turn.unit + i % kTables.methods) return 6;
            }
            team.send(TurnEnd{RunEnd::RETURNED, "printed", "", ""});
        }
    } catch (...) {
        return 9;
    }
}

// Keeps the calling process on the first core it may use, and gives back the
// cores it had: both sides on one core make every message a context switch,
// where a post's wake-up races the reader's next wait most often.
class OnOneCore {
public:
    OnOneCore() {
        ::sched_getaffinity(0, sizeof before_, &before_);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &before_)) {
                CPU_SET(cpu, &one);
                break;
            }
        ::sched_setaffinity(0, sizeof one, &one);
    }
    ~OnOneCore() { ::sched_setaffinity(0, sizeof before_, &before_); }

private:
    cpu_set_t before_;
};

// Three turns of `requests` requests each between the engine (this process)
// and a team in a child; the engine waits at most 10 s for any message.
void play_three_turns(int requests) {
    const UniqueFd fd = Region::create();
    const Region region(fd.get());
    HangupPair hangup = HangupPair::create();
    const int kRequests = requests;
    const pid_t child = fork_child([&] {
        hangup.engine.reset();
        return play_team(fd.get(), kRequests);
    });
    ASSERT_GT(child, 0);
    hangup.team.reset();
    EngineEnd engine = engine_end(region, kTables);
    HangupMonitor monitor(hangup.engine.get(), [&](PeerEvent) { engine.wake(); });

    engine.send(Start{kProtocolVersion, 0, BotMode::SOURCE, 0, 8192, 1 << 22, "/py"});
    ASSERT_EQ(engine.wait(in(10s)), WaitResult::MESSAGE);
    ASSERT_TRUE(std::holds_alternative<Done>(engine.take().message));
    std::chrono::nanoseconds busy{};
    for (int32_t unit = 1; unit <= 3; ++unit) {
        const auto started = MonotonicClock::now();
        engine.send(Turn{unit, 0, 1'000'000, samples::view_bytes()});
        for (int served = 0;; ++served) {
            ASSERT_EQ(engine.wait(in(10s)), WaitResult::MESSAGE);
            const auto message = engine.take();
            ASSERT_TRUE(message.ok()) << to_text(message.error);
            if (std::holds_alternative<TurnEnd>(message.message)) {
                EXPECT_EQ(std::get<TurnEnd>(message.message).printed, "printed");
                EXPECT_EQ(served, kRequests);
                break;
            }
            const Request& r = std::get<Request>(message.message);
            const int32_t value = r.arguments[0].x + r.method;
            uint8_t bytes[4];
            std::memcpy(bytes, &value, 4);
            engine.send(Answer{AnswerOutcome::VALUE, {}, 0, bytes, "", {}});
        }
        busy += MonotonicClock::now() - started;
    }
    engine.send(EndAll{});
    ASSERT_EQ(engine.wait(in(10s)), WaitResult::MESSAGE);
    EXPECT_TRUE(std::holds_alternative<Done>(engine.take().message));
    EXPECT_EQ(exit_status_of(child), 0);
    std::printf("round trip: %lld ns on average over %d requests\n",
                static_cast<long long>(busy.count() / (3 * kRequests)), 3 * kRequests);
}

TEST(ChannelProcesses, ATurnOfRequestsBetweenTwoProcesses) { play_three_turns(2000); }

// A busy worker's case: both sides on one core, every message a context
// switch. A wake-up lost to a race between a post and the reader's next wait
// would leave a side asleep for good and end the engine's wait at its
// deadline. The race needs a preemption inside a window of a few
// instructions, so this seldom meets it; the benchmark's long runs on one
// core did (the reasoning is beside Outbox::post).
TEST(ChannelProcesses, ManyRoundTripsOnOneCore) {
    const OnOneCore pinned;
    play_three_turns(40000);
}

TEST(ChannelProcesses, AKilledTeamWakesTheWaiterPromptly) {
    const UniqueFd fd = Region::create();
    const Region region(fd.get());
    HangupPair hangup = HangupPair::create();
    const pid_t child = fork_child([&] {
        hangup.engine.reset();
        for (;;) ::pause();
        return 0;
    });
    ASSERT_GT(child, 0);
    hangup.team.reset();
    EngineEnd engine = engine_end(region, kTables);
    std::atomic<int> events{0};
    std::atomic<PeerEvent> event{PeerEvent::SENT_DATA};
    HangupMonitor monitor(hangup.engine.get(), [&](PeerEvent e) {
        event = e;
        ++events;
        engine.wake();
    });
    // A team that never acknowledges its start.
    engine.send(Start{kProtocolVersion, 0, BotMode::SOURCE, 0, 0, 0, ""});
    std::thread killer([child] {
        std::this_thread::sleep_for(50ms);
        ::kill(child, SIGKILL);
    });
    const auto started = MonotonicClock::now();
    EXPECT_EQ(engine.wait(in(30s)), WaitResult::WOKEN);
    const auto waited = MonotonicClock::now() - started;
    killer.join();
    EXPECT_LT(waited, 5s);
    EXPECT_EQ(exit_status_of(child), 128 + SIGKILL);
    EXPECT_EQ(events, 1);
    EXPECT_EQ(event, PeerEvent::HUNG_UP);
    std::printf("woken %lld us after the wait began (kill at 50 ms)\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(waited).count()));
}

TEST(ChannelProcesses, BytesOnTheHangupSocketAreReported) {
    HangupPair hangup = HangupPair::create();
    std::atomic<int> events{0};
    std::atomic<PeerEvent> event{PeerEvent::HUNG_UP};
    {
        HangupMonitor monitor(hangup.engine.get(), [&](PeerEvent e) {
            event = e;
            ++events;
        });
        ASSERT_EQ(::send(hangup.team.get(), "x", 1, 0), 1);
        for (int i = 0; i < 500 && events == 0; ++i) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(events, 1);
    EXPECT_EQ(event, PeerEvent::SENT_DATA);
    // Stopping a monitor that saw nothing calls nothing.
    HangupPair quiet = HangupPair::create();
    { HangupMonitor monitor(quiet.engine.get(), [&](PeerEvent) { ++events; }); }
    EXPECT_EQ(events, 1);
}

// A team that rewrites its box without pause, between a request, a long
// turn_end, a header claiming 4 GiB and random bytes, while the engine
// copies and decodes it: every decode is a named refusal or a message that
// re-encodes to the very copy it came from.
TEST(ChannelProcesses, ABoxRewrittenDuringTheReadReachesOnlyTheCopy) {
    const UniqueFd fd = Region::create();
    const Region region(fd.get());
    const std::vector<uint8_t> request = samples::encoded(samples::request_of(3, {{ArgTag::TEXT}}, "abc"));
    const std::vector<uint8_t> turn_end =
        samples::encoded(TurnEnd{RunEnd::RAISED, std::string(9000, 'p'), std::string(5000, 'e'), "tb"});
    const pid_t child = fork_child([&] {
        const Region mine(fd.get());
        uint8_t* box = mine.box(BoxId::TEAM_TO_ENGINE).data;
        const uint32_t huge = 0xFFFFFFFF;
        for (uint32_t i = 0;; ++i) {
            switch (i % 4) {
                case 0: std::memcpy(box, request.data(), request.size()); break;
                case 1:
                    std::memcpy(box, turn_end.data(), turn_end.size());
                    // Whole for a moment, now and then.
                    for (int pause = 0; pause < 20000; ++pause) __asm__ __volatile__("");
                    break;
                case 2: std::memcpy(box, &huge, 4); break;
                case 3: std::memset(box + kHeaderSize, static_cast<int>(i), 64); break;
            }
        }
        return 0;
    });
    ASSERT_GT(child, 0);
    Inbox inbox(region.box(BoxId::TEAM_TO_ENGINE), Inbox::Wakes::YES);
    const KindSet in_turn = kinds({Kind::REQUEST, Kind::TURN_END});
    int accepted = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::span<const uint8_t> copy = inbox.copy_out();
        ASSERT_LE(copy.size(), kBoxCapacity);
        const auto decoded = decode_team_message(copy, kBoxCapacity, in_turn, kTables);
        if (decoded.ok()) {
            ++accepted;
            const std::vector<uint8_t> again = samples::encoded(decoded.message);
            ASSERT_TRUE(std::equal(again.begin(), again.end(), copy.begin(), copy.end()));
        } else {
            ASSERT_NE(std::string(to_text(decoded.error)), "unknown error");
        }
    }
    ::kill(child, SIGKILL);
    EXPECT_EQ(exit_status_of(child), 128 + SIGKILL);
    std::printf("%d of 20000 reads were whole messages\n", accepted);
}

}  // namespace
}  // namespace tessar::channel
