/*
 * Table-driven tests of building, spawning and destroying. Each case sets up a fresh Arena and
 * asks can_place, can_build, can_spawn_at or can_destroy_at. For the calls that act, the tests
 * check the entity created, the titanium and cost scale charged, the cooldown set and the events
 * recorded in the open turn. spawn_board fixes the core identifiers so cases can name them. The
 * last test snapshots the game before each faulting call and checks that the refusal changed
 * nothing.
 */
#include "game/build.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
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

// A game with its first round open, so actions can record.
struct Arena {
    // The game under test; actions record their events into the turn the constructor opens.
    Game game;
    // new_turn opens the first round's turn before any action runs, so build and spawn calls have
    // a turn to record into and events() can read it back as turn 0.
    explicit Arena(const LoadedMap& map) : game(map, 1, false) { game.recorder.new_turn(); }
    // Places a builder bot directly through the fixtures, without charging titanium or going
    // through the spawn rules, and returns its new id.
    EntityId bot(Team team, Pos p) { return fx::place(game, K::BUILDER_BOT, team, p); }
    // Dereferences without a check, so callers pass only ids they know exist.
    Entity& at(EntityId id) { return *game.entities.get_mut(id); }
    // Copies the events of turn 0, the only turn an Arena opens.
    std::vector<Event> events() const { return game.recorder.turn_events(0); }
};

// Cores: B at (0, 0) is id 1, A at (4, 4) is id 2 (map order).
LoadedMap spawn_board() {
    // Twelve rows of twelve open tiles; the row index is y and the column index is x, so
    // rows[4][4] marks the A core at (4, 4).
    std::vector<std::string> rows(12, std::string(12, '.'));
    rows[0][0] = 'B';
    rows[4][4] = 'A';
    return fx::board(rows);
}
constexpr EntityId kCoreB = 1;
constexpr EntityId kCoreA = 2;

// can_place must accept exactly the four tiles sharing an edge with the bot at (5, 5), and reject
// diagonals, the bot's own tile and tiles two steps away. The other arguments stay at base 3, not
// capped, not walkable.
TEST(Build, OnlyTheFourEdgeNeighbours) {
    Arena a(fx::open_board(12, 12));
    const EntityId bot = a.bot(Team::A, {5, 5});
    struct Case { Pos target; bool allowed; };
    for (const Case c : {Case{{5, 4}, true}, Case{{6, 5}, true}, Case{{5, 6}, true},
                         Case{{4, 5}, true}, Case{{6, 6}, false}, Case{{4, 4}, false},
                         Case{{5, 5}, false}, Case{{5, 3}, false}, Case{{7, 5}, false}}) {
        // Printing the target names the failing case.
        EXPECT_EQ(can_place(a.game, bot, c.target, 3, false, false), c.allowed)
            << to_text(c.target);
    }
}

