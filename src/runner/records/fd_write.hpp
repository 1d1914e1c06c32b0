// Writing straight to a file descriptor, for the paths that must not go
// through Python or stdio: async-signal-safe (write and errno only).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace tessar {

// Writes all of text, retrying on EINTR; gives up silently when the
// descriptor takes no more (there is nowhere left to report that).
inline void write_fully(int fd, std::string_view text) noexcept {
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        written += static_cast<size_t>(n);
    }
}

}  // namespace tessar
