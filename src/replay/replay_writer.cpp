/*
 * Turns the starting map, each round's events and the match result into the protobuf Replay
 * message with protozero, all writing into one shared string buffer. Each EventWriter::add wraps
 * one event in an Event message under the open Turn through add_event, and the inner field number
 * is the event's EventKind. ReplayWriter adds the map before the turns and the result fields after
 * them. Zero scalars go through add_nonzero_int32 and are omitted, while nested messages go
 * through add_present_message so that empty ones still appear. Every helper takes the buffer so
 * that add_present_message can compare its size before and after fill.
 */
#include "replay_writer.hpp"

#include <cstdint>

namespace tessar {
namespace {

using protozero::pbf_builder;
using protozero::pbf_tag_type;

// Field numbers of the replay's messages.
enum class MapTag : pbf_tag_type { width = 1, height = 2, rows = 3, cores = 4 };
enum class TileRowTag : pbf_tag_type { tiles = 1 };
enum class CorePositionTag : pbf_tag_type { id = 1, team = 2, position = 3 };
enum class PosTag : pbf_tag_type { x = 1, y = 2 };

enum class EntityStateTag : pbf_tag_type { entity = 1 };
enum class EntityMovedTag : pbf_tag_type { id = 1, position = 2 };
enum class EntityRemovedTag : pbf_tag_type { id = 1 };
enum class TransfersTag : pbf_tag_type { transfers = 1 };
enum class TransferTag : pbf_tag_type { from = 1, to = 2, resource_id = 3 };
enum class HpChangedTag : pbf_tag_type { id = 1, delta = 2 };
enum class TeamStatsPairTag : pbf_tag_type { a = 1, b = 2 };
enum class CooldownSetTag : pbf_tag_type { id = 1, value = 2 };  // action and move
enum class UnitOutputTag : pbf_tag_type { id = 1, text = 2, timed_out = 4 };
enum class IndicatorLineTag : pbf_tag_type { id = 1, pos_a = 2, pos_b = 3, r = 4, g = 5, b = 6 };
enum class IndicatorDotTag : pbf_tag_type { id = 1, pos = 2, r = 3, g = 4, b = 5 };
enum class TurretShotTag : pbf_tag_type { from = 1, to = 2 };
enum class TargetedActionTag : pbf_tag_type { id = 1, target = 2 };  // Fired, Healed, Built
enum class AmmoConvertedTag : pbf_tag_type { team = 1, amount = 2 };

// Field numbers 2 and 5 have no entry here, so they are never written.
enum class TeamStatsTag : pbf_tag_type {
    titanium = 1,
    titanium_collected = 3,
    titanium_collected_again = 4,
    stores = 6,
    ammo = 7,
};

// Each kind has its own details field, 10 to 24, and the one that is present is how a reader tells
// the entity's kind.
enum class EntityTag : pbf_tag_type {
    id = 1,
    team = 2,
    position = 3,
    hp = 4,
    max_hp = 5,
    builder_bot = 10,
    conveyor = 11,
    splitter = 12,
    harvester = 15,
    barrier = 18,
    core = 20,
    gunner = 21,
    sentinel = 22,
    launcher = 24,
};
enum class BuilderBotDetailsTag : pbf_tag_type { action_cooldown = 1, move_cooldown = 2 };
enum class CarrierDetailsTag : pbf_tag_type { direction = 1, holding = 2 };  // conveyor, splitter
enum class HarvesterDetailsTag : pbf_tag_type { cooldown = 1, reserved_2 = 2 };
enum class CoreDetailsTag : pbf_tag_type { action_cooldown = 1 };
enum class TurretDetailsTag : pbf_tag_type { direction = 1 };  // gunner, sentinel

// proto3 leaves a zero scalar out.
template <typename Tag>
void add_nonzero_int32(pbf_builder<Tag>& message, Tag tag, int32_t value) {
    // Only an exact zero is skipped, and negative values are still written. For example, hp 0
    // leaves the field out, and a reader sees the proto3 default.
    if (value != 0) message.add_int32(tag, value);
}

int32_t replay_code(Direction d) { return kReplayDirectionCode[index(d)]; }
int32_t team_code(Team t) { return index(t); }

template <typename ParentTag>
void add_pos(pbf_builder<ParentTag>& parent, const std::string& buffer, ParentTag tag, Pos p) {
    // A position is always present, even at the origin. Pos{0, 3} writes only y = 3, and Pos{0, 0}
    // writes an empty Pos message rather than nothing.
    add_present_message<PosTag>(parent, buffer, tag, [&](pbf_builder<PosTag>& pos) {
        add_nonzero_int32(pos, PosTag::x, p.x);
        add_nonzero_int32(pos, PosTag::y, p.y);
    });
}

// The details field names the entity's kind, so it is written even when empty.
template <typename DetailsTag, typename Fill>
void add_details(pbf_builder<EntityTag>& entity, const std::string& buffer, EntityTag tag,
                 Fill&& fill) {
    add_present_message<DetailsTag>(entity, buffer, tag, fill);
}

void add_kind_details(pbf_builder<EntityTag>& entity, const std::string& buffer,
                      const Entity& e) {
    // A kind with no case here adds no details field at all.
    switch (e.kind) {
    case EntityType::BUILDER_BOT:
        add_details<BuilderBotDetailsTag>(entity, buffer, EntityTag::builder_bot, [&](auto& d) {
            add_nonzero_int32(d, BuilderBotDetailsTag::action_cooldown, e.action_cooldown);
            add_nonzero_int32(d, BuilderBotDetailsTag::move_cooldown, e.move_cooldown);
        });
        return;
    case EntityType::CONVEYOR:
    case EntityType::SPLITTER: {
        const EntityTag tag =
            e.kind == EntityType::CONVEYOR ? EntityTag::conveyor : EntityTag::splitter;
        add_details<CarrierDetailsTag>(entity, buffer, tag, [&](auto& d) {
            add_nonzero_int32(d, CarrierDetailsTag::direction, replay_code(e.direction));
            // holding is 1 when the carrier stores anything other than kNone, and it is left out
            // when 0.
            add_nonzero_int32(d, CarrierDetailsTag::holding, e.stored != kNone ? 1 : 0);
        });
        return;
    }
    case EntityType::HARVESTER:
        add_details<HarvesterDetailsTag>(entity, buffer, EntityTag::harvester, [&](auto& d) {
            add_nonzero_int32(d, HarvesterDetailsTag::cooldown, e.production_cooldown);
            // Field 2 is written as 1 on every harvester, even when the cooldown is 0, so this
            // details message always has content.
            d.add_int32(HarvesterDetailsTag::reserved_2, 1);
        });
        return;
    case EntityType::BARRIER:
        // Barrier details have no fields, so the empty message is written directly instead of
        // through add_details.
        entity.add_message(EntityTag::barrier, "", 0);
        return;
    case EntityType::CORE:
        add_details<CoreDetailsTag>(entity, buffer, EntityTag::core, [&](auto& d) {
            add_nonzero_int32(d, CoreDetailsTag::action_cooldown, e.action_cooldown);
        });
        return;
    case EntityType::GUNNER:
    case EntityType::SENTINEL: {
        const EntityTag tag =
            e.kind == EntityType::GUNNER ? EntityTag::gunner : EntityTag::sentinel;
        add_details<TurretDetailsTag>(entity, buffer, tag, [&](auto& d) {
            add_nonzero_int32(d, TurretDetailsTag::direction, replay_code(e.direction));
        });
        return;
    }
    case EntityType::LAUNCHER:
        entity.add_message(EntityTag::launcher, "", 0);
        return;
    }
}

void add_entity(pbf_builder<EntityStateTag>& state, const std::string& buffer, const Entity& e) {
    // The entity gets its own Entity message inside EntityState. Its team is left out when the
    // team code is 0, and hp or max_hp is left out when it is 0.
    add_present_message<EntityTag>(state, buffer, EntityStateTag::entity, [&](auto& entity) {
        add_nonzero_int32(entity, EntityTag::id, e.id);
        add_nonzero_int32(entity, EntityTag::team, team_code(e.team));
        add_pos(entity, buffer, EntityTag::position, e.pos);
        add_nonzero_int32(entity, EntityTag::hp, e.hp);
        add_nonzero_int32(entity, EntityTag::max_hp, e.max_hp);
        add_kind_details(entity, buffer, e);
    });
}

void add_team_stats(pbf_builder<TeamStatsPairTag>& pair, const std::string& buffer,
                    TeamStatsPairTag tag, const TeamStats& stats) {
    add_present_message<TeamStatsTag>(pair, buffer, tag, [&](auto& team) {
        add_nonzero_int32(team, TeamStatsTag::titanium, stats.titanium);
        add_nonzero_int32(team, TeamStatsTag::titanium_collected, stats.titanium_collected);
        // Field 4 takes the same titanium_collected value as field 3.
        add_nonzero_int32(team, TeamStatsTag::titanium_collected_again, stats.titanium_collected);
        team.add_packed_uint32(TeamStatsTag::stores, stats.stores.begin(), stats.stores.end());
        add_nonzero_int32(team, TeamStatsTag::ammo, stats.ammo);
    });
}

// One Event message holding one kind's message; the kind's field is present
// even when its message has no fields.
template <typename Tag, typename Fill>
void add_event(pbf_builder<TurnTag>& turn, const std::string& buffer, EventKind kind,
               Fill&& fill) {
    // The Event message opens on the Turn and closes when event goes out of scope. It is never
    // dropped as empty, because add_present_message always writes at least the kind's key. The
    // EventKind value serves as the field number inside Event.
    protozero::pbf_writer event{turn, pbf_tag_type(TurnTag::events)};
    add_present_message<Tag>(event, buffer, kind, fill);
}

template <typename Tag>
void add_targeted_action(pbf_builder<TurnTag>& turn, const std::string& buffer, EventKind kind,
                         EntityId id, Pos target) {
    // Fired, Healed and Built share this shape and tag set, so only the EventKind tells them
    // apart.
    add_event<Tag>(turn, buffer, kind, [&](auto& m) {
        add_nonzero_int32(m, Tag::id, id);
        add_pos(m, buffer, Tag::target, target);
    });
}

template <typename Tag>
void add_cooldown_set(pbf_builder<TurnTag>& turn, const std::string& buffer, EventKind kind,
                      EntityId id, int32_t value) {
    // Action and move cooldowns share CooldownSetTag and differ only in the EventKind they are
    // filed under.
    add_event<Tag>(turn, buffer, kind, [&](auto& m) {
        add_nonzero_int32(m, Tag::id, id);
        add_nonzero_int32(m, Tag::value, value);
    });
}

}  // namespace

void EventWriter::add(const EntityState& event) {
    // The entity is nested two levels deep: Event, then EntityState, then Entity.
    add_event<EntityStateTag>(turn_, buffer_, EventKind::ENTITY_STATE,
                              [&](auto& m) { add_entity(m, buffer_, event.entity); });
}

void EventWriter::add(const EntityMoved& event) {
    add_event<EntityMovedTag>(turn_, buffer_, EventKind::ENTITY_MOVED, [&](auto& m) {
        add_nonzero_int32(m, EntityMovedTag::id, event.id);
        add_pos(m, buffer_, EntityMovedTag::position, event.position);
    });
}

void EventWriter::add(const EntityRemoved& event) {
    add_event<EntityRemovedTag>(turn_, buffer_, EventKind::ENTITY_REMOVED, [&](auto& m) {
        add_nonzero_int32(m, EntityRemovedTag::id, event.id);
    });
}

void EventWriter::add(std::span<const Transfer> transfers) {
    // Every transfer in the span goes into a single TRANSFERS event as repeated Transfer messages,
    // and an empty span still yields the event with an empty message. Unlike the other scalars,
    // resource_id is written even when it is 0.
    add_event<TransfersTag>(turn_, buffer_, EventKind::TRANSFERS, [&](auto& m) {
        for (const Transfer& t : transfers) {
            add_present_message<TransferTag>(m, buffer_, TransfersTag::transfers, [&](auto& one) {
                add_pos(one, buffer_, TransferTag::from, t.from);
                add_pos(one, buffer_, TransferTag::to, t.to);
                one.add_int32(TransferTag::resource_id, t.resource_id);  // has presence
            });
        }
    });
}

void EventWriter::add(const HpChanged& event) {
    // delta may be negative and is written unless it is exactly 0.
    add_event<HpChangedTag>(turn_, buffer_, EventKind::HP_CHANGED, [&](auto& m) {
        add_nonzero_int32(m, HpChangedTag::id, event.id);
        add_nonzero_int32(m, HpChangedTag::delta, event.delta);
    });
}

void EventWriter::add(const TeamStatsPair& event) {
    add_event<TeamStatsPairTag>(turn_, buffer_, EventKind::TEAM_STATS, [&](auto& m) {
        // Teams a and b each get their own TeamStats message, which is present even when every
        // stat is zero.
        add_team_stats(m, buffer_, TeamStatsPairTag::a, event.a);
        add_team_stats(m, buffer_, TeamStatsPairTag::b, event.b);
    });
}

void EventWriter::add(const ActionCooldownSet& event) {
    add_cooldown_set<CooldownSetTag>(turn_, buffer_, EventKind::ACTION_COOLDOWN, event.id,
                                     event.value);
}

void EventWriter::add(const MoveCooldownSet& event) {
    add_cooldown_set<CooldownSetTag>(turn_, buffer_, EventKind::MOVE_COOLDOWN, event.id,
                                     event.value);
}

void EventWriter::add(const UnitOutputView& event) {
    add_event<UnitOutputTag>(turn_, buffer_, EventKind::UNIT_OUTPUT, [&](auto& m) {
        add_nonzero_int32(m, UnitOutputTag::id, event.id);
        // Empty text leaves the text field out entirely, and timed_out appears only when true.
        // Field 3 is never written.
        if (!event.text.empty())
            m.add_string(UnitOutputTag::text, event.text.data(), event.text.size());
        if (event.timed_out) m.add_bool(UnitOutputTag::timed_out, true);
    });
}

void EventWriter::add(const IndicatorLine& event) {
    // Each colour channel is omitted when 0. A black line with both ends at the origin still
    // writes the id and two empty Pos messages.
    add_event<IndicatorLineTag>(turn_, buffer_, EventKind::INDICATOR_LINE, [&](auto& m) {
        add_nonzero_int32(m, IndicatorLineTag::id, event.id);
        add_pos(m, buffer_, IndicatorLineTag::pos_a, event.pos_a);
        add_pos(m, buffer_, IndicatorLineTag::pos_b, event.pos_b);
        add_nonzero_int32(m, IndicatorLineTag::r, event.r);
        add_nonzero_int32(m, IndicatorLineTag::g, event.g);
        add_nonzero_int32(m, IndicatorLineTag::b, event.b);
    });
}

void EventWriter::add(const IndicatorDot& event) {
    add_event<IndicatorDotTag>(turn_, buffer_, EventKind::INDICATOR_DOT, [&](auto& m) {
        add_nonzero_int32(m, IndicatorDotTag::id, event.id);
        add_pos(m, buffer_, IndicatorDotTag::pos, event.pos);
        add_nonzero_int32(m, IndicatorDotTag::r, event.r);
        add_nonzero_int32(m, IndicatorDotTag::g, event.g);
        add_nonzero_int32(m, IndicatorDotTag::b, event.b);
    });
}

void EventWriter::add(const TurretShot& event) {
    // A turret shot carries no id, only its two positions, and both are always present.
    add_event<TurretShotTag>(turn_, buffer_, EventKind::TURRET_SHOT, [&](auto& m) {
        add_pos(m, buffer_, TurretShotTag::from, event.from);
        add_pos(m, buffer_, TurretShotTag::to, event.to);
    });
}

void EventWriter::add(const Fired& event) {
    add_targeted_action<TargetedActionTag>(turn_, buffer_, EventKind::FIRED, event.id,
                                           event.target);
}

void EventWriter::add(const AmmoConverted& event) {
    add_event<AmmoConvertedTag>(turn_, buffer_, EventKind::AMMO_CONVERTED, [&](auto& m) {
        // The team is left out when its code is 0, and so is an amount of 0.
        add_nonzero_int32(m, AmmoConvertedTag::team, team_code(event.team));
        add_nonzero_int32(m, AmmoConvertedTag::amount, event.amount);
    });
}

void EventWriter::add(const Healed& event) {
    add_targeted_action<TargetedActionTag>(turn_, buffer_, EventKind::HEALED, event.id,
                                           event.target);
}

void EventWriter::add(const Built& event) {
    add_targeted_action<TargetedActionTag>(turn_, buffer_, EventKind::BUILT, event.id,
                                           event.target);
}

void ReplayWriter::add_map(const LoadedMap& start) {
    // The map is the first top-level field, so add_map must run before any add_turn.
    add_present_message<MapTag>(replay_, buffer_, ReplayTag::map, [&](auto& map) {
        const auto& rows = start.tiles;
        // Width is the first row's length. With no rows, both width and height are 0 and are left
        // out.
        add_nonzero_int32(map, MapTag::width,
                          rows.empty() ? 0 : static_cast<int32_t>(rows.front().size()));
        add_nonzero_int32(map, MapTag::height, static_cast<int32_t>(rows.size()));
        for (const auto& row : rows) {
            // Each row becomes its own TileRow with packed tiles, and a row is present even when
            // it has no tiles.
            add_present_message<TileRowTag>(map, buffer_, MapTag::rows, [&](auto& tile_row) {
                tile_row.add_packed_int32(TileRowTag::tiles, row.begin(), row.end());
            });
        }
        // Game creation numbers the cores from 1 in this same order.
        int32_t core_id = 0;
        for (const CorePlacement& core : start.cores) {
            // The counter is incremented before use, so the first core gets id 1: three cores
            // become ids 1, 2 and 3.
            ++core_id;
            add_present_message<CorePositionTag>(map, buffer_, MapTag::cores, [&](auto& c) {
                add_nonzero_int32(c, CorePositionTag::id, core_id);
                add_nonzero_int32(c, CorePositionTag::team, team_code(core.team));
                add_pos(c, buffer_, CorePositionTag::position, core.pos);
            });
        }
    });
}

void ReplayWriter::add_result(std::optional<Team> winner, std::string_view win_condition,
                              const std::optional<std::string>& resign_message) {
    // winner and resign_message have presence: written when set, even if 0 or "".
    if (winner) replay_.add_int32(ReplayTag::winner, team_code(*winner));
    if (resign_message) replay_.add_string(ReplayTag::resign_message, *resign_message);
    // win_condition is written on every call, so an empty string still yields the field with
    // length 0.
    replay_.add_string(ReplayTag::win_condition, win_condition.data(), win_condition.size());
}

}  // namespace tessar