// Each case changes one thing from an open-tile baseline and checks can_place's answer for the bot
// at (5, 5) or another asker.
TEST(Build, PlacementConditions) {
    // setup returns the identifier that asks to build.
    using Setup = std::function<EntityId(Arena&, EntityId bot)>;
    // One can_place question: what setup changes, the target, the base cost, the capped and
    // walkable flags passed straight through, and the expected answer.
    struct Case {
        const char* name;
        Setup setup;
        Pos target;
        int32_t base;
        bool capped;
        bool walkable;
        bool allowed;
    };
    // The baseline: the acting bot itself asks, with nothing changed.
    const Setup plain = [](Arena&, EntityId bot) { return bot; };
    const std::vector<Case> cases = {
        {"open tile", plain, {5, 4}, 3, false, false, true},
        {"action cooldown",
         [](Arena& a, EntityId bot) { a.at(bot).action_cooldown = 1; return bot; },
         {5, 4}, 3, false, false, false},
        {"moved this round",
         [](Arena& a, EntityId bot) { a.at(bot).move_cooldown = 1; return bot; },
         {5, 4}, 3, false, false, false},
        {"cooldowns below zero", [](Arena& a, EntityId bot) {
             // Negative cooldowns are expected not to block; a value of 1 blocks, as the two cases
             // above show.
             a.at(bot).action_cooldown = a.at(bot).move_cooldown = -1;
             return bot;
         }, {5, 4}, 3, false, false, true},
        {"wall", [](Arena& a, EntityId bot) {
             // A wall refuses even a walkable kind.
             a.game.game_map.tile_mut({5, 4}).env = Environment::WALL;
             return bot;
         }, {5, 4}, 3, false, true, false},
        {"off the board", [](Arena& a, EntityId) { return a.bot(Team::A, {0, 6}); },
         {-1, 6}, 3, false, true, false},
        {"bot on tile, walkable kind", [](Arena& a, EntityId bot) {
             // An enemy bot standing on the target is no obstacle when the kind is walkable.
             a.bot(Team::B, {5, 4});
             return bot;
         }, {5, 4}, 3, false, true, true},
        {"bot on tile, solid kind", [](Arena& a, EntityId bot) {
             // A standing bot blocks a kind that is not walkable, friendly here and an enemy in
             // WalkableBuildingGoesUnderAStandingBot.
             a.bot(Team::A, {5, 4});
             return bot;
         }, {5, 4}, 3, false, false, false},
        {"building on tile", [](Arena& a, EntityId bot) {
             // An existing building blocks a new one even when the new kind is walkable.
             fx::place(a.game, K::CONVEYOR, Team::B, {5, 4}, D::NORTH);
             return bot;
         }, {5, 4}, 3, false, true, false},
        {"a core asks", [](Arena&, EntityId) { return EntityId{1}; },
         {1, 2}, 3, false, false, false},
        {"unknown id", [](Arena&, EntityId) { return EntityId{99}; },
         {5, 4}, 3, false, false, false},
        {"one titanium short of the scaled price", [](Arena& a, EntityId bot) {
             a.game.team(Team::A).cost_scale = 1350;  // 20 costs 27
             // One short of 27, so refused; the next case gives exactly 27 and is accepted, so the
             // check is titanium at least the price.
             a.game.team(Team::A).titanium = 26;
             return bot;
         }, {5, 4}, 20, false, false, false},
        {"exactly the scaled price", [](Arena& a, EntityId bot) {
             a.game.team(Team::A).cost_scale = 1350;
             a.game.team(Team::A).titanium = 27;
             return bot;
         }, {5, 4}, 20, false, false, true},
        {"the other team's titanium does not help", [](Arena& a, EntityId bot) {
             // Only team A's own stock is checked; B keeps its starting titanium.
             a.game.team(Team::A).titanium = 0;
             return bot;
         }, {5, 4}, 3, false, false, false},
    };
    for (const Case& c : cases) {
        Arena a(fx::open_board(12, 12));
        // Every case gets a fresh Arena so no setup leaks into the next; the bot at (5, 5) is
        // placed first, and setup may return it or another asker.
        const EntityId asker = c.setup(a, a.bot(Team::A, {5, 5}));
        EXPECT_EQ(can_place(a.game, asker, c.target, c.base, c.capped, c.walkable), c.allowed)
            << c.name;
    }
}

// can_build adds kind rules on top of placement. Turrets take any facing but CENTRE, a conveyor
// refuses a diagonal, a splitter refuses CENTRE, and a harvester needs ore. A core or builder bot
// cannot be built at all.
TEST(Build, KindAdmission) {
    struct Case { K kind; D facing; Environment ground; bool allowed; };
    const std::vector<Case> cases = {
        {K::GUNNER, D::NORTHEAST, Environment::EMPTY, true},
        {K::GUNNER, D::CENTRE, Environment::EMPTY, false},
        {K::SENTINEL, D::SOUTHWEST, Environment::EMPTY, true},
        {K::SENTINEL, D::CENTRE, Environment::EMPTY, false},
        {K::CONVEYOR, D::WEST, Environment::EMPTY, true},
        {K::CONVEYOR, D::NORTHEAST, Environment::EMPTY, false},
        {K::SPLITTER, D::CENTRE, Environment::EMPTY, false},
        {K::HARVESTER, D::CENTRE, Environment::EMPTY, false},
        {K::HARVESTER, D::CENTRE, Environment::ORE_TITANIUM, true},
        {K::BARRIER, D::CENTRE, Environment::ORE_TITANIUM, true},
        {K::LAUNCHER, D::CENTRE, Environment::EMPTY, true},
        {K::CORE, D::CENTRE, Environment::EMPTY, false},
        {K::BUILDER_BOT, D::CENTRE, Environment::EMPTY, false},
    };
    for (const Case& c : cases) {
        Arena a(fx::open_board(12, 12));
        const EntityId bot = a.bot(Team::A, {5, 5});
        // The ground under the target changes per case so ore can be tried; the barrier case shows
        // ore does not refuse other kinds.
        a.game.game_map.tile_mut({5, 4}).env = c.ground;
        EXPECT_EQ(can_build(a.game, bot, {5, 4}, c.kind, c.facing), c.allowed)
            << index(c.kind) << " facing " << index(c.facing);
    }
}

