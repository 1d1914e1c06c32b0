// Who may build or spawn what, where, at which price; and the operations
// that put the new entity into the game.
#pragma once

#include <string>

#include "../entity.hpp"
#include "../vocab.hpp"

namespace tessar {

class Game;

// Admission tests: pure, answer false rather than fail. Given `why`, a
// refusal also says which check failed (refusal_reason.hpp).
bool can_place(const Game& game, EntityId bot, Pos target, int32_t base_cost, bool capped,
               bool walkable, std::string* why = nullptr);
bool can_spawn_at(const Game& game, EntityId core, Pos target, std::string* why = nullptr);
bool can_destroy_at(const Game& game, EntityId bot, Pos target, std::string* why = nullptr);
// One building kind's whole admission: the facing the kind takes, can_place
// with the kind's own table entries, and ore under a harvester. False for
// kinds a builder bot cannot build.
bool can_build(const Game& game, EntityId bot, Pos target, EntityType kind,
               Direction d = Direction::CENTRE, std::string* why = nullptr);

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
