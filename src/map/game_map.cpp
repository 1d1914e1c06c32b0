#include "game_map.hpp"

#include <string>

#include "../fault.hpp"

namespace tessar {

namespace {

// How each kind takes part in moving items: where it hands them and from
// where it takes them. Indexed by EntityType code.
enum class OutputShape : uint8_t { NONE, AHEAD, AHEAD_AND_SIDES, ALL_CARDINALS };
enum class AcceptRule : uint8_t { NEVER, ALWAYS, EMPTY_NOT_FROM_AHEAD, EMPTY_FROM_BEHIND };

struct FlowRule {
    OutputShape outputs;
    AcceptRule accepts;
};

constexpr std::array<FlowRule, kEntityTypeCount> kFlow{{
    {OutputShape::NONE, AcceptRule::NEVER},                            // BUILDER_BOT
    {OutputShape::AHEAD, AcceptRule::EMPTY_NOT_FROM_AHEAD},            // CONVEYOR
    {OutputShape::AHEAD_AND_SIDES, AcceptRule::EMPTY_FROM_BEHIND},     // SPLITTER
    {OutputShape::ALL_CARDINALS, AcceptRule::NEVER},                   // HARVESTER
    {OutputShape::NONE, AcceptRule::NEVER},                            // BARRIER
    {OutputShape::NONE, AcceptRule::ALWAYS},                           // CORE
    {OutputShape::NONE, AcceptRule::NEVER},                            // GUNNER
    {OutputShape::NONE, AcceptRule::NEVER},                            // SENTINEL
    {OutputShape::NONE, AcceptRule::NEVER},                            // LAUNCHER
}};

constexpr const FlowRule& flow(EntityType k) { return kFlow[index(k)]; }

[[noreturn]] void out_of_bounds(Pos p) { fault("position out of bounds: " + to_text(p)); }

}  // namespace

GameMap::GameMap(const std::vector<std::vector<Environment>>& envs)
    : width_(envs.empty() ? 0 : static_cast<int32_t>(envs.front().size())),
      height_(static_cast<int32_t>(envs.size())) {
    tiles_.resize(static_cast<size_t>(width_) * static_cast<size_t>(height_));
    for (int32_t y = 0; y < height_; ++y) {
        const auto& row = envs[y];
        // A short row cannot supply its tiles; reading past it would be
        // undefined, so such a map is refused here as well as in the loader.
        if (static_cast<int32_t>(row.size()) < width_)
            fault("map row " + std::to_string(y) + " is shorter than the first row");
        for (int32_t x = 0; x < width_; ++x) {
            Tile& t = at(x, y);
            t.pos = {x, y};
            t.env = row[x];
        }
    }
}

const Tile& GameMap::tile(Pos p) const {
    if (!in_bounds(p)) out_of_bounds(p);
    return at(p.x, p.y);
}

Tile& GameMap::tile_mut(Pos p) {
    if (!in_bounds(p)) out_of_bounds(p);
    return at(p.x, p.y);
}

bool is_tile_empty(const Tile& t) { return t.building == kNone && t.env != Environment::WALL; }

Outputs outputs(const Entity& e) {
    Outputs out;
    switch (flow(e.kind).outputs) {
        case OutputShape::NONE:
            break;
        case OutputShape::AHEAD:
            out.pos[out.count++] = neighbour(e.pos, e.direction);
            break;
        case OutputShape::AHEAD_AND_SIDES: {
            const Direction behind = opposite(e.direction);
            for (Direction d : kCardinals)
                if (d != behind) out.pos[out.count++] = neighbour(e.pos, d);
            break;
        }
        case OutputShape::ALL_CARDINALS:
            for (Direction d : kCardinals) out.pos[out.count++] = neighbour(e.pos, d);
            break;
    }
    return out;
}

bool accepts_from(const Entity& e, Pos from) {
    switch (flow(e.kind).accepts) {
        case AcceptRule::NEVER:
            return false;
        case AcceptRule::ALWAYS:
            return true;
        case AcceptRule::EMPTY_NOT_FROM_AHEAD:
            return from != neighbour(e.pos, e.direction) && e.stored == kNone;
        case AcceptRule::EMPTY_FROM_BEHIND:
            return from == neighbour(e.pos, opposite(e.direction)) && e.stored == kNone;
    }
    return false;
}

void receive_resource(Entity& e, EntityId item) {
    if (!e.kind_info().receiver) fault("receive_resource called on non-receiver entity");
    // A core never fills up: it counts what it took in and the pass credits it.
    if (e.kind == EntityType::CORE)
        ++e.received;
    else
        e.stored = item;
}

void consume_feed(Entity& e) {
    if (!e.kind_info().feeder) fault("consume_feed called on non-feeder entity");
    if (e.kind == EntityType::HARVESTER)
        e.production_cooldown = kHarvesterInterval;
    else
        e.stored = kNone;
}

Entity make_harvester(GameMap& map, EntityId id, Pos p, Team team) {
    Tile& t = map.tile_mut(p);
    // Checked before the tile is marked, so a refused harvester leaves no
    // tile naming an entity that does not exist.
    if (t.env != Environment::ORE_TITANIUM)
        fault("build_harvester called on non-ore tile " + to_text(p) + ": " + to_text(t.env));
    t.building = id;
    return make_entity(id, EntityType::HARVESTER, team, p);
}

}  // namespace tessar
