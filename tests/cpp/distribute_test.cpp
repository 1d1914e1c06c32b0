/*
 * Exercises the distribution pass that moves items out of harvesters, along conveyors and
 * splitters, and into cores, where they become team titanium. The helpers open a fresh recorder
 * turn before each pass or round end, so a test can read back that turn's Transfers event by index
 * and compare it as a compact string. Boards are drawn as text through the fixtures, and entities
 * are placed directly. Afterwards the tests check stored items, team titanium, edge_last_used,
 * last_id and the random source. The final two tests cover the fault messages raised when tiles
 * and the entity table disagree, and the pop order of CandidateHeap on ties.
 */
#include "game/distribute.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "fixtures.hpp"
#include "game/candidate_heap.hpp"

namespace tessar {
namespace {

using testing::board;
using testing::event_kinds;
using testing::place;

// Formats a position as "(x,y)" with no spaces. Transfer lists and splitter targets are compared
// and sorted as these exact strings.
std::string text(Pos p) { return "(" + std::to_string(p.x) + "," + std::to_string(p.y) + ")"; }

// The moves of a round's transfers event; empty when it recorded none.
std::vector<Transfer> moves_in(const Game& game, size_t turn) {
    // Returns the first Transfers event only, so the tests assume a single pass records at most
    // one.
    for (const Event& e : game.recorder.turn_events(turn))
        if (const auto* t = std::get_if<Transfers>(&e)) return t->transfers;
    return {};
}

// The same as "(3,0)>(2,0)#4 ...", or "none" when no transfers event was recorded.
std::string transfers_in(const Game& game, size_t turn) {
    std::string out;
    for (const Transfer& m : moves_in(game, turn)) {
        // The separator goes only between moves, so two moves print as "(2,0)>(1,0)#90
        // (3,0)>(2,0)#91" with no leading space.
        if (!out.empty()) out += ' ';
        out += text(m.from) + ">" + text(m.to) + "#" + std::to_string(m.resource_id);
    }
    return out.empty() ? "none" : out;
}

// One distribution pass in a fresh turn record; returns that record's index.
size_t pass(Game& game) {
    // The new turn has to exist before distribute runs so its events land in their own record.
    // That record is the last one, so its index is turn_count() - 1.
    game.recorder.new_turn();
    distribute(game);
    return game.recorder.turn_count() - 1;
}

// A whole round end (distribution, cooldown tick, income, round + 1).
size_t close_round(Game& game) {
    // Same pattern as pass, but end_round also ticks cooldowns and pays income after distributing,
    // so results span a whole round.
    game.recorder.new_turn();
    game.end_round();
    return game.recorder.turn_count() - 1;
}

// Dereferences get_mut without a check, so it may only be given ids that are present in
// game.entities.
Entity& at(Game& game, EntityId id) { return *game.entities.get_mut(id); }

// The item id is written as given rather than drawn from next_id. Only the conveyor's own id
// advances last_id, and values like 90 stay visibly apart from entity ids.
EntityId place_full(Game& game, Team team, Pos pos, Direction d, EntityId item) {
    const EntityId id = place(game, EntityType::CONVEYOR, team, pos, d);
    at(game, id).stored = item;
    return id;
}

// Traces one item through its lifetime. In round 0 the harvester at (3,0) emits it onto the west
// conveyor at (2,0). In round 1 it moves to (1,0), which belongs to A's 2x2 core anchored at
// (0,0). The harvester's cooldown of 4, ticked at each round end from round 0 to round 3, reaches
// 0, so it emits again only in round 4.
TEST(Distribute, HarvesterItemReachesCoreAndHarvesterWaitsFourRounds) {
    Game game(board({"A..o",
                     "...."}),
              1, false);
    const EntityId harvester = place(game, EntityType::HARVESTER, Team::A, {3, 0});
    const EntityId conveyor = place(game, EntityType::CONVEYOR, Team::A, {2, 0}, Direction::WEST);
    // The harvester's emission is the next id drawn, so the first item's id is predictable before
    // the round runs.
    const EntityId first_item = game.last_id + 1;
    const std::string item = std::to_string(first_item);

    const size_t round0 = close_round(game);
    EXPECT_EQ(transfers_in(game, round0), "(3,0)>(2,0)#" + item);
    EXPECT_EQ(event_kinds(game, round0),
              (std::vector<EventKind>{EventKind::TRANSFERS, EventKind::TEAM_STATS}));
    EXPECT_EQ(at(game, conveyor).stored, first_item);
    // last_id moved by exactly one, meaning the emission drew one id and nothing else drew any.
    EXPECT_EQ(game.last_id, first_item);
    // A link first used in round 0 ranks like one never used.
    EXPECT_EQ(game.edge_last_used.at(Link{{3, 0}, {2, 0}}), 0);
    // Still 500: the item has not reached the core yet, and round 0 pays no passive income.
    EXPECT_EQ(game.team(Team::A).titanium, 500);

    const size_t round1 = close_round(game);
    EXPECT_EQ(transfers_in(game, round1), "(2,0)>(1,0)#" + item);
    EXPECT_EQ(at(game, conveyor).stored, kNone);
    // Delivering one item into the core adds 10 titanium, and the same 10 appears in
    // titanium_collected.
    EXPECT_EQ(game.team(Team::A).titanium, 510);
    EXPECT_EQ(game.team(Team::A).titanium_collected, 10);
    // Id 1 is A's core, created first from the board. Its received counter stays 0 even though an
    // item entered it; only the team totals record the delivery.
    EXPECT_EQ(at(game, 1).received, 0u);

    // Rounds 2 and 3 move nothing: the conveyor is empty and the harvester is still cooling down.
    EXPECT_EQ(transfers_in(game, close_round(game)), "none");
    EXPECT_EQ(transfers_in(game, close_round(game)), "none");
    EXPECT_EQ(at(game, harvester).production_cooldown, 0);

    const size_t round4 = close_round(game);
    EXPECT_EQ(transfers_in(game, round4), "(3,0)>(2,0)#" + std::to_string(first_item + 1));
    // The link's entry is overwritten with the round of its latest use, 4.
    EXPECT_EQ(game.edge_last_used.at(Link{{3, 0}, {2, 0}}), 4);
}

// Three full west-facing conveyors feed the core tile at (1,0). In one pass, 90 enters the core,
// 91 and 92 each step forward into the space just freed, and the harvester fills the back
// conveyor. A conveyor that empties can therefore accept again within the same pass.
TEST(Distribute, FullLineShiftsForwardAsAWhole) {
    Game game(board({"A....o",
                     "......"}),
              1, false);
    const EntityId front = place_full(game, Team::A, {2, 0}, Direction::WEST, 90);
    const EntityId middle = place_full(game, Team::A, {3, 0}, Direction::WEST, 91);
    const EntityId back = place_full(game, Team::A, {4, 0}, Direction::WEST, 92);
    place(game, EntityType::HARVESTER, Team::A, {5, 0});
    const std::string new_item = std::to_string(game.last_id + 1);

    const size_t turn = pass(game);

    // Moves are listed front to back. That is the order in which each target has already been
    // emptied by the move before it.
    EXPECT_EQ(transfers_in(game, turn),
              "(2,0)>(1,0)#90 (3,0)>(2,0)#91 (4,0)>(3,0)#92 (5,0)>(4,0)#" + new_item);
    EXPECT_EQ(at(game, front).stored, 91);
    EXPECT_EQ(at(game, middle).stored, 92);
    EXPECT_EQ(std::to_string(at(game, back).stored), new_item);
    // 510 is 500 plus 10 for item 90, the only item that reached the core.
    EXPECT_EQ(game.team(Team::A).titanium, 510);
    EXPECT_EQ(game.team(Team::A).titanium_collected, 10);
}

// Builds six full conveyors, each with no accepting target, plus a harvester with no neighbours at
// all. The checks show a pass with no possible move records no event, draws no id, stores no edge
// and leaves the random source untouched.
TEST(Distribute, NoAcceptingNeighbourMovesNothingAndDrawsNothing) {
    const uint64_t seed = 7;
    Game game(board({"A.......",
                     "........",
                     "........",
                     "......#.",
                     "o.......",
                     "........"}),
              seed, false);
    // Facing each other: neither accepts from the tile it points at.
    const EntityId east = place_full(game, Team::A, {2, 3}, Direction::EAST, 90);
    // Points at (2,3), where the east-facing conveyor stands, and that conveyor points back at
    // (3,3).
    const EntityId west = place_full(game, Team::A, {3, 3}, Direction::WEST, 91);
    // Points at (6,3), which is the '#' wall in row 3.
    const EntityId at_wall = place_full(game, Team::A, {5, 3}, Direction::EAST, 92);
    const EntityId at_barrier = place_full(game, Team::A, {3, 5}, Direction::EAST, 93);
    place(game, EntityType::BARRIER, Team::A, {4, 5});
    // A team B conveyor facing a B gunner: gunners never accept items, whatever the team.
    const EntityId at_gunner = place_full(game, Team::B, {5, 5}, Direction::EAST, 94);
    place(game, EntityType::GUNNER, Team::B, {6, 5}, Direction::WEST);
    // Points at (8,0), one column past the 8-wide board.
    const EntityId off_board = place_full(game, Team::A, {7, 0}, Direction::EAST, 95);
    // Nothing around it: it keeps its cooldown at 0 and makes no item.
    const EntityId harvester = place(game, EntityType::HARVESTER, Team::A, {0, 4});
    const EntityId last_id = game.last_id;

    const size_t turn = pass(game);

    EXPECT_TRUE(game.recorder.turn_events(turn).empty());
    const std::vector<std::pair<EntityId, EntityId>> kept{
        {east, 90}, {west, 91}, {at_wall, 92}, {at_barrier, 93}, {at_gunner, 94}, {off_board, 95}};
    for (auto [conveyor, item] : kept) EXPECT_EQ(at(game, conveyor).stored, item) << conveyor;
    EXPECT_EQ(at(game, harvester).production_cooldown, 0);
    EXPECT_EQ(game.last_id, last_id);
    EXPECT_TRUE(game.edge_last_used.empty());
    // If the next draw equals a fresh Rng(seed)'s first draw, then neither construction nor the
    // pass took a value from game.rng.
    EXPECT_EQ(game.rng.next_u64(), Rng(seed).next_u64());
}

// The east-facing splitter at (3,3) outputs north to (3,2), east to (4,3) and south to (3,4). Each
// of those conveyors points straight into a core. Over rounds 10 to 12, with a new item each
// round, it must deal exactly one item per round, reach all three outputs, and pick its first by
// the random draws. Six seeds vary which output that is.
TEST(Distribute, SplitterDealsToEachOutputInTurn) {
    for (uint64_t seed = 1; seed <= 6; ++seed) {
        Game game(board({"...A....",
                         "........",
                         "........",
                         ".....A..",
                         "........",
                         "...A....",
                         "........"}),
                  seed, false);
        const EntityId splitter =
            place(game, EntityType::SPLITTER, Team::A, {3, 3}, Direction::EAST);
        // Each output passes its item straight into a core the round after.
        const Pos north{3, 2}, east{4, 3}, south{3, 4};
        place(game, EntityType::CONVEYOR, Team::A, north, Direction::NORTH);
        place(game, EntityType::CONVEYOR, Team::A, east, Direction::EAST);
        place(game, EntityType::CONVEYOR, Team::A, south, Direction::SOUTH);
        game.round = 10;

        // Round 10's only draws: one per output, sinks taken in position order.
        Rng replay(seed);
        // Positions ordered by x, then y, which is the order the draws are expected to be taken
        // for these sinks.
        const std::vector<Pos> in_position_order{north, south, east};
        std::vector<double> draws;
        for (size_t i = 0; i < in_position_order.size(); ++i)
            draws.push_back(replay.next_unit_float());
        // The output with the largest draw is expected to go first. For example, draws 0.2, 0.9,
        // 0.5 pick (3,4).
        const Pos expected_first =
            in_position_order[std::max_element(draws.begin(), draws.end()) - draws.begin()];

        std::vector<std::string> dealt;
        for (int round = 10; round <= 12; ++round) {
            // A fresh id from next_id each round, so every item dealt is distinct.
            at(game, splitter).stored = game.next_id();
            const size_t turn = pass(game);
            std::vector<std::string> from_splitter;
            for (const Transfer& m : moves_in(game, turn))
                if (m.from == Pos{3, 3}) from_splitter.push_back(text(m.to));
            ASSERT_EQ(from_splitter.size(), 1u) << "seed " << seed << " round " << round;
            dealt.push_back(from_splitter[0]);
            // pass does not end the round, so the round is advanced by hand to move to the next
            // dealing.
            ++game.round;
        }
        EXPECT_EQ(dealt[0], text(expected_first)) << "seed " << seed;
        // Sorting lets the check require all three outputs regardless of the order after the
        // first.
        std::sort(dealt.begin(), dealt.end());
        EXPECT_EQ(dealt, (std::vector<std::string>{"(3,2)", "(3,4)", "(4,3)"})) << "seed " << seed;
    }
}

// B's core covers (1..2, 1..2). An A conveyor at (3,2) and a B conveyor at (2,3) both point into
// (2,2). Both items enter, and both 10-titanium credits go to B, the core's team, even for the A
// conveyor.
TEST(Distribute, CoreCreditsItsOwnTeamForEverySource) {
    Game game(board({"......",
                     ".B....",
                     "......",
                     "......"}),
              1, false);
    // The board has a single core, so it gets id 1.
    const EntityId core = 1;
    // Both feed the same core tile; a core never stops accepting.
    place_full(game, Team::A, {3, 2}, Direction::WEST, 90);
    place_full(game, Team::B, {2, 3}, Direction::NORTH, 91);

    const size_t turn = pass(game);

    EXPECT_EQ(moves_in(game, turn).size(), 2u);
    EXPECT_EQ(game.team(Team::B).titanium, 520);
    EXPECT_EQ(game.team(Team::B).titanium_collected, 20);
    EXPECT_EQ(game.team(Team::A).titanium, 500);
    EXPECT_EQ(game.team(Team::A).titanium_collected, 0);
    EXPECT_EQ(at(game, core).received, 0u);
}

// The joint at (2,1) empties west into A's core tile (1,1) on every pass. Conveyors from the east
// (3,1) and the south (2,2) compete to refill it, and both are kept full, so exactly one wins each
// round. From round 2 on, the winner must alternate.
TEST(Distribute, MergingLinesAlternateOnceBothLinksUsedAfterRoundZero) {
    for (uint64_t seed = 1; seed <= 4; ++seed) {
        Game game(board({"A.....",
                         "......",
                         "......"}),
                  seed, false);
        const Pos merge{2, 1};
        // Offsetting by 100 keeps this first item's id well away from the ids next_id hands out
        // over the eight rounds.
        const EntityId joint = place_full(game, Team::A, merge, Direction::WEST, game.last_id + 100);
        const EntityId from_east = place(game, EntityType::CONVEYOR, Team::A, {3, 1}, Direction::WEST);
        const EntityId from_south = place(game, EntityType::CONVEYOR, Team::A, {2, 2}, Direction::NORTH);

        std::vector<std::string> winners;
        for (int round = 0; round < 8; ++round) {
            // Both lines stay full, as if more items were queued behind them.
            for (EntityId line : {from_east, from_south})
                if (at(game, line).stored == kNone) at(game, line).stored = game.next_id();
            const size_t turn = pass(game);
            std::vector<std::string> into_merge;
            for (const Transfer& m : moves_in(game, turn))
                if (m.to == merge) into_merge.push_back(text(m.from));
            ASSERT_EQ(into_merge.size(), 1u) << "seed " << seed << " round " << round;
            winners.push_back(into_merge[0]);
            // The joint is never left empty at the end of a pass: the winner refills it in the
            // same pass that empties it.
            ASSERT_NE(at(game, joint).stored, kNone);
            ++game.round;
        }
        // Rounds 0 and 1 are decided by the random source (a link used in
        // round 0 ranks like a fresh one); from round 2 on the link that
        // waited longer wins.
        for (int round = 2; round < 8; ++round)
            EXPECT_NE(winners[round], winners[round - 1]) << "seed " << seed << " round " << round;
    }
}

// The harvester at (3,2) has one accepting neighbour, (3,3); the one at (6,2) has two. Without the
// barrier, (3,2)'s move comes first for all 20 seeds. With the barrier at (2,2), it comes first
// for some seeds but not all, so the order falls to the random source.
TEST(Distribute, DedicatedLinkGoesFirstAndBlockedOutputsStillCount) {
    // Harvester (3,2) feeds only (3,3); harvester (6,2) has two outputs.
    // With a barrier beside (3,2) its link is no longer dedicated.
    for (bool barrier : {false, true}) {
        int dedicated_first = 0;
        const int seeds = 20;
        for (uint64_t seed = 1; seed <= seeds; ++seed) {
            Game game(board({"A.......",
                             "........",
                             "...o..o.",
                             "........"}),
                      seed, false);
            place(game, EntityType::HARVESTER, Team::A, {3, 2});
            place(game, EntityType::CONVEYOR, Team::A, {3, 3}, Direction::SOUTH);
            place(game, EntityType::HARVESTER, Team::A, {6, 2});
            place(game, EntityType::CONVEYOR, Team::A, {6, 1}, Direction::NORTH);
            place(game, EntityType::CONVEYOR, Team::A, {6, 3}, Direction::SOUTH);
            if (barrier) place(game, EntityType::BARRIER, Team::A, {2, 2});
            const EntityId first_item = game.last_id + 1;

            const std::vector<Transfer> moves = moves_in(game, pass(game));
            ASSERT_EQ(moves.size(), 2u);
            // Whichever harvester moves first draws the first new id, so emitted ids follow move
            // order.
            EXPECT_EQ(moves[0].resource_id, first_item);
            if (moves[0].from == Pos{3, 2}) ++dedicated_first;
        }
        if (barrier) {
            EXPECT_LT(dedicated_first, seeds);
            EXPECT_GT(dedicated_first, 0);
        } else {
            EXPECT_EQ(dedicated_first, seeds);
        }
    }
}

// Corrupts the board in two ways and expects distribute to fault with an exact message. In the
// first, tile (3,1) names a missing id 99. In the second, conveyor id 2 is recorded at (5,3) while
// its tile stays (3,1), and it points at a barrier on (4,3). Messages print positions as "Pos { x:
// .., y: .. }".
TEST(Distribute, BoardDisagreeingWithEntityTableFaults) {
    struct Case {
        const char* name;
        void (*corrupt)(Game&);
        std::string message;
    };
    const std::vector<Case> cases{
        {"tile names no entity", [](Game& g) { g.game_map.tile_mut({3, 1}).building = 99; },
         "tile building id missing entity 99"},
        {"record away from its tile",
         [](Game& g) {
             const EntityId conveyor = place(g, EntityType::CONVEYOR, Team::A, {3, 1}, Direction::WEST);
             place(g, EntityType::BARRIER, Team::A, {4, 3});
             // Only the entity record moves; tile (3,1) still names the conveyor, which is the
             // mismatch the pass reports.
             at(g, conveyor).pos = {5, 3};  // now outputs onto (4,3)
         },
         "building 2 on Pos { x: 3, y: 1 } stands at Pos { x: 5, y: 3 }"},
    };
    for (const Case& c : cases) {
        Game game(board({"A.....",
                         "......",
                         "......",
                         "......"}),
                  1, false);
        c.corrupt(game);
        // Opens a record as pass() does, so the only possible failure is the fault being checked.
        game.recorder.new_turn();
        EXPECT_EQ(testing::fault_text([&] { distribute(game); }), c.message) << c.name;
    }
}

// Pops the highest priority first: the third case pops 7, 3, 2.25, 1, 0.5 as tags 3, 1, 2, 4, 0.
// Ties come out in an order set by the heap's sifting, not insertion order; six equal entries pop
// 0, 2, 5, 4, 1, 3. Pinning that order keeps pass results reproducible.
TEST(Distribute, HeapPopsEqualPrioritiesInSiftOrder) {
    struct Case {
        std::vector<double> pushed;    // priority of entry i, tagged by source.x = i
        std::vector<int32_t> popped;   // tags in pop order
    };
    const std::vector<Case> cases{
        {{1, 1, 1, 1, 1, 1}, {0, 2, 5, 4, 1, 3}},
        {{1, 2, 2, 1, 2, 1, 2}, {1, 2, 6, 4, 5, 3, 0}},
        {{0.5, 3, 2.25, 7, 1}, {3, 1, 2, 4, 0}},
    };
    for (const Case& c : cases) {
        CandidateHeap heap;
        for (size_t i = 0; i < c.pushed.size(); ++i)
            heap.push({c.pushed[i], {static_cast<int32_t>(i), 0}, {0, 0}});
        std::vector<int32_t> popped;
        while (!heap.empty()) popped.push_back(heap.pop().source.x);
        EXPECT_EQ(popped, c.popped);
    }
}

}  // namespace
}  // namespace tessar
