#include "console_interrupt.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "../bindings/python/py_ref.hpp"
#include "records/early_end.hpp"
#include "records/fd_write.hpp"
#include "limits/watchdog.hpp"

namespace tessar {
namespace {

// How long bot code may take to return once interrupted.
constexpr auto kReturnGrace = std::chrono::seconds(3);
constexpr int kInterruptedStatus = 130;

struct sigaction previous_action;
int wake_pipe[2] = {-1, -1};

// Async-signal-safe: a byte for the watcher thread, then the previous handler.
void on_interrupt(int signal_number, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_pipe[1], &byte, 1);
    if (previous_action.sa_flags & SA_SIGINFO)
        previous_action.sa_sigaction(signal_number, info, context);
    else
        previous_action.sa_handler(signal_number);
    errno = saved_errno;
}

void write_line(const char* text) { write_fully(STDERR_FILENO, text); }

// Waits for interrupts: each one interrupts the running bot code, and ends
// the process if that code is still running after the grace period.
void watch_interrupts() {
    for (;;) {
        char bytes[64];
        const ssize_t n = ::read(wake_pipe[0], bytes, sizeof bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        Watchdog::interrupt_running();
        const auto give_up = std::chrono::steady_clock::now() + kReturnGrace;
        while (interrupt_requested() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (interrupt_requested() && Watchdog::any_armed()) {
            const std::string running = running_unit_text();
            const std::string line = "[runner] interrupted" + (running.empty() ? "" : " while " + running +
                                     " was running") + ", and the bot code does not return; ending the process\n";
            // The rounds played so far are kept, as when the code returns.
            const EarlyEndReplay replay = write_replay_after_interrupt(/*keep_lock=*/true);
            write_line((line + replay.line).c_str());
            std::_Exit(kInterruptedStatus);
        }
    }
}

// One pipe and one watcher thread for the life of the process.
bool start_watcher() {
    static const bool started = [] {
        if (::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        // Only the signal handler's end may not block.
        ::fcntl(wake_pipe[0], F_SETFL, ::fcntl(wake_pipe[0], F_GETFL) & ~O_NONBLOCK);
        std::thread(watch_interrupts).detach();
        return true;
    }();
    return started;
}

}  // namespace

ConsoleWatch::ConsoleWatch() {
    struct sigaction current;
    if (::sigaction(SIGINT, nullptr, &current) != 0) return;
    const bool has_handler = (current.sa_flags & SA_SIGINFO) ||
                             (current.sa_handler != SIG_IGN && current.sa_handler != SIG_DFL);
    if (!has_handler || !start_watcher()) return;
    previous_action = current;
    struct sigaction chained = current;
    chained.sa_flags |= SA_SIGINFO;
    chained.sa_sigaction = on_interrupt;
    installed_ = ::sigaction(SIGINT, &chained, nullptr) == 0;
}

ConsoleWatch::~ConsoleWatch() {
    if (installed_) ::sigaction(SIGINT, &previous_action, nullptr);
    clear_interrupt_request();
}

void deliver_console_interrupt() {
    if (!interrupt_requested()) return;
    clear_interrupt_request();
    py::check_status(PyErr_CheckSignals());
}

}  // namespace tessar
