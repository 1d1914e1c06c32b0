// The game's seeded random source: PCG32-style seed expansion into a
// 256-bit key, then the ChaCha12 keystream (64-bit counter, 64-bit nonce).
#pragma once

#include <array>
#include <cstdint>

namespace tessar {

using ChachaState = std::array<uint32_t, 16>;

// One ChaCha block with 12 rounds: the final state added to the input.
ChachaState chacha12_block(const ChachaState& input);

// The eight key words a seed expands to.
std::array<uint32_t, 8> expand_seed(uint64_t seed);

// The top 53 bits of a 64-bit draw as a double in [0, 1).
double unit_float_from_bits(uint64_t bits);

class Rng {
public:
    explicit Rng(uint64_t seed);

    uint32_t next_u32();
    uint64_t next_u64();  // first word low, second word high
    double next_unit_float();  // [0, 1): next_u64() >> 11, times 2^-53

    const std::array<uint32_t, 8>& key() const { return key_; }

private:
    void refill();

    std::array<uint32_t, 8> key_;
    uint64_t counter_ = 0;
    std::array<uint32_t, 64> buffer_{};
    int index_ = 64;  // 64: used up
};

}  // namespace tessar
