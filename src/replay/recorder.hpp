// Keeps the starting map and every round's events in memory during the
// match. Each round is encoded once, when the next one opens (or at seal()),
// into the shared SealedReplay, from which the Replay message is completed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "../map/map_loader.hpp"
#include "events.hpp"
#include "sealed_replay.hpp"

namespace tessar {

class ReplayRecorder {
public:
    // compact: drop indicator events and keep unit output with empty text.
    ReplayRecorder(const LoadedMap& start, bool compact);
    ~ReplayRecorder();
    ReplayRecorder(ReplayRecorder&&) noexcept;
    ReplayRecorder& operator=(ReplayRecorder&&) noexcept;

    // Seals the rounds recorded so far and opens a new one.
    void new_turn();
    // Adds to the open round; fault "append called before new_turn" before
    // the first new_turn, "append to a sealed round" after seal().
    void append(Event event);
    // Encodes every round not yet sealed into the sealed replay.
    void seal();
    // What is sealed, for a writer on another thread.
    std::shared_ptr<const SealedReplay> sealed() const;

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
