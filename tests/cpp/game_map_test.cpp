/*
 * Checks the GameMap grid and the free functions on single entities that movement and distribution
 * depend on. These cover turning text boards into tiles, bounds faults, passability and tile
 * emptiness, the tiles each kind outputs to, which sides an entity accepts items from, and
 * receiving or consuming items. Entities come from make_entity through facing, so most cases need
 * no Game. One Game is built where passable must look up the entity table. Fault messages are
 * compared in full through fault_text.
 */
#include <gtest/gtest.h>

#include <vector>

#include "fixtures.hpp"
#include "map/game_map.hpp"

using namespace tessar;
using namespace tessar::testing;

namespace {

// Copies Outputs into a vector so both contents and order compare with EXPECT_EQ.
std::vector<Pos> listed(const Outputs& out) { return {out.begin(), out.end()}; }

// Fixed id 7 and team A. The cases depend only on kind, position and direction.
Entity facing(EntityType kind, Pos pos, Direction d) { return make_entity(7, kind, Team::A, pos, d); }

}  // namespace

TEST(GameMap, BuildsTilesRowByRow) {
    // Each string is one row: its index is y, and the character index is x.
    const GameMap map(board({".#o", "o.#"}).tiles);
    EXPECT_EQ(map.width(), 3);
    EXPECT_EQ(map.height(), 2);
    const Environment expected[2][3] = {
        {Environment::EMPTY, Environment::WALL, Environment::ORE_TITANIUM},
        {Environment::ORE_TITANIUM, Environment::EMPTY, Environment::WALL}};
    for (int32_t y = 0; y < 2; ++y) {
        for (int32_t x = 0; x < 3; ++x) {
            const Tile& t = map.tile({x, y});
            EXPECT_EQ(t.env, expected[y][x]) << x << "," << y;
            EXPECT_EQ(t.pos, (Pos{x, y}));
            EXPECT_EQ(t.building, kNone);
            EXPECT_EQ(t.builder_bot, kNone);
        }
    }

    // An empty grid has width and height 0, so not even (0,0) is in bounds.
    const GameMap none(std::vector<std::vector<Environment>>{});
    EXPECT_EQ(none.width(), 0);
    EXPECT_EQ(none.height(), 0);
    EXPECT_FALSE(none.in_bounds({0, 0}));
}

TEST(GameMap, WidthComesFromTheFirstRow) {
    // A longer later row is cut to the first row's width.
    const GameMap map(board({"..", "..#"}).tiles);
    EXPECT_EQ(map.width(), 2);
    // (2,1) is out of bounds even though row 1 has a third character.
    EXPECT_FALSE(map.in_bounds({2, 1}));
    // A shorter later row cannot supply its tiles.
    EXPECT_EQ(fault_text([] { GameMap bad(board({"...", "."}).tiles); }),
              "map row 1 is shorter than the first row");
}

TEST(GameMap, TileLookupOffTheBoardFaults) {
    GameMap map(board({"...", "...", "..."}).tiles);
    // Includes x == width and y == height, one past the edge, along with negative coordinates;
    // tile and tile_mut must fault alike.
    for (Pos p : {Pos{3, 4}, Pos{-1, 0}, Pos{0, -1}, Pos{3, 0}, Pos{0, 3}}) {
        const std::string expected = "position out of bounds: " + to_text(p);
        EXPECT_EQ(fault_text([&] { map.tile(p); }), expected);
        EXPECT_EQ(fault_text([&] { map.tile_mut(p); }), expected);
    }
    EXPECT_EQ(fault_text([&] { map.tile({3, 4}); }), "position out of bounds: Pos { x: 3, y: 4 }");
    // tile(pos) and at(x, y) return the same tile object, not copies.
    EXPECT_EQ(&map.tile({2, 2}), &map.at(2, 2));
}

