// Reads a map file: one binary Map message, no framing.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "../vocab.hpp"

namespace tessar {

struct CorePlacement {
    Pos pos;
    Team team;
};

struct LoadedMap {
    std::vector<std::vector<Environment>> tiles;  // tiles[y][x]
    std::vector<CorePlacement> cores;             // file order
};

// A load error: the file could not be read, or its bytes are not a valid
// map. The runner reports it as "failed to load map {path}: {what()}".
// Fatal faults (bad tile or team codes, a core without position) are thrown
// as Fault instead and reach the caller with their message alone.
class MapLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

LoadedMap load_map(const std::string& path);
LoadedMap decode_map(std::string_view bytes);

}  // namespace tessar
