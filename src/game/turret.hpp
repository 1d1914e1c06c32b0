// Reach shapes, target tests, shots, throws and rotation of the turrets.
#pragma once

#include <optional>
#include <vector>

#include "../entity.hpp"
#include "../vocab.hpp"

namespace tessar {

class Game;

std::vector<Pos> attackable_tiles(const Game& game, EntityId turret);
std::vector<Pos> reach_from(const Game& game, Pos p, Direction d, EntityType kind);
std::optional<Pos> gunner_target(const Game& game, EntityId gunner);
bool gunner_target_valid(const Game& game, EntityId gunner, Pos target);
bool sentinel_target_valid(const Game& game, EntityId sentinel, Pos target);
bool launcher_target_valid(const Game& game, EntityId launcher, Pos target);
bool can_attack_from(const Game& game, Pos p, Direction d, EntityType kind, Pos target);
// The reach shape of a turret kind facing d on a board big enough to hold
// all of it, as offsets from the turret's tile, in the shape's listing
// order: what the tools draw, so they never restate the shapes.
std::vector<Pos> reach_offsets(Direction d, EntityType kind);

void fire_gunner(Game& game, EntityId gunner, Pos target);
void fire_sentinel(Game& game, EntityId sentinel, Pos target);
void fire_launcher(Game& game, EntityId launcher, EntityId bot, Pos target);
void rotate_gunner(Game& game, EntityId gunner, Direction d);
void charge_turret(Game& game, EntityId turret, int32_t ammo_cost, int32_t cooldown_add);

}  // namespace tessar
