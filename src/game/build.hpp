// Who may build or spawn what, where, at which price; and the operations
// that put the new entity into the game.
#pragma once

#include "../entity.hpp"
#include "../vocab.hpp"

namespace tessar {

class Game;

// Admission tests: pure, answer false rather than fail.
bool can_place(const Game& game, EntityId bot, Pos target, int32_t base_cost, bool capped,
               bool walkable);
bool can_spawn_at(const Game& game, EntityId core, Pos target);
bool can_destroy_at(const Game& game, EntityId bot, Pos target);
// One building kind's whole admission: the facing the kind takes, can_place
// with the kind's own table entries, and ore under a harvester. False for
// kinds a builder bot cannot build.
bool can_build(const Game& game, EntityId bot, Pos target, EntityType kind,
               Direction d = Direction::CENTRE);

// Operations: assume the matching test passed; return the new identifier.
// build serves every building kind; a kind without a facing takes CENTRE.
EntityId build(Game& game, EntityId bot, Pos target, EntityType kind, Direction d);
EntityId build_gunner(Game& game, EntityId bot, Pos target, Direction d);
EntityId build_sentinel(Game& game, EntityId bot, Pos target, Direction d);
EntityId build_launcher(Game& game, EntityId bot, Pos target);
EntityId build_conveyor(Game& game, EntityId bot, Pos target, Direction d);
EntityId build_splitter(Game& game, EntityId bot, Pos target, Direction d);
EntityId build_harvester(Game& game, EntityId bot, Pos target);
EntityId build_barrier(Game& game, EntityId bot, Pos target);
EntityId spawn_builder_bot(Game& game, EntityId core, Pos target);

}  // namespace tessar
