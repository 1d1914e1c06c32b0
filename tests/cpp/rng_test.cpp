/*
 * Checks the seeded generator against fixed expectations. The 12-round ChaCha block function is
 * checked against known keystream words, and seed expansion against keys computed elsewhere. The
 * word stream is checked against blocks 0, 1, 2 and so on of the seed's key. The helpers rebuild
 * the block input and expected words without Rng, so the stream tests check Rng's buffering and
 * counter directly against chacha12_block. The 64-bit and unit-float draws must be built from the
 * same words as the 32-bit stream.
 */
#include "rng.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string_view>
#include <vector>

namespace tessar {
namespace {

// State words from a keystream written as hex bytes, each word little-endian.
ChachaState words_from_hex(std::string_view hex) {
    // Accepts only digits and lowercase a to f; the hex must hold at least 128 characters, two for
    // each byte of the 16 words.
    auto nibble = [](char c) -> uint32_t {
        return c <= '9' ? uint32_t(c - '0') : uint32_t(c - 'a' + 10);
    };
    ChachaState words{};
    for (int w = 0; w < 16; ++w) {
        uint32_t value = 0;
        for (int b = 0; b < 4; ++b) {
            // Word w starts at character w*8 and byte b lies 2*b further on; for example, word 1
            // byte 2 is at character 12.
            const std::size_t at = std::size_t(w * 8 + b * 2);
            // Byte b is shifted to bits 8*b, so the first byte is the lowest: the words are
            // little-endian.
            value |= (nibble(hex[at]) << 4 | nibble(hex[at + 1])) << (8 * b);
        }
        words[w] = value;
    }
    return words;
}

ChachaState block_input(const std::array<uint32_t, 8>& key, uint64_t counter) {
    // Words 0 to 3 are the fixed constants of the ChaCha input, 4 to 11 the key, 12 and 13 the
    // 64-bit block counter; 14 and 15 stay zero.
    ChachaState input{0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
    for (int i = 0; i < 8; ++i) input[4 + i] = key[i];
    input[12] = uint32_t(counter);
    // The counter's high half goes to word 13; for example, counter 2^32 + 5 gives words 5 and 1.
    input[13] = uint32_t(counter >> 32);
    return input;
}

std::vector<uint32_t> draw_words(Rng& rng, int count) {
    std::vector<uint32_t> words;
    for (int i = 0; i < count; ++i) words.push_back(rng.next_u32());
    return words;
}

// Published 12-round test vector: all-zero key, nonce 0.
TEST(RngBlock, MatchesPublishedTwelveRoundKeystream) {
    struct Case { uint64_t counter; std::string_view keystream; };
    const Case cases[] = {
        {0, "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f"
            "0564f879d27ae3c02ce82834acfa8c793a629f2ca0de6919610be82f411326be"},
        {1, "0bd58841203e74fe86fc71338ce0173dc628ebb719bdcbcc151585214cc089b4"
            "42258dcda14cf111c602b8971b8cc843e91e46ca905151c02744a6b017e69316"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.counter);
        EXPECT_EQ(chacha12_block(block_input({}, c.counter)), words_from_hex(c.keystream));
    }
}

// Expected keys were computed once with a separate script using plain
// arbitrary-precision integers (reduced mod 2^64 and 2^32 by hand).
TEST(RngSeed, ExpandsToIndependentlyComputedKeys) {
    struct Case { uint64_t seed; std::array<uint32_t, 8> key; };
    const Case cases[] = {
        {0, {0xf973f2ecu, 0x45cdb581u, 0x7346f087u, 0xad6cad06u,
             0xe3a3d0d0u, 0x67e71733u, 0x72ea9bf2u, 0xfe7d8ad7u}},
        {1, {0x721dd8eau, 0x4e10265du, 0xf83b9c89u, 0x2e78ce42u,
             0xda03d3bau, 0xc2d29799u, 0xac560212u, 0x1bfb6673u}},
        {2, {0xcc10d14du, 0x1e377cb1u, 0x8e44efedu, 0x07d77deeu,
             0x2954fa22u, 0x9843aad7u, 0x05ac6d73u, 0x78f3aa93u}},
        {UINT64_MAX, {0xe392472fu, 0x102810d6u, 0x952d5435u, 0x435ef92cu,
                      0x7b34e99au, 0x37c5dd03u, 0xb0c77a63u, 0x3e612043u}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        EXPECT_EQ(expand_seed(c.seed), c.key);
        // The constructor must expand the seed the same way expand_seed does.
        EXPECT_EQ(Rng(c.seed).key(), c.key);
    }
}

TEST(RngStream, SameSeedSameWordsAndNeighbouringSeedsDiffer) {
    Rng first(7), second(7);
    EXPECT_EQ(draw_words(first, 300), draw_words(second, 300));

    const auto key1 = Rng(1).key();
    const auto key2 = Rng(2).key();
    // Every key word must differ, not just the key as a whole.
    for (int i = 0; i < 8; ++i) EXPECT_NE(key1[i], key2[i]) << "key word " << i;
    EXPECT_NE(Rng(1).next_u32(), Rng(2).next_u32());
}

// Refills must continue the block counter: the stream is the blocks 0, 1, 2...
// of the key, concatenated, whatever the refill size.
TEST(RngStream, ReadsConsecutiveBlocksAcrossRefills) {
    Rng rng(1);
    // 144 words, nine blocks of 16, which crosses refill boundaries.
    const std::vector<uint32_t> stream = draw_words(rng, 16 * 9);
    for (uint64_t block = 0; block < 9; ++block) {
        // The expected block is rebuilt from the rng's own key with the block number as counter,
        // so a counter that restarts or skips after a refill fails here.
        const ChachaState expected = chacha12_block(block_input(rng.key(), block));
        for (int i = 0; i < 16; ++i)
            ASSERT_EQ(stream[block * 16 + i], expected[i]) << "block " << block << " word " << i;
    }
    // Words of seed 1 from the same separate script as the seed expansion.
    EXPECT_EQ(stream[0], 0xd3301861u);
    EXPECT_EQ(stream[3], 0xb0f4d125u);
    EXPECT_EQ(stream[63], 0x3c25aa00u);
    EXPECT_EQ(stream[64], 0x06cc05a3u);
}

TEST(RngStream, U64AtAnyBufferOffsetMatchesWordStream) {
    const std::vector<uint32_t> stream = [] { Rng rng(1); return draw_words(rng, 256); }();
    // 63 leaves exactly one word before the refill; 127 does the same one refill later.
    for (int skipped : {0, 1, 62, 63, 64, 127}) {
        SCOPED_TRACE(skipped);
        Rng rng(1);
        draw_words(rng, skipped);
        // Pairs start at the skipped count and run while both words lie below index 200.
        for (int at = skipped; at + 1 < 200; at += 2) {
            // The first word drawn becomes the low half.
            const uint64_t expected = uint64_t(stream[at]) | uint64_t(stream[at + 1]) << 32;
            ASSERT_EQ(rng.next_u64(), expected) << "word " << at;
        }
    }
    Rng rng(1);
    draw_words(rng, 63);
    // Words 63 and 64 of the stream above, with word 64 as the high half, straddling the refill.
    EXPECT_EQ(rng.next_u64(), 0x06cc05a33c25aa00u);
}

TEST(RngFloat, UsesTopFiftyThreeBitsAndStaysBelowOne) {
    // 2^-53 below one, which is all 53 kept bits set.
    const double largest = 1.0 - std::ldexp(1.0, -53);
    EXPECT_EQ(unit_float_from_bits(UINT64_MAX), largest);
    EXPECT_LT(unit_float_from_bits(UINT64_MAX), 1.0);
    EXPECT_EQ(unit_float_from_bits(0), 0.0);
    // 0x7ff sets only the low 11 bits, which a draw keeping the top 53 of 64 bits drops.
    EXPECT_EQ(unit_float_from_bits(0x7ffu), 0.0);  // below the 53 kept bits
    EXPECT_EQ(unit_float_from_bits(uint64_t(1) << 11), std::ldexp(1.0, -53));
    // Only the top bit set gives exactly one half.
    EXPECT_EQ(unit_float_from_bits(uint64_t(1) << 63), 0.5);

    Rng floats(3), integers(3);
    for (int i = 0; i < 100; ++i) {
        const double value = floats.next_unit_float();
        // A float draw must consume one u64 and map it with unit_float_from_bits.
        ASSERT_EQ(value, unit_float_from_bits(integers.next_u64()));
        ASSERT_GE(value, 0.0);
        ASSERT_LT(value, 1.0);
    }
}

}  // namespace
}  // namespace tessar