// Builds each purchasable kind once at starting titanium and scale 1000, where the price equals
// the base cost. It checks the new entity, the charge, the cost-scale step, the lists it joins and
// the three events recorded.
TEST(Build, EveryKindEntersTheGame) {
    using Op = std::function<EntityId(Game&, EntityId, Pos)>;
    struct Case {
        K kind;
        Op op;
        D facing;
        int32_t price, step, hp;
        bool unit, harvester;
    };
    const std::vector<Case> cases = {
        {K::GUNNER, [](Game& g, EntityId b, Pos t) { return build_gunner(g, b, t, D::SOUTHEAST); },
         D::SOUTHEAST, 20, 200, 25, true, false},
        {K::SENTINEL, [](Game& g, EntityId b, Pos t) { return build_sentinel(g, b, t, D::WEST); },
         D::WEST, 30, 200, 40, true, false},
        {K::LAUNCHER, build_launcher, D::CENTRE, 20, 100, 30, true, false},
        {K::CONVEYOR, [](Game& g, EntityId b, Pos t) { return build_conveyor(g, b, t, D::EAST); },
         D::EAST, 3, 10, 20, false, false},
        {K::SPLITTER, [](Game& g, EntityId b, Pos t) { return build_splitter(g, b, t, D::SOUTH); },
         D::SOUTH, 6, 10, 20, false, false},
        {K::HARVESTER, build_harvester, D::CENTRE, 20, 50, 30, false, true},
        {K::BARRIER, build_barrier, D::CENTRE, 3, 10, 30, false, false},
    };
    for (const Case& c : cases) {
        // Tags each failure with the kind's code.
        SCOPED_TRACE(index(c.kind));
        Arena a(fx::open_board(12, 12));
        const EntityId bot = a.bot(Team::A, {5, 5});
        const Pos target{5, 4};
        // Ore lets the harvester case build; the other kinds are expected to build on ore as well.
        a.game.game_map.tile_mut(target).env = Environment::ORE_TITANIUM;

        const EntityId id = c.op(a.game, bot, target);
        // The test expects the next free id, 4, on this board with the acting bot already placed.
        EXPECT_EQ(id, 4);
        EXPECT_EQ(a.game.game_map.tile(target).building, id);
        const Entity& e = a.at(id);
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.team, Team::A);
        EXPECT_EQ(e.pos, target);
        EXPECT_EQ(e.hp, c.hp);
        EXPECT_EQ(e.max_hp, c.hp);
        EXPECT_EQ(e.direction, c.facing);
        // 500 starting titanium minus the price; at scale 1000 the price is the base cost, so a
        // gunner's 20 leaves 480.
        EXPECT_EQ(a.game.team(Team::A).titanium, 500 - c.price);
        // The step is added only to the builder's team, so B stays at 1000.
        EXPECT_EQ(a.game.team(Team::A).cost_scale, 1000 + c.step);
        EXPECT_EQ(a.game.team(Team::B).cost_scale, 1000);
        // Only unit kinds are appended to unit_order; for the others its last entry must be some
        // other id.
        EXPECT_EQ(a.game.unit_order.back() == id, c.unit);
        // Only harvesters join the harvesters list.
        EXPECT_EQ(!a.game.harvesters.empty() && a.game.harvesters.back() == id, c.harvester);
        EXPECT_EQ(a.at(bot).action_cooldown, 1);

        const std::vector<Event> events = a.events();
        // A build records exactly three events in this order: the builder's action cooldown, the
        // Built action, then the new entity's full state.
        ASSERT_EQ(events.size(), 3u);
        const auto& cooldown = std::get<ActionCooldownSet>(events[0]);
        EXPECT_EQ(cooldown.id, bot);
        EXPECT_EQ(cooldown.value, 1);
        const auto& built = std::get<Built>(events[1]);
        EXPECT_EQ(built.id, bot);
        EXPECT_EQ(built.target, target);
        const auto& state = std::get<EntityState>(events[2]);
        EXPECT_EQ(state.entity.id, id);
        EXPECT_EQ(state.entity.kind, c.kind);
        EXPECT_EQ(state.entity.hp, c.hp);
    }
}

