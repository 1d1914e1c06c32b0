/*
 * Keeps one match's board, entity table and team purses consistent. The constructor places the
 * map's cores; end_round runs distribution and then the per-round ticks; damage, heal and destroy
 * change hit points and remove entities. A tile names its occupants by id through building and
 * builder_bot, and unit_order and harvesters list ids that entities must still hold, so every
 * removal clears all three. Each change is appended to recorder as it happens, and any
 * inconsistency stops the operation with a Fault.
 */
#include "game.hpp"

#include <algorithm>
#include <string>

#include "fault.hpp"
#include "game/distribute.hpp"

namespace tessar {

namespace {

// A core covers the 2x2 block whose north-west tile is its position, in
// this order.
std::array<Pos, 4> core_tiles(Pos p) {
    // For p = (4, 7) the block is (4, 7), (5, 7), (4, 8), (5, 8); nothing here checks bounds, so
    // callers check each tile.
    return {p, Pos{p.x + 1, p.y}, Pos{p.x, p.y + 1}, Pos{p.x + 1, p.y + 1}};
}

std::string id_text(EntityId id) { return std::to_string(id); }

// Reports the published store, not the pending one; end_round publishes just before it records
// these.
TeamStats stats_of(const TeamState& t) {
    TeamStats s;
    s.titanium = t.titanium;
    s.titanium_collected = t.titanium_collected;
    s.stores = t.store_published;
    s.ammo = t.ammo;
    return s;
}

}  // namespace

// Ids start at 1 because last_id starts at 0 and is raised before use, so the map's cores take 1,
// 2, ... in placement order; each core also enters unit_order, whose entries end_round requires to
// be units.
Game::Game(const LoadedMap& map, uint64_t seed, bool compact_replay)
    : game_map(map.tiles), rng(seed), recorder(map, compact_replay) {
    edge_last_used.reset(game_map.width(), game_map.height());
    for (const CorePlacement& placement : map.cores) {
        const EntityId id = ++last_id;
        entities.insert(id, make_entity(id, EntityType::CORE, placement.team, placement.pos));
        unit_order.push_back(id);
        for (Pos p : core_tiles(placement.pos)) {
            if (!game_map.in_bounds(p)) fault("assertion failed: game.game_map.in_bounds(p)");
            // The loader refuses overlapping placements: each tile has one core.
            game_map.tile_mut(p).building = id;
        }
    }
}

EntityId Game::next_id() { return ++last_id; }

// Distribution runs before the cooldown tick, so it sees the cooldowns the round ended with; round
// is raised last, so every step here reads the round that is ending.
void Game::end_round() {
    distribute(*this);

    for (EntityId id : unit_order) {
        Entity* e = entities.get_mut(id);
        if (!e) fault("unit_order contains unknown id " + id_text(id));
        if (!is_unit(e->kind)) fault("unit_order contains non-unit id " + id_text(id));
        // Cooldowns stop at zero: a value of 1 set during a round is back to 0 for the next round.
        if (e->action_cooldown > 0) --e->action_cooldown;
        if (e->move_cooldown > 0) --e->move_cooldown;
    }
    for (EntityId id : harvesters) {
        Entity* e = entities.get_mut(id);
        if (!e) fault("harvesters contains unknown id " + id_text(id));
        if (e->kind != EntityType::HARVESTER)
            fault("harvesters contains non-harvester id " + id_text(id));
        if (e->production_cooldown > 0) --e->production_cooldown;
    }

    // Income comes on the last round of each period: with a period of 10, at rounds 9, 19, 29 and
    // so on, counting from 0.
    if (round % kPassiveIncomePeriod == kPassiveIncomePeriod - 1)
        for (TeamState& t : teams) t.titanium += kPassiveIncome;

    for (TeamState& t : teams) t.store_published = t.store_pending;

    recorder.append(TeamStatsPair{stats_of(team(Team::A)), stats_of(team(Team::B))});
    ++round;
}

// Every refusal comes before any change, so a fault leaves titanium and ammo as they were;
// last_conversion_round starts at -1, so round 0 may convert.
void Game::convert_ammo(Team t, int32_t amount) {
    if (amount <= 0) fault("convert_ammo amount must be positive");
    TeamState& state = team(t);
    if (state.last_conversion_round == round)
        fault(std::string("team ") + to_text(t) + " already converted ammo this turn");
    if (state.titanium < amount)
        fault(std::string("team ") + to_text(t) + " cannot afford to convert " +
              std::to_string(amount) + " titanium to ammo");
    state.titanium -= amount;
    state.ammo += amount;
    state.last_conversion_round = round;
    recorder.append(AmmoConverted{t, amount});
}

void Game::move_builder_bot(EntityId id, Pos target) {
    Entity* bot = entities.get_mut(id);
    if (!bot) fault("unknown builder bot id " + id_text(id));
    if (bot->kind != EntityType::BUILDER_BOT) fault("id " + id_text(id) + " is not a builder bot");
    if (target == bot->pos) fault("builder bot " + id_text(id) + " moved to its current position");
    if (!game_map.in_bounds(bot->pos))
        fault("builder bot position out of bounds: " + to_text(bot->pos));
    if (!game_map.in_bounds(target)) fault("target position out of bounds: " + to_text(target));
    if (!passable(game_map, entities, target)) fault("target tile is not passable");
    // Checked before anything moves so that a refused move changes nothing.
    if (bot->move_cooldown != 0) fault("assertion failed: bot.move_cooldown == 0");

    // The target is claimed before the old tile is cleared, which works only because target
    // differs from bot->pos (checked above); otherwise the clear would erase the new reference.
    game_map.at(target.x, target.y).builder_bot = id;
    game_map.at(bot->pos.x, bot->pos.y).builder_bot = kNone;
    bot->pos = target;
    // end_round ticks this 1 back to 0, so a bot moves at most once a round.
    bot->move_cooldown = 1;

    recorder.append(EntityMoved{id, target});
    recorder.append(MoveCooldownSet{id, 1});
}

// The hit is recorded before any removal, so the replay shows the loss and then EntityRemoved;
// amount is not checked, and any hp at or below 0 destroys.
void Game::damage(EntityId id, int32_t amount) {
    Entity* e = entities.get_mut(id);
    if (!e) fault("unknown entity id " + id_text(id));
    e->hp -= amount;
    recorder.append(HpChanged{id, -amount});
    if (e->hp <= 0) destroy(id);
}

void Game::heal(EntityId id, int32_t amount) {
    Entity* e = entities.get_mut(id);
    if (!e) fault("unknown entity id");
    // Example: hp 7, max_hp 10, amount 5 gives gained 3; a full entity, or an amount of 0 or less,
    // gives under 1 and records nothing.
    const int32_t gained = std::min(amount, e->max_hp - e->hp);
    if (gained < 1) return;
    e->hp += gained;
    recorder.append(HpChanged{id, gained});
}

void Game::heal_at(Pos p, Team t) {
    if (!game_map.in_bounds(p)) fault("assertion failed: self.game_map.in_bounds(pos)");
    const Tile& tile = game_map.at(p.x, p.y);
    // Both occupants are read first: healing never removes an entity.
    for (EntityId id : {tile.building, tile.builder_bot}) {
        if (id == kNone) continue;
        const Entity* e = entities.get(id);
        if (e && e->team == t) heal(id, kHealAmount);
    }
}

// True when a building or builder bot of team t on the tile is below max_hp; an off-board position
// gives false, where heal_at would fault.
bool Game::has_healable_at(Pos p, Team t) const {
    if (!game_map.in_bounds(p)) return false;
    const Tile& tile = game_map.at(p.x, p.y);
    auto healable = [&](EntityId id) {
        const Entity* e = entities.get(id);
        return e && e->team == t && e->hp < e->max_hp;
    };
    if (tile.building != kNone && healable(tile.building)) return true;
    return tile.builder_bot != kNone && healable(tile.builder_bot);
}

// Only the building is hit; a builder bot on the same tile is untouched, and an off-board position
// does nothing.
void Game::damage_building_at(Pos p, int32_t amount) {
    if (!game_map.in_bounds(p)) return;
    const EntityId building = game_map.at(p.x, p.y).building;
    if (building != kNone) damage(building, amount);
}

// The departure is taken while the entity still exists, with the cause set by begin_cause or a
// DeathCauseScope; every kind but a builder bot goes to remove_building, which faults on a
// non-building.
void Game::destroy(EntityId id) {
    const Entity* e = entities.get(id);
    if (!e) fault("unknown unit id " + id_text(id));
    if (track_departures) departures.push_back({id, e->kind, e->team, cause_, cause_by_});
    if (e->kind == EntityType::BUILDER_BOT)
        remove_builder_bot(id);
    else
        remove_building(id);
}

// Every check comes before the first change, so a fault leaves the game as
// it was; the faults fire in the order of the checks.
void Game::remove_builder_bot(EntityId id) {
    const Entity* bot = entities.get(id);
    if (!bot) fault("unknown builder bot id " + id_text(id));
    if (bot->kind != EntityType::BUILDER_BOT) fault("id " + id_text(id) + " is not a builder bot");
    const Pos pos = bot->pos;
    if (!game_map.in_bounds(pos)) fault("builder bot position out of bounds: " + to_text(pos));
    Tile& tile = game_map.at(pos.x, pos.y);
    if (tile.builder_bot != id) fault("builder bot tile reference mismatch at " + to_text(pos));

    // Lowering cost_scale by the kind's step undoes the raise made when the entity entered, so
    // later prices fall again.
    team(bot->team).cost_scale -= scale_step(EntityType::BUILDER_BOT);
    tile.builder_bot = kNone;
    entities.remove(id);
    std::erase(unit_order, id);
    recorder.append(EntityRemoved{id});
}

void Game::remove_building(EntityId id) {
    const Entity* building = entities.get(id);
    if (!building) fault("unknown building id " + id_text(id));
    const EntityType kind = building->kind;
    if (!is_building(kind)) fault("id " + id_text(id) + " is not a building");
    const Pos pos = building->pos;
    if (!game_map.in_bounds(pos)) fault("building position out of bounds: " + to_text(pos));
    // A core must own all four tiles of its block before any is cleared, so a fault leaves the
    // board untouched.
    const bool is_core = kind == EntityType::CORE;
    if (is_core) {
        for (Pos p : core_tiles(pos)) {
            if (!game_map.in_bounds(p)) fault("assertion failed: self.game_map.in_bounds(p)");
            if (game_map.at(p.x, p.y).building != id)
                fault("assertion failed: tile.building == Some(id)");
        }
    }

    team(building->team).cost_scale -= scale_step(kind);
    if (is_unit(kind)) std::erase(unit_order, id);
    if (kind == EntityType::HARVESTER) std::erase(harvesters, id);
    if (is_core) {
        for (Pos p : core_tiles(pos)) game_map.at(p.x, p.y).building = kNone;
    } else {
        // A builder bot sharing the tile stays where it is.
        game_map.at(pos.x, pos.y).building = kNone;
    }
    entities.remove(id);  // an item a conveyor or splitter held is lost with it
    recorder.append(EntityRemoved{id});
}

// Counts every entry of unit_order, cores included, so the unit cap in build counts the core; an
// id missing from entities is skipped rather than faulted.
int32_t Game::unit_count(Team t) const {
    int32_t count = 0;
    for (EntityId id : unit_order) {
        const Entity* e = entities.get(id);
        if (e && e->team == t) ++count;
    }
    return count;
}

bool Game::passable_at(Pos p, Team) const {
    return game_map.in_bounds(p) && passable(game_map, entities, p);
}

}  // namespace tessar
