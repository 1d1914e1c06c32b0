// The shared memory of one channel: a memfd of fixed size, sealed against
// shrinking and growing (and against removing the seals) before either side
// maps it, so that the team process can neither pull pages from under the
// engine (SIGBUS) nor grow it. Whoever maps a region checks the seals and
// the size itself and refuses a region that is not so.
//
// Layout: two mailboxes and the view area.
//
//   [0, 64 KiB)         team to engine: the team's messages (requests...)
//   [64 KiB, 128 KiB)   engine to team: the engine's messages (answers...)
//   [128 KiB, 256 KiB)  view area, kept for the vision view
//
// A mailbox is a 64-byte control block (the 32-bit sequence the writer
// raises after filling the box, the reader's "sleeping" flag), then the
// message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace tessar::channel {

inline constexpr size_t kRegionSize = 256 * 1024;
inline constexpr size_t kBoxSize = 64 * 1024;
inline constexpr size_t kBoxControlSize = 64;
inline constexpr size_t kBoxCapacity = kBoxSize - kBoxControlSize;
inline constexpr size_t kViewAreaOffset = 2 * kBoxSize;
inline constexpr size_t kViewAreaSize = kRegionSize - kViewAreaOffset;

// A region that may not be mapped: not a sealed memfd, or of another size.
class RegionRefused : public std::runtime_error {
public:
    explicit RegionRefused(const std::string& why) : std::runtime_error(why) {}
};

// An owned file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

private:
    int fd_ = -1;
};

enum class BoxId : uint8_t { TEAM_TO_ENGINE = 0, ENGINE_TO_TEAM = 1 };

// One mailbox in the mapped region. Its words are the peer's to write too.
struct BoxView {
    uint32_t* sequence;
    uint32_t* sleeping;
    uint8_t* data;  // kBoxCapacity bytes
};

class Region {
public:
    // A new sealed memfd of kRegionSize, zero-filled, not inherited over exec
    // (the holder passes it on explicitly).
    static UniqueFd create();

    // Maps the region behind `fd` (which stays the caller's); throws
    // RegionRefused unless it is sealed against shrinking, growing and
    // further sealing and is exactly kRegionSize long.
    explicit Region(int fd);
    Region(Region&& other) noexcept : base_(other.base_) { other.base_ = nullptr; }
    Region& operator=(Region&&) = delete;
    ~Region();

    BoxView box(BoxId id) const;
    std::span<uint8_t> view_area() const { return {base_ + kViewAreaOffset, kViewAreaSize}; }
    std::span<uint8_t> bytes() const { return {base_, kRegionSize}; }

private:
    uint8_t* base_ = nullptr;
};

}  // namespace tessar::channel