// The price check is inclusive: exactly the scaled price builds and leaves zero titanium.
TEST(Build, ExactTitaniumBuildsAndLeavesNothing) {
    Arena a(fx::open_board(12, 12));
    const EntityId bot = a.bot(Team::A, {5, 5});
    a.game.team(Team::A).cost_scale = 1210;  // sentinel: 30 * 1.21 = 36
    a.game.team(Team::A).titanium = 36;
    ASSERT_TRUE(can_build(a.game, bot, {6, 5}, K::SENTINEL, D::NORTH));
    build_sentinel(a.game, bot, {6, 5}, D::NORTH);
    EXPECT_EQ(a.game.team(Team::A).titanium, 0);
    // 1210 plus the sentinel's step of 200.
    EXPECT_EQ(a.game.team(Team::A).cost_scale, 1410);
}

// Building sets the builder's action cooldown and moving sets the walker's move cooldown. Either
// one is expected to refuse a build until end_round lets both act again.
TEST(Build, CooldownsHoldABotUntilTheRoundEnds) {
    Arena a(fx::open_board(12, 12));
    const EntityId builder = a.bot(Team::A, {5, 5});
    const EntityId walker = a.bot(Team::A, {8, 8});

    build_conveyor(a.game, builder, {5, 4}, D::NORTH);
    a.game.move_builder_bot(walker, {8, 7});
    EXPECT_FALSE(can_build(a.game, builder, {6, 5}, K::BARRIER));
    EXPECT_FALSE(can_build(a.game, walker, {8, 6}, K::BARRIER));

    a.game.end_round();
    EXPECT_TRUE(can_build(a.game, builder, {6, 5}, K::BARRIER));
    EXPECT_TRUE(can_build(a.game, walker, {8, 6}, K::BARRIER));
}

// A walkable kind may be built where an enemy bot stands; a barrier or gunner may not. The bot
// keeps its tile slot and its position, and the building takes the tile's separate building slot.
TEST(Build, WalkableBuildingGoesUnderAStandingBot) {
    Arena a(fx::open_board(12, 12));
    const EntityId builder = a.bot(Team::A, {5, 5});
    const EntityId stander = a.bot(Team::B, {5, 4});
    EXPECT_FALSE(can_build(a.game, builder, {5, 4}, K::BARRIER));
    EXPECT_FALSE(can_build(a.game, builder, {5, 4}, K::GUNNER, D::NORTH));
    ASSERT_TRUE(can_build(a.game, builder, {5, 4}, K::SPLITTER, D::NORTH));
    ASSERT_TRUE(can_build(a.game, builder, {5, 4}, K::CONVEYOR, D::NORTH));

    const EntityId conveyor = build_conveyor(a.game, builder, {5, 4}, D::NORTH);
    const Tile& tile = a.game.game_map.tile({5, 4});
    EXPECT_EQ(tile.building, conveyor);
    EXPECT_EQ(tile.builder_bot, stander);
    EXPECT_EQ(a.at(stander).pos, (Pos{5, 4}));
}

