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

// Operations: assume the matching test passed; return the new identifier.
EntityId build_gunner(Game& game, EntityId bot, Pos target, Direction d);
EntityId build_sentinel(Game& game, EntityId bot, Pos target, Direction d);
EntityId build_launcher(Game& game, EntityId bot, Pos target);
EntityId build_conveyor(Game& game, EntityId bot, Pos target, Direction d);
EntityId build_splitter(Game& game, EntityId bot, Pos target, Direction d);
EntityId build_harvester(Game& game, EntityId bot, Pos target);
EntityId build_barrier(Game& game, EntityId bot, Pos target);
EntityId spawn_builder_bot(Game& game, EntityId core, Pos target);

}  // namespace tessar
