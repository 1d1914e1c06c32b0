// Keeps the starting map and every round's events in memory during the
// match, and encodes the whole Replay message once at the end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "../map_loader.hpp"
#include "events.hpp"

namespace tessar {

// Creating or writing the replay file failed; what() is the OS error text.
class ReplayWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ReplayRecorder {
public:
    // compact: drop indicator events and keep unit output with empty text.
    ReplayRecorder(const LoadedMap& start, bool compact);
    ~ReplayRecorder();
    ReplayRecorder(ReplayRecorder&&) noexcept;
    ReplayRecorder& operator=(ReplayRecorder&&) noexcept;

    void new_turn();
    // Adds to the open round; fault "append called before new_turn" before
    // the first new_turn.
    void append(Event event);

    size_t turn_count() const;
    // The events of one round as they were appended (for tests and tools).
    std::vector<Event> turn_events(size_t turn) const;

    // The encoded Replay message.
    std::string encode(std::optional<Team> winner, std::string_view win_condition,
                       const std::optional<std::string>& resign_message) const;
    // Encodes and writes the file; throws ReplayWriteError with the OS text.
    void write(const std::string& path, std::optional<Team> winner,
               std::string_view win_condition,
               const std::optional<std::string>& resign_message) const;

private:
    struct Store;  // compact event storage, see recorder.cpp
    std::unique_ptr<Store> store_;
};

}  // namespace tessar
