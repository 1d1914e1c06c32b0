/*
 * Turns the facts behind a refused admission test into English phrases for positions, kind and
 * direction names, tile contents and distances, plus the texts several tests share for cooldowns,
 * map bounds, the unit cap and titanium. The word tables are looked up by enum code, and only
 * tile_contents and off_map_text read the game's map and entity table.
 */
#include "refusal_reason.hpp"

#include <array>
#include <cstdlib>

#include "../game.hpp"

namespace tessar {

namespace {

// Listed in EntityType code order, because kind_word looks an entry up by index(kind).
constexpr std::array<const char*, kEntityTypeCount> kKindWords{
    "builder bot", "conveyor", "splitter", "harvester", "barrier",
    "core",        "gunner",   "sentinel", "launcher"};
// Listed in Direction code order with centre last, because direction_word looks an entry up by
// index(d).
constexpr std::array<const char*, kDirectionCount> kDirectionWords{
    "north", "northeast", "east", "southeast", "south", "southwest", "west", "northwest", "centre"};

}  // namespace

std::string pos_text(Pos p) { return "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ")"; }

const char* kind_word(EntityType kind) { return kKindWords[index(kind)]; }

const char* direction_word(Direction d) { return kDirectionWords[index(d)]; }

// A wall tile returns "a wall" without looking at what stands on it. A building id whose entity is
// gone still prints as "a building (id N)", and when a building and a bot share the tile the two
// parts are joined with " and ".
std::string tile_contents(const Game& game, Pos p) {
    const Tile& tile = game.game_map.tile(p);
    if (tile.env == Environment::WALL) return "a wall";
    std::string text;
    if (tile.building != kNone) {
        const Entity* building = game.entities.get(tile.building);
        text = std::string("a ") + (building ? kind_word(building->kind) : "building") + " (id " +
               std::to_string(tile.building) + ")";
    }
    if (tile.builder_bot != kNone) {
        if (!text.empty()) text += " and ";
        text += "builder bot " + std::to_string(tile.builder_bot);
    }
    return text.empty() ? "nothing" : text;
}

// Manhattan distance, summed in long long so the coordinate differences cannot overflow int32:
// target (9, 4) from (4, 4) gives 5 + 0 = 5 and the plural "tiles", while a distance of exactly 1
// takes "tile".
std::string distance_text(const char* what, Pos target, const char* who, Pos from) {
    const long long steps = std::llabs(static_cast<long long>(target.x) - from.x) +
                            std::llabs(static_cast<long long>(target.y) - from.y);
    return std::string(what) + " " + pos_text(target) + " is " + std::to_string(steps) +
           (steps == 1 ? " tile" : " tiles") + " from the " + who + " at " + pos_text(from);
}

// A null e gives "this unit is gone" in place of a kind word.
std::string not_a_builder_bot(const Entity* e, const char* verb) {
    return std::string("only builder bots ") + verb + "; this unit is " +
           (e ? std::string("a ") + kind_word(e->kind) : std::string("gone"));
}

std::string cooldowns_text(const Entity& bot, const char* action) {
    return "the builder bot's action cooldown is " + std::to_string(bot.action_cooldown) +
           " and its move cooldown " + std::to_string(bot.move_cooldown) + "; " + action +
           " needs both at 0";
}

std::string off_map_text(const Game& game, Pos p) {
    return "target " + pos_text(p) + " is off the map (" + std::to_string(game.game_map.width()) + "x" +
           std::to_string(game.game_map.height()) + ")";
}

std::string unit_cap_text(Team team) {
    return std::string("team ") + to_text(team) + " has " + std::to_string(kUnitCap) + " units, the cap";
}

std::string titanium_text(Team team, int32_t cost, int32_t titanium) {
    return "it costs " + std::to_string(cost) + " titanium at the team's cost scale; team " +
           to_text(team) + " has " + std::to_string(titanium);
}

}  // namespace tessar
