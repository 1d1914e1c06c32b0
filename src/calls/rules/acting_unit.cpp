/*
 * Holds the out-of-line rules for the acting unit and what it sees. vision_footprint gives the
 * tiles a unit sees from. in_core_vision and refuse_position_out_of_vision both take the smallest
 * squared distance from a point to those tiles, so a refusal's note reports the same number the
 * vision test compared.
 */
#include "acting_unit.hpp"

#include <algorithm>
#include <climits>
#include <string>

#include "../../game/refusal_reason.hpp"

namespace tessar {

// A non-null e means the entity exists but is not a unit.
void refuse_acting_unit(const Entity* e) { refuse(e ? "Unit is not a unit" : "Unknown id"); }

void refuse_unknown_id(EntityId id) {
    refuse("Unknown id", "no entity has id " + std::to_string(id) + " now; it may have been destroyed");
}

void refuse_position_out_of_vision(const Entity& viewer, Pos p) {
    const Footprint f = vision_footprint(viewer);
    uint64_t nearest = UINT64_MAX;
    for (int i = 0; i < f.count; ++i) nearest = std::min(nearest, wide_distance_sq(p, f.tiles[i]));
    refuse("Position out of vision range",
           pos_text(p) + " is at squared distance " + std::to_string(nearest) + " from the " +
               kind_word(viewer.kind) + " at " + pos_text(viewer.pos) + "; it sees up to squared distance " +
               std::to_string(vision_radius_sq(viewer.kind)));
}

// For example, a core anchored at (3, 5) sees from (3, 5), (4, 5), (3, 6) and (4, 6).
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
    for (int i = 0; i < f.count; ++i) nearest = std::min(nearest, wide_distance_sq(p, f.tiles[i]));
    // The footprint always has at least one tile, so nearest is never left at UINT64_MAX.
    return nearest <= static_cast<uint64_t>(vision_radius_sq(core.kind));
}

bool core_seen_by(const Entity& viewer, const Entity& core) {
    // The core counts as seen when the viewer sees the neighbour of its anchor in any direction
    // code.
    for (int d = 0; d < kDirectionCount; ++d)
        if (in_vision_of(viewer, neighbour(core.pos, static_cast<Direction>(d)))) return true;
    return false;
}

}  // namespace tessar
