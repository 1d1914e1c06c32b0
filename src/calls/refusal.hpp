// A refusal of the game rules: the call is not allowed now. It reaches the
// bot as GameError(message), with the concrete reason, when there is one,
// as the exception's note.
#pragma once

#include <string>
#include <utility>

namespace tessar {

struct Refusal {
    const char* message;  // static text, or a thread's own buffer (read before the next call)
    std::string note;
};

[[noreturn]] inline void refuse(const char* message) { throw Refusal{message, {}}; }
[[noreturn]] inline void refuse(const char* message, std::string note) {
    throw Refusal{message, std::move(note)};
}

}  // namespace tessar
