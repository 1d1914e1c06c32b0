// The nearby scans behind get_nearby_tiles and get_nearby_entities and its
// filtered twins: on-map tiles around the acting unit within a squared
// distance, and the entities standing on them. Results go into fixed
// buffers so a scan allocates nothing.
#pragma once

#include <cstdint>

#include "../entity.hpp"
#include "../game.hpp"
#include "binder.hpp"

namespace tessar {

constexpr int32_t widest_vision_sq() {
    int32_t widest = 0;
    for (const KindInfo& kind : kKinds) widest = kind.vision_radius_sq > widest ? kind.vision_radius_sq : widest;
    return widest;
}
inline constexpr int32_t kWidestVisionSq = widest_vision_sq();

// Whole tiles the widest vision reaches out from its footprint.
constexpr int32_t max_vision_reach() {
    int32_t reach = 0;
    while (reach * reach < kWidestVisionSq) ++reach;
    return reach;
}
inline constexpr int32_t kMaxReach = max_vision_reach();
// A scan never takes more than the box around a 2x2 footprint at full reach.
inline constexpr int kMaxNearbyTiles = (2 * kMaxReach + 2) * (2 * kMaxReach + 2);

struct NearbyTiles {
    struct Tile {
        int32_t x;
        int32_t y;
    };
    Tile tiles[kMaxNearbyTiles];  // left uninitialised: only [0, count) is ever read
    int count = 0;
};

// Which of the entities on the scanned tiles a list keeps.
enum class NearbyKeep { ALL, BUILDINGS, UNITS };

struct NearbyIds {
    EntityId ids[2 * kMaxNearbyTiles];  // a building and a builder bot per tile at most; uninitialised
    int count = 0;
};

// The acting unit's tiles within dist_sq (its vision radius when absent),
// row by row from the north, west to east within a row. Refuses "Unknown id",
// "Unit is not a unit" and "dist_sq exceeds vision radius".
void nearby_tiles(const Game& game, EntityId unit, const Arg& dist_sq, NearbyTiles& out);

// The identifiers standing on those tiles that `keep` asks for, in tile
// order, the building before the builder bot; an identifier met again (a
// core's further tiles) is skipped. Refuses as nearby_tiles does.
void nearby_entity_ids(const Game& game, EntityId unit, const Arg& dist_sq, NearbyKeep keep, NearbyIds& out);

}  // namespace tessar
