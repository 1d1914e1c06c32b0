// Rules every Controller call shares: finding the acting unit and what it
// may see. Refusals are thrown as Refusal (GameError for the bot). Nearly
// every call passes through these, so their usual paths are inline here.
// The readers are templates over the world they read: the Game, or a unit's
// vision view (calls/view/), which has the same members for what it holds.
#pragma once

#include "../../entity.hpp"
#include "../../game.hpp"
#include "../refusal.hpp"

namespace tessar {

// The acting unit, or nullptr when it no longer exists.
template <class World>
inline const Entity* find_acting_unit(const World& game, EntityId unit) {
    return game.entities.get(unit);
}

// Refuses for a looked-up acting unit that is missing or not a unit.
[[noreturn]] void refuse_acting_unit(const Entity* e);

// The acting unit, or Refusal "Unknown id" when it no longer exists and
// "Unit is not a unit" when the entity is not a unit.
template <class World>
inline const Entity& acting_unit(const World& game, EntityId unit) {
    const Entity* e = game.entities.get(unit);
    if (!e || !is_unit(e->kind)) [[unlikely]] refuse_acting_unit(e);
    return *e;
}

// The tiles a unit sees from: a core's four, any other unit's one.
struct Footprint {
    Pos tiles[4];
    int count = 0;
};
Footprint vision_footprint(const Entity& unit);

// Squared distance, unclamped, as an unsigned 64-bit number: each square of a 33-bit
// delta fits 63 bits, but their sum can pass the signed range for positions
// near opposite int32 limits.
inline uint64_t wide_distance_sq(Pos a, Pos b) {
    const int64_t dx = static_cast<int64_t>(a.x) - b.x;
    const int64_t dy = static_cast<int64_t>(a.y) - b.y;
    return static_cast<uint64_t>(dx * dx) + static_cast<uint64_t>(dy * dy);
}

// The vision test of a core, which sees from each tile of its footprint.
bool in_core_vision(const Entity& core, Pos p);

// Is p within the vision of a unit already looked up?
inline bool in_vision_of(const Entity& viewer, Pos p) {
    if (viewer.kind == EntityType::CORE) return in_core_vision(viewer, p);
    return wide_distance_sq(p, viewer.pos) <= static_cast<uint64_t>(vision_radius_sq(viewer.kind));
}

// Is p within the acting unit's vision? Refuses as acting_unit does.
template <class World>
inline bool in_vision(const World& game, EntityId unit, Pos p) {
    return in_vision_of(acting_unit(game, unit), p);
}

// Refusals with the concrete reason as their note; out of line, off the usual path.
[[noreturn]] void refuse_unknown_id(EntityId id);
[[noreturn]] void refuse_position_out_of_vision(const Entity& viewer, Pos p);

// Does a unit see a core? It does when it sees any tile of the 3x3 block
// around the core's anchor.
bool core_seen_by(const Entity& viewer, const Entity& core);

// check_entity_visible for a core.
template <class World>
const Entity& check_core_visible(const World& game, EntityId unit, const Entity& core) {
    // A failing test (no acting unit) is simply not a sighting.
    const Entity* viewer = game.entities.get(unit);
    if (viewer && is_unit(viewer->kind) && core_seen_by(*viewer, core)) return core;
    refuse("Entity out of vision range");
}

// The entity named by id, if the acting unit may look at it; refuses with
// "Unknown id", "Entity out of vision range" or "Position out of vision range".
template <class World>
inline const Entity& check_entity_visible(const World& game, EntityId unit, EntityId id) {
    const Entity* target = game.entities.get(id);
    if (!target) [[unlikely]] refuse_unknown_id(id);
    if (target->kind == EntityType::CORE) return check_core_visible(game, unit, *target);
    const Entity& viewer = acting_unit(game, unit);
    if (!in_vision_of(viewer, target->pos)) [[unlikely]] refuse_position_out_of_vision(viewer, target->pos);
    return *target;
}

}  // namespace tessar
