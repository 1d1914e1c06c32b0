// A unit's vision view: what the acting unit may read at one moment of its
// turn, as bytes the engine sends to the process that runs the unit's bot,
// and the reads that process answers from them without asking the engine.
//
// The view holds only what the unit's own queries could return in that
// turn: its own figures, its team's figures (titanium, ammunition, unit
// count, cost scale, the published store), the round and the map's size,
// the tiles of its vision and every entity it passes the visibility check
// for. The engine builds it with the queries' own scan and visibility code,
// and the reads are answered by the queries' own rules running over it.
//
// Layout (little-endian, version kVisionViewVersion):
//   header   magic "TVVW", u16 version, u16 flags (0), i32 unit, u8 team,
//            3 zero bytes, i32 round, i32 map width, i32 map height,
//            i32 titanium, i32 ammo, i32 unit count, i32 cost scale,
//            u32 store[kStoreSlots], u32 entity count, u32 tile count
//   entities each i32 id, u8 kind, u8 team, u8 direction, u8 0, i32 x, i32 y,
//            i32 hp, i32 max hp, i32 stored item, i32 action cooldown,
//            i32 move cooldown (the cooldowns are the acting unit's only,
//            0 for every other entity); in the nearby scan's order, then
//            the cores seen by the 3x3 rule alone
//   tiles    each i32 building, i32 builder bot, u8 environment, 3 zero
//            bytes; one per tile of the unit's full nearby scan, in its
//            order (the positions follow from the unit and the map's size)
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "../call_record.hpp"
#include "vision_world.hpp"

namespace tessar {

inline constexpr uint32_t kVisionViewMagic = 0x57565654;  // "TVVW"
inline constexpr uint16_t kVisionViewVersion = 1;
inline constexpr size_t kViewHeaderBytes = 44 + 4 * kStoreSlots + 8;
inline constexpr size_t kViewEntityBytes = 36;
inline constexpr size_t kViewTileBytes = 12;
// The largest view: a buffer of this size always suffices.
inline constexpr size_t kMaxVisionViewBytes =
    kViewHeaderBytes + kViewEntityBytes * kMaxViewEntities + kViewTileBytes * kMaxNearbyTiles;

// Writes the view of `unit`'s turn as the game stands and returns the bytes
// written; 0 when `unit` is no live unit (there is nothing to view). Faults
// when `out` is shorter than the view (kMaxVisionViewBytes always suffices).
size_t write_vision_view(const Game& game, EntityId unit, std::span<uint8_t> out);

// The reading side: holds one decoded view and answers the reads it decides.
class VisionView {
public:
    VisionView();
    ~VisionView();
    VisionView(const VisionView&) = delete;
    VisionView& operator=(const VisionView&) = delete;

    // Decodes a view. False, and no view held, for bytes that are not one:
    // a wrong size, magic or version, a code or count out of range, nonzero
    // reserved bytes, tiles that are not the unit's scan, entities the tiles
    // do not name or the unit could not see.
    bool assign(std::span<const uint8_t> bytes);
    void clear();
    bool holds_view() const { return held_; }
    EntityId unit() const { return unit_; }

    // True when the view decides the call: `out` then holds exactly what
    // execute_call on the game would answer. False when the call must be
    // asked of the engine: an action, a can_ check, a clock read, a read of
    // something out of the view ("Unknown id", "Entity out of vision range",
    // "Position out of vision range"), or no view held.
    bool answer(const CallRecord& call, Answer& out) const;

private:
    std::unique_ptr<VisionWorld> world_;  // about 30 KB: kept off the stack
    EntityId unit_ = kNone;
    bool held_ = false;
};

}  // namespace tessar
