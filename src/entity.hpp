// The one entity record, tagged by kind. Fields a kind does not use keep
// their zero values; the per-kind tables of vocab.hpp say which apply.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "vocab.hpp"

namespace tessar {

// Identifiers come from one counter per game starting at 1 (items share it),
// so 0 never names an entity or an item and stands for "none".
using EntityId = int32_t;
inline constexpr EntityId kNone = 0;

struct Entity {
    EntityId id = kNone;
    EntityType kind = EntityType::BUILDER_BOT;
    Team team = Team::A;
    Pos pos;  // a core's north-west tile
    int32_t hp = 0;
    int32_t max_hp = 0;
    int32_t action_cooldown = 0;      // units
    int32_t move_cooldown = 0;        // units
    int32_t production_cooldown = 0;  // harvester
    Direction direction = Direction::CENTRE;  // conveyor, splitter, gunner, sentinel
    EntityId stored = kNone;          // conveyor, splitter: the item held
    uint64_t received = 0;            // core: items taken in during this distribution pass

    const KindInfo& kind_info() const { return info(kind); }
};

// A fresh record of a kind: full hit points, zero cooldowns, nothing held.
inline Entity make_entity(EntityId id, EntityType kind, Team team, Pos pos,
                          Direction direction = Direction::CENTRE) {
    Entity e;
    e.id = id;
    e.kind = kind;
    e.team = team;
    e.pos = pos;
    e.hp = e.max_hp = max_hp(kind);
    e.direction = direction;
    return e;
}

// Every unit and building, keyed by identifier. Nothing depends on the
// order of a walk over it.
class EntityTable {
public:
    using Map = std::unordered_map<EntityId, Entity>;

    const Entity* get(EntityId id) const {
        auto it = map_.find(id);
        return it == map_.end() ? nullptr : &it->second;
    }
    Entity* get_mut(EntityId id) {
        auto it = map_.find(id);
        return it == map_.end() ? nullptr : &it->second;
    }
    bool contains(EntityId id) const { return map_.count(id) != 0; }
    // The caller checks that id is free.
    Entity& insert(EntityId id, const Entity& e) { return map_[id] = e; }
    bool remove(EntityId id, Entity* removed = nullptr) {
        auto it = map_.find(id);
        if (it == map_.end()) return false;
        if (removed) *removed = it->second;
        map_.erase(it);
        return true;
    }
    size_t size() const { return map_.size(); }
    Map::const_iterator begin() const { return map_.begin(); }
    Map::const_iterator end() const { return map_.end(); }
    Map::iterator begin() { return map_.begin(); }
    Map::iterator end() { return map_.end(); }

private:
    Map map_;
};

}  // namespace tessar
