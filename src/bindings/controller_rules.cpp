/*
 * Shared vision geometry for the Controller rules: the tiles a unit sees from, whether a point is
 * within a core's vision, and whether the acting unit can see a core through a tile next to it.
 * Failures are thrown through refuse.
 */
#include "controller_rules.hpp"

#include <algorithm>
#include <climits>

namespace tessar {

void refuse_acting_unit(const Entity* e) { refuse(e ? "Unit is not a unit" : "Unknown id"); }

// A core sees from the 2x2 block whose lowest corner is its pos: a core at (3,5) sees from (3,5),
// (4,5), (3,6) and (4,6).
Footprint vision_footprint(const Entity& unit) {
    Footprint f;
    if (unit.kind == EntityType::CORE) {
        const Pos p = unit.pos;
        f.tiles[0] = p;
        f.tiles[1] = {p.x + 1, p.y};
        f.tiles[2] = {p.x, p.y + 1};
        f.tiles[3] = {p.x + 1, p.y + 1};
        f.count = 4;
    } else {
        f.tiles[0] = unit.pos;
        f.count = 1;
    }
    return f;
}

bool in_core_vision(const Entity& core, Pos p) {
    const Footprint f = vision_footprint(core);
    uint64_t nearest = UINT64_MAX;
    // The nearest footprint tile decides, and squared distances are compared as 64-bit values.
    for (int i = 0; i < f.count; ++i) nearest = std::min(nearest, wide_distance_sq(p, f.tiles[i]));
    return nearest <= static_cast<uint64_t>(vision_radius_sq(core.kind));
}

// The core counts as visible when the acting unit sees the neighbouring tile of the core's pos in
// any direction.
const Entity& check_core_visible(const Game& game, EntityId unit, const Entity& core) {
    // A failing test (no acting unit) is simply not a sighting.
    const Entity* viewer = game.entities.get(unit);
    if (viewer && is_unit(viewer->kind)) {
        for (int d = 0; d < kDirectionCount; ++d)
            if (in_vision_of(*viewer, neighbour(core.pos, static_cast<Direction>(d)))) return core;
    }
    refuse("Entity out of vision range");
}

}  // namespace tessar