// At the unit cap of 50, turret kinds and spawns are refused while non-unit buildings stay
// allowed; the count is per team.
TEST(Build, UnitCapStopsTurretsAndSpawnsOnly) {
    Arena a(fx::open_board(20, 20));
    const EntityId bot = a.bot(Team::A, {5, 5});
    a.game.game_map.tile_mut({5, 4}).env = Environment::ORE_TITANIUM;
    a.game.team(Team::A).titanium = 10000;
    // Core + acting bot + 47 more = 49, then one launcher makes 50.
    for (int32_t i = 0; i < 47; ++i) a.bot(Team::A, {i % 12, 10 + i / 12});
    for (int32_t i = 0; i < 5; ++i) a.bot(Team::B, {i, 16});  // the other team's units do not count
    ASSERT_EQ(a.game.unit_count(Team::A), 49);
    ASSERT_TRUE(can_build(a.game, bot, {6, 5}, K::LAUNCHER));
    // Id 1 spawns for team A, as its unit-cap fault below shows; at 49 units it may still spawn.
    ASSERT_TRUE(can_spawn_at(a.game, 1, {2, 0}));
    build_launcher(a.game, bot, {6, 5});
    // Ending the round lifts the acting bot's action cooldown from the launcher build, so the
    // later can_build calls test only the cap.
    a.game.end_round();
    ASSERT_EQ(a.game.unit_count(Team::A), 50);

    struct Case { K kind; D facing; bool allowed; };
    for (const Case c : {Case{K::GUNNER, D::NORTH, false}, Case{K::SENTINEL, D::NORTH, false},
                         Case{K::LAUNCHER, D::CENTRE, false}, Case{K::CONVEYOR, D::NORTH, true},
                         Case{K::SPLITTER, D::NORTH, true}, Case{K::HARVESTER, D::CENTRE, true},
                         Case{K::BARRIER, D::CENTRE, true}}) {
        EXPECT_EQ(can_build(a.game, bot, {5, 4}, c.kind, c.facing), c.allowed) << index(c.kind);
    }
    EXPECT_FALSE(can_spawn_at(a.game, 1, {2, 0}));
    // The acting calls check the cap as well, and fault with the same message instead of building.
    EXPECT_EQ(fx::fault_text([&] { build_gunner(a.game, bot, {5, 4}, D::NORTH); }),
              "team A is at the unit cap");
    EXPECT_EQ(fx::fault_text([&] { spawn_builder_bot(a.game, 1, {2, 0}); }), "team A is at the unit cap");
    EXPECT_EQ(a.game.team(Team::A).titanium, 10000 - 20);  // nothing charged by the refusals

    // B, with a handful of units, is not held back by A's count.
    const EntityId b_bot = a.bot(Team::B, {10, 5});
    EXPECT_TRUE(can_build(a.game, b_bot, {10, 4}, K::GUNNER, D::NORTH));
}

// can_spawn_at accepts exactly the twelve tiles ringing the A core's footprint, diagonal corners
// included, and nothing else in the 8x8 window scanned.
TEST(Build, SpawnRingAroundTheCore) {
    Arena a(spawn_board());  // A core covers (4..5, 4..5)
    const std::vector<Pos> ring = {{3, 3}, {4, 3}, {5, 3}, {6, 3}, {3, 4}, {6, 4},
                                   {3, 5}, {6, 5}, {3, 6}, {4, 6}, {5, 6}, {6, 6}};
    for (int32_t y = 1; y <= 8; ++y) {
        for (int32_t x = 1; x <= 8; ++x) {
            const Pos p{x, y};
            const bool in_ring = std::find(ring.begin(), ring.end(), p) != ring.end();
            EXPECT_EQ(can_spawn_at(a.game, kCoreA, p), in_ring) << to_text(p);
        }
    }
}

