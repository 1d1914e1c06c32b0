// The tile grid and the per-entity hooks that resource distribution uses.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "../entity.hpp"
#include "../fault.hpp"
#include "../vocab.hpp"

namespace tessar {

struct Tile {
    EntityId building = kNone;     // a core's id stands in all four of its tiles
    EntityId builder_bot = kNone;
    Pos pos;
    Environment env = Environment::EMPTY;
};

class GameMap {
public:
    GameMap() = default;
    // Every tile takes its terrain from envs[y][x] for x < width; width is
    // the length of the first row. Rows shorter than that are refused by
    // the map loader before a GameMap is made.
    explicit GameMap(const std::vector<std::vector<Environment>>& envs);

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    bool in_bounds(Pos p) const { return p.x >= 0 && p.y >= 0 && p.x < width_ && p.y < height_; }

    // Fault "position out of bounds: Pos { .. }" off the board.
    const Tile& tile(Pos p) const;
    Tile& tile_mut(Pos p);

    // Unchecked access for walks that stay on the board.
    const Tile& at(int32_t x, int32_t y) const { return tiles_[static_cast<size_t>(y) * width_ + x]; }
    Tile& at(int32_t x, int32_t y) { return tiles_[static_cast<size_t>(y) * width_ + x]; }

private:
    int32_t width_ = 0;
    int32_t height_ = 0;
    std::vector<Tile> tiles_;  // row-major
};

// May a builder bot enter the tile at p (on the board)? Faults with
// "tile building id missing entity N" when the tile names an unknown building.
// A template over the tiles and entities it reads: the game's, or those a
// unit's vision view holds.
template <class Map, class Entities>
bool passable(const Map& map, const Entities& entities, Pos p) {
    const Tile& t = map.tile(p);
    if (t.builder_bot != kNone || t.env == Environment::WALL) return false;
    if (t.building == kNone) return true;
    const Entity* building = entities.get(t.building);
    if (!building) fault("tile building id missing entity " + std::to_string(t.building));
    return is_walkable(building->kind);
}

// Not a wall and no building; a builder bot does not count.
bool is_tile_empty(const Tile& t);

// Up to four positions an entity hands items to, possibly off the board.
struct Outputs {
    std::array<Pos, 4> pos;
    int count = 0;
    const Pos* begin() const { return pos.data(); }
    const Pos* end() const { return pos.data() + count; }
};

Outputs outputs(const Entity& e);
bool accepts_from(const Entity& e, Pos from);
void receive_resource(Entity& e, EntityId item);  // fault for non-receivers
void consume_feed(Entity& e);                      // fault for non-feeders

// Marks the tile and returns the harvester record; faults off the board or
// when the tile is not ore.
Entity make_harvester(GameMap& map, EntityId id, Pos p, Team team);

}  // namespace tessar
