#include "methods_nearby.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "../fault.hpp"
#include "controller_rules.hpp"

namespace tessar {
namespace {

// Squared distance along one axis from v to the nearest point of [lo, hi].
int64_t axis_gap_sq(int64_t v, int64_t lo, int64_t hi) {
    const int64_t gap = v < lo ? lo - v : v > hi ? v - hi : 0;
    return gap * gap;
}

// How many whole tiles a squared limit reaches: ceil(sqrt(limit)), 0 for a
// negative limit (whose root is not a number).
int64_t reach_of(int32_t limit) {
    const double root = std::ceil(std::sqrt(static_cast<double>(limit)));
    if (std::isnan(root)) return 0;
    return static_cast<int64_t>(std::clamp(root, static_cast<double>(INT32_MIN),
                                           static_cast<double>(INT32_MAX)));
}

// Remembers the identifiers already listed. Open addressing over a table
// sized for the scan at hand and cleared only as far as it is used, so a
// small scan pays for a small table.
class SeenIds {
public:
    explicit SeenIds(int most) {
        while (capacity_ < 2 * static_cast<uint32_t>(most)) {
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
    static constexpr uint32_t kMostSlots = std::bit_ceil(4u * kMaxNearbyTiles);
    uint32_t capacity_ = 64;
    int bits_ = 6;
    EntityId slots_[kMostSlots];  // kNone marks a free slot; only [0, capacity_) is used
};

}  // namespace

void nearby_tiles(const Game& game, EntityId unit, const Arg& dist_sq, NearbyTiles& out) {
    const Entity& viewer = acting_unit(game, unit);
    const int32_t radius_sq = vision_radius_sq(viewer.kind);
    const int32_t limit = dist_sq.present ? dist_sq.i32 : radius_sq;
    if (limit > radius_sq) refuse("dist_sq exceeds vision radius");
    const int64_t reach = reach_of(limit);

    // The footprint is a full rectangle (one tile or a core's 2x2 block), so
    // the squared distance to its nearest tile is the sum of the two axis gaps.
    const Footprint footprint = vision_footprint(viewer);
    int64_t x_lo = INT64_MAX, x_hi = INT64_MIN, y_lo = INT64_MAX, y_hi = INT64_MIN;
    for (int i = 0; i < footprint.count; ++i) {
        x_lo = std::min<int64_t>(x_lo, footprint.tiles[i].x);
        x_hi = std::max<int64_t>(x_hi, footprint.tiles[i].x);
        y_lo = std::min<int64_t>(y_lo, footprint.tiles[i].y);
        y_hi = std::max<int64_t>(y_hi, footprint.tiles[i].y);
    }

    // Off-map tiles are never taken, so the box is clipped to the map first.
    const int64_t x_first = std::max<int64_t>(x_lo - reach, 0);
    const int64_t x_last = std::min<int64_t>(x_hi + reach, game.game_map.width() - 1);
    const int64_t y_first = std::max<int64_t>(y_lo - reach, 0);
    const int64_t y_last = std::min<int64_t>(y_hi + reach, game.game_map.height() - 1);
    out.count = 0;
    if (x_first > x_last || y_first > y_last) return;
    if ((x_last - x_first + 1) * (y_last - y_first + 1) > kMaxNearbyTiles)
        fault("nearby scan box larger than any vision");

    for (int64_t y = y_first; y <= y_last; ++y) {
        const int64_t row_sq = axis_gap_sq(y, y_lo, y_hi);
        if (row_sq > limit) continue;
        for (int64_t x = x_first; x <= x_last; ++x) {
            if (row_sq + axis_gap_sq(x, x_lo, x_hi) <= limit)
                out.tiles[out.count++] = {static_cast<int32_t>(x), static_cast<int32_t>(y)};
        }
    }
}

void nearby_entity_ids(const Game& game, const NearbyTiles& tiles, NearbyIds& out) {
    SeenIds seen(2 * tiles.count);
    out.count = 0;
    for (int i = 0; i < tiles.count; ++i) {
        const Tile& tile = game.game_map.at(tiles.tiles[i].x, tiles.tiles[i].y);
        if (tile.building != kNone && seen.first_time(tile.building)) out.ids[out.count++] = tile.building;
        if (tile.builder_bot != kNone && seen.first_time(tile.builder_bot))
            out.ids[out.count++] = tile.builder_bot;
    }
}

}  // namespace tessar
