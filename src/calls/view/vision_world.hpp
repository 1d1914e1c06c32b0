// What a unit's vision view holds, shaped as the read rules read a Game:
// `game_map` (the map's size and the tiles around the unit), `entities`
// (the entities it sees), the round, and its own team's figures. The rules
// of calls/rules/ are templates over their world, so they run over this
// one unchanged.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

#include "../../entity.hpp"
#include "../../fault.hpp"
#include "../../game.hpp"
#include "../../map/game_map.hpp"
#include "../rules/nearby_limits.hpp"

namespace tessar {

// Entities a view can hold: one building and one builder bot per scanned
// tile, and the cores seen by the 3x3 rule without any of their tiles.
inline constexpr int kMaxViewCores = 16;
inline constexpr int kMaxViewEntities = 2 * kMaxNearbyTiles + kMaxViewCores;

// The tiles of the box around the unit's footprint that any vision reaches,
// clipped to the map; tiles out of vision stay blank, and the rules never
// read them (every tile read is checked against the unit's vision first).
class ViewMap {
public:
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    bool in_bounds(Pos p) const { return p.x >= 0 && p.y >= 0 && p.x < width_ && p.y < height_; }

    // Unchecked, as GameMap::at: the scans call it within the box only.
    const Tile& at(int32_t x, int32_t y) const {
        return tiles_[static_cast<size_t>(y - y0_) * static_cast<size_t>(box_width_) + static_cast<size_t>(x - x0_)];
    }
    Tile& at(int32_t x, int32_t y) {
        return tiles_[static_cast<size_t>(y - y0_) * static_cast<size_t>(box_width_) + static_cast<size_t>(x - x0_)];
    }
    bool in_box(Pos p) const {
        return p.x >= x0_ && p.y >= y0_ && p.x < x0_ + box_width_ && p.y < y0_ + box_height_;
    }
    // Faults outside the box, as GameMap::tile does off the board.
    const Tile& tile(Pos p) const {
        if (!in_box(p)) fault("position outside the vision view: " + to_text(p));
        return at(p.x, p.y);
    }

    // Sizes the map and centres the blank box on the unit's footprint, which
    // the caller has checked lies on the map.
    void reset(int32_t width, int32_t height, const Entity& unit) {
        width_ = width;
        height_ = height;
        const int32_t extra = unit.kind == EntityType::CORE ? 1 : 0;
        x0_ = static_cast<int32_t>(std::max<int64_t>(int64_t{unit.pos.x} - kMaxReach, 0));
        y0_ = static_cast<int32_t>(std::max<int64_t>(int64_t{unit.pos.y} - kMaxReach, 0));
        const int64_t x1 = std::min<int64_t>(int64_t{unit.pos.x} + extra + kMaxReach, width - 1);
        const int64_t y1 = std::min<int64_t>(int64_t{unit.pos.y} + extra + kMaxReach, height - 1);
        box_width_ = static_cast<int32_t>(x1 - x0_ + 1);
        box_height_ = static_cast<int32_t>(y1 - y0_ + 1);
        for (int32_t y = 0; y < box_height_; ++y)
            for (int32_t x = 0; x < box_width_; ++x) {
                Tile& t = tiles_[static_cast<size_t>(y) * static_cast<size_t>(box_width_) + static_cast<size_t>(x)];
                t = Tile{};
                t.pos = {x0_ + x, y0_ + y};
            }
    }

private:
    int32_t width_ = 0;
    int32_t height_ = 0;
    int32_t x0_ = 0;
    int32_t y0_ = 0;
    int32_t box_width_ = 0;
    int32_t box_height_ = 0;
    std::array<Tile, kMaxNearbyTiles> tiles_{};
};

// The entities of a view, found by identifier through a small open-addressing
// index (a bot reads the same few dozen ids over and over).
class ViewEntities {
public:
    const Entity* get(EntityId id) const {
        if (id == kNone) return nullptr;
        for (uint32_t i = slot_of(id);; i = (i + 1) & (kSlots - 1)) {
            const int16_t at = slots_[i];
            if (at < 0) return nullptr;
            if (records_[static_cast<size_t>(at)].id == id) return &records_[static_cast<size_t>(at)];
        }
    }
    int count() const { return count_; }
    const Entity& operator[](int i) const { return records_[static_cast<size_t>(i)]; }

    void clear() {
        slots_.fill(-1);
        count_ = 0;
    }
    // False when the identifier is already held or the view is full.
    bool add(const Entity& e) {
        if (count_ >= kMaxViewEntities || e.id == kNone) return false;
        uint32_t i = slot_of(e.id);
        for (; slots_[i] >= 0; i = (i + 1) & (kSlots - 1))
            if (records_[static_cast<size_t>(slots_[i])].id == e.id) return false;
        records_[static_cast<size_t>(count_)] = e;
        slots_[i] = static_cast<int16_t>(count_++);
        return true;
    }

private:
    // At least twice the most entities, so a probe always meets a free slot.
    static constexpr uint32_t kSlots = std::bit_ceil(2u * kMaxViewEntities);
    static_assert(kMaxViewEntities <= INT16_MAX);
    static uint32_t slot_of(EntityId id) { return (static_cast<uint32_t>(id) * 2654435761u) & (kSlots - 1); }

    std::array<Entity, kMaxViewEntities> records_{};
    std::array<int16_t, kSlots> slots_{};
    int count_ = 0;
};

// The world the read rules see through a view.
struct VisionWorld {
    ViewMap game_map;
    ViewEntities entities;
    int32_t round = 0;
    Team own_team = Team::A;
    TeamState own{};
    int32_t own_unit_count = 0;

    // Only the acting unit's team is ever asked for: a view holds no other.
    const TeamState& team(Team t) const {
        if (t != own_team) fault("the vision view holds no figures of the other team");
        return own;
    }
    int32_t unit_count(Team t) const {
        if (t != own_team) fault("the vision view holds no figures of the other team");
        return own_unit_count;
    }
    bool passable_at(Pos p, Team) const { return game_map.in_bounds(p) && passable(game_map, entities, p); }
};

}  // namespace tessar
