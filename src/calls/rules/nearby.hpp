// The nearby scans behind get_nearby_tiles and get_nearby_entities and its
// filtered twins: on-map tiles around the acting unit within a squared
// distance, and the entities standing on them. Results go straight into
// the answer's fixed lists, so a scan allocates nothing. The scans are
// templates over the world they read (the Game, or a unit's vision view);
// the Game's are compiled once, in nearby.cpp.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "../../entity.hpp"
#include "../../fault.hpp"
#include "../../game.hpp"
#include "../call_record.hpp"
#include "acting_unit.hpp"
#include "nearby_limits.hpp"

namespace tessar {

// Which of the entities on the scanned tiles a list keeps.
enum class NearbyKeep { ALL, BUILDINGS, UNITS };

// The acting unit's tiles within dist_sq (its vision radius when absent),
// row by row from the north, west to east within a row. Refuses "Unknown id",
// "Unit is not a unit" and "dist_sq exceeds vision radius".
// Answers POSITIONS.
template <class World>
void nearby_tiles(const World& game, EntityId unit, const CallArg& dist_sq, Answer& out);

// The identifiers standing on those tiles that `keep` asks for, in tile
// order, the building before the builder bot; an identifier met again (a
// core's further tiles) is skipped. Refuses as nearby_tiles does.
// Answers IDS.
template <class World>
void nearby_entity_ids(const World& game, EntityId unit, const CallArg& dist_sq, NearbyKeep keep, Answer& out);

namespace nearby_detail {

// Squared distance along one axis from v to the nearest point of [lo, hi].
inline int64_t axis_gap_sq(int64_t v, int64_t lo, int64_t hi) {
    const int64_t gap = v < lo ? lo - v : v > hi ? v - hi : 0;
    return gap * gap;
}

// floor(sqrt(n)) for every limit a scan can have (never above the widest vision).
inline constexpr auto kFloorRoot = [] {
    std::array<int32_t, kWidestVisionSq + 1> roots{};
    for (int32_t n = 0, r = 0; n <= kWidestVisionSq; ++n) {
        while ((r + 1) * (r + 1) <= n) ++r;
        roots[n] = r;
    }
    return roots;
}();

// ceil(sqrt(limit)) as the double computation gives it for these integers,
// and 0 for a negative limit, whose root is not a number.
inline int64_t reach_of(int32_t limit) {
    if (limit < 0) return 0;
    const int32_t root = kFloorRoot[static_cast<size_t>(limit)];
    return root * root == limit ? root : root + 1;
}

struct Box {
    int64_t x_lo, x_hi, y_lo, y_hi;  // the footprint's extent
    int64_t reach;
    int32_t limit;
};

// The scan's limit and footprint; refuses as the nearby queries do.
template <class World>
Box scan_box(const World& game, EntityId unit, const CallArg& dist_sq) {
    const Entity& viewer = acting_unit(game, unit);
    const int32_t radius_sq = vision_radius_sq(viewer.kind);
    const int32_t limit = dist_sq.present ? dist_sq.i32 : radius_sq;
    if (limit > radius_sq) refuse("dist_sq exceeds vision radius");
    if (limit > kWidestVisionSq) fault("vision radius wider than any kind's");
    const Footprint footprint = vision_footprint(viewer);
    Box box{INT64_MAX, INT64_MIN, INT64_MAX, INT64_MIN, reach_of(limit), limit};
    for (int i = 0; i < footprint.count; ++i) {
        box.x_lo = std::min<int64_t>(box.x_lo, footprint.tiles[i].x);
        box.x_hi = std::max<int64_t>(box.x_hi, footprint.tiles[i].x);
        box.y_lo = std::min<int64_t>(box.y_lo, footprint.tiles[i].y);
        box.y_hi = std::max<int64_t>(box.y_hi, footprint.tiles[i].y);
    }
    if ((box.x_hi - box.x_lo + 1 + 2 * box.reach) * (box.y_hi - box.y_lo + 1 + 2 * box.reach) > kMaxNearbyTiles)
        fault("nearby scan box larger than any vision");
    return box;
}

// Calls take(tile, x, y) for every tile of the scan, in scan order. The
// footprint is a full rectangle (one tile or a core's 2x2 block), so the
// squared distance to its nearest tile is the sum of the two axis gaps and
// the taken tiles of a row form one run. Off-map tiles are never taken, so
// rows and runs are clipped to the map.
template <class World, class Take>
void scan(const World& game, const Box& box, Take take) {
    const int64_t width = game.game_map.width();
    const int64_t y_last = std::min<int64_t>(box.y_hi + box.reach, game.game_map.height() - 1);
    for (int64_t y = std::max<int64_t>(box.y_lo - box.reach, 0); y <= y_last; ++y) {
        const int64_t row_sq = axis_gap_sq(y, box.y_lo, box.y_hi);
        if (row_sq > box.limit) continue;
        const int64_t span = kFloorRoot[static_cast<size_t>(box.limit - row_sq)];
        const int64_t x_first = std::max<int64_t>(box.x_lo - span, 0);
        const int64_t x_last = std::min(box.x_hi + span, width - 1);
        if (x_first > x_last) continue;
        const Tile* tile = &game.game_map.at(static_cast<int32_t>(x_first), static_cast<int32_t>(y));
        for (int64_t x = x_first; x <= x_last; ++x, ++tile)
            take(*tile, static_cast<int32_t>(x), static_cast<int32_t>(y));
    }
}

// Remembers the buildings already listed: open addressing over a table
// sized for the scan's box and cleared only as far as it is used.
class SeenBuildings {
public:
    explicit SeenBuildings(const Box& box) {
        const int64_t tiles = (box.x_hi - box.x_lo + 1 + 2 * box.reach) * (box.y_hi - box.y_lo + 1 + 2 * box.reach);
        while (capacity_ < 2 * static_cast<uint64_t>(tiles)) {
            capacity_ *= 2;
            ++bits_;
        }
        std::memset(slots_, 0, capacity_ * sizeof(EntityId));
    }