TEST(GameMap, PassableAndEmptyTiles) {
    Game game(board({"....#", "....o"}), 1, false);
    place(game, EntityType::CONVEYOR, Team::B, {0, 0}, Direction::EAST);  // enemy conveyor
    place(game, EntityType::SPLITTER, Team::A, {1, 0}, Direction::EAST);
    place(game, EntityType::BARRIER, Team::B, {2, 0});
    place(game, EntityType::CONVEYOR, Team::A, {3, 0}, Direction::EAST);
    // A bot standing on an own conveyor makes that tile impassable, although a conveyor alone is
    // passable.
    place(game, EntityType::BUILDER_BOT, Team::A, {3, 0});  // on the conveyor
    place(game, EntityType::BUILDER_BOT, Team::B, {0, 1});
    place(game, EntityType::HARVESTER, Team::A, {4, 1});
    place(game, EntityType::GUNNER, Team::A, {1, 1}, Direction::NORTH);

    // The table shows passable takes no team: conveyors and splitters are passable whoever owns
    // them. Barriers, gunners, harvesters, walls and bots are not. Emptiness ignores bots and
    // looks only at building and terrain.
    struct Case { Pos pos; bool passable; bool empty; const char* what; };
    const Case cases[] = {
        {{0, 0}, true, false, "enemy conveyor"},
        {{1, 0}, true, false, "splitter"},
        {{2, 0}, false, false, "barrier"},
        {{3, 0}, false, false, "conveyor with a bot on it"},
        {{4, 0}, false, false, "wall"},
        {{0, 1}, false, true, "bot on open ground"},
        {{1, 1}, false, false, "gunner"},
        {{2, 1}, true, true, "open ground"},
        {{4, 1}, false, false, "harvester"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(passable(game.game_map, game.entities, c.pos), c.passable) << c.what;
        EXPECT_EQ(is_tile_empty(game.game_map.tile(c.pos)), c.empty) << c.what;
    }

    // A tile naming a missing entity makes passable fault rather than guess.
    game.game_map.tile_mut({2, 1}).building = 99;
    EXPECT_EQ(fault_text([&] { passable(game.game_map, game.entities, {2, 1}); }),
              "tile building id missing entity 99");
}

// A conveyor outputs one tile ahead. A splitter outputs to its left, ahead and right in clockwise
// order from the left. A harvester outputs to N, E, S and W. Off-board positions are kept
// unfiltered, e.g. (0,-1). The remaining kinds output nowhere.
TEST(GameMap, OutputsByKind) {
    struct Case { Entity e; std::vector<Pos> expected; const char* what; };
    const Case cases[] = {
        {facing(EntityType::CONVEYOR, {4, 4}, Direction::EAST), {{5, 4}}, "conveyor east"},
        {facing(EntityType::CONVEYOR, {0, 0}, Direction::NORTH), {{0, -1}}, "conveyor off the board"},
        {facing(EntityType::SPLITTER, {4, 4}, Direction::EAST), {{4, 3}, {5, 4}, {4, 5}},
         "splitter east"},
        {facing(EntityType::SPLITTER, {4, 4}, Direction::SOUTH), {{5, 4}, {4, 5}, {3, 4}},
         "splitter south"},
        {facing(EntityType::HARVESTER, {0, 0}, Direction::CENTRE),
         {{0, -1}, {1, 0}, {0, 1}, {-1, 0}}, "harvester"},
        {facing(EntityType::CORE, {4, 4}, Direction::CENTRE), {}, "core"},
        {facing(EntityType::BARRIER, {4, 4}, Direction::CENTRE), {}, "barrier"},
        {facing(EntityType::GUNNER, {4, 4}, Direction::EAST), {}, "gunner"},
        {facing(EntityType::BUILDER_BOT, {4, 4}, Direction::CENTRE), {}, "builder bot"},
    };
    for (const Case& c : cases) EXPECT_EQ(listed(outputs(c.e)), c.expected) << c.what;
}

// A conveyor accepts from every side except the tile it points at, and only while empty. A
// splitter accepts only from directly behind, also only while empty. A core accepts from any
// position, even off the board, and regardless of its received count.
TEST(GameMap, AcceptsFrom) {
    const Entity conveyor = facing(EntityType::CONVEYOR, {4, 4}, Direction::EAST);
    Entity full_conveyor = conveyor;
    full_conveyor.stored = 12;
    const Entity splitter = facing(EntityType::SPLITTER, {4, 4}, Direction::EAST);
    Entity full_splitter = splitter;
    full_splitter.stored = 12;
    Entity core = facing(EntityType::CORE, {4, 4}, Direction::CENTRE);
    core.received = 1000;

    struct Case { const Entity* e; Pos from; bool accepts; const char* what; };
    const Case cases[] = {
        {&conveyor, {5, 4}, false, "conveyor from the tile it points at"},
        {&conveyor, {3, 4}, true, "conveyor from behind"},
        {&conveyor, {4, 3}, true, "conveyor from the north side"},
        {&conveyor, {4, 5}, true, "conveyor from the south side"},
        {&full_conveyor, {3, 4}, false, "full conveyor"},
        {&splitter, {3, 4}, true, "splitter from behind"},
        {&splitter, {4, 3}, false, "splitter from a side"},
        {&splitter, {5, 4}, false, "splitter from ahead"},
        {&full_splitter, {3, 4}, false, "full splitter"},
        {&core, {0, 0}, true, "core from anywhere"},
        {&core, {-7, 40}, true, "core from off the board"},
    };
    for (const Case& c : cases) EXPECT_EQ(accepts_from(*c.e, c.from), c.accepts) << c.what;

    // None of these kinds accept items from any side.
    for (EntityType kind : {EntityType::HARVESTER, EntityType::BARRIER, EntityType::GUNNER,
                            EntityType::SENTINEL, EntityType::LAUNCHER, EntityType::BUILDER_BOT})
        EXPECT_FALSE(accepts_from(facing(kind, {4, 4}, Direction::NORTH), {4, 5}))
            << index(kind);
}

// Receiving fills stored for conveyors and splitters, while a core only counts items in received
// and keeps stored empty. Consuming empties a conveyor or splitter. For a harvester, consuming
// sets production_cooldown to 4, the wait seen in the distribution tests.
TEST(GameMap, ReceiveAndConsume) {
    Entity conveyor = facing(EntityType::CONVEYOR, {1, 1}, Direction::EAST);
    receive_resource(conveyor, 42);
    EXPECT_EQ(conveyor.stored, 42);
    consume_feed(conveyor);
    EXPECT_EQ(conveyor.stored, kNone);

    Entity splitter = facing(EntityType::SPLITTER, {1, 1}, Direction::EAST);
    receive_resource(splitter, 43);
    EXPECT_EQ(splitter.stored, 43);
    consume_feed(splitter);
    EXPECT_EQ(splitter.stored, kNone);

    Entity core = facing(EntityType::CORE, {1, 1}, Direction::CENTRE);
    for (EntityId item : {50, 51, 52}) receive_resource(core, item);
    EXPECT_EQ(core.received, 3u);
    EXPECT_EQ(core.stored, kNone);

    Entity harvester = facing(EntityType::HARVESTER, {1, 1}, Direction::CENTRE);
    consume_feed(harvester);
    EXPECT_EQ(harvester.production_cooldown, 4);

    // Kinds that cannot hold an item fault on receive_resource instead of ignoring it.
    for (EntityType kind : {EntityType::HARVESTER, EntityType::BARRIER, EntityType::GUNNER,
                            EntityType::BUILDER_BOT}) {
        Entity e = facing(kind, {1, 1}, Direction::NORTH);
        EXPECT_EQ(fault_text([&] { receive_resource(e, 1); }),
                  "receive_resource called on non-receiver entity")
            << index(kind);
    }
    // Kinds that never feed others fault on consume_feed, the core included.
    for (EntityType kind : {EntityType::CORE, EntityType::BARRIER, EntityType::LAUNCHER,
                            EntityType::BUILDER_BOT}) {
        Entity e = facing(kind, {1, 1}, Direction::NORTH);
        EXPECT_EQ(fault_text([&] { consume_feed(e); }), "consume_feed called on non-feeder entity")
            << index(kind);
    }
}

// make_harvester builds a harvester with 30 hp on an ore tile and writes its id into that tile. It
// faults on non-ore tiles, naming the terrain, and on off-board positions; a refused build leaves
// the tile unchanged.
TEST(GameMap, MakeHarvester) {
    GameMap map(board({"o.#"}).tiles);
    const Entity h = make_harvester(map, 9, {0, 0}, Team::B);
    EXPECT_EQ(h.kind, EntityType::HARVESTER);
    EXPECT_EQ(h.id, 9);
    EXPECT_EQ(h.team, Team::B);
    EXPECT_EQ(h.pos, (Pos{0, 0}));
    EXPECT_EQ(h.hp, 30);
    EXPECT_EQ(h.max_hp, 30);
    EXPECT_EQ(h.production_cooldown, 0);
    EXPECT_EQ(map.tile({0, 0}).building, 9);

    EXPECT_EQ(fault_text([&] { make_harvester(map, 10, {1, 0}, Team::A); }),
              "build_harvester called on non-ore tile Pos { x: 1, y: 0 }: Empty");
    EXPECT_EQ(fault_text([&] { make_harvester(map, 10, {2, 0}, Team::A); }),
              "build_harvester called on non-ore tile Pos { x: 2, y: 0 }: Wall");
    // A refused harvester leaves no tile naming it.
    EXPECT_EQ(map.tile({1, 0}).building, kNone);
    EXPECT_EQ(map.tile({2, 0}).building, kNone);
    EXPECT_EQ(fault_text([&] { make_harvester(map, 10, {3, 0}, Team::A); }),
              "position out of bounds: Pos { x: 3, y: 0 }");
}
