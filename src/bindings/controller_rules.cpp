#include "controller_rules.hpp"

#include <algorithm>
#include <climits>

namespace tessar {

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

const Entity* find_acting_unit(const Game& game, EntityId unit) { return game.entities.get(unit); }

const Entity& acting_unit(const Game& game, EntityId unit) {
    const Entity* e = game.entities.get(unit);
    if (!e) refuse("Unknown id");
    if (!is_unit(e->kind)) refuse("Unit is not a unit");
    return *e;
}

bool in_vision_of(const Entity& viewer, Pos p) {
    if (viewer.kind != EntityType::CORE) {
        const int64_t dx = static_cast<int64_t>(p.x) - viewer.pos.x;
        const int64_t dy = static_cast<int64_t>(p.y) - viewer.pos.y;
        return static_cast<uint64_t>(dx * dx) + static_cast<uint64_t>(dy * dy) <=
               static_cast<uint64_t>(vision_radius_sq(viewer.kind));
    }
    const Footprint f = vision_footprint(viewer);
    // Each square of a 33-bit delta fits 63 bits, but their sum can pass the
    // signed 64-bit range for positions near opposite int32 limits.
    uint64_t nearest = UINT64_MAX;
    for (int i = 0; i < f.count; ++i) {
        const int64_t dx = static_cast<int64_t>(p.x) - f.tiles[i].x;
        const int64_t dy = static_cast<int64_t>(p.y) - f.tiles[i].y;
        nearest = std::min(nearest, static_cast<uint64_t>(dx * dx) + static_cast<uint64_t>(dy * dy));
    }
    return nearest <= static_cast<uint64_t>(vision_radius_sq(viewer.kind));
}

bool in_vision(const Game& game, EntityId unit, Pos p) { return in_vision_of(acting_unit(game, unit), p); }

const Entity& check_entity_visible(const Game& game, EntityId unit, EntityId id) {
    const Entity* target = game.entities.get(id);
    if (!target) refuse("Unknown id");
    if (target->kind == EntityType::CORE) {
        // A core counts as seen when any tile of the 3x3 block around its
        // anchor is; a failing test (no acting unit) is simply not a sighting.
        const Entity* viewer = game.entities.get(unit);
        if (viewer && is_unit(viewer->kind)) {
            for (int d = 0; d < kDirectionCount; ++d)
                if (in_vision_of(*viewer, neighbour(target->pos, static_cast<Direction>(d)))) return *target;
        }
        refuse("Entity out of vision range");
    }
    if (!in_vision(game, unit, target->pos)) refuse("Position out of vision range");
    return *target;
}

}  // namespace tessar
