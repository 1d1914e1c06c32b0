/*
 * Holds the encoded map and closed rounds behind one mutex, so the match thread can append rounds
 * while another thread builds a full Replay from them. Also writes finished bytes to a file with
 * POSIX calls and reports failures as ReplayWriteError.
 */
#include "sealed_replay.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "replay_writer.hpp"

namespace tessar {

void SealedReplay::add_rounds(std::string_view encoded_turns, size_t count) {
    std::lock_guard lock(mutex_);
    encoded_.append(encoded_turns);
    rounds_ += count;
}

size_t SealedReplay::round_count() const {
    std::lock_guard lock(mutex_);
    return rounds_;
}

std::string SealedReplay::encode(const ReplayOutcome& outcome, std::string_view more_turns) const {
    // Top-level fields concatenate: the result follows the rounds.
    std::string result;
    // The result is encoded before the lock is taken, so the lock covers only the copying.
    ReplayWriter(result).add_result(outcome.winner, outcome.win_condition, outcome.resign_message);
    std::lock_guard lock(mutex_);
    std::string bytes;
    bytes.reserve(encoded_.size() + more_turns.size() + result.size());
    bytes.append(encoded_).append(more_turns).append(result);
    return bytes;
}

void write_replay_file(const std::string& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw ReplayWriteError(std::strerror(errno));
    // write may accept fewer bytes than asked. The loop drops the written prefix and retries, and
    // it also retries after EINTR.
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            // errno is saved first because close can overwrite it.
            const int error = errno;
            ::close(fd);
            throw ReplayWriteError(std::strerror(error));
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    // A full disk may only show up when the file is closed.
    if (::close(fd) != 0) throw ReplayWriteError(std::strerror(errno));
}

}  // namespace tessar
