#include "team_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "../../remote/call_messages.hpp"

namespace tessar {
namespace {

// The descriptors the team process finds its ends on.
constexpr int kRegionFd = 3;
constexpr int kHangupFd = 4;

// In the child between fork and exec: system calls only. Puts the team's
// limits on it, moves the two ends to 3 and 4 (inherited: dup2 leaves
// close-on-exec off), closes every other descriptor above 2 (the engine's
// report, key, replay and log descriptors among them) and runs the program;
// the child dies with the engine's thread.
[[noreturn]] void exec_team(const char* program, char* const argv[], int region_fd, int hangup_fd,
                            pid_t engine, const rlimit (&limits)[3]) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != engine) ::_exit(127);
    if (::setrlimit(RLIMIT_CPU, &limits[0]) != 0 || ::setrlimit(RLIMIT_AS, &limits[1]) != 0 ||
        ::setrlimit(RLIMIT_CORE, &limits[2]) != 0)
        ::_exit(127);
    const int region = ::fcntl(region_fd, F_DUPFD_CLOEXEC, 64);
    const int hangup = ::fcntl(hangup_fd, F_DUPFD_CLOEXEC, 64);
    if (region < 0 || hangup < 0 || ::dup2(region, kRegionFd) < 0 || ::dup2(hangup, kHangupFd) < 0) ::_exit(127);
    if (::syscall(SYS_close_range, kHangupFd + 1, ~0U, 0) != 0) ::_exit(127);
    ::execv(program, argv);
    ::_exit(127);
}

}  // namespace

std::filesystem::path team_program() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) throw std::runtime_error("cannot find the running program: " + error.message());
    return self.parent_path() / "tessar-team";
}

TeamProcess::TeamProcess(const std::filesystem::path& program, const std::string& bot,
                         const team_account::ProcessLimits& limits)
    : program_(program.string()), region_fd_(channel::Region::create()), hangup_(channel::HangupPair::create()) {
    region_.emplace(region_fd_.get());
    end_.emplace(*region_, channel::BoxId::ENGINE_TO_TEAM, channel::BoxId::TEAM_TO_ENGINE, remote::call_tables());
    // Everything the child needs is made before the fork.
    const std::string program_text = program.string();
    std::vector<std::string> words = {program_text, "--region-fd", std::to_string(kRegionFd), "--hangup-fd",
                                      std::to_string(kHangupFd), "--bot", bot};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // The limits the caller named for the match hold for each team's process
    // alone, as in a sandbox per team: the soft CPU limit's SIGXCPU ends it,
    // the hard one a little later ends a process that ignores it.
    rlimit child_limits[3];
    for (const auto [which, at] : {std::pair{RLIMIT_CPU, 0}, std::pair{RLIMIT_AS, 1}, std::pair{RLIMIT_CORE, 2}})
        if (::getrlimit(which, &child_limits[at]) != 0) throw std::runtime_error("getrlimit failed");
    const auto lower = [](rlimit& limit, rlim_t soft, rlim_t hard) {
        limit.rlim_cur = std::min(limit.rlim_cur, soft);
        limit.rlim_max = std::min(limit.rlim_max, hard);
        limit.rlim_cur = std::min(limit.rlim_cur, limit.rlim_max);
    };
    if (limits.cpu_seconds) {
        const auto seconds = static_cast<rlim_t>(std::ceil(*limits.cpu_seconds));
        lower(child_limits[0], seconds, seconds + 5);
    }
    if (limits.memory_bytes) lower(child_limits[1], *limits.memory_bytes, *limits.memory_bytes);
    lower(child_limits[2], 0, child_limits[2].rlim_max);
    const pid_t engine = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("cannot start a team process: ") + std::strerror(errno));
    if (pid == 0)
        exec_team(program_text.c_str(), argv.data(), region_fd_.get(), hangup_.team.get(), engine, child_limits);
    pid_ = pid;
    pidfd_ = channel::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    hangup_.team.reset();  // the team process holds the only team end now
    monitor_ = std::make_unique<channel::HangupMonitor>(hangup_.engine.get(), [this](channel::PeerEvent) {
        hung_up_.store(true, std::memory_order_release);
        end_->wake();
    });
}

void TeamProcess::kill() {
    if (pid_ < 0) return;
    if (pidfd_.get() >= 0) ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
    else ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

TeamProcess::~TeamProcess() {
    kill();
    monitor_.reset();
}

}  // namespace tessar
