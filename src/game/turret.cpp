/*
 * Works out which tiles each turret kind can reach and carries out turret actions. A per-kind
 * table gives each kind a reach shape and squared range. The same geometry helpers serve the tile
 * lists (reach_from, reach_offsets, attackable_tiles), the target checks and the fire operations,
 * so a listed tile and an accepted target follow one rule. The operations fault rather than return
 * false when an entity or resource check fails; they then update the map or team, append events to
 * the recorder and, through charge_turret, spend ammo and add action cooldown.
 */
#include "turret.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "../fault.hpp"
#include "../game.hpp"

namespace tessar {

namespace {

// NONE belongs to the non-turret kinds; turret_reach faults on those before any shape is used.
enum class Shape : uint8_t {
    NONE,
    GUNNER_RAY,    // contiguous from the turret, stops at the board edge
    SENTINEL_RAY,  // filtered tile by tile, listed by y then x
    LAUNCHER_DISC, // every tile within range except the turret's own
};

// range_sq bounds dx*dx + dy*dy from the turret. For the gunner, 13 allows 3 orthogonal steps (9 ≤
// 13 < 16), which is its max_tiles.
struct Reach {
    Shape shape;
    int32_t range_sq;   // largest squared distance reached
    int32_t max_tiles;  // on an open board, to size the list once
};

// Indexed by EntityType code.
constexpr std::array<Reach, kEntityTypeCount> kReach{{
    {}, {}, {}, {}, {}, {},
    {Shape::GUNNER_RAY, 13, 3},
    {Shape::SENTINEL_RAY, 32, 5},
    {Shape::LAUNCHER_DISC, 26, 88},
}};
constexpr const Reach& reach(EntityType kind) { return kReach[index(kind)]; }

// shapes_fit_span requires every range_sq to stay below 7 * 7 = 49, so no reached offset has a
// coordinate beyond 6. The 13 by 13 scan in append_launcher_disc and the open board in
// reach_offsets then hold each shape whole.
constexpr int32_t kLauncherSpan = 6;  // the disc is scanned over -6..6 on both axes
constexpr bool shapes_fit_span() {
    for (const Reach& r : kReach)
        if (r.range_sq >= (kLauncherSpan + 1) * (kLauncherSpan + 1)) return false;
    return true;
}
static_assert(shapes_fit_span(), "a reach shape goes past the scan span");
// Added to the gunner's action cooldown by each rotation.
constexpr int32_t kRotationCooldown = 1;

// The squared length of one step, so step k lies at squared distance k * k * step_sq; zero means
// the direction does not move.
constexpr int32_t step_sq(Direction d) { return dx(d) * dx(d) + dy(d) * dy(d); }
constexpr Pos along(Pos p, Direction d, int32_t k) { return {p.x + k * dx(d), p.y + k * dy(d)}; }

// Faults for an unknown id or a non-turret entity, so the callers can use the reference directly.
const Entity& turret_entity(const Game& game, EntityId id) {
    const Entity* turret = game.entities.get(id);
    if (turret == nullptr) fault("unknown turret");
    if (!is_turret(turret->kind)) fault("not a turret");
    return *turret;
}

const Reach& turret_reach(EntityType kind) {
    if (!is_turret(kind)) fault("not a turret");
    return reach(kind);
}

bool occupied(const Tile& tile) { return tile.building != kNone || tile.builder_bot != kNone; }

// The gunner's target from p facing d: the first tile of its ray holding
// anything, of either team, unless a wall comes first.
std::optional<Pos> first_occupied(const GameMap& map, Pos p, Direction d) {
    const int32_t q = step_sq(d);
    if (q == 0 || !map.in_bounds(p)) return std::nullopt;
    const int32_t range_sq = reach(EntityType::GUNNER).range_sq;
    // With a step of squared length 1 the ray covers k = 1..3; with squared length 2 it covers k =
    // 1..2 (8 ≤ 13 < 18).
    for (int32_t k = 1; k * k * q <= range_sq; ++k) {
        const Pos t = along(p, d, k);
        if (!map.in_bounds(t)) break;
        const Tile& tile = map.at(t.x, t.y);
        // Occupancy is tested before the wall, so a tile holding something is the target even on a
        // wall; only an empty wall stops the ray.
        if (occupied(tile)) return t;
        if (tile.env == Environment::WALL) break;
    }
    return std::nullopt;
}

// Walls and entities on the way do not block a sentinel.
bool on_sentinel_ray(const GameMap& map, Pos p, Direction d, Pos t) {
    const int32_t range_sq = reach(EntityType::SENTINEL).range_sq;
    if (d == Direction::CENTRE || !map.in_bounds(p) || !map.in_bounds(t)) return false;
    const int32_t dist_sq = distance_sq(p, t);
    // Distance 0 is the turret's own tile, and anything past range cannot lie on the ray.
    if (dist_sq == 0 || dist_sq > range_sq) return false;
    const int32_t q = step_sq(d);
    // Orthogonal steps reach k = 5 (25 ≤ 32 < 36), diagonal ones k = 4 (exactly 32).
    for (int32_t k = 1; k * k * q <= range_sq; ++k)
        if (along(p, d, k) == t) return true;
    return false;
}

bool in_launcher_disc(const GameMap& map, Pos p, Pos t) {
    if (!map.in_bounds(p) || !map.in_bounds(t)) return false;
    const int32_t dist_sq = distance_sq(p, t);
    // Only distance counts, not facing or walls: an offset of (5, 1) gives 26 and is reached,
    // while (4, 4) gives 32 and is not.
    return dist_sq >= 1 && dist_sq <= reach(EntityType::LAUNCHER).range_sq;
}

void append_gunner_ray(const GameMap& map, Pos p, Direction d, std::vector<Pos>& out) {
    const int32_t q = step_sq(d);
    if (q == 0) return;
    const int32_t range_sq = reach(EntityType::GUNNER).range_sq;
    for (int32_t k = 1; k * k * q <= range_sq; ++k) {
        const Pos t = along(p, d, k);
        // Lists the whole ray up to the board edge, occupied or not, unlike first_occupied, which
        // picks a single tile.
        if (!map.in_bounds(t)) break;
        out.push_back(t);
    }
}

void append_sentinel_ray(const GameMap& map, Pos p, Direction d, std::vector<Pos>& out) {
    const int32_t q = step_sq(d);
    if (q == 0) return;
    const int32_t range_sq = reach(EntityType::SENTINEL).range_sq;
    // Marks where this call's tiles begin, so only they are reordered when out already holds
    // entries.
    const size_t first = out.size();
    for (int32_t k = 1; k * k * q <= range_sq; ++k) {
        const Pos t = along(p, d, k);
        if (map.in_bounds(t)) out.push_back(t);
    }
    // The tiles are collinear, so ordering by y then x is the walk or its reverse.
    if (dy(d) < 0 || (dy(d) == 0 && dx(d) < 0))
        std::reverse(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
}

void append_launcher_disc(const GameMap& map, Pos p, std::vector<Pos>& out) {
    const int32_t range_sq = reach(EntityType::LAUNCHER).range_sq;
    // Rows outside, columns inside, so the tiles come out ordered by y then x.
    for (int32_t j = -kLauncherSpan; j <= kLauncherSpan; ++j) {
        for (int32_t i = -kLauncherSpan; i <= kLauncherSpan; ++i) {
            const int32_t dist_sq = i * i + j * j;
            const Pos t{p.x + i, p.y + j};
            if (dist_sq >= 1 && dist_sq <= range_sq && map.in_bounds(t)) out.push_back(t);
        }
    }
}

// A builder bot on the tile takes the hit and shields a walkable building
// under it; an empty tile absorbs it.
void hit_tile(Game& game, Pos t, int32_t amount) {
    if (!game.game_map.in_bounds(t)) return;
    const Tile& tile = game.game_map.tile(t);
    // A bot on the tile is hit in place of the building; how much the damage hurts is left to
    // game.damage.
    const EntityId victim = tile.builder_bot != kNone ? tile.builder_bot : tile.building;
    if (victim != kNone) game.damage(victim, amount);
}

// Non-turret kinds fault through turret_reach; a turret position off the board gives an empty
// list.
std::vector<Pos> reach_on(const GameMap& map, Pos p, Direction d, EntityType kind) {
    const Reach& shape_of = turret_reach(kind);
    std::vector<Pos> tiles;
    if (!map.in_bounds(p)) return tiles;
    tiles.reserve(static_cast<size_t>(shape_of.max_tiles));
    switch (shape_of.shape) {
        case Shape::GUNNER_RAY: append_gunner_ray(map, p, d, tiles); break;
        case Shape::SENTINEL_RAY: append_sentinel_ray(map, p, d, tiles); break;
        case Shape::LAUNCHER_DISC: append_launcher_disc(map, p, tiles); break;
        case Shape::NONE: break;
    }
    return tiles;
}

}  // namespace

std::vector<Pos> reach_from(const Game& game, Pos p, Direction d, EntityType kind) {
    return reach_on(game.game_map, p, d, kind);
}

std::vector<Pos> reach_offsets(Direction d, EntityType kind) {
    // No shape reaches past the launcher's scan span, so an open board of
    // that span around the turret holds every shape whole.
    constexpr int32_t side = 2 * kLauncherSpan + 1;
    // A 13 by 13 board of open ground with the turret at its centre (6, 6).
    const GameMap open(std::vector<std::vector<Environment>>(
        side, std::vector<Environment>(side, Environment::EMPTY)));
    const Pos centre{kLauncherSpan, kLauncherSpan};
    std::vector<Pos> offsets = reach_on(open, centre, d, kind);
    // Turns board positions into offsets from the turret, e.g. (7, 6) becomes (1, 0).
    for (Pos& t : offsets) t = {t.x - centre.x, t.y - centre.y};
    return offsets;
}

// Uses the turret's stored position and facing.
std::vector<Pos> attackable_tiles(const Game& game, EntityId turret) {
    const Entity& t = turret_entity(game, turret);
    return reach_from(game, t.pos, t.direction, t.kind);
}

std::optional<Pos> gunner_target(const Game& game, EntityId gunner) {
    const Entity& g = turret_entity(game, gunner);
    if (g.kind != EntityType::GUNNER) fault("gunner_target called on non-gunner");
    return first_occupied(game.game_map, g.pos, g.direction);
}

bool gunner_target_valid(const Game& game, EntityId gunner, Pos target) {
    const Entity& g = turret_entity(game, gunner);
    if (g.kind != EntityType::GUNNER) fault("gunner_target_valid called on non-gunner");
    // An empty optional never equals a position, so a gunner with nothing in its ray accepts no
    // target.
    return first_occupied(game.game_map, g.pos, g.direction) == target;
}

bool sentinel_target_valid(const Game& game, EntityId sentinel, Pos target) {
    const Entity& s = turret_entity(game, sentinel);
    if (s.kind != EntityType::SENTINEL) fault("sentinel_target_valid called on non-sentinel");
    return on_sentinel_ray(game.game_map, s.pos, s.direction, target);
}

bool launcher_target_valid(const Game& game, EntityId launcher, Pos target) {
    const Entity& l = turret_entity(game, launcher);
    return in_launcher_disc(game.game_map, l.pos, target);
}

// Judges a turret kind at any position and facing without needing an entity there, using the same
// rules as the per-entity checks. Non-turret kinds fault.
bool can_attack_from(const Game& game, Pos p, Direction d, EntityType kind, Pos target) {
    const Shape shape = turret_reach(kind).shape;
    const GameMap& map = game.game_map;
    if (!map.in_bounds(p) || !map.in_bounds(target)) return false;
    switch (shape) {
        case Shape::GUNNER_RAY: return first_occupied(map, p, d) == target;
        case Shape::SENTINEL_RAY: return on_sentinel_ray(map, p, d, target);
        case Shape::LAUNCHER_DISC: return in_launcher_disc(map, p, target);
        case Shape::NONE: break;
    }
    return false;
}

void fire_gunner(Game& game, EntityId gunner, Pos target) {
    // The target is checked against the current board, so only the first occupied tile of the ray
    // is accepted.
    if (!gunner_target_valid(game, gunner, target)) fault("fire_gunner target is not valid");
    const Pos from = game.entities.get(gunner)->pos;
    const TurretInfo& shot = turret_info(EntityType::GUNNER);
    hit_tile(game, target, shot.damage);
    game.recorder.append(TurretShot{from, target});
    // The ammo and cooldown are charged after the hit has been applied.
    charge_turret(game, gunner, shot.ammo_cost, shot.cooldown_added);
}

void fire_sentinel(Game& game, EntityId sentinel, Pos target) {
    const Entity* s = game.entities.get(sentinel);
    if (s == nullptr) fault("unknown turret");
    const TurretInfo& shot = turret_info(EntityType::SENTINEL);
    game.recorder.append(TurretShot{s->pos, target});
    hit_tile(game, target, shot.damage);
    charge_turret(game, sentinel, shot.ammo_cost, shot.cooldown_added);
}

// Moves the builder bot on the map and in its record, and the move is recorded; the launcher pays
// its ammo and cooldown.
void fire_launcher(Game& game, EntityId launcher, EntityId bot, Pos target) {
    Entity* thrown = game.entities.get_mut(bot);
    if (thrown == nullptr || thrown->kind != EntityType::BUILDER_BOT)
        fault("fire_launcher: bot_id " + std::to_string(bot) + " is not a builder bot");
    // Both tiles are looked up before either changes, so a bad position
    // leaves the board as it was.
    Tile& from = game.game_map.tile_mut(thrown->pos);
    Tile& to = game.game_map.tile_mut(target);
    from.builder_bot = kNone;
    to.builder_bot = bot;
    thrown->pos = target;  // hit points and cooldowns travel unchanged
    game.recorder.append(EntityMoved{bot, target});
    const TurretInfo& throw_cost = turret_info(EntityType::LAUNCHER);
    charge_turret(game, launcher, throw_cost.ammo_cost, throw_cost.cooldown_added);
}

// An ammo_cost of 0 or less neither checks nor spends ammo. The cooldown adds to what is left,
// e.g. 2 plus 3 gives 5, and that total is what is recorded.
void charge_turret(Game& game, EntityId turret, int32_t ammo_cost, int32_t cooldown_add) {
    Entity* u = game.entities.get_mut(turret);
    if (u == nullptr) fault("unknown turret id");
    TeamState& team = game.team(u->team);
    // Ammo is pooled per team, so any turret of the team draws on the same store.
    if (ammo_cost > 0 && team.ammo < ammo_cost)
        fault("team " + std::string(to_text(u->team)) +
              " does not have enough global ammo to fire turret " + std::to_string(turret));
    if (!is_turret(u->kind)) fault("not a turret");
    if (ammo_cost > 0) team.ammo -= ammo_cost;
    u->action_cooldown += cooldown_add;
    game.recorder.append(ActionCooldownSet{turret, u->action_cooldown});
}

// Every check faults before anything changes, so a refused rotation leaves titanium, facing and
// cooldown as they were.
void rotate_gunner(Game& game, EntityId gunner, Direction d) {
    Entity* g = game.entities.get_mut(gunner);
    if (g == nullptr) fault("unknown turret " + std::to_string(gunner));
    if (g->kind != EntityType::GUNNER)
        fault("rotate_gunner called on non-gunner " + std::to_string(gunner));
    if (g->action_cooldown > 0) fault("gunner " + std::to_string(gunner) + " cannot rotate yet");
    if (d == Direction::CENTRE || d == g->direction)
        fault("gunner " + std::to_string(gunner) + " must rotate to a different compass direction");
    TeamState& team = game.team(g->team);
    // A flat price: the cost scale does not apply.
    if (team.titanium < kRotationCost)
        fault("team " + std::string(to_text(g->team)) + " cannot afford gunner rotation");
    team.titanium -= kRotationCost;
    g->direction = d;
    g->action_cooldown += kRotationCooldown;
    // The full entity state is recorded first so that the new facing is captured, then the new
    // cooldown total.
    game.recorder.append(EntityState{*g});
    game.recorder.append(ActionCooldownSet{gunner, g->action_cooldown});
}

}  // namespace tessar
