// The engine's side of a vision view: what the acting unit's queries could
// return at this moment, gathered with the queries' own scan and visibility
// code.
#include <algorithm>

#include "../rules/acting_unit.hpp"
#include "../rules/nearby.hpp"
#include "../rules/queries.hpp"
#include "view_bytes.hpp"
#include "vision_view.hpp"

namespace tessar {

namespace {

void write_entity(view_bytes::Writer& w, const Entity& e, bool acting) {
    w.i32(e.id);
    w.u8(static_cast<uint8_t>(index(e.kind)));
    w.u8(static_cast<uint8_t>(index(e.team)));
    // A facing and a held item only where a query reads them.
    const bool faces = e.kind_info().facing != Facing::NONE;
    w.u8(static_cast<uint8_t>(index(faces ? e.direction : Direction::CENTRE)));
    w.zeros(1);
    w.i32(e.pos.x);
    w.i32(e.pos.y);
    w.i32(e.hp);
    w.i32(e.max_hp);
    w.i32(query_rules::holds_items(e.kind) ? e.stored : kNone);
    // Only the acting unit's own cooldowns are readable.
    w.i32(acting ? e.action_cooldown : 0);
    w.i32(acting ? e.move_cooldown : 0);
}

}  // namespace

size_t write_vision_view(const Game& game, EntityId unit, std::span<uint8_t> out) {
    const Entity* viewer = find_acting_unit(game, unit);
    if (!viewer || !is_unit(viewer->kind)) return 0;

    // The unit's full scan: the tiles of its vision and who stands on them.
    CallArg full_vision{};
    full_vision.present = false;
    Answer tiles;
    Answer ids;
    nearby_tiles(game, unit, full_vision, tiles);
    nearby_entity_ids(game, unit, full_vision, NearbyKeep::ALL, ids);
    if (tiles.kind != AnswerKind::POSITIONS || ids.kind != AnswerKind::IDS) fault("the vision view's scan failed");

    // Cores the unit sees by the 3x3 rule while none of their tiles is in vision.
    EntityId cores[kMaxViewCores];
    int core_count = 0;
    for (EntityId id : game.unit_order) {
        const Entity* e = game.entities.get(id);
        if (!e || e->kind != EntityType::CORE || !core_seen_by(*viewer, *e)) continue;
        if (std::find(ids.ids, ids.ids + ids.count, id) != ids.ids + ids.count) continue;
        if (core_count == kMaxViewCores) fault("more cores in sight than a vision view holds");
        cores[core_count++] = id;
    }

    const size_t entity_count = static_cast<size_t>(ids.count + core_count);
    const size_t size = kViewHeaderBytes + kViewEntityBytes * entity_count + kViewTileBytes * static_cast<size_t>(tiles.count);
    if (out.size() < size) fault("vision view buffer too small");

    view_bytes::Writer w(out);
    w.u32(kVisionViewMagic);
    w.u16(kVisionViewVersion);
    w.u16(0);
    w.i32(unit);
    w.u8(static_cast<uint8_t>(index(viewer->team)));
    w.zeros(3);
    w.i32(game.round);
    w.i32(game.game_map.width());
    w.i32(game.game_map.height());
    const TeamState& team = game.team(viewer->team);
    w.i32(team.titanium);
    w.i32(team.ammo);
    w.i32(game.unit_count(viewer->team));
    w.i32(team.cost_scale);
    for (uint32_t slot : team.store_published) w.u32(slot);
    w.u32(static_cast<uint32_t>(entity_count));
    w.u32(static_cast<uint32_t>(tiles.count));

    auto entity = [&](EntityId id) {
        const Entity* e = game.entities.get(id);
        if (!e) fault("tile names unknown entity " + std::to_string(id));
        write_entity(w, *e, id == unit);
    };
    for (int i = 0; i < ids.count; ++i) entity(ids.ids[i]);
    for (int i = 0; i < core_count; ++i) entity(cores[i]);
    for (int i = 0; i < tiles.count; ++i) {
        const Tile& t = game.game_map.at(tiles.tiles[i].x, tiles.tiles[i].y);
        w.i32(t.building);
        w.i32(t.builder_bot);
        w.u8(static_cast<uint8_t>(t.env));
        w.zeros(3);
    }
    return w.size();
}

}  // namespace tessar
