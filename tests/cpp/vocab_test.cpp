/*
 * Checks the shared vocabulary helpers against fixed examples: direction arithmetic, position
 * ordering, squared distance that saturates instead of overflowing, text forms, cost scaling and
 * entity-kind tables. Loops over every direction code 0..7 and every kind code check that the
 * rules hold for each value, not just the samples.
 */
#include <gtest/gtest.h>

#include "vocab.hpp"

using namespace tessar;

TEST(Vocab, NeighboursAndOpposites) {
    EXPECT_EQ(neighbour({0, 0}, Direction::NORTH), (Pos{0, -1}));
    EXPECT_EQ(neighbour({0, 0}, Direction::SOUTHEAST), (Pos{1, 1}));
    EXPECT_EQ(opposite(Direction::CENTRE), Direction::CENTRE);
    EXPECT_EQ(opposite(Direction::NORTHEAST), Direction::SOUTHWEST);
    // Codes 0..7 must be arranged so the opposite lies four steps on, mod 8, and cardinal
    // directions have even codes; CENTRE is its own opposite, so it lies outside this range.
    for (int d = 0; d < 8; ++d) {
        const auto dir = static_cast<Direction>(d);
        EXPECT_EQ(static_cast<int>(opposite(dir)), (d + 4) % 8);
        EXPECT_EQ(dx(opposite(dir)), -dx(dir));
        EXPECT_EQ(dy(opposite(dir)), -dy(dir));
        EXPECT_EQ(is_cardinal(dir), d % 2 == 0);
    }
    EXPECT_FALSE(is_cardinal(Direction::CENTRE));
}

TEST(Vocab, PositionOrderDistanceAndText) {
    // Ordering compares x first and uses y only on a tie.
    EXPECT_TRUE((Pos{1, 9}) < (Pos{2, 0}));
    EXPECT_FALSE((Pos{2, 0}) < (Pos{1, 9}));
    EXPECT_TRUE((Pos{1, 1}) < (Pos{1, 2}));
    // (15-10)² + (11-10)² = 25 + 1 = 26.
    EXPECT_EQ(distance_sq({10, 10}, {15, 11}), 26);
    // Saturates, without overflow, up to the farthest 32-bit positions.
    EXPECT_EQ(distance_sq({0, 0}, {46340, 0}), 46340 * 46340);
    // 46340² is 2147395600, just under INT32_MAX, so any larger sum clamps to INT32_MAX rather
    // than wrapping.
    EXPECT_EQ(distance_sq({0, 0}, {46340, 46340}), INT32_MAX);
    EXPECT_EQ(distance_sq({0, 0}, {-46341, 0}), INT32_MAX);
    EXPECT_EQ(distance_sq({1, 0}, {INT32_MIN, INT32_MAX}), INT32_MAX);
    EXPECT_EQ(distance_sq({INT32_MAX, INT32_MAX}, {INT32_MIN, INT32_MIN}), INT32_MAX);
    EXPECT_TRUE(orthogonally_adjacent({5, 5}, {5, 4}));
    EXPECT_FALSE(orthogonally_adjacent({5, 5}, {6, 6}));
    EXPECT_EQ(to_text(Pos{3, 4}), "Pos { x: 3, y: 4 }");
    EXPECT_EQ(to_text(Pos{-1, 0}), "Pos { x: -1, y: 0 }");
}

TEST(Vocab, Prices) {
    struct Case { int32_t base, scale, expected; };
    // Scale is in thousandths and the product rounds down: 3 at 1330 is 3.99, giving 3; 30 at 1210
    // is 36.3, giving 36.
    for (const Case c : {Case{3, 1000, 3}, Case{3, 1330, 3}, Case{30, 1210, 36},
                         Case{20, 1350, 27}, Case{30, 1200, 36}, Case{20, 0, 0}}) {
        EXPECT_EQ(price(c.base, c.scale), c.expected) << c.base << " at " << c.scale;
    }
    // Two builder bots spawned, one lost.
    EXPECT_EQ(kStartingCostScale + 2 * scale_step(EntityType::BUILDER_BOT) -
                  scale_step(EntityType::BUILDER_BOT),
              1200);
}

TEST(Vocab, KindClassification) {
    int units = 0, buildings = 0;
    for (int k = 0; k < kEntityTypeCount; ++k) {
        const auto kind = static_cast<EntityType>(k);
        units += is_unit(kind);
        buildings += is_building(kind);
        // Only units have a positive vision radius.
        EXPECT_EQ(vision_radius_sq(kind) > 0, is_unit(kind));
    }
    EXPECT_EQ(units, 5);
    EXPECT_EQ(buildings, 8);
    EXPECT_TRUE(is_walkable(EntityType::CONVEYOR));
    EXPECT_TRUE(is_walkable(EntityType::SPLITTER));
    EXPECT_FALSE(is_walkable(EntityType::BARRIER));
    EXPECT_EQ(max_hp(EntityType::CORE), 500);
    EXPECT_EQ(base_cost(EntityType::HARVESTER), 20);
    EXPECT_EQ(scale_step(EntityType::LAUNCHER), 100);
    // Replay direction codes are a separate numbering from the in-game indices.
    EXPECT_EQ(kReplayDirectionCode[index(Direction::CENTRE)], 0);
    EXPECT_EQ(kReplayDirectionCode[index(Direction::NORTHWEST)], 8);
}
