/*
 * Covers the rules Game applies directly. These include creation from a LoadedMap, end_round with
 * its cooldown ticks, passive income, store publishing and team stats, plus ammo conversion,
 * builder-bot movement, damage, healing and destruction. Two bookkeeping lists, unit_order and
 * harvesters, are checked throughout. Most tests start from recording_game so a call's events can
 * be read from turn 0 and compared by kind and content. Fault cases check the full message and
 * often confirm that the refused call left state and events unchanged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "game.hpp"

using namespace tessar;
using namespace tessar::testing;

namespace {

using K = EventKind;

// Linear search of unit_order; used to check that a destroyed entity was removed from it.
bool in_unit_order(const Game& game, EntityId id) {
    return std::find(game.unit_order.begin(), game.unit_order.end(), id) != game.unit_order.end();
}

// A fresh game with its first round open for recording.
Game recording_game(const LoadedMap& map, uint64_t seed = 1) {
    // The record opened here is turn 0, so turn_events(0) reads everything the test's calls
    // record.
    Game game(map, seed, false);
    game.recorder.new_turn();
    return game;
}

}  // namespace

// ------------------------------------------------------------------ creation

TEST(Game, CreationNumbersCoresAndMarksTheirTiles) {
    // A 14x14 empty board; cores are set on the LoadedMap directly rather than drawn as letters.
    LoadedMap map = board(std::vector<std::string>(14, std::string(14, '.')));
    map.cores = {{{2, 2}, Team::A}, {{10, 10}, Team::B}};
    Game game(map, 7, false);

    // Cores become the first units and take ids 1 and 2 in map order, so next_id continues at 3.
    EXPECT_EQ(game.unit_order, (std::vector<EntityId>{1, 2}));
    EXPECT_TRUE(game.harvesters.empty());
    EXPECT_EQ(game.round, 0);
    EXPECT_EQ(game.last_id, 2);
    const Entity* a = game.entities.get(1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->kind, EntityType::CORE);
    EXPECT_EQ(a->team, Team::A);
    EXPECT_EQ(a->pos, (Pos{2, 2}));
    EXPECT_EQ(a->hp, 500);
    EXPECT_EQ(a->max_hp, 500);
    EXPECT_EQ(game.entities.get(2)->team, Team::B);
    for (Pos p : {Pos{2, 2}, Pos{3, 2}, Pos{2, 3}, Pos{3, 3}}) EXPECT_EQ(game.game_map.tile(p).building, 1);
    for (Pos p : {Pos{10, 10}, Pos{11, 10}, Pos{10, 11}, Pos{11, 11}})
        EXPECT_EQ(game.game_map.tile(p).building, 2);
    // (4,2), just right of A's 2x2 block, and (1,1), diagonally outside it, stay unclaimed.
    EXPECT_EQ(game.game_map.tile({4, 2}).building, kNone);
    EXPECT_EQ(game.game_map.tile({1, 1}).building, kNone);

    for (const TeamState& t : game.teams) {
        EXPECT_EQ(t.titanium, 500);
        EXPECT_EQ(t.titanium_collected, 0);
        EXPECT_EQ(t.ammo, 0);
        // -1 means no conversion yet, so round 0 may already convert.
        EXPECT_EQ(t.last_conversion_round, -1);
        EXPECT_EQ(t.cost_scale, 1000);
    }
    EXPECT_FALSE(game.resigned_team);
    EXPECT_FALSE(game.resign_message);
    EXPECT_EQ(game.recorder.turn_count(), 0u);  // creation records nothing
    // Each next_id call both returns and consumes the next id.
    EXPECT_EQ(game.next_id(), 3);
    EXPECT_EQ(game.next_id(), 4);
}

TEST(Game, CreationWithThreeCoresInMapOrder) {
    LoadedMap map = board(std::vector<std::string>(8, std::string(8, '.')));
    // Ids follow the order of map.cores, not team, so B's core gets id 1.
    map.cores = {{{6, 0}, Team::B}, {{0, 0}, Team::A}, {{0, 6}, Team::A}};
    Game game(map, 1, false);
    EXPECT_EQ(game.unit_order, (std::vector<EntityId>{1, 2, 3}));
    EXPECT_EQ(game.entities.get(1)->team, Team::B);
    EXPECT_EQ(game.entities.get(3)->pos, (Pos{0, 6}));
    // unit_count counts the team's entries in unit_order: A has two cores here.
    EXPECT_EQ(game.unit_count(Team::A), 2);
    EXPECT_EQ(game.unit_count(Team::B), 1);
    EXPECT_EQ(game.next_id(), 4);
}

TEST(Game, LaterCoreOverwritesAnOverlappingOne) {
    LoadedMap map = board(std::vector<std::string>(4, std::string(4, '.')));
    // B's block at (1,1) overwrites tile (1,1) of A's block. A keeps (0,0), (1,0) and (0,1).
    map.cores = {{{0, 0}, Team::A}, {{1, 1}, Team::B}};
    Game game(map, 1, false);
    EXPECT_EQ(game.game_map.tile({0, 0}).building, 1);
    EXPECT_EQ(game.game_map.tile({1, 1}).building, 2);
    EXPECT_EQ(game.game_map.tile({1, 0}).building, 1);
}

TEST(Game, CoreOffTheBoardFailsCreation) {
    // (4,0) and (0,4) put part of the 2x2 block one past a 5-wide board. (5,5) and the negative
    // anchors are outside entirely.
    for (Pos p : {Pos{4, 0}, Pos{0, 4}, Pos{-1, 0}, Pos{0, -1}, Pos{5, 5}}) {
        LoadedMap map = board(std::vector<std::string>(5, std::string(5, '.')));
        map.cores = {{{0, 0}, Team::A}, {p, Team::B}};
        EXPECT_EQ(fault_text([&] { Game game(map, 1, false); }),
                  "assertion failed: game.game_map.in_bounds(p)")
            << to_text(p);
    }
}

// ----------------------------------------------------------------- end_round

TEST(Game, PassiveIncomeOnEveryFourthRound) {
    for (int32_t round = 0; round < 9; ++round) {
        Game game = recording_game(open_board(6, 6));
        game.round = round;
        game.end_round();
        // Income of 10 is paid when round % 4 == 3, i.e. rounds 3 and 7 of 0..8.
        const int32_t expected = round % 4 == 3 ? 510 : 500;
        for (const TeamState& t : game.teams) {
            EXPECT_EQ(t.titanium, expected) << "round " << round;
            EXPECT_EQ(t.titanium_collected, 0);
        }
        EXPECT_EQ(game.round, round + 1);
    }
    // Round 3 pays, round 4 does not.
    Game game = recording_game(open_board(6, 6));
    game.round = 3;
    game.end_round();
    game.recorder.new_turn();
    game.end_round();
    EXPECT_EQ(game.team(Team::A).titanium, 510);
    EXPECT_EQ(game.round, 5);
}

TEST(Game, CooldownsTickDownToZero) {
    Game game = recording_game(open_board(8, 8));
    const EntityId bot = place(game, EntityType::BUILDER_BOT, Team::A, {3, 3});
    const EntityId gunner = place(game, EntityType::GUNNER, Team::B, {4, 4}, Direction::NORTH);
    const EntityId harvester = place(game, EntityType::HARVESTER, Team::A, {5, 5});
    game.entities.get_mut(bot)->action_cooldown = 2;
    game.entities.get_mut(bot)->move_cooldown = 1;
    // Cooldowns tick only while positive, so a negative value is left as is.
    game.entities.get_mut(gunner)->action_cooldown = -3;  // not positive: stays
    game.entities.get_mut(harvester)->production_cooldown = 4;
    // Id 1, A's core, ticks like any other entity.
    game.entities.get_mut(1)->action_cooldown = 1;

    game.end_round();
    EXPECT_EQ(game.entities.get(bot)->action_cooldown, 1);
    EXPECT_EQ(game.entities.get(bot)->move_cooldown, 0);
    EXPECT_EQ(game.entities.get(gunner)->action_cooldown, -3);
    EXPECT_EQ(game.entities.get(harvester)->production_cooldown, 3);
    EXPECT_EQ(game.entities.get(1)->action_cooldown, 0);

    game.recorder.new_turn();
    game.end_round();
    EXPECT_EQ(game.entities.get(bot)->action_cooldown, 0);
    EXPECT_EQ(game.entities.get(bot)->move_cooldown, 0);
}

TEST(Game, EndRoundConsistencyFaults) {
    struct Case { std::function<void(Game&)> corrupt; const char* message; };
    const Case cases[] = {
        {[](Game& g) { g.unit_order.push_back(77); }, "unit_order contains unknown id 77"},
        {[](Game& g) { g.unit_order.push_back(place(g, EntityType::BARRIER, Team::A, {3, 3})); },
         "unit_order contains non-unit id 3"},
        {[](Game& g) { g.harvesters.push_back(78); }, "harvesters contains unknown id 78"},
        {[](Game& g) { g.harvesters.push_back(1); }, "harvesters contains non-harvester id 1"},
    };
    for (const Case& c : cases) {
        Game game = recording_game(open_board(6, 6));
        c.corrupt(game);
        EXPECT_EQ(fault_text([&] { game.end_round(); }), c.message);
    }
}

TEST(Game, StoresArePublishedAtRoundEndAndReported) {
    Game game(open_board(6, 6), 1, false);
    // Closes rounds 0 to 4; round 3 pays income, so both teams hold 510 by round 5.
    for (int32_t r = 0; r < 5; ++r) {
        game.recorder.new_turn();
        game.end_round();
    }
    game.recorder.new_turn();  // round 5
    // 4294967295 is the largest uint32 value, showing the copy keeps the full width.
    game.team(Team::A).store_pending[3] = 4294967295u;
    game.team(Team::B).store_pending[0] = 17;
    EXPECT_EQ(game.team(Team::A).store_published[3], 0u);
    game.team(Team::A).titanium_collected = 120;
    game.team(Team::B).ammo = 9;
    game.end_round();

    EXPECT_EQ(game.round, 6);
    EXPECT_EQ(game.team(Team::A).store_published[3], 4294967295u);
    EXPECT_EQ(game.team(Team::A).store_pending[3], 4294967295u);
    EXPECT_EQ(game.team(Team::B).store_published[0], 17u);

    // Nothing on the board moves, so the round's only event is the team stats.
    const std::vector<Event> events = game.recorder.turn_events(5);
    ASSERT_EQ(events.size(), 1u);
    const auto& stats = std::get<TeamStatsPair>(events.back());
    EXPECT_EQ(stats.a.stores[3], 4294967295u);
    EXPECT_EQ(stats.a.titanium_collected, 120);
    EXPECT_EQ(stats.a.titanium, 510);  // round 3 paid income
    EXPECT_EQ(stats.b.stores[0], 17u);
    EXPECT_EQ(stats.b.ammo, 9);
    EXPECT_EQ(stats.b.titanium, 510);
}

TEST(Game, TeamStatsCarryTheIncomeOfTheRound) {
    Game game = recording_game(open_board(6, 6));
    // The stats are taken after this round's income, so they already show 510.
    game.round = 3;
    game.end_round();
    const std::vector<Event> events = game.recorder.turn_events(0);
    const auto& stats = std::get<TeamStatsPair>(events.back());
    EXPECT_EQ(stats.a.titanium, 510);
    EXPECT_EQ(stats.b.titanium, 510);
}

// -------------------------------------------------------------- convert_ammo

TEST(Game, ConvertAmmoOncePerRound) {
    Game game = recording_game(open_board(6, 6));
    // One titanium becomes one ammo, and the round is stored so a second conversion can be
    // refused.
    game.convert_ammo(Team::A, 50);
    EXPECT_EQ(game.team(Team::A).titanium, 450);
    EXPECT_EQ(game.team(Team::A).ammo, 50);
    EXPECT_EQ(game.team(Team::A).last_conversion_round, 0);
    // A refused second conversion leaves titanium at 450.
    EXPECT_EQ(fault_text([&] { game.convert_ammo(Team::A, 50); }),
              "team A already converted ammo this turn");
    EXPECT_EQ(game.team(Team::A).titanium, 450);
    game.convert_ammo(Team::B, 20);  // the other team is free to convert

    const auto events = game.recorder.turn_events(0);
    ASSERT_EQ(events.size(), 2u);
    const auto& first = std::get<AmmoConverted>(events[0]);
    EXPECT_EQ(first.team, Team::A);
    EXPECT_EQ(first.amount, 50);
    EXPECT_EQ(std::get<AmmoConverted>(events[1]).team, Team::B);

    // end_round advances the round, so the next conversion is allowed; ammo accumulates to 100.
    game.end_round();
    game.recorder.new_turn();
    game.convert_ammo(Team::A, 50);
    EXPECT_EQ(game.team(Team::A).titanium, 400);
    EXPECT_EQ(game.team(Team::A).ammo, 100);
}

TEST(Game, ConvertAmmoRefusals) {
    struct Case { Team team; int32_t amount; const char* message; };
    // The amount must be positive and no more than the team's titanium; exactly 500 is allowed.
    const Case cases[] = {
        {Team::A, 0, "convert_ammo amount must be positive"},
        {Team::B, -5, "convert_ammo amount must be positive"},
        {Team::B, 501, "team B cannot afford to convert 501 titanium to ammo"},
    };
    for (const Case& c : cases) {
        Game game = recording_game(open_board(6, 6));
        EXPECT_EQ(fault_text([&] { game.convert_ammo(c.team, c.amount); }), c.message);
        EXPECT_EQ(game.team(c.team).titanium, 500);
        EXPECT_EQ(game.team(c.team).last_conversion_round, -1);
        EXPECT_TRUE(game.recorder.turn_events(0).empty());
    }
    Game game = recording_game(open_board(6, 6));
    game.convert_ammo(Team::A, 500);  // everything stored is affordable
    EXPECT_EQ(game.team(Team::A).titanium, 0);
}

// ---------------------------------------------------------------- movement

TEST(Game, MoveOntoEnemyConveyorButNotEnemyBarrier) {
    Game game = recording_game(open_board(8, 8));
    const EntityId bot = place(game, EntityType::BUILDER_BOT, Team::A, {3, 3});
    place(game, EntityType::CONVEYOR, Team::B, {4, 3}, Direction::EAST);
    place(game, EntityType::BARRIER, Team::B, {3, 4});

    // Passability is team-aware: a B conveyor can be entered by A, but a B barrier cannot.
    EXPECT_TRUE(game.passable_at({4, 3}, Team::A));
    EXPECT_FALSE(game.passable_at({3, 4}, Team::A));
    EXPECT_EQ(fault_text([&] { game.move_builder_bot(bot, {3, 4}); }), "target tile is not passable");
    EXPECT_TRUE(game.recorder.turn_events(0).empty());

    // A move updates the bot's position and both tiles' builder_bot, sets move_cooldown to 1, and
    // records ENTITY_MOVED then MOVE_COOLDOWN.
    game.move_builder_bot(bot, {4, 3});
    EXPECT_EQ(game.entities.get(bot)->pos, (Pos{4, 3}));
    EXPECT_EQ(game.entities.get(bot)->move_cooldown, 1);
    EXPECT_EQ(game.game_map.tile({4, 3}).builder_bot, bot);
    EXPECT_EQ(game.game_map.tile({3, 3}).builder_bot, kNone);
    EXPECT_EQ(game.team(Team::A).titanium, 500);  // moving is free

    const auto events = game.recorder.turn_events(0);
    EXPECT_EQ(event_kinds(game, 0), (std::vector<K>{K::ENTITY_MOVED, K::MOVE_COOLDOWN}));
    const auto& moved = std::get<EntityMoved>(events[0]);
    EXPECT_EQ(moved.id, bot);
    EXPECT_EQ(moved.position, (Pos{4, 3}));
    const auto& cooldown = std::get<MoveCooldownSet>(events[1]);
    EXPECT_EQ(cooldown.id, bot);
    EXPECT_EQ(cooldown.value, 1);
}

TEST(Game, MoveFaults) {
    // 6x6 board with a wall at (3,2), A's core at (0,0) and B's core at (4,4).
    Game game = recording_game(board({"A.....", "......", "...#..", "......", "....B.", "......"}));
    const EntityId bot = place(game, EntityType::BUILDER_BOT, Team::A, {3, 3});
    const EntityId other = place(game, EntityType::BUILDER_BOT, Team::B, {4, 3});
    const EntityId tired = place(game, EntityType::BUILDER_BOT, Team::A, {0, 3});
    game.entities.get_mut(tired)->move_cooldown = 1;
    const EntityId stray = place(game, EntityType::BUILDER_BOT, Team::A, {5, 0});
    // Only the entity record is moved off the board; tile (5,0) still names stray.
    game.entities.get_mut(stray)->pos = {9, 9};

    struct Case { EntityId id; Pos target; const char* message; };
    // Ids here: bot 3, other 4, tired 5, stray 6. Own core tiles and tiles holding another bot are
    // impassable too.
    const Case cases[] = {
        {50, {3, 4}, "unknown builder bot id 50"},
        {1, {3, 4}, "id 1 is not a builder bot"},
        {bot, {3, 3}, "builder bot 3 moved to its current position"},
        {bot, {6, 3}, "target position out of bounds: Pos { x: 6, y: 3 }"},
        {bot, {3, 2}, "target tile is not passable"},  // wall
        {bot, {4, 3}, "target tile is not passable"},  // another bot
        {bot, {1, 0}, "target tile is not passable"},  // own core
        {stray, {9, 8}, "builder bot position out of bounds: Pos { x: 9, y: 9 }"},
        {tired, {0, 2}, "assertion failed: bot.move_cooldown == 0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fault_text([&] { game.move_builder_bot(c.id, c.target); }), c.message);

    // A refused move changes nothing.
    EXPECT_EQ(game.entities.get(tired)->pos, (Pos{0, 3}));
    EXPECT_EQ(game.game_map.tile({0, 3}).builder_bot, tired);
    EXPECT_EQ(game.game_map.tile({0, 2}).builder_bot, kNone);
    EXPECT_EQ(game.entities.get(other)->pos, (Pos{4, 3}));
    EXPECT_TRUE(game.recorder.turn_events(0).empty());
}

TEST(Game, PassableAtOffTheBoard) {
    Game game(open_board(6, 6), 1, false);
    // Off-board positions are impassable for both teams rather than faulting.
    for (Pos p : {Pos{-1, 0}, Pos{0, -1}, Pos{6, 0}, Pos{0, 6}}) {
        EXPECT_FALSE(game.passable_at(p, Team::A));
        EXPECT_FALSE(game.passable_at(p, Team::B));
    }
    EXPECT_TRUE(game.passable_at({2, 2}, Team::B));
}

// ------------------------------------------------------- damage and healing

TEST(Game, LethalDamageRemovesTheGunner) {
    Game game = recording_game(open_board(8, 8));
    // Starts B's cost_scale at 1200 so the gunner's step of 200 shows when it dies.
    game.team(Team::B).cost_scale = 1200;
    const EntityId gunner = place(game, EntityType::GUNNER, Team::B, {3, 3}, Direction::NORTH);
    // The gunner has 25 hp. HP_CHANGED records the full -30, not just the 25 it had, followed by
    // ENTITY_REMOVED.
    game.damage(gunner, 30);

    EXPECT_EQ(event_kinds(game, 0), (std::vector<K>{K::HP_CHANGED, K::ENTITY_REMOVED}));
    const auto events = game.recorder.turn_events(0);
    EXPECT_EQ(std::get<HpChanged>(events[0]).id, gunner);
    EXPECT_EQ(std::get<HpChanged>(events[0]).delta, -30);
    EXPECT_EQ(std::get<EntityRemoved>(events[1]).id, gunner);
    EXPECT_EQ(game.team(Team::B).cost_scale, 1000);
    EXPECT_FALSE(in_unit_order(game, gunner));
    EXPECT_FALSE(game.entities.contains(gunner));
    EXPECT_EQ(game.game_map.tile({3, 3}).building, kNone);
}

TEST(Game, DamageDownToExactlyZeroKills) {
    struct Case { int32_t amount; bool survives; };
    // Exactly 25 damage kills, 24 leaves 1 hp, and 0 damage changes nothing.
    for (const Case c : {Case{24, true}, Case{25, false}, Case{0, true}}) {
        Game game = recording_game(open_board(8, 8));
        const EntityId gunner = place(game, EntityType::GUNNER, Team::A, {3, 3}, Direction::EAST);
        game.damage(gunner, c.amount);
        EXPECT_EQ(game.entities.contains(gunner), c.survives) << c.amount;
        if (c.survives) {
            EXPECT_EQ(game.entities.get(gunner)->hp, 25 - c.amount);
        }
    }
    Game game = recording_game(open_board(8, 8));
    EXPECT_EQ(fault_text([&] { game.damage(40, 1); }), "unknown entity id 40");
}

TEST(Game, DeparturesCarryTheCauseOfTheirScope) {
    Game game = recording_game(open_board(8, 8));
    const EntityId gunner = place(game, EntityType::GUNNER, Team::B, {3, 3}, Direction::NORTH);
    const EntityId barrier = place(game, EntityType::BARRIER, Team::A, {5, 5});
    const EntityId bot = place(game, EntityType::BUILDER_BOT, Team::A, {1, 1});
    // track_departures is still off, so this destruction adds no departure.
    game.destroy(bot);  // not tracked yet
    game.track_departures = true;
    {
        // Deaths inside the scope carry cause SHOT and by 77. Once the scope ends, departures fall
        // back to UNKNOWN with by kNone.
        const DeathCauseScope cause(game, DeathCause::SHOT, 77);
        game.damage(gunner, 30);
    }
    game.destroy(barrier);  // outside any scope
    ASSERT_EQ(game.departures.size(), 2u);
    const Departure& shot = game.departures[0];
    EXPECT_EQ(shot.id, gunner);
    EXPECT_EQ(shot.kind, EntityType::GUNNER);
    EXPECT_EQ(shot.team, Team::B);
    EXPECT_EQ(shot.cause, DeathCause::SHOT);
    EXPECT_EQ(shot.by, 77);
    EXPECT_EQ(game.departures[1].cause, DeathCause::UNKNOWN);
    EXPECT_EQ(game.departures[1].by, kNone);
}

TEST(Game, HealNeverExceedsMaximum) {
    Game game = recording_game(open_board(8, 8));
    const EntityId bot = place(game, EntityType::BUILDER_BOT, Team::A, {3, 3});
    // A bot's maximum is 40, so healing 4 from 38 adds only 2, and the event records delta 2.
    game.entities.get_mut(bot)->hp = 38;
    game.heal(bot, 4);
    EXPECT_EQ(game.entities.get(bot)->hp, 40);
    game.heal(bot, 4);  // full: nothing happens, nothing recorded
    EXPECT_EQ(game.entities.get(bot)->hp, 40);

    const auto events = game.recorder.turn_events(0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<HpChanged>(events[0]).id, bot);
    EXPECT_EQ(std::get<HpChanged>(events[0]).delta, 2);
    // Unlike damage, this message does not include the id.
    EXPECT_EQ(fault_text([&] { game.heal(41, 4); }), "unknown entity id");
}

TEST(Game, HealAtHealsTheTeamsBuildingThenBot) {
    Game game = recording_game(open_board(8, 8));
    const EntityId conveyor = place(game, EntityType::CONVEYOR, Team::A, {3, 3}, Direction::EAST);
    const EntityId bot = place(game, EntityType::BUILDER_BOT, Team::A, {3, 3});
    const EntityId enemy_conveyor = place(game, EntityType::CONVEYOR, Team::B, {4, 3}, Direction::EAST);
    const EntityId ally_on_enemy = place(game, EntityType::BUILDER_BOT, Team::A, {4, 3});
    for (EntityId id : {conveyor, bot, enemy_conveyor, ally_on_enemy}) game.entities.get_mut(id)->hp = 10;

    // heal_at heals 4 to the team's building, then to the team's bot, on the same tile. An enemy
    // building is skipped, but an own bot standing on it is still healed. Events follow that
    // order.
    game.heal_at({3, 3}, Team::A);
    game.heal_at({4, 3}, Team::A);
    game.heal_at({5, 5}, Team::A);  // nobody there

    EXPECT_EQ(game.entities.get(conveyor)->hp, 14);
    EXPECT_EQ(game.entities.get(bot)->hp, 14);
    EXPECT_EQ(game.entities.get(enemy_conveyor)->hp, 10);
    EXPECT_EQ(game.entities.get(ally_on_enemy)->hp, 14);
    const auto events = game.recorder.turn_events(0);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(std::get<HpChanged>(events[0]).id, conveyor);
    EXPECT_EQ(std::get<HpChanged>(events[1]).id, bot);
    EXPECT_EQ(std::get<HpChanged>(events[2]).id, ally_on_enemy);

    // Off-board positions fault here, while has_healable_at just answers false.
    EXPECT_EQ(fault_text([&] { game.heal_at({8, 0}, Team::A); }),
              "assertion failed: self.game_map.in_bounds(pos)");
}

TEST(Game, HasHealableAt) {
    Game game(open_board(8, 8), 1, false);
    const EntityId hurt_conveyor = place(game, EntityType::CONVEYOR, Team::A, {3, 3}, Direction::EAST);
    game.entities.get_mut(hurt_conveyor)->hp = 5;
    place(game, EntityType::CONVEYOR, Team::A, {4, 3}, Direction::EAST);  // full
    const EntityId hurt_bot = place(game, EntityType::BUILDER_BOT, Team::A, {4, 3});
    game.entities.get_mut(hurt_bot)->hp = 39;
    place(game, EntityType::BUILDER_BOT, Team::A, {5, 3});  // full

    struct Case { Pos pos; Team team; bool expected; const char* what; };
    // True only where an own building or bot is below maximum hp. The core at (0,0) is at full hp.
    const Case cases[] = {
        {{3, 3}, Team::A, true, "hurt building"},
        {{3, 3}, Team::B, false, "hurt enemy building"},
        {{4, 3}, Team::A, true, "full building, hurt bot"},
        {{4, 3}, Team::B, false, "enemy tile"},
        {{5, 3}, Team::A, false, "full bot"},
        {{6, 6}, Team::A, false, "empty tile"},
        {{-1, 3}, Team::A, false, "off the board"},
        {{0, 0}, Team::A, false, "full core"},
    };
    for (const Case& c : cases) EXPECT_EQ(game.has_healable_at(c.pos, c.team), c.expected) << c.what;
}

TEST(Game, DamageBuildingAt) {
    Game game = recording_game(open_board(8, 8));
    const EntityId barrier = place(game, EntityType::BARRIER, Team::B, {3, 3});
    const EntityId bot = place(game, EntityType::BUILDER_BOT, Team::B, {4, 3});
    // Only buildings take damage. A lone bot, an empty tile and an off-board position are silently
    // ignored, and any tile of a core hits the core. Barrier 30→28 and core 500→498 give two
    // HP_CHANGED events.
    game.damage_building_at({3, 3}, 2);
    game.damage_building_at({4, 3}, 2);   // a bot alone is not a building
    game.damage_building_at({5, 5}, 2);   // nothing there
    game.damage_building_at({-1, 3}, 2);  // off the board
    game.damage_building_at({1, 1}, 2);   // any tile of a core
    EXPECT_EQ(game.entities.get(barrier)->hp, 28);
    EXPECT_EQ(game.entities.get(bot)->hp, 40);
    EXPECT_EQ(game.entities.get(1)->hp, 498);
    EXPECT_EQ(event_kinds(game, 0), (std::vector<K>{K::HP_CHANGED, K::HP_CHANGED}));
}

// ---------------------------------------------------------------- destroy

TEST(Game, DestroyTakesBackTheScaleStepOfEachKind) {
    struct Case { EntityType kind; int32_t step; };
    // The amount cost_scale drops by when a team loses one entity of each kind.
    const Case cases[] = {
        {EntityType::BUILDER_BOT, 200}, {EntityType::CONVEYOR, 10}, {EntityType::SPLITTER, 10},
        {EntityType::HARVESTER, 50},    {EntityType::BARRIER, 10},  {EntityType::GUNNER, 200},
        {EntityType::SENTINEL, 200},    {EntityType::LAUNCHER, 100},
    };
    for (const Case& c : cases) {
        // (2,2) is ore, so a harvester placed there stands on ore. Destroy must also remove it
        // from harvesters.
        Game game = recording_game(board({"A.....", "......", "..o...", "......", "....B.", "......"}));
        const EntityId id = place(game, c.kind, Team::A, {2, 2}, Direction::EAST);
        game.destroy(id);
        EXPECT_EQ(game.team(Team::A).cost_scale, 1000 - c.step) << index(c.kind);
        EXPECT_EQ(game.team(Team::B).cost_scale, 1000);
        EXPECT_FALSE(game.entities.contains(id));
        EXPECT_FALSE(in_unit_order(game, id));
        EXPECT_TRUE(game.harvesters.empty());
        EXPECT_EQ(game.game_map.tile({2, 2}).building, kNone);
        EXPECT_EQ(game.game_map.tile({2, 2}).builder_bot, kNone);
        EXPECT_EQ(event_kinds(game, 0), (std::vector<K>{K::ENTITY_REMOVED}));
        EXPECT_EQ(std::get<EntityRemoved>(game.recorder.turn_events(0)[0]).id, id);
    }
}

TEST(Game, DestroyKeepsTheOrderOfTheRest) {
    Game game = recording_game(open_board(8, 8));
    const EntityId first = place(game, EntityType::BUILDER_BOT, Team::A, {3, 3});
    const EntityId second = place(game, EntityType::LAUNCHER, Team::B, {4, 4});
    const EntityId third = place(game, EntityType::BUILDER_BOT, Team::A, {5, 3});
    game.destroy(second);
    // Removal keeps the other entries in their order. The launcher is a unit, so it was in
    // unit_order too.
    EXPECT_EQ(game.unit_order, (std::vector<EntityId>{1, 2, first, third}));
    EXPECT_EQ(game.unit_count(Team::A), 3);
    EXPECT_EQ(game.unit_count(Team::B), 1);
    // An unknown id in unit_order counts for no team.
    game.unit_order.push_back(99);  // an unknown id counts for nobody
    EXPECT_EQ(game.unit_count(Team::A), 3);
}

TEST(Game, DestroyingAConveyorLeavesTheBotOnIt) {
    Game game = recording_game(open_board(8, 8));
    const EntityId conveyor = place(game, EntityType::CONVEYOR, Team::B, {3, 3}, Direction::EAST);
    game.entities.get_mut(conveyor)->stored = 40;
    const EntityId bot = place(game, EntityType::BUILDER_BOT, Team::A, {3, 3});
    // Destroying a building clears only the tile's building, whatever it stored, and leaves the
    // bot on it.
    game.destroy(conveyor);
    EXPECT_EQ(game.game_map.tile({3, 3}).building, kNone);
    EXPECT_EQ(game.game_map.tile({3, 3}).builder_bot, bot);
    EXPECT_EQ(game.entities.get(bot)->pos, (Pos{3, 3}));
    EXPECT_TRUE(in_unit_order(game, bot));

    // And the other way round: the bot goes, the conveyor stays.
    const EntityId second = place(game, EntityType::CONVEYOR, Team::A, {4, 3}, Direction::EAST);
    const EntityId rider = place(game, EntityType::BUILDER_BOT, Team::A, {4, 3});
    game.destroy(rider);
    EXPECT_EQ(game.game_map.tile({4, 3}).building, second);
    EXPECT_EQ(game.game_map.tile({4, 3}).builder_bot, kNone);
}

TEST(Game, DestroyACoreClearsItsBlock) {
    Game game = recording_game(open_board(8, 8));
    const EntityId harvester_id = game.last_id + 1;
    game.game_map.tile_mut({4, 0}).env = Environment::ORE_TITANIUM;
    place(game, EntityType::HARVESTER, Team::B, {4, 0});
    // Destroying a core clears all four of its tiles and removes it from unit_order. It leaves
    // cost_scale and the team's harvesters unchanged.
    game.destroy(2);  // B's core at (6, 6)
    for (Pos p : {Pos{6, 6}, Pos{7, 6}, Pos{6, 7}, Pos{7, 7}}) EXPECT_EQ(game.game_map.tile(p).building, kNone);
    EXPECT_EQ(game.team(Team::B).cost_scale, 1000);
    EXPECT_EQ(game.unit_order, (std::vector<EntityId>{1}));
    EXPECT_EQ(game.harvesters, (std::vector<EntityId>{harvester_id}));
    EXPECT_EQ(game.unit_count(Team::B), 0);
}

TEST(Game, DestroyFaults) {
    struct Case { std::function<EntityId(Game&)> setup; const char* message; };
    const Case cases[] = {
        {[](Game&) { return EntityId{60}; }, "unknown unit id 60"},
        {[](Game& g) {
             const EntityId bot = place(g, EntityType::BUILDER_BOT, Team::A, {3, 3});
             g.game_map.tile_mut({3, 3}).builder_bot = kNone;
             return bot;
         },
         "builder bot tile reference mismatch at Pos { x: 3, y: 3 }"},
        {[](Game& g) {
             const EntityId bot = place(g, EntityType::BUILDER_BOT, Team::A, {3, 3});
             g.entities.get_mut(bot)->pos = {-2, 3};
             return bot;
         },
         "builder bot position out of bounds: Pos { x: -2, y: 3 }"},
        {[](Game& g) {
             const EntityId wall = place(g, EntityType::BARRIER, Team::A, {3, 3});
             g.entities.get_mut(wall)->pos = {3, 30};
             return wall;
         },
         "building position out of bounds: Pos { x: 3, y: 30 }"},
        {[](Game& g) {
             g.game_map.tile_mut({1, 1}).building = kNone;
             return EntityId{1};
         },
         "assertion failed: tile.building == Some(id)"},
        {[](Game& g) {
             // Moving B's core to (7,7) makes its 2x2 block reach (8,8), past the 8x8 board.
             g.entities.get_mut(2)->pos = {7, 7};  // block reaches past the corner
             return EntityId{2};
         },
         "assertion failed: self.game_map.in_bounds(p)"},
    };
    for (const Case& c : cases) {
        Game game = recording_game(open_board(8, 8));
        const EntityId id = c.setup(game);
        // Snapshot before destroy, to confirm each fault changed neither scales nor unit_order.
        const auto scales = std::make_pair(game.team(Team::A).cost_scale, game.team(Team::B).cost_scale);
        const auto order = game.unit_order;
        EXPECT_EQ(fault_text([&] { game.destroy(id); }), c.message);
        // A fault leaves the game as it was.
        EXPECT_EQ(std::make_pair(game.team(Team::A).cost_scale, game.team(Team::B).cost_scale), scales)
            << c.message;
        EXPECT_EQ(game.unit_order, order) << c.message;
        EXPECT_TRUE(game.recorder.turn_events(0).empty()) << c.message;
    }
}

TEST(Game, DestroyingAnOverwrittenCoreFaultsWithoutChangingTiles) {
    LoadedMap map = board(std::vector<std::string>(4, std::string(4, '.')));
    map.cores = {{{0, 0}, Team::A}, {{1, 1}, Team::B}};
    Game game = recording_game(map);
    // Tile (1,1) of core 1 now names core 2, so destroy faults before clearing any tile, and (0,0)
    // still names 1.
    EXPECT_EQ(fault_text([&] { game.destroy(1); }), "assertion failed: tile.building == Some(id)");
    EXPECT_EQ(game.game_map.tile({0, 0}).building, 1);
    EXPECT_TRUE(game.entities.contains(1));
}
