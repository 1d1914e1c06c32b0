// What a team process does: it holds one team's unit interpreters and plays
// them as the engine asks over the channel, from `start` to `end_all`.
#pragma once

#include <filesystem>

#include "../vocab.hpp"

namespace tessar::team {

struct TeamArgs {
    int region_fd = -1;
    std::filesystem::path bot;  // its main file, or its precompiled file
};

// Runs in the main interpreter with the GIL held; returns the process's exit
// status. Throws py::ErrorAlreadySet or Fault for an engine fault.
int serve_team(const TeamArgs& args);

}  // namespace tessar::team
