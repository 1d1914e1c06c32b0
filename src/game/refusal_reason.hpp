// Why an admission test said no, in words for the bot's author. A test takes
// an optional `std::string* why`; only a refused action passes one, so the
// can_ twins and every successful call never build a text.
#pragma once

#include <string>

#include "../entity.hpp"
#include "../vocab.hpp"

namespace tessar {

class Game;

// Fills *why from the explanation when it is wanted; always false, so that a
// failing check reads `return deny(why, [&] { ... });`.
template <class Explain>
bool deny(std::string* why, Explain&& explain) {
    if (why) *why = explain();
    return false;
}

// "(3, 4)"
std::string pos_text(Pos p);
// "builder bot", "conveyor", ...
const char* kind_word(EntityType kind);
// "north", ..., "centre"
const char* direction_word(Direction d);
// What stands on a tile of the map, e.g. "a wall", "a conveyor (id 17)",
// "builder bot 9"; "nothing" for open ground. The tile must be on the map.
std::string tile_contents(const Game& game, Pos p);
// "target (9, 4) is 5 tiles from the builder bot at (4, 4)"
std::string distance_text(const char* what, Pos target, const char* who, Pos from);

// Texts several tests share.
std::string not_a_builder_bot(const Entity* e, const char* verb);  // e may be null
std::string cooldowns_text(const Entity& bot, const char* action);
std::string off_map_text(const Game& game, Pos p);
std::string unit_cap_text(Team team);
std::string titanium_text(Team team, int32_t cost, int32_t titanium);

}  // namespace tessar
