// Encoding and checking of every message of the channel.
//
// Decoding treats every byte as hostile. It reads only the caller's private
// copy of the message and checks, in this order: a message may arrive now
// (`expected`), its kind is one of the sender's, it is the kind expected now,
// its length lies within the box and matches its fields exactly, the header
// flags and every reserved or unused field are zero, and every field lies in
// its range (enumeration codes, table indexes, counts and text lengths under
// their maxima, texts valid UTF-8). The first failure is the result.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

#include "messages.hpp"

namespace tessar::channel {

// The kinds that may arrive now, one bit per kind number.
using KindSet = uint64_t;
constexpr KindSet kind_bit(Kind kind) { return KindSet{1} << static_cast<unsigned>(kind); }
constexpr KindSet kinds(std::initializer_list<Kind> list) {
    KindSet set = 0;
    for (Kind k : list) set |= kind_bit(k);
    return set;
}

Kind kind_of(const EngineMessage& message);
Kind kind_of(const TeamMessage& message);

// Writes the message, header included, at the start of `out`; returns its
// length. Writes what it is given: keeping within the maxima is the sender's
// duty, checking them the receiver's. Throws EncodeOverflow when `out` is too
// small.
size_t encode(const EngineMessage& message, std::span<uint8_t> out);
size_t encode(const TeamMessage& message, std::span<uint8_t> out);

template <typename Message>
struct Decoded {
    DecodeError error = DecodeError::NONE;
    Message message;
    bool ok() const { return error == DecodeError::NONE; }
};

// `bytes`: the message as copied out of the box, at most `box_capacity`
// bytes (its header's length may claim more). Texts and arrays of the result
// point into `bytes`.
Decoded<EngineMessage> decode_engine_message(std::span<const uint8_t> bytes, size_t box_capacity,
                                             KindSet expected, const TableSizes& tables);
Decoded<TeamMessage> decode_team_message(std::span<const uint8_t> bytes, size_t box_capacity,
                                         KindSet expected, const TableSizes& tables);

// The header's length field of a message in `bytes`, if it has a header.
bool read_declared_length(std::span<const uint8_t> bytes, uint32_t& length);

}  // namespace tessar::channel