// A spawn tile may hold a walkable building of either team but not a barrier, a wall, a bot or the
// core itself. The core must be off cooldown, the asker must be a core, and the team needs the
// builder bot's price of 30 at scale 1000, so 29 is refused.
TEST(Build, SpawnConditions) {
    using Setup = std::function<EntityId(Arena&)>;
    struct Case { const char* name; Setup setup; Pos target; bool allowed; };
    const Setup core_a = [](Arena&) { return kCoreA; };
    const std::vector<Case> cases = {
        {"open ring tile", core_a, {3, 4}, true},
        {"friendly conveyor", [](Arena& a) {
             fx::place(a.game, K::CONVEYOR, Team::A, {3, 4}, D::WEST);
             return kCoreA;
         }, {3, 4}, true},
        {"enemy splitter", [](Arena& a) {
             fx::place(a.game, K::SPLITTER, Team::B, {3, 4}, D::WEST);
             return kCoreA;
         }, {3, 4}, true},
        {"barrier", [](Arena& a) {
             fx::place(a.game, K::BARRIER, Team::A, {3, 4});
             return kCoreA;
         }, {3, 4}, false},
        {"wall", [](Arena& a) {
             a.game.game_map.tile_mut({3, 4}).env = Environment::WALL;
             return kCoreA;
         }, {3, 4}, false},
        {"builder bot there", [](Arena& a) {
             a.bot(Team::A, {3, 4});
             return kCoreA;
         }, {3, 4}, false},
        {"core tile", core_a, {5, 5}, false},
        {"core cooling down", [](Arena& a) {
             a.at(kCoreA).action_cooldown = 1;
             return kCoreA;
         }, {3, 4}, false},
        {"a builder bot asks", [](Arena& a) { return a.bot(Team::A, {3, 3}); }, {3, 4}, false},
        {"off the board", [](Arena&) { return kCoreB; }, {-1, 0}, false},
        {"29 titanium", [](Arena& a) {
             a.game.team(Team::A).titanium = 29;
             return kCoreA;
         }, {3, 4}, false},
        {"30 titanium", [](Arena& a) {
             a.game.team(Team::A).titanium = 30;
             return kCoreA;
         }, {3, 4}, true},
    };
    for (const Case& c : cases) {
        Arena a(spawn_board());
        const EntityId asker = c.setup(a);
        EXPECT_EQ(can_spawn_at(a.game, asker, c.target), c.allowed) << c.name;
    }
}

// The first spawn costs 30 at scale 1000, leaving 470, and the builder bot's step of 200 raises
// the scale to 1200. The second then costs 30 * 1200 / 1000 = 36 and takes the scale to 1400.
TEST(Build, SpawnChargesThenRaisesTheScale) {
    Arena a(spawn_board());
    fx::place(a.game, K::CONVEYOR, Team::A, {3, 4}, D::WEST);  // id 3
    const EntityId first = spawn_builder_bot(a.game, kCoreA, {3, 4});
    // Ids 1 and 2 are the cores and 3 the conveyor, so the bot gets 4.
    EXPECT_EQ(first, 4);
    EXPECT_EQ(a.game.team(Team::A).titanium, 470);
    EXPECT_EQ(a.game.team(Team::A).cost_scale, 1200);
    EXPECT_EQ(a.game.unit_order.back(), first);
    EXPECT_EQ(a.game.game_map.tile({3, 4}).builder_bot, first);
    EXPECT_EQ(a.game.game_map.tile({3, 4}).building, 3);  // the conveyor stays under it
    const Entity& bot = a.at(first);
    EXPECT_EQ(bot.kind, K::BUILDER_BOT);
    EXPECT_EQ(bot.team, Team::A);
    EXPECT_EQ(bot.hp, 40);
    EXPECT_EQ(bot.max_hp, 40);
    EXPECT_EQ(a.at(kCoreA).action_cooldown, 1);

    const std::vector<Event> events = a.events();
    // Unlike a build, a spawn records the new bot's state first and the core's cooldown second.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<EntityState>(events[0]).entity.id, first);
    EXPECT_EQ(std::get<ActionCooldownSet>(events[1]).id, kCoreA);
    EXPECT_EQ(std::get<ActionCooldownSet>(events[1]).value, 1);

    EXPECT_FALSE(can_spawn_at(a.game, kCoreA, {6, 6}));  // once per round
    // end_round lifts the core's cooldown, so a second spawn into the ring can go ahead.
    a.game.end_round();
    ASSERT_TRUE(can_spawn_at(a.game, kCoreA, {6, 6}));
    spawn_builder_bot(a.game, kCoreA, {6, 6});
    EXPECT_EQ(a.game.team(Team::A).titanium, 470 - 36);
    EXPECT_EQ(a.game.team(Team::A).cost_scale, 1400);
}

