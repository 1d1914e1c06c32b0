/*
 * Creates the hang-up socketpair and runs the monitor thread that watches its engine end. The
 * constructor makes an eventfd for stopping before it starts the thread, which polls both the
 * engine end and that eventfd. The destructor signals the eventfd and joins the thread, so the
 * callback cannot run after destruction has returned. Every path that calls the callback then
 * returns, so it fires at most once.
 */
#include "hangup.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tessar::channel {

HangupPair HangupPair::create() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        throw std::runtime_error(std::string("socketpair: ") + std::strerror(errno));
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

const char* to_text(PeerEvent event) {
    switch (event) {
        case PeerEvent::HUNG_UP: return "hung up";
        case PeerEvent::SENT_DATA: return "sent data on the hang-up socket";
    }
    return "unknown";
}

HangupMonitor::HangupMonitor(int engine_fd, std::function<void(PeerEvent)> on_event)
    : on_event_(std::move(on_event)), stop_(::eventfd(0, EFD_CLOEXEC)) {
    // Checked before the thread starts: throwing here leaves no thread to join.
    if (stop_.get() < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    thread_ = std::thread([this, engine_fd] { watch(engine_fd); });
}

HangupMonitor::~HangupMonitor() {
    const uint64_t one = 1;
    // Retried on EINTR: a lost stop signal would leave join() blocked forever.
    while (::write(stop_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
}

void HangupMonitor::watch(int engine_fd) {
    for (;;) {
        pollfd fds[2] = {{engine_fd, POLLIN | POLLRDHUP, 0}, {stop_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            on_event_(PeerEvent::HUNG_UP);  // cannot watch any more: treat as gone
            return;
        }
        // Stop is checked first: a stop that comes with a hang-up returns without calling back.
        if (fds[1].revents) return;
        const short seen = fds[0].revents;
        if (seen & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) {
            on_event_(PeerEvent::HUNG_UP);
            return;
        }
        if (seen & POLLIN) {
            char byte;
            // MSG_PEEK leaves the byte unread. A result of 0 is an orderly close and counts as a
            // hang-up, as does any error but EINTR or EAGAIN.
            const ssize_t n = ::recv(engine_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            on_event_(n > 0 ? PeerEvent::SENT_DATA : PeerEvent::HUNG_UP);
            return;
        }
    }
}

}  // namespace tessar::channel
