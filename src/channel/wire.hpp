// Little-endian fields in a byte buffer: a writer that never runs past its
// buffer, a reader that reports the first field it cannot read, and the
// UTF-8 check every received text passes.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string_view>
#include <type_traits>

namespace tessar::channel {

static_assert(std::endian::native == std::endian::little, "the wire layout is the machine's own");

// Thrown when a message does not fit the buffer it is encoded into: a fault
// of the sender's own code, never of received input.
class EncodeOverflow : public std::length_error {
public:
    EncodeOverflow() : std::length_error("channel message larger than its buffer") {}
};

class WireWriter {
public:
    explicit WireWriter(std::span<uint8_t> out) : out_(out) {}

    void bytes(const void* data, size_t size) {
        if (size > out_.size() - used_) throw EncodeOverflow();
        if (size) std::memcpy(out_.data() + used_, data, size);
        used_ += size;
    }
    template <typename T>
    void put(T value) {
        static_assert(std::is_integral_v<T>);
        bytes(&value, sizeof value);
    }
    // A u32 count, then the bytes.
    void counted(std::span<const uint8_t> data) {
        put(static_cast<uint32_t>(data.size()));
        bytes(data.data(), data.size());
    }
    void counted(std::string_view text) {
        put(static_cast<uint32_t>(text.size()));
        bytes(text.data(), text.size());
    }
    size_t used() const { return used_; }
    uint8_t* data() { return out_.data(); }

private:
    std::span<uint8_t> out_;
    size_t used_ = 0;
};

class WireReader {
public:
    explicit WireReader(std::span<const uint8_t> in) : in_(in) {}

    // False, and nothing read, when fewer than sizeof(T) bytes are left.
    template <typename T>
    bool get(T& value) {
        static_assert(std::is_integral_v<T>);
        if (sizeof value > left()) return false;
        std::memcpy(&value, in_.data() + used_, sizeof value);
        used_ += sizeof value;
        return true;
    }
    // The next `size` bytes, in place.
    bool take(size_t size, std::span<const uint8_t>& out) {
        if (size > left()) return false;
        out = in_.subspan(used_, size);
        used_ += size;
        return true;
    }
    size_t left() const { return in_.size() - used_; }

private:
    std::span<const uint8_t> in_;
    size_t used_ = 0;
};

// Well-formed UTF-8 as Python's str accepts it: shortest forms only, no
// surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace tessar::channel