// A builder bot may destroy a friendly non-core building on an edge-adjacent tile. Enemy
// buildings, either core, diagonal or empty tiles, a core as the asker, off-board tiles and a tile
// naming no live entity are refused.
TEST(Build, DestroyConditions) {
    // The A bot at (6, 4) touches the A core's tile (5, 4).
    using Setup = std::function<EntityId(Arena&, EntityId bot)>;
    struct Case { const char* name; Setup setup; Pos target; bool allowed; };
    const std::vector<Case> cases = {
        {"friendly conveyor, bot cooling down", [](Arena& a, EntityId bot) {
             fx::place(a.game, K::CONVEYOR, Team::A, {7, 4}, D::EAST);
             // Cooldowns of 2 are expected not to stop a destroy, unlike a build.
             a.at(bot).action_cooldown = a.at(bot).move_cooldown = 2;
             return bot;
         }, {7, 4}, true},
        {"friendly gunner", [](Arena& a, EntityId bot) {
             fx::place(a.game, K::GUNNER, Team::A, {6, 3}, D::NORTH);
             return bot;
         }, {6, 3}, true},
        {"enemy conveyor", [](Arena& a, EntityId bot) {
             fx::place(a.game, K::CONVEYOR, Team::B, {7, 4}, D::EAST);
             return bot;
         }, {7, 4}, false},
        {"own core", [](Arena&, EntityId bot) { return bot; }, {5, 4}, false},
        {"enemy core", [](Arena& a, EntityId bot) {
             fx::place(a.game, K::CORE, Team::B, {7, 4});
             return bot;
         }, {7, 4}, false},
        {"diagonal", [](Arena& a, EntityId bot) {
             fx::place(a.game, K::BARRIER, Team::A, {7, 5});
             return bot;
         }, {7, 5}, false},
        {"empty tile", [](Arena&, EntityId bot) { return bot; }, {7, 4}, false},
        {"a core asks", [](Arena& a, EntityId) {
             fx::place(a.game, K::BARRIER, Team::A, {3, 4});
             return kCoreA;
         }, {3, 4}, false},
        {"off the board", [](Arena& a, EntityId) { return a.bot(Team::A, {0, 6}); },
         {-1, 6}, false},
        {"tile names a vanished building", [](Arena& a, EntityId bot) {
             // The tile names id 99, which no entity holds; can_destroy_at is expected to refuse
             // instead of acting on it.
             a.game.game_map.tile_mut({7, 4}).building = 99;
             return bot;
         }, {7, 4}, false},
    };
    for (const Case& c : cases) {
        Arena a(spawn_board());
        const EntityId asker = c.setup(a, a.bot(Team::A, {6, 4}));
        EXPECT_EQ(can_destroy_at(a.game, asker, c.target), c.allowed) << c.name;
    }
}

// Destroying subtracts the harvester's step of 50 from the cost scale, back to 1000, but returns
// none of its 20 titanium, so 480 remains. The harvester also leaves the harvesters list and its
// tile.
TEST(Build, DestroyingTakesTheStepBackWithoutRefund) {
    Arena a(fx::open_board(12, 12));
    const EntityId bot = a.bot(Team::A, {5, 5});
    a.game.game_map.tile_mut({5, 4}).env = Environment::ORE_TITANIUM;
    const EntityId harvester_id = build_harvester(a.game, bot, {5, 4});
    ASSERT_EQ(a.game.team(Team::A).cost_scale, 1050);
    ASSERT_TRUE(can_destroy_at(a.game, bot, {5, 4}));
    a.game.destroy(harvester_id);
    EXPECT_EQ(a.game.team(Team::A).cost_scale, 1000);
    EXPECT_EQ(a.game.team(Team::A).titanium, 480);
    EXPECT_TRUE(a.game.harvesters.empty());
    EXPECT_EQ(a.game.game_map.tile({5, 4}).building, kNone);
}

