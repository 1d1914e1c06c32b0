/*
 * Turns a builder bot's or a core's request into a new entity, and answers whether a request would
 * be allowed. The can_ predicates check the game's rules in a fixed order and return false at the
 * first that fails, passing a reason to deny for why. build and spawn_builder_bot check only
 * internal consistency, not titanium, reach, walls or cooldowns, so those rules hold only when a
 * can_ predicate approved the same request in the same state first. Both makers charge at the
 * team's current cost_scale, raise it afterwards, take the next id and append the new entity to
 * the replay.
 */
#include "build.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "../fault.hpp"
#include "../game.hpp"
#include "refusal_reason.hpp"

namespace tessar {

namespace {

// The core's 2x2 block, north-west tile first.
std::array<Pos, 4> core_tiles(Pos anchor) {
    return {anchor, Pos{anchor.x + 1, anchor.y}, Pos{anchor.x, anchor.y + 1},
            Pos{anchor.x + 1, anchor.y + 1}};
}

// unit_count includes cores, so a core takes one of the kUnitCap places.
bool has_free_unit_slot(const Game& game, Team team) {
    return game.unit_count(team) < kUnitCap;
}

// NONE accepts every direction, CENTRE included; COMPASS accepts all but CENTRE; the trailing
// false covers a value outside the enum.
bool faces_allowed(Facing facing, Direction d) {
    switch (facing) {
        case Facing::NONE: return true;
        case Facing::CARDINAL: return is_cardinal(d);
        case Facing::COMPASS: return d != Direction::CENTRE;
    }
    return false;
}

// A harvester is made by make_harvester, which wants ore, and is listed apart.
constexpr bool is_harvester(EntityType kind) { return kind == EntityType::HARVESTER; }

[[noreturn]] void fault_unit_cap(Team team) {
    fault("team " + std::string(to_text(team)) + " is at the unit cap");
}

[[noreturn]] void fault_id_taken(EntityId id) {
    fault("entity id already exists " + std::to_string(id));
}

}  // namespace

// Every building kind goes through here; the kind's table entries decide
// price, cap membership, hit points and scale step. All checks come before
// the first change, so a fault leaves the game as it was.
EntityId build(Game& game, EntityId bot, Pos target, EntityType kind, Direction d) {
    // Checks come in this order: bot known, unit cap, target tile, id free, bot kind; the fault
    // raised depends on which fails first.
    Entity* builder = game.entities.get_mut(bot);
    if (builder == nullptr) fault("unknown builder bot");
    const Team team = builder->team;
    if (counts_toward_unit_cap(kind) && !has_free_unit_slot(game, team)) fault_unit_cap(team);
    Tile& tile = game.game_map.tile_mut(target);
    // The id is last_id + 1 and is only taken by next_id below, after the charge, so it equals
    // what next_id returns.
    const EntityId id = game.last_id + 1;
    if (game.entities.contains(id)) fault_id_taken(id);
    if (builder->kind != EntityType::BUILDER_BOT) fault("builder bot id is not a builder bot");

    // make_harvester refuses a tile without ore before it marks anything.
    Entity record;
    if (is_harvester(kind)) {
        record = make_harvester(game.game_map, id, target, team);
    } else {
        tile.building = id;
        record = make_entity(id, kind, team, target, d);
    }

    // Charged at the scale as it was: the building's own step comes after.
    TeamState& owner = game.team(team);
    // The step is added after pricing, so of two equal builds the first pays price(base, s) and
    // the second price(base, s + step).
    owner.titanium -= price(base_cost(kind), owner.cost_scale);
    game.next_id();
    owner.cost_scale += scale_step(kind);
    const Entity& entered = game.entities.insert(id, record);
    // A harvester enters harvesters so end_round ticks its production cooldown; unit kinds enter
    // unit_order for the cooldown tick and the cap count.
    if (is_unit(kind)) game.unit_order.push_back(id);
    if (is_harvester(kind)) game.harvesters.push_back(id);
    // Raised by one, so with the round-end tick a bot builds once per round.
    builder->action_cooldown += 1;

    // The recorded value is the cooldown after the increment, not a fixed 1.
    game.recorder.append(ActionCooldownSet{bot, builder->action_cooldown});
    game.recorder.append(Built{bot, target});
    game.recorder.append(EntityState{entered});
    return id;
}

// Refusals come in this order: not a builder bot, cooldowns, reach, board, wall, occupancy, unit
// cap, titanium; an off-board target is reported as out of reach unless it is edge-adjacent.
bool can_place(const Game& game, EntityId bot, Pos target, int32_t base, bool capped,
               bool walkable, std::string* why) {
    const Entity* builder = game.entities.get(bot);
    if (builder == nullptr || builder->kind != EntityType::BUILDER_BOT)
        return deny(why, [&] { return not_a_builder_bot(builder, "build"); });
    // A bot that moved this round waits for both cooldowns to run down.
    if (builder->action_cooldown > 0 || builder->move_cooldown > 0)
        return deny(why, [&] { return cooldowns_text(*builder, "building"); });
    if (!orthogonally_adjacent(builder->pos, target))
        return deny(why, [&] {
            return distance_text("target", target, "builder bot", builder->pos) +
                   "; builds reach the four edge-adjacent tiles only";
        });
    if (!game.game_map.in_bounds(target)) return deny(why, [&] { return off_map_text(game, target); });
    const Tile& tile = game.game_map.tile(target);
    if (tile.env == Environment::WALL) return deny(why, [&] { return "tile " + pos_text(target) + " is a wall"; });
    // A walkable kind may go under a builder bot, but no kind may share a tile with a building.
    if ((!walkable && tile.builder_bot != kNone) || tile.building != kNone)
        return deny(why, [&] { return "tile " + pos_text(target) + " holds " + tile_contents(game, target); });
    if (capped && !has_free_unit_slot(game, builder->team))
        return deny(why, [&] { return unit_cap_text(builder->team); });
    const TeamState& owner = game.team(builder->team);
    // This is the price build charges, so the approval holds only while cost_scale and titanium
    // stay unchanged until build runs.
    const int32_t cost = price(base, owner.cost_scale);
    if (owner.titanium < cost) return deny(why, [&] { return titanium_text(builder->team, cost, owner.titanium); });
    return true;
}

bool can_build(const Game& game, EntityId bot, Pos target, EntityType kind, Direction d,
               std::string* why) {
    // Kind rules come first, then placement, and the ore rule last, so a harvester aimed at a wall
    // is refused as a wall.
    const KindInfo& k = info(kind);
    // Cores come from the map and builder bots from spawning.
    if (!k.building || k.base_cost <= 0)
        return deny(why, [&] { return std::string("a ") + kind_word(kind) + " cannot be built"; });
    if (!faces_allowed(k.facing, d))
        return deny(why, [&] {
            return std::string("a ") + kind_word(kind) + " cannot face " + direction_word(d) + "; it faces " +
                   (k.facing == Facing::CARDINAL ? "north, east, south or west" : "any direction but centre");
        });
    if (!can_place(game, bot, target, k.base_cost, counts_toward_unit_cap(kind), k.walkable, why))
        return false;
    if (is_harvester(kind) && game.game_map.tile(target).env != Environment::ORE_TITANIUM)
        return deny(why, [&] { return "tile " + pos_text(target) + " has no ore; harvesters stand on titanium ore"; });
    return true;
}

// Spawning has no bot reach rule: the target must lie within kCoreSpawnRangeSq of the nearest of
// the core's four tiles.
bool can_spawn_at(const Game& game, EntityId core, Pos target, std::string* why) {
    const Entity* spawner = game.entities.get(core);
    if (spawner == nullptr || spawner->kind != EntityType::CORE)
        return deny(why, [&] { return std::string("only a core spawns builder bots"); });
    if (spawner->action_cooldown > 0)
        return deny(why, [&] {
            return "the core's action cooldown is " + std::to_string(spawner->action_cooldown) +
                   "; a core spawns once a round";
        });
    // Starts at INT32_MAX so the first tile always lowers it. For a core at (4, 4) and target (6,
    // 5), tiles (5, 4) and (5, 5) give 2 and 1, so nearest_sq is 1.
    int32_t nearest_sq = INT32_MAX;
    for (Pos p : core_tiles(spawner->pos)) {
        if (p == target)
            return deny(why, [&] { return "target " + pos_text(target) + " is a tile of the core itself"; });
        nearest_sq = std::min(nearest_sq, distance_sq(p, target));
    }
    if (nearest_sq > kCoreSpawnRangeSq)
        return deny(why, [&] {
            return "target " + pos_text(target) + " is not next to the core's block at " +
                   pos_text(spawner->pos) + "; builder bots spawn on the tiles around it";
        });
    // The range test runs first, so a far target is refused as out of range even when it is also
    // off the board.
    if (!game.game_map.in_bounds(target)) return deny(why, [&] { return off_map_text(game, target); });
    if (!passable(game.game_map, game.entities, target))
        return deny(why, [&] { return "tile " + pos_text(target) + " holds " + tile_contents(game, target); });
    if (!has_free_unit_slot(game, spawner->team)) return deny(why, [&] { return unit_cap_text(spawner->team); });
    const TeamState& owner = game.team(spawner->team);
    const int32_t cost = price(base_cost(EntityType::BUILDER_BOT), owner.cost_scale);
    if (owner.titanium < cost) return deny(why, [&] { return titanium_text(spawner->team, cost, owner.titanium); });
    return true;
}

// Unlike can_place, no cooldown is checked.
bool can_destroy_at(const Game& game, EntityId bot, Pos target, std::string* why) {
    const Entity* builder = game.entities.get(bot);
    if (builder == nullptr || builder->kind != EntityType::BUILDER_BOT)
        return deny(why, [&] { return not_a_builder_bot(builder, "destroy buildings"); });
    if (!orthogonally_adjacent(builder->pos, target))
        return deny(why, [&] {
            return distance_text("target", target, "builder bot", builder->pos) +
                   "; a bot destroys on the four edge-adjacent tiles only";
        });
    if (!game.game_map.in_bounds(target)) return deny(why, [&] { return off_map_text(game, target); });
    const EntityId building_id = game.game_map.tile(target).building;
    if (building_id == kNone) return deny(why, [&] { return "tile " + pos_text(target) + " has no building"; });
    const Entity* building = game.entities.get(building_id);
    // A tile naming an id the table lacks is refused with the same message as a core.
    if (building == nullptr || building->kind == EntityType::CORE)
        return deny(why, [&] { return std::string("a core cannot be destroyed this way"); });
    if (building->team != builder->team)
        return deny(why, [&] {
            return std::string("the ") + kind_word(building->kind) + " at " + pos_text(target) +
                   " belongs to team " + to_text(building->team) + "; a bot destroys its own team's buildings only";
        });
    return true;
}

EntityId build_gunner(Game& game, EntityId bot, Pos target, Direction d) {
    return build(game, bot, target, EntityType::GUNNER, d);
}
EntityId build_sentinel(Game& game, EntityId bot, Pos target, Direction d) {
    return build(game, bot, target, EntityType::SENTINEL, d);
}
// Launchers, harvesters and barriers are always passed CENTRE as their facing.
EntityId build_launcher(Game& game, EntityId bot, Pos target) {
    return build(game, bot, target, EntityType::LAUNCHER, Direction::CENTRE);
}
EntityId build_conveyor(Game& game, EntityId bot, Pos target, Direction d) {
    return build(game, bot, target, EntityType::CONVEYOR, d);
}
EntityId build_splitter(Game& game, EntityId bot, Pos target, Direction d) {
    return build(game, bot, target, EntityType::SPLITTER, d);
}
EntityId build_harvester(Game& game, EntityId bot, Pos target) {
    return build(game, bot, target, EntityType::HARVESTER, Direction::CENTRE);
}
EntityId build_barrier(Game& game, EntityId bot, Pos target) {
    return build(game, bot, target, EntityType::BARRIER, Direction::CENTRE);
}

// As in build, checks precede every change and titanium is not checked; the order is core known,
// board, unit cap, no builder bot on the tile, core kind.
EntityId spawn_builder_bot(Game& game, EntityId core, Pos target) {
    Entity* spawner = game.entities.get_mut(core);
    if (spawner == nullptr) fault("unknown core");
    const Team team = spawner->team;
    if (!game.game_map.in_bounds(target))
        fault("builder spawn position out of bounds: " + to_text(target));
    if (!has_free_unit_slot(game, team)) fault_unit_cap(team);
    Tile& tile = game.game_map.tile_mut(target);
    // Only another builder bot is checked; walls and non-walkable buildings are left to
    // can_spawn_at's passable test.
    if (tile.builder_bot != kNone) fault("tile already has builder bot");
    if (spawner->kind != EntityType::CORE) fault("core id is not a core");

    constexpr EntityType kind = EntityType::BUILDER_BOT;
    TeamState& owner = game.team(team);
    // Charged before the scale step, as in build; the new id here comes straight from next_id.
    owner.titanium -= price(base_cost(kind), owner.cost_scale);
    const EntityId id = game.next_id();
    const Entity& bot = game.entities.insert(id, make_entity(id, kind, team, target));
    owner.cost_scale += scale_step(kind);
    tile.builder_bot = id;
    game.unit_order.push_back(id);
    game.recorder.append(EntityState{bot});

    // A core spawns at most once per round.
    spawner->action_cooldown = 1;
    // The cooldown is set to 1 rather than raised as build raises a bot's, so after a spawn it is
    // always 1.
    game.recorder.append(ActionCooldownSet{core, 1});
    return id;
}

}  // namespace tessar