    // True the first time an identifier is offered.
    bool first_time(EntityId id) {
        uint32_t i = (static_cast<uint32_t>(id) * 2654435761u) >> (32 - bits_);
        while (slots_[i] != kNone) {
            if (slots_[i] == id) return false;
            i = (i + 1) & (capacity_ - 1);
        }
        slots_[i] = id;
        return true;
    }

private:
    static constexpr uint32_t kMostSlots = std::bit_ceil(2u * kMaxNearbyTiles);
    uint32_t capacity_ = 16;
    int bits_ = 4;
    EntityId slots_[kMostSlots];  // kNone marks a free slot; only [0, capacity_) is used
};

// Tiles and entity table agree: a building slot names a building and a
// builder-bot slot a builder bot standing on that one tile. So only building
// identifiers can repeat (a core covers four tiles), and only a building
// needs a lookup to tell whether it is also a unit (a core or turret).
template <NearbyKeep keep, class World>
void collect(const World& game, const Box& box, Answer& out) {
    SeenBuildings seen(box);
    out.kind = AnswerKind::IDS;
    out.count = 0;
    scan(game, box, [&](const Tile& tile, int32_t, int32_t) {
        if (tile.building != kNone && seen.first_time(tile.building)) {
            bool kept = true;
            if constexpr (keep == NearbyKeep::UNITS) {
                const Entity* building = game.entities.get(tile.building);
                kept = building && is_unit(building->kind);
            }
            if (kept) out.ids[out.count++] = tile.building;
        }
        if constexpr (keep != NearbyKeep::BUILDINGS) {
            if (tile.builder_bot != kNone) out.ids[out.count++] = tile.builder_bot;
        }
    });
}

}  // namespace nearby_detail

template <class World>
void nearby_tiles(const World& game, EntityId unit, const CallArg& dist_sq, Answer& out) {
    const nearby_detail::Box box = nearby_detail::scan_box(game, unit, dist_sq);
    out.kind = AnswerKind::POSITIONS;
    out.set_map(game.game_map.width(), game.game_map.height());
    out.count = 0;
    nearby_detail::scan(game, box,
         [&](const Tile&, int32_t x, int32_t y) { out.tiles[out.count++] = {x, y}; });
}

template <class World>
void nearby_entity_ids(const World& game, EntityId unit, const CallArg& dist_sq, NearbyKeep keep, Answer& out) {
    const nearby_detail::Box box = nearby_detail::scan_box(game, unit, dist_sq);
    switch (keep) {
        case NearbyKeep::ALL: nearby_detail::collect<NearbyKeep::ALL>(game, box, out); break;
        case NearbyKeep::BUILDINGS: nearby_detail::collect<NearbyKeep::BUILDINGS>(game, box, out); break;
        case NearbyKeep::UNITS: nearby_detail::collect<NearbyKeep::UNITS>(game, box, out); break;
    }
}

extern template void nearby_tiles<Game>(const Game&, EntityId, const CallArg&, Answer&);
extern template void nearby_entity_ids<Game>(const Game&, EntityId, const CallArg&, NearbyKeep, Answer&);

}  // namespace tessar
