#include "rng.hpp"

#include <bit>
#include <cstddef>

namespace tessar {

namespace {

// "expand 32-byte k" as four little-endian words.
constexpr std::array<uint32_t, 4> kSigma = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
constexpr int kDoubleRounds = 6;  // 12 rounds
constexpr int kBlocksPerRefill = 4;

inline void quarter_round(ChachaState& x, int a, int b, int c, int d) {
    x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 16);
    x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 12);
    x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 8);
    x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 7);
}

}  // namespace

ChachaState chacha12_block(const ChachaState& input) {
    ChachaState x = input;
    for (int i = 0; i < kDoubleRounds; ++i) {
        // Column round.
        quarter_round(x, 0, 4, 8, 12);
        quarter_round(x, 1, 5, 9, 13);
        quarter_round(x, 2, 6, 10, 14);
        quarter_round(x, 3, 7, 11, 15);
        // Diagonal round.
        quarter_round(x, 0, 5, 10, 15);
        quarter_round(x, 1, 6, 11, 12);
        quarter_round(x, 2, 7, 8, 13);
        quarter_round(x, 3, 4, 9, 14);
    }
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += input[i];
    return x;
}

std::array<uint32_t, 8> expand_seed(uint64_t seed) {
    constexpr uint64_t kMultiplier = 6364136223846793005ull;
    constexpr uint64_t kIncrement = 11634580027462260723ull;
    std::array<uint32_t, 8> key{};
    uint64_t s = seed;
    for (uint32_t& word : key) {
        s = s * kMultiplier + kIncrement;  // wraps modulo 2^64
        const auto x = static_cast<uint32_t>((s >> 45) ^ (s >> 27));
        const auto r = static_cast<int>(s >> 59);
        word = std::rotr(x, r);
    }
    return key;
}

Rng::Rng(uint64_t seed) : key_(expand_seed(seed)) {}

void Rng::refill() {
    ChachaState input{};
    for (int i = 0; i < 4; ++i) input[i] = kSigma[i];
    for (int i = 0; i < 8; ++i) input[4 + i] = key_[i];
    // Words 14 and 15, the stream number, stay 0.
    for (int block = 0; block < kBlocksPerRefill; ++block) {
        input[12] = static_cast<uint32_t>(counter_);
        input[13] = static_cast<uint32_t>(counter_ >> 32);
        const ChachaState out = chacha12_block(input);
        for (int i = 0; i < 16; ++i) buffer_[block * 16 + i] = out[i];
        ++counter_;
    }
    index_ = 0;
}

uint32_t Rng::next_u32() {
    if (index_ >= static_cast<int>(buffer_.size())) refill();
    return buffer_[index_++];
}

uint64_t Rng::next_u64() {
    // Two single-word draws: a pair that straddles a refill takes the last
    // old word as the low half and the first new word as the high half.
    const uint64_t low = next_u32();
    const uint64_t high = next_u32();
    return low | (high << 32);
}

double unit_float_from_bits(uint64_t bits) {
    // 53 bits fit a double's mantissa exactly, so the result never rounds up to 1.
    constexpr double kTwoToMinus53 = 1.0 / 9007199254740992.0;
    return static_cast<double>(bits >> 11) * kTwoToMinus53;
}

double Rng::next_unit_float() { return unit_float_from_bits(next_u64()); }

}  // namespace tessar
