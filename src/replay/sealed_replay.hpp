// The part of a replay that can no longer change: the starting map and every
// round that has been closed, already encoded. The match thread adds whole
// rounds; any thread may encode a complete Replay message from what is there,
// which is how a match ended by a stuck bot still leaves its replay.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "../vocab.hpp"

namespace tessar {

// Creating or writing the replay file failed; what() is the OS error text.
class ReplayWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The result fields that close a Replay message.
struct ReplayOutcome {
    std::optional<Team> winner;  // none: no winner
    std::string win_condition;
    std::optional<std::string> resign_message;
};

class SealedReplay {
public:
    // `encoded_map`: the Replay's map field, key included.
    explicit SealedReplay(std::string encoded_map) : encoded_(std::move(encoded_map)) {}

    // Appends `count` encoded Turn fields, keys included.
    void add_rounds(std::string_view encoded_turns, size_t count);
    size_t round_count() const;
    // The Replay message of the map, the rounds added so far and then
    // `more_turns` (encoded Turn fields), closed by `outcome`.
    std::string encode(const ReplayOutcome& outcome, std::string_view more_turns = {}) const;

private:
    mutable std::mutex mutex_;  // held only while bytes are copied, never around bot code
    std::string encoded_;
    size_t rounds_ = 0;
};

// Writes bytes to a new or truncated file; throws ReplayWriteError.
void write_replay_file(const std::string& path, std::string_view bytes);

}  // namespace tessar
