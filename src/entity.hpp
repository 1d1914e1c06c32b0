// The one entity record, tagged by kind. Fields a kind does not use keep
// their zero values; the per-kind tables of vocab.hpp say which apply.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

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

// Every unit and building, keyed by identifier. Records live in a map whose
// nodes never move, so a pointer to a record stays valid while others come
// and go; a vector indexed by identifier finds them without hashing (the
// counter hands identifiers out densely from 1). Nothing depends on the order
// of a walk over the table.
class EntityTable {
public:
    using Map = std::unordered_map<EntityId, Entity>;

    EntityTable() = default;
    EntityTable(EntityTable&&) noexcept = default;  // nodes, and so the index, move along
    EntityTable& operator=(EntityTable&&) noexcept = default;
    EntityTable(const EntityTable& other) : map_(other.map_) { reindex(); }
    EntityTable& operator=(const EntityTable& other) {
        if (this != &other) {
            map_ = other.map_;
            reindex();
        }
        return *this;
    }

    const Entity* get(EntityId id) const { return find(id); }
    Entity* get_mut(EntityId id) { return find(id); }
    bool contains(EntityId id) const { return find(id) != nullptr; }
    // The caller checks that id is free.
    Entity& insert(EntityId id, const Entity& e) {
        Entity& stored = map_[id] = e;
        index(id, &stored);
        return stored;
    }
    bool remove(EntityId id, Entity* removed = nullptr) {
        auto it = map_.find(id);
        if (it == map_.end()) return false;
        if (removed) *removed = it->second;
        if (id > 0 && static_cast<size_t>(id) < by_id_.size()) by_id_[static_cast<size_t>(id)] = nullptr;
        map_.erase(it);
        return true;
    }
    size_t size() const { return map_.size(); }
    Map::const_iterator begin() const { return map_.begin(); }
    Map::const_iterator end() const { return map_.end(); }
    Map::iterator begin() { return map_.begin(); }
    Map::iterator end() { return map_.end(); }

private:
    // Identifiers beyond this are only kept in the map.
    static constexpr EntityId kIndexedIds = 1 << 22;

    void index(EntityId id, Entity* e) {
        if (id <= 0 || id >= kIndexedIds) return;
        const size_t slot = static_cast<size_t>(id);
        if (slot >= by_id_.size()) by_id_.resize(slot * 2 + 16, nullptr);
        by_id_[slot] = e;
    }

    void reindex() {
        by_id_.clear();
        for (auto& [id, e] : map_) index(id, &e);
    }

    Entity* find(EntityId id) const {
        if (id > 0 && id < kIndexedIds)
            return static_cast<size_t>(id) < by_id_.size() ? by_id_[static_cast<size_t>(id)] : nullptr;
        auto it = map_.find(id);
        return it == map_.end() ? nullptr : const_cast<Entity*>(&it->second);
    }

    Map map_;
    std::vector<Entity*> by_id_;
};

}  // namespace tessar