// Each action must fault with its exact message. Titanium, cost scale, last_id, the entity and
// unit counts and the turn's events must stay as they were.
TEST(Build, FaultsLeaveTheGameAsItWas) {
    // The A bot (id 3) stands at (5, 7); setup runs before the snapshot.
    using Step = std::function<void(Arena&, EntityId bot)>;
    struct Case {
        const char* name;
        Step setup;
        Step action;
        std::string message;
    };
    const Step none = [](Arena&, EntityId) {};
    // Bots on free tiles from the south row up, sparing the tiles the cases use.
    const Step fill_to_cap = [](Arena& a, EntityId) {
        // Scans from row 11 upward and stops adding once team A reaches the cap.
        for (int32_t y = 11; y >= 0; --y) {
            for (int32_t x = 0; x < 12 && a.game.unit_count(Team::A) < kUnitCap; ++x) {
                const Tile& t = a.game.game_map.tile({x, y});
                // Rows 6 and 8 hold the tiles north and south of the bot at (5, 7) that the build
                // cases target, and (3, 4) is the spawn target, so they stay free.
                const bool spared = y == 6 || y == 8 || (x == 3 && y == 4);
                if (!spared && t.building == kNone && t.builder_bot == kNone)
                    a.bot(Team::A, {x, y});
            }
        }
        ASSERT_EQ(a.game.unit_count(Team::A), kUnitCap);
    };
    // In the identifier case, last_id is set one below the bot's id 3, so the next id handed out
    // collides with the bot.
    const std::vector<Case> cases = {
        {"unknown builder", none, [](Arena& a, EntityId) { build_barrier(a.game, 99, {5, 8}); },
         "unknown builder bot"},
        {"turret at the unit cap", fill_to_cap,
         [](Arena& a, EntityId bot) { build_sentinel(a.game, bot, {5, 6}, D::NORTH); },
         "team A is at the unit cap"},
        {"off the board", none,
         [](Arena& a, EntityId bot) { build_conveyor(a.game, bot, {-1, 6}, D::NORTH); },
         "position out of bounds: Pos { x: -1, y: 6 }"},
        {"harvester without ore", none,
         [](Arena& a, EntityId bot) { build_harvester(a.game, bot, {5, 8}); },
         "build_harvester called on non-ore tile Pos { x: 5, y: 8 }: Empty"},
        {"a core as the builder", none,
         [](Arena& a, EntityId) { build_barrier(a.game, kCoreA, {3, 4}); },
         "builder bot id is not a builder bot"},
        {"identifier already taken", [](Arena& a, EntityId bot) { a.game.last_id = bot - 1; },
         [](Arena& a, EntityId bot) { build_barrier(a.game, bot, {5, 8}); },
         "entity id already exists 3"},
        {"unknown core", none, [](Arena& a, EntityId) { spawn_builder_bot(a.game, 99, {3, 4}); },
         "unknown core"},
        {"spawn off the board", none,
         [](Arena& a, EntityId) { spawn_builder_bot(a.game, kCoreB, {-1, 0}); },
         "builder spawn position out of bounds: Pos { x: -1, y: 0 }"},
        {"spawn at the unit cap", fill_to_cap,
         [](Arena& a, EntityId) { spawn_builder_bot(a.game, kCoreA, {3, 4}); },
         "team A is at the unit cap"},
        {"spawn onto a bot", [](Arena& a, EntityId) { a.bot(Team::A, {3, 4}); },
         [](Arena& a, EntityId) { spawn_builder_bot(a.game, kCoreA, {3, 4}); },
         "tile already has builder bot"},
        {"a builder bot spawning", none,
         [](Arena& a, EntityId bot) { spawn_builder_bot(a.game, bot, {5, 6}); },
         "core id is not a core"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Arena a(spawn_board());
        const EntityId bot = a.bot(Team::A, {5, 7});
        c.setup(a, bot);
        // Taken after setup, so what setup changed is part of the baseline.
        const TeamState before = a.game.team(Team::A);
        const EntityId last_id = a.game.last_id;
        const size_t entity_count = a.game.entities.size();
        const size_t unit_count = a.game.unit_order.size();

        EXPECT_EQ(fx::fault_text([&] { c.action(a, bot); }), c.message);
        EXPECT_EQ(a.game.team(Team::A).titanium, before.titanium);
        EXPECT_EQ(a.game.team(Team::A).cost_scale, before.cost_scale);
        EXPECT_EQ(a.game.last_id, last_id);
        EXPECT_EQ(a.game.entities.size(), entity_count);
        EXPECT_EQ(a.game.unit_order.size(), unit_count);
        // A refused call records no event.
        EXPECT_TRUE(a.events().empty());
        for (Pos p : {Pos{5, 8}, Pos{5, 6}, Pos{3, 4}}) {
            const Tile& t = a.game.game_map.tile(p);
            // Each checked tile's building slot is either empty or names a live entity, so a fault
            // midway leaves no dangling reference.
            EXPECT_TRUE(t.building == kNone || a.game.entities.contains(t.building)) << to_text(p);
        }
    }
}

}  // namespace
}  // namespace tessar
