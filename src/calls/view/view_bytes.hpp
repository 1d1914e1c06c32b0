// Little-endian fields of a vision view, written and read in order. Both
// sides check the whole size first, so the field accessors do not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tessar::view_bytes {

class Writer {
public:
    explicit Writer(std::span<uint8_t> out) : out_(out) {}
    void u8(uint8_t v) { out_[at_++] = v; }
    void u16(uint16_t v) { put(v, 2); }
    void u32(uint32_t v) { put(v, 4); }
    void i32(int32_t v) { put(static_cast<uint32_t>(v), 4); }
    void zeros(size_t n) {
        for (size_t i = 0; i < n; ++i) out_[at_++] = 0;
    }
    size_t size() const { return at_; }

private:
    void put(uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out_[at_++] = static_cast<uint8_t>(v >> (8 * i));
    }
    std::span<uint8_t> out_;
    size_t at_ = 0;
};

class Reader {
public:
    explicit Reader(std::span<const uint8_t> in) : in_(in) {}
    uint8_t u8() { return in_[at_++]; }
    uint16_t u16() { return static_cast<uint16_t>(get(2)); }
    uint32_t u32() { return get(4); }
    int32_t i32() { return static_cast<int32_t>(get(4)); }
    // Whether the next n bytes are all zero (they are read either way).
    bool zeros(size_t n) {
        uint8_t any = 0;
        for (size_t i = 0; i < n; ++i) any |= in_[at_++];
        return any == 0;
    }

private:
    uint32_t get(int bytes) {
        uint32_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(in_[at_++]) << (8 * i);
        return v;
    }
    std::span<const uint8_t> in_;
    size_t at_ = 0;
};

}  // namespace tessar::view_bytes
