/*
 * Tests the turret rules for three kinds. Gunners fire along a short ray at the first occupied
 * tile, sentinels reach a longer line whatever stands on it, and launchers throw builder bots to a
 * tile within a disc. reach_from and reach_offsets give the shapes for any position and facing,
 * attackable_tiles and the *_target_valid functions apply them to placed turrets, and fire_*,
 * charge_turret and rotate_gunner change the game and record events. Each case builds a fresh
 * Arena, places entities through the fixtures and compares the game state and turn 0's event
 * kinds.
 */
#include "game/turret.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fault.hpp"
#include "fixtures.hpp"
#include "game.hpp"

namespace tessar {
namespace {

namespace fx = tessar::testing;
using K = EntityType;
using D = Direction;

// A 21 x 21 open board (cores in the corners) with its first round open.
struct Arena {
    Game game;
    // Opening the recorder's first turn makes actions record into turn 0, which events() and
    // kinds() read.
    Arena() : game(fx::open_board(21, 21), 1, false) { game.recorder.new_turn(); }
    EntityId put(K kind, Team team, Pos p, D d = D::CENTRE) {
        return fx::place(game, kind, team, p, d);
    }
    // Dereferences without a check, so the id must still exist.
    Entity& at(EntityId id) { return *game.entities.get_mut(id); }
    // Sets the tile's environment directly, apart from any entity.
    void wall(Pos p) { game.game_map.tile_mut(p).env = Environment::WALL; }
    std::vector<Event> events() const { return game.recorder.turn_events(0); }
    std::vector<EventKind> kinds() const { return fx::event_kinds(game, 0); }
};

// Tiles from x_from to x_to inclusive, in increasing x.
std::vector<Pos> row(int32_t y, int32_t x_from, int32_t x_to) {
    std::vector<Pos> tiles;
    for (int32_t x = x_from; x <= x_to; ++x) tiles.push_back({x, y});
    return tiles;
}
// Tiles from y_from to y_to inclusive, in increasing y.
std::vector<Pos> column(int32_t x, int32_t y_from, int32_t y_to) {
    std::vector<Pos> tiles;
    for (int32_t y = y_from; y <= y_to; ++y) tiles.push_back({x, y});
    return tiles;
}

using E = EventKind;

TEST(Turret, RayShapesAndTheirOrder) {
    // Gunner tiles come in ray order, nearest first, while sentinel tiles come by y and then x, so
    // a north or west line lists its farthest tile first; edges clip both, and CENTRE reaches
    // nothing.
    struct Case { K kind; Pos at; D facing; std::vector<Pos> tiles; };
    const std::vector<Case> cases = {
        {K::GUNNER, {2, 2}, D::EAST, row(2, 3, 5)},
        {K::GUNNER, {2, 2}, D::SOUTHEAST, {{3, 3}, {4, 4}}},
        {K::GUNNER, {1, 1}, D::NORTHWEST, {{0, 0}}},
        {K::GUNNER, {4, 0}, D::NORTH, {}},
        {K::GUNNER, {5, 10}, D::NORTH, {{5, 9}, {5, 8}, {5, 7}}},  // nearest first
        {K::GUNNER, {19, 5}, D::EAST, {{20, 5}}},
        {K::GUNNER, {5, 5}, D::CENTRE, {}},
        {K::SENTINEL, {10, 10}, D::EAST, row(10, 11, 15)},
        {K::SENTINEL, {10, 10}, D::WEST, row(10, 5, 9)},
        {K::SENTINEL, {5, 10}, D::NORTH, column(5, 5, 9)},  // by y, so farthest first
        {K::SENTINEL, {10, 10}, D::NORTHEAST, {{14, 6}, {13, 7}, {12, 8}, {11, 9}}},
        {K::SENTINEL, {10, 10}, D::SOUTHWEST, {{9, 11}, {8, 12}, {7, 13}, {6, 14}}},
        {K::SENTINEL, {2, 10}, D::WEST, row(10, 0, 1)},
        {K::SENTINEL, {18, 18}, D::SOUTHEAST, {{19, 19}, {20, 20}}},
        {K::SENTINEL, {10, 10}, D::CENTRE, {}},
    };
    for (const Case& c : cases) {
        Arena a;
        SCOPED_TRACE(to_text(c.at) + " kind " + std::to_string(index(c.kind)) + " facing " +
                     std::to_string(index(c.facing)));
        // reach_from needs no entity, and attackable_tiles must give the same list once the turret
        // is placed.
        EXPECT_EQ(reach_from(a.game, c.at, c.facing, c.kind), c.tiles);
        const EntityId turret = a.put(c.kind, Team::A, c.at, c.facing);
        EXPECT_EQ(attackable_tiles(a.game, turret), c.tiles);
    }
}

// The open-board offsets the tools draw are the shapes placed in the
// middle of a board that holds them whole, in the same order.
TEST(Turret, ReachOffsetsAreTheShapesOnAnOpenBoard) {
    Arena a;
    // A reach of up to 5 tiles from the middle of a 21 x 21 board stays on the board, so shifting
    // each placed tile back by the middle must give the offsets exactly.
    const Pos middle{10, 10};
    for (K kind : {K::GUNNER, K::SENTINEL, K::LAUNCHER}) {
        for (int d = 0; d < kDirectionCount; ++d) {
            const auto facing = static_cast<D>(d);
            std::vector<Pos> placed = reach_from(a.game, middle, facing, kind);
            for (Pos& t : placed) t = {t.x - middle.x, t.y - middle.y};
            EXPECT_EQ(reach_offsets(facing, kind), placed) << index(kind) << " facing " << d;
        }
    }
    EXPECT_EQ(reach_offsets(D::EAST, K::GUNNER), (std::vector<Pos>{{1, 0}, {2, 0}, {3, 0}}));
    EXPECT_EQ(reach_offsets(D::NORTH, K::SENTINEL).front(), (Pos{0, -5}));
    // 88 is the count of tiles at squared distance 1 to 26 from the centre.
    EXPECT_EQ(reach_offsets(D::CENTRE, K::LAUNCHER).size(), 88u);
    // A core has no reach shape.
    EXPECT_THROW(reach_offsets(D::EAST, K::CORE), Fault);
}

TEST(Turret, NothingReachesFromOffTheBoard) {
    Arena a;
    // An off-board origin reaches nothing, even where the shape would cross back onto the board,
    // as this east ray from (-1, 2) would at (0, 2).
    EXPECT_TRUE(reach_from(a.game, {-1, 2}, D::EAST, K::GUNNER).empty());
    EXPECT_TRUE(reach_from(a.game, {-1, 2}, D::EAST, K::SENTINEL).empty());
    EXPECT_TRUE(reach_from(a.game, {21, 5}, D::CENTRE, K::LAUNCHER).empty());
    // (1, 2) is two tiles east, within sentinel reach had the origin been on the board.
    EXPECT_FALSE(can_attack_from(a.game, {-1, 2}, D::EAST, K::SENTINEL, {1, 2}));
}

TEST(Turret, LauncherDisc) {
    Arena a;
    const EntityId launcher = a.put(K::LAUNCHER, Team::A, {10, 10});
    const std::vector<Pos> disc = attackable_tiles(a.game, launcher);
    // 88 matches every tile at squared distance 1 to 26 from (10, 10), which the probes below
    // bracket: 26 is in reach, 29 is not. In a corner only the 27 such tiles with x, y >= 0
    // remain.
    EXPECT_EQ(disc.size(), 88u);
    // The disc is listed by y, then x.
    EXPECT_TRUE(std::is_sorted(disc.begin(), disc.end(), [](Pos l, Pos r) {
        return l.y != r.y ? l.y < r.y : l.x < r.x;
    }));
    // (9, 5) is offset (-1, -5), squared distance 26, and is the first tile of the top row; (11,
    // 15) mirrors it.
    EXPECT_EQ(disc.front(), (Pos{9, 5}));
    EXPECT_EQ(disc.back(), (Pos{11, 15}));
    auto reaches = [&](Pos p) { return std::find(disc.begin(), disc.end(), p) != disc.end(); };
    EXPECT_TRUE(reaches({15, 11}));   // 26
    EXPECT_FALSE(reaches({15, 12}));  // 29
    EXPECT_FALSE(reaches({10, 10}));

    // Clipped in a corner: one quadrant with its two edges.
    EXPECT_EQ(reach_from(a.game, {0, 0}, D::NORTH, K::LAUNCHER).size(), 27u);

    struct Case { Pos target; bool valid; };
    // (10, 5) at squared distance 25 is valid and (10, 4) at 36 is not; the launcher's own tile
    // never is.
    for (const Case c : {Case{{15, 11}, true}, Case{{11, 10}, true}, Case{{15, 12}, false},
                         Case{{10, 10}, false}, Case{{10, 5}, true}, Case{{10, 4}, false}}) {
        EXPECT_EQ(launcher_target_valid(a.game, launcher, c.target), c.valid) << to_text(c.target);
        EXPECT_EQ(can_attack_from(a.game, {10, 10}, D::CENTRE, K::LAUNCHER, c.target), c.valid);
    }
    const EntityId corner = a.put(K::LAUNCHER, Team::A, {0, 5});
    // (-1, 5) is one tile from the launcher but off the board, so it is not valid.
    EXPECT_FALSE(launcher_target_valid(a.game, corner, {-1, 5}));
}

TEST(Turret, GunnerTargetsTheFirstOccupiedTile) {
    // A gunner at (5, 5) facing east covers (6, 5), (7, 5), (8, 5).
    struct Case {
        const char* name;
        std::function<void(Arena&)> setup;
        std::optional<Pos> target;
    };
    // Anything on a tile stops the ray and becomes the target, even the team's own conveyor, while
    // a wall stops it with no target.
    const std::vector<Case> cases = {
        {"open ray", [](Arena&) {}, std::nullopt},
        {"wall before an enemy", [](Arena& a) {
             a.wall({7, 5});
             a.put(K::BUILDER_BOT, Team::B, {8, 5});
         }, std::nullopt},
        {"own conveyor first", [](Arena& a) {
             a.put(K::CONVEYOR, Team::A, {6, 5}, D::EAST);
             a.put(K::BUILDER_BOT, Team::B, {7, 5});
         }, Pos{6, 5}},
        {"enemy at the far end", [](Arena& a) { a.put(K::BUILDER_BOT, Team::B, {8, 5}); },
         Pos{8, 5}},
        {"enemy before a wall", [](Arena& a) {
             a.put(K::BARRIER, Team::B, {6, 5});
             a.wall({7, 5});
         }, Pos{6, 5}},
        {"enemy out of reach", [](Arena& a) { a.put(K::BARRIER, Team::B, {9, 5}); }, std::nullopt},
    };
    for (const Case& c : cases) {
        Arena a;
        const EntityId gunner = a.put(K::GUNNER, Team::A, {5, 5}, D::EAST);
        c.setup(a);
        EXPECT_EQ(gunner_target(a.game, gunner), c.target) << c.name;
        // Tiles 4 to 9 also take in one tile behind the gunner and one past its reach, which must
        // both be invalid.
        for (Pos t : row(5, 4, 9)) {
            // Only the single target tile is valid, so when there is no target every tile is
            // invalid.
            const bool expected = c.target == t;
            EXPECT_EQ(gunner_target_valid(a.game, gunner, t), expected) << c.name << to_text(t);
            EXPECT_EQ(can_attack_from(a.game, {5, 5}, D::EAST, K::GUNNER, t), expected)
                << c.name << to_text(t);
        }
    }
}

TEST(Turret, SentinelTargetsIgnoreWhatIsInTheWay) {
    Arena a;
    const EntityId sentinel = a.put(K::SENTINEL, Team::A, {10, 10}, D::EAST);
    a.wall({11, 10});
    a.put(K::BARRIER, Team::B, {12, 10});
    struct Case { Pos target; bool valid; };
    // The wall at (11, 10) and barrier at (12, 10) do not shut off the tiles past them; (16, 10)
    // is a sixth tile, past the five-tile reach, and (12, 11) is off the line.
    for (const Case c : {Case{{11, 10}, true}, Case{{12, 10}, true}, Case{{15, 10}, true},
                         Case{{16, 10}, false}, Case{{10, 10}, false}, Case{{9, 10}, false},
                         Case{{12, 11}, false}}) {
        EXPECT_EQ(sentinel_target_valid(a.game, sentinel, c.target), c.valid) << to_text(c.target);
        EXPECT_EQ(can_attack_from(a.game, {10, 10}, D::EAST, K::SENTINEL, c.target), c.valid);
    }
    // The trailing numbers are squared distances: a diagonal step of (4, -4) gives 32 and is in
    // reach, (5, -5) gives 50 and is not.
    EXPECT_TRUE(can_attack_from(a.game, {10, 10}, D::NORTHEAST, K::SENTINEL, {14, 6}));   // 32
    EXPECT_FALSE(can_attack_from(a.game, {10, 10}, D::NORTHEAST, K::SENTINEL, {15, 5}));  // 50
    EXPECT_FALSE(can_attack_from(a.game, {10, 10}, D::CENTRE, K::SENTINEL, {10, 10}));
    // (21, 10) is only three tiles east but lies off the board.
    EXPECT_FALSE(can_attack_from(a.game, {18, 10}, D::EAST, K::SENTINEL, {21, 10}));
}

TEST(Turret, GunnerKillIsRemovedBeforeTheShotIsRecorded) {
    Arena a;
    const EntityId gunner = a.put(K::GUNNER, Team::A, {5, 5}, D::EAST);
    const EntityId victim = a.put(K::BUILDER_BOT, Team::B, {7, 5});
    a.at(victim).hp = 7;
    a.game.team(Team::A).ammo = 10;

    // A 7-damage shot on a 7-hp bot kills it, and the events show the hp change and the removal
    // before the shot itself.
    fire_gunner(a.game, gunner, {7, 5});
    EXPECT_FALSE(a.game.entities.contains(victim));
    EXPECT_EQ(a.game.game_map.tile({7, 5}).builder_bot, kNone);
    EXPECT_EQ(a.game.team(Team::A).ammo, 6);
    EXPECT_EQ(a.at(gunner).action_cooldown, 1);
    // The shot costs 4 of the 10 ammo and sets cooldown 1.
    EXPECT_EQ(a.kinds(), (std::vector<E>{E::HP_CHANGED, E::ENTITY_REMOVED, E::TURRET_SHOT,
                                         E::ACTION_COOLDOWN}));
    const std::vector<Event> events = a.events();
    EXPECT_EQ(std::get<HpChanged>(events[0]).delta, -7);
    EXPECT_EQ(std::get<TurretShot>(events[2]).from, (Pos{5, 5}));
    EXPECT_EQ(std::get<TurretShot>(events[2]).to, (Pos{7, 5}));
    EXPECT_EQ(std::get<ActionCooldownSet>(events[3]).value, 1);
}

TEST(Turret, ShotsHitTheBotStandingOnAWalkableBuilding) {
    struct Case {
        K kind;
        std::function<void(Game&, EntityId, Pos)> fire;
        int32_t bot_hp, ammo_left, cooldown;
        std::vector<E> events;
    };
    // Gunner: 7 damage, 4 ammo, cooldown 1, hp event before the shot. Sentinel: 18 damage, 10
    // ammo, cooldown 2, shot event first. Both hit the 40-hp bot, not the conveyor it stands on.
    const std::vector<Case> cases = {
        {K::GUNNER, fire_gunner, 40 - 7, 10 - 4, 1,
         {E::HP_CHANGED, E::TURRET_SHOT, E::ACTION_COOLDOWN}},
        {K::SENTINEL, fire_sentinel, 40 - 18, 10 - 10, 2,
         {E::TURRET_SHOT, E::HP_CHANGED, E::ACTION_COOLDOWN}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(index(c.kind));
        Arena a;
        const EntityId turret = a.put(c.kind, Team::A, {5, 5}, D::EAST);
        const EntityId conveyor = a.put(K::CONVEYOR, Team::B, {6, 5}, D::WEST);
        const EntityId bot = a.put(K::BUILDER_BOT, Team::B, {6, 5});
        a.game.team(Team::A).ammo = 10;

        c.fire(a.game, turret, {6, 5});
        EXPECT_EQ(a.at(bot).hp, c.bot_hp);
        // The conveyor under the bot keeps its 20 hp.
        EXPECT_EQ(a.at(conveyor).hp, 20);
        EXPECT_EQ(a.game.team(Team::A).ammo, c.ammo_left);
        EXPECT_EQ(a.at(turret).action_cooldown, c.cooldown);
        EXPECT_EQ(a.kinds(), c.events);
    }
}

TEST(Turret, SentinelFiresAtAnEmptyTileAndCoolsDownOverTwoRounds) {
    Arena a;
    const EntityId sentinel = a.put(K::SENTINEL, Team::A, {10, 10}, D::EAST);
    a.game.team(Team::A).ammo = 10;
    ASSERT_TRUE(sentinel_target_valid(a.game, sentinel, {14, 10}));

    // A shot at an empty tile still spends the 10 ammo and sets cooldown 2, with no hp event.
    fire_sentinel(a.game, sentinel, {14, 10});
    EXPECT_EQ(a.kinds(), (std::vector<E>{E::TURRET_SHOT, E::ACTION_COOLDOWN}));
    EXPECT_EQ(a.game.team(Team::A).ammo, 0);
    EXPECT_EQ(a.at(sentinel).action_cooldown, 2);
    // Each end_round takes the cooldown down by one.
    a.game.end_round();
    EXPECT_EQ(a.at(sentinel).action_cooldown, 1);
    a.game.end_round();
    EXPECT_EQ(a.at(sentinel).action_cooldown, 0);
}

TEST(Turret, ThrowMovesTheBotAndNothingElse) {
    Arena a;
    const EntityId launcher = a.put(K::LAUNCHER, Team::A, {5, 5});
    const EntityId bot = a.put(K::BUILDER_BOT, Team::B, {6, 6});
    const EntityId conveyor = a.put(K::CONVEYOR, Team::A, {10, 6}, D::NORTH);
    // thrown is a reference into the entity store, read after the throw to show the bot's own
    // fields are unchanged.
    Entity& thrown = a.at(bot);
    thrown.hp = 31;
    thrown.action_cooldown = 1;
    thrown.move_cooldown = 1;

    // (10, 6) is offset (5, 1) from the launcher, squared distance 26, and holds a conveyor the
    // bot lands on.
    fire_launcher(a.game, launcher, bot, {10, 6});
    EXPECT_EQ(a.game.game_map.tile({6, 6}).builder_bot, kNone);
    EXPECT_EQ(a.game.game_map.tile({10, 6}).builder_bot, bot);
    // The building stays on the tile and now shares it with the bot.
    EXPECT_EQ(a.game.game_map.tile({10, 6}).building, conveyor);
    EXPECT_EQ(a.at(conveyor).hp, 20);
    EXPECT_EQ(thrown.pos, (Pos{10, 6}));
    EXPECT_EQ(thrown.hp, 31);
    EXPECT_EQ(thrown.action_cooldown, 1);
    EXPECT_EQ(thrown.move_cooldown, 1);
    // Only the launcher gets a cooldown, and the only events are the move and that cooldown.
    EXPECT_EQ(a.at(launcher).action_cooldown, 1);
    EXPECT_EQ(a.game.team(Team::A).ammo, 0);
    EXPECT_EQ(a.kinds(), (std::vector<E>{E::ENTITY_MOVED, E::ACTION_COOLDOWN}));
    const std::vector<Event> events = a.events();
    const auto& moved = std::get<EntityMoved>(events[0]);
    EXPECT_EQ(moved.id, bot);
    EXPECT_EQ(moved.position, (Pos{10, 6}));
}

TEST(Turret, ThrowOffTheBoardLeavesTheBotInPlace) {
    Arena a;
    const EntityId launcher = a.put(K::LAUNCHER, Team::A, {1, 3});
    const EntityId bot = a.put(K::BUILDER_BOT, Team::A, {1, 4});
    // The fault text names the off-board tile.
    EXPECT_EQ(fx::fault_text([&] { fire_launcher(a.game, launcher, bot, {-1, 3}); }),
              "position out of bounds: Pos { x: -1, y: 3 }");
    EXPECT_EQ(a.game.game_map.tile({1, 4}).builder_bot, bot);
    EXPECT_EQ(a.at(bot).pos, (Pos{1, 4}));
    // The failed throw leaves the bot in place and records no events.
    EXPECT_TRUE(a.kinds().empty());
}

TEST(Turret, RotationCostsTenWhateverTheScale) {
    Arena a;
    const EntityId gunner = a.put(K::GUNNER, Team::A, {5, 5}, D::EAST);
    // A raised cost scale must not change the flat rotation cost of 10 titanium.
    a.game.team(Team::A).cost_scale = 1500;
    a.game.team(Team::A).titanium = 10;

    rotate_gunner(a.game, gunner, D::NORTH);
    EXPECT_EQ(a.game.team(Team::A).titanium, 0);
    EXPECT_EQ(a.at(gunner).direction, D::NORTH);
    EXPECT_EQ(a.at(gunner).action_cooldown, 1);
    EXPECT_EQ(a.kinds(), (std::vector<E>{E::ENTITY_STATE, E::ACTION_COOLDOWN}));
    EXPECT_EQ(std::get<EntityState>(a.events()[0]).entity.direction, D::NORTH);
    // After rotating, the ray points north, nearest tile first.
    EXPECT_EQ(attackable_tiles(a.game, gunner), (std::vector<Pos>{{5, 4}, {5, 3}, {5, 2}}));
}

TEST(Turret, Faults) {
    // Ids: cores 1 and 2, then gunner 3, sentinel 4, launcher 5, bot 6, barrier 7.
    struct Case {
        const char* name;
        std::function<void(Game&)> action;
        std::string message;
    };
    // An unknown id faults before any kind check, and a non-turret faults before a wrong-kind
    // check.
    const std::vector<Case> cases = {
        {"reach of an unknown id", [](Game& g) { attackable_tiles(g, 99); }, "unknown turret"},
        {"reach of a builder bot", [](Game& g) { attackable_tiles(g, 6); }, "not a turret"},
        {"reach of a core kind", [](Game& g) { reach_from(g, {5, 5}, D::NORTH, K::CORE); },
         "not a turret"},
        {"target of an unknown id", [](Game& g) { gunner_target(g, 99); }, "unknown turret"},
        {"target of a core", [](Game& g) { gunner_target(g, 1); }, "not a turret"},
        {"target of a sentinel", [](Game& g) { gunner_target(g, 4); },
         "gunner_target called on non-gunner"},
        {"gunner test on a launcher", [](Game& g) { gunner_target_valid(g, 5, {6, 6}); },
         "gunner_target_valid called on non-gunner"},
        {"sentinel test on a gunner", [](Game& g) { sentinel_target_valid(g, 3, {6, 6}); },
         "sentinel_target_valid called on non-sentinel"},
        {"sentinel test on a barrier", [](Game& g) { sentinel_target_valid(g, 7, {6, 6}); },
         "not a turret"},
        {"launcher test on an unknown id", [](Game& g) { launcher_target_valid(g, 99, {6, 6}); },
         "unknown turret"},
        {"gunner at a tile that is not its target", [](Game& g) { fire_gunner(g, 3, {5, 10}); },
         "fire_gunner target is not valid"},
        {"sentinel unknown", [](Game& g) { fire_sentinel(g, 99, {5, 10}); }, "unknown turret"},
        {"charge an unknown id", [](Game& g) { charge_turret(g, 99, 0, 1); }, "unknown turret id"},
        {"charge a builder bot", [](Game& g) { charge_turret(g, 6, 0, 1); }, "not a turret"},
        {"charge beyond the ammo", [](Game& g) { charge_turret(g, 4, 10, 2); },
         "team A does not have enough global ammo to fire turret 4"},
        {"throw a barrier", [](Game& g) { fire_launcher(g, 5, 7, {12, 12}); },
         "fire_launcher: bot_id 7 is not a builder bot"},
        {"rotate an unknown id", [](Game& g) { rotate_gunner(g, 99, D::NORTH); },
         "unknown turret 99"},
        {"rotate a sentinel", [](Game& g) { rotate_gunner(g, 4, D::NORTH); },
         "rotate_gunner called on non-gunner 4"},
        {"rotate while cooling down", [](Game& g) {
             // Cooldown is set just before rotating, so the cooldown is the only thing that fails.
             g.entities.get_mut(3)->action_cooldown = 1;
             rotate_gunner(g, 3, D::NORTH);
         }, "gunner 3 cannot rotate yet"},
        {"rotate to the centre", [](Game& g) { rotate_gunner(g, 3, D::CENTRE); },
         "gunner 3 must rotate to a different compass direction"},
        {"rotate to the same facing", [](Game& g) { rotate_gunner(g, 3, D::EAST); },
         "gunner 3 must rotate to a different compass direction"},
        {"rotate with 9 titanium", [](Game& g) {
             // 9 is one short of the 10 titanium a rotation costs.
             g.team(Team::A).titanium = 9;
             rotate_gunner(g, 3, D::NORTH);
         }, "team A cannot afford gunner rotation"},
    };
    for (const Case& c : cases) {
        Arena a;
        a.put(K::GUNNER, Team::A, {10, 10}, D::EAST);
        a.put(K::SENTINEL, Team::A, {5, 5}, D::SOUTH);
        a.put(K::LAUNCHER, Team::A, {12, 5});
        a.put(K::BUILDER_BOT, Team::A, {12, 6});
        a.put(K::BARRIER, Team::B, {12, 7});
        // 9 ammo is one below the 10 a sentinel shot costs.
        a.game.team(Team::A).ammo = 9;
        // Each case runs in a fresh arena, so what one faulting action changed never reaches the
        // next case.
        EXPECT_EQ(fx::fault_text([&] { c.action(a.game); }), c.message) << c.name;
    }
}

TEST(Turret, GunnerShotWithoutAmmoKeepsTheDamageDone) {
    Arena a;
    const EntityId gunner = a.put(K::GUNNER, Team::A, {5, 5}, D::EAST);
    const EntityId barrier = a.put(K::BARRIER, Team::B, {6, 5});
    a.game.team(Team::A).ammo = 3;
    // 3 ammo is below the 4 a gunner shot costs.
    EXPECT_EQ(fx::fault_text([&] { fire_gunner(a.game, gunner, {6, 5}); }),
              "team A does not have enough global ammo to fire turret 3");
    // The fault comes after the damage: the barrier loses 7 of its 30 hp, while ammo and cooldown
    // stay as they were.
    EXPECT_EQ(a.at(barrier).hp, 30 - 7);
    EXPECT_EQ(a.game.team(Team::A).ammo, 3);
    EXPECT_EQ(a.at(gunner).action_cooldown, 0);
}

}  // namespace
}  // namespace tessar
