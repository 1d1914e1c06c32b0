/*
 * Checks how Game::match_result names a winner and a win condition. DecidingRules runs a table of
 * setups, each on a fresh 8x8 game with seed 5 and an open recorder round, and compares the winner
 * and the condition string. Its cases expect no winner and timeout while both teams keep a core
 * before round 1000. Otherwise they expect a chain of resigned, core_destroyed,
 * titanium_collected, harvesters and titanium_stored. The two coin-flip tests pin the last
 * fallback to the top bit of exactly one 32-bit draw from the seeded Rng, and show that a decided
 * match draws nothing.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "fixtures.hpp"
#include "game.hpp"
#include "rng.hpp"

using namespace tessar;
using namespace tessar::testing;

namespace {

// Entity ids the tests expect the board's two starting cores to have; setups pass them to destroy.
constexpr EntityId kCoreA = 1;
constexpr EntityId kCoreB = 2;

// Places count harvesters of one team along row 3 for A or row 4 for B, from x = 0 upward, turning
// each tile into titanium ore first; count must stay within the board's width.
void add_harvesters(Game& game, Team team, int count) {
    for (int i = 0; i < count; ++i) {
        const Pos p{i, team == Team::A ? 3 : 4};
        game.game_map.tile_mut(p).env = Environment::ORE_TITANIUM;
        place(game, EntityType::HARVESTER, team, p);
    }
}

}  // namespace

TEST(MatchResult, DecidingRules) {
    struct Case {
        const char* what;
        std::function<void(Game&)> setup;
        std::optional<Team> winner;
        std::string condition;
    };
    // A tie-break case makes every earlier rule even. For example, 'harvesters beat stored
    // titanium' sets equal collected titanium (1200 each), so A's 3 harvesters against B's 2
    // decide before B's 5000 stored titanium can count.
    const Case cases[] = {
        {"both cores standing before the limit", [](Game& g) { g.round = 999; }, std::nullopt,
         "timeout"},
        {"fresh game", [](Game&) {}, std::nullopt, "timeout"},
        {"A's core destroyed, values unequal",
         [](Game& g) {
             g.round = 250;
             g.team(Team::A).titanium_collected = 900;
             g.destroy(kCoreA);
         },
         Team::B, "core_destroyed"},
        {"B resigned and lost its core",
         [](Game& g) {
             g.resigned_team = Team::B;
             g.destroy(kCoreB);
         },
         Team::A, "resigned"},
        {"A resigned once but B's last core fell",
         [](Game& g) {
             place(g, EntityType::CORE, Team::A, {3, 0});  // A's second core
             g.resigned_team = Team::A;
             g.destroy(kCoreA);
             g.destroy(kCoreB);
         },
         Team::A, "resigned"},
        {"two cores of one team count once",
         [](Game& g) {
             place(g, EntityType::CORE, Team::B, {3, 0});
             g.destroy(kCoreA);
         },
         Team::B, "core_destroyed"},
        {"limit reached, more collected",
         [](Game& g) {
             g.round = 1000;
             g.team(Team::B).titanium_collected = 10;
             add_harvesters(g, Team::A, 3);
             g.team(Team::A).titanium = 900;
         },
         Team::B, "titanium_collected"},
        {"both cores lost early: tie-breaks whatever the round",
         [](Game& g) {
             // Round 12 is far below 1000, yet with no core left on either side the tie-breaks
             // decide, and A's 30 collected beats B's untouched count.
             g.round = 12;
             g.team(Team::A).titanium_collected = 30;
             g.destroy(kCoreA);
             g.destroy(kCoreB);
         },
         Team::A, "titanium_collected"},
        {"harvesters beat stored titanium",
         [](Game& g) {
             g.round = 1000;
             g.team(Team::A).titanium_collected = 1200;
             g.team(Team::B).titanium_collected = 1200;
             add_harvesters(g, Team::A, 3);
             add_harvesters(g, Team::B, 2);
             g.team(Team::B).titanium = 5000;
         },
         Team::A, "harvesters"},
        {"listed harvesters that no longer exist count for nobody",
         [](Game& g) {
             g.round = 1000;
             add_harvesters(g, Team::A, 1);
             add_harvesters(g, Team::B, 2);
             // Ids 200 and 201 name no placed entity, so they are listed but absent from the
             // entity table.
             g.harvesters.push_back(200);
             g.harvesters.push_back(201);
             // With B's second harvester also removed below, each team is left with one live
             // harvester, and A's 501 stored titanium decides.
             g.team(Team::A).titanium = 501;
             // B's second harvester leaves the table but stays listed.
             g.entities.remove(g.harvesters[2]);
         },
         Team::A, "titanium_stored"},
        {"stored titanium",
         [](Game& g) {
             g.round = 1000;
             g.team(Team::B).titanium = 501;
         },
         Team::B, "titanium_stored"},
    };
    for (const Case& c : cases) {
        // Each case starts from its own game, so no setup leaks into the next.
        Game game(open_board(8, 8), 5, false);
        // The recorder faults on any append before new_turn, so a round is opened before the setup
        // runs.
        game.recorder.new_turn();
        c.setup(game);
        const MatchResult result = game.match_result();
        EXPECT_EQ(result.winner, c.winner) << c.what;
        EXPECT_EQ(result.win_condition, c.condition) << c.what;
    }
}

TEST(MatchResult, CoinFlipReadsTheTopBitOfOneDraw) {
    bool seen[2] = {false, false};
    // Sixteen seeds must hit both coin sides, which the check after the loop requires.
    for (uint64_t seed = 1; seed <= 16; ++seed) {
        Game game(open_board(8, 8), seed, false);
        game.round = 1000;
        // A second Rng with the same seed replays the draws the game is expected to make.
        Rng expected_rng(seed);
        const uint32_t draw = expected_rng.next_u32();
        const MatchResult result = game.match_result();
        EXPECT_EQ(std::string(result.win_condition), "coinflip");
        ASSERT_TRUE(result.winner);
        // A set top bit means A and a clear one means B.
        EXPECT_EQ(*result.winner, (draw >> 31) ? Team::A : Team::B) << seed;
        seen[index(*result.winner)] = true;
        // Exactly one word was drawn.
        EXPECT_EQ(game.rng.next_u32(), expected_rng.next_u32()) << seed;

        // A second game with the same seed must reach the same winner, so the flip depends only on
        // the seed.
        Game again(open_board(8, 8), seed, false);
        again.round = 1000;
        EXPECT_EQ(again.match_result().winner, result.winner) << seed;
    }
    EXPECT_TRUE(seen[0] && seen[1]) << "sixteen seeds should give both outcomes";
}

TEST(MatchResult, NoDrawWithoutACoinFlip) {
    // A decided match leaves the random source untouched.
    Game game(open_board(8, 8), 3, false);
    game.recorder.new_turn();
    // Losing B's core decides the match for A by core loss, with no tie-break reached.
    game.destroy(kCoreB);
    game.match_result();
    Rng fresh(3);
    // Equal first words show that match_result took no draw from the game's Rng.
    EXPECT_EQ(game.rng.next_u32(), fresh.next_u32());
}
