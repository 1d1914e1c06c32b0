// Rules every Controller method shares: finding the acting unit and what it
// may see. Refusals are thrown as Refusal (GameError for the bot).
#pragma once

#include "../entity.hpp"
#include "../game.hpp"
#include "binder.hpp"
#include "controller.hpp"

namespace tessar {

// The acting unit, or Refusal "Unknown id" when it no longer exists and
// "Unit is not a unit" when the entity is not a unit.
const Entity& acting_unit(const Game& game, EntityId unit);
// The acting unit, or nullptr when it no longer exists.
const Entity* find_acting_unit(const Game& game, EntityId unit);

// Is p within the acting unit's vision? Refuses as acting_unit does.
bool in_vision(const Game& game, EntityId unit, Pos p);
// The same test for a unit already looked up.
bool in_vision_of(const Entity& viewer, Pos p);

// The entity named by id, if the acting unit may look at it; refuses with
// "Unknown id", "Entity out of vision range" or "Position out of vision range".
const Entity& check_entity_visible(const Game& game, EntityId unit, EntityId id);

// The tiles a unit sees from: a core's four, any other unit's one.
struct Footprint {
    Pos tiles[4];
    int count = 0;
};
Footprint vision_footprint(const Entity& unit);

}  // namespace tessar
