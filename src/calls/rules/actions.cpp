#include "actions.hpp"

#include <cstdio>
#include <optional>
#include <string>

#include "../../fault.hpp"
#include "../../game.hpp"
#include "../../game/refusal_reason.hpp"
#include "acting_unit.hpp"

namespace tessar::action_rules {
namespace {

// ------------------------------------------------------------- moving

// Where the acting unit would step, or nothing when the move test fails:
// a cardinal step of a builder bot with both cooldowns run out, onto a
// passable tile of the map.
// Given `why`, a failed test says which check failed.
std::optional<Pos> move_target(const Game& game, EntityId unit, Direction direction,
                               std::string* why = nullptr) {
    if (!is_cardinal(direction)) return std::nullopt;
    const Entity* bot = find_acting_unit(game, unit);
    if (!bot || bot->kind != EntityType::BUILDER_BOT) {
        deny(why, [&] { return not_a_builder_bot(bot, "move"); });
        return std::nullopt;
    }
    if (bot->action_cooldown > 0 || bot->move_cooldown > 0) {
        deny(why, [&] { return cooldowns_text(*bot, "moving"); });
        return std::nullopt;
    }
    const Pos target = neighbour(bot->pos, direction);
    if (!game.passable_at(target, bot->team)) {  // false off the map too
        deny(why, [&] {
            return game.game_map.in_bounds(target)
                       ? "tile " + pos_text(target) + " to the " + direction_word(direction) + " holds " +
                             tile_contents(game, target)
                       : off_map_text(game, target);
        });
        return std::nullopt;
    }
    return target;
}

}  // namespace

void move(Game& game, EntityId unit, const CallArgs& args, Answer& out) {
    const Direction direction = args[0].direction;
    if (!is_cardinal(direction))
        refuse("Cannot move diagonally: builder bots move only in cardinal directions (N/E/S/W)");
    const std::optional<Pos> target = move_target(game, unit, direction);
    if (!target) {
        std::string why;
        move_target(game, unit, direction, &why);
        refuse("Cannot move", std::move(why));
    }
    game.move_builder_bot(unit, *target);
    out.set_none();
}

void can_move(const Game& game, EntityId unit, const CallArgs& args, Answer& out) {
    out.set_bool(move_target(game, unit, args[0].direction).has_value());
}

namespace {

// ------------------------------------------------------------ healing

// The healer when the heal test passes for p, else nullptr: a builder bot
// with both cooldowns run out, p an edge neighbour on the map holding a
// damaged entity of its team, and a titanium to pay with.
// Given `why`, a failed test says which check failed.
const Entity* healer_for(const Game& game, EntityId unit, Pos p, std::string* why = nullptr) {
    const Entity* bot = find_acting_unit(game, unit);
    if (!bot || bot->kind != EntityType::BUILDER_BOT) {
        deny(why, [&] { return not_a_builder_bot(bot, "heal"); });
        return nullptr;
    }
    if (bot->action_cooldown > 0 || bot->move_cooldown > 0) {
        deny(why, [&] { return cooldowns_text(*bot, "healing"); });
        return nullptr;
    }
    // On the map first: the adjacency arithmetic then stays far from overflow.
    if (!game.game_map.in_bounds(p)) {
        deny(why, [&] { return off_map_text(game, p); });
        return nullptr;
    }
    if (!orthogonally_adjacent(bot->pos, p)) {
        deny(why, [&] {
            return distance_text("target", p, "builder bot", bot->pos) +
                   "; a bot heals on the four edge-adjacent tiles only";
        });
        return nullptr;
    }
    if (!game.has_healable_at(p, bot->team)) {
        deny(why, [&] {
            return std::string("nothing of team ") + to_text(bot->team) + " on tile " + pos_text(p) +
                   " is damaged (the tile holds " + tile_contents(game, p) + ")";
        });
        return nullptr;
    }
    if (game.team(bot->team).titanium < kHealCost) {
        deny(why, [&] { return titanium_text(bot->team, kHealCost, game.team(bot->team).titanium); });
        return nullptr;
    }
    return bot;
}

}  // namespace

void heal(Game& game, EntityId unit, const CallArgs& args, Answer& out) {
    const Pos target = args[0].pos;
    const Entity* bot = healer_for(game, unit, target);
    if (!bot) {
        std::string why;
        healer_for(game, unit, target, &why);
        refuse("Cannot heal", std::move(why));
    }
    const Team team = bot->team;
    game.team(team).titanium -= kHealCost;
    game.heal_at(target, team);
    Entity* healer = game.entities.get_mut(unit);
    if (!healer || !is_unit(healer->kind)) fault("healer is not a unit");
    game.recorder.append(Healed{unit, target});
    healer->action_cooldown += 1;
    game.recorder.append(ActionCooldownSet{unit, healer->action_cooldown});
    out.set_none();
}

void can_heal(const Game& game, EntityId unit, const CallArgs& args, Answer& out) {
    out.set_bool(healer_for(game, unit, args[0].pos) != nullptr);
}

namespace {

}  // namespace

// ------------------------------------------------ leaving the match

void self_destruct(Game& game, EntityId unit, const CallArgs&, Answer& out) {
    const Entity* e = find_acting_unit(game, unit);
    if (!e) refuse("Unknown unit");
    if (!is_unit(e->kind)) refuse("Unit is not a unit");
    const DeathCauseScope cause(game, DeathCause::SELF_DESTRUCT, unit);
    game.destroy(unit);
    out.kind = AnswerKind::END_TURN;
}

// The message arrives as the kept head of the bot's text, in UTF-8.
void resign(Game& game, EntityId unit, const CallArgs& args, Answer& out) {
    std::optional<std::string> message;
    if (args[0].present) message = std::string(args[0].text_view());
    const Entity* e = find_acting_unit(game, unit);
    if (!e) refuse("Unknown unit");
    const Team team = e->team;
    EntityId core = kNone;
    for (const auto& [id, entity] : game.entities) {
        if (entity.kind == EntityType::CORE && entity.team == team) {
            core = id;
            break;
        }
    }
    if (core == kNone) refuse("No core found");
    game.resigned_team = team;
    game.resign_message = std::move(message);
    const DeathCauseScope cause(game, DeathCause::RESIGNED, unit);
    game.destroy(core);
    out.kind = AnswerKind::END_TURN;
}

// -------------------------------------------------------- team store

// The executor copies the refusal into the answer before any other rule
// runs, so one buffer per thread holds the formatted text long enough.
void refuse_store_index(uint64_t index) {
    thread_local char text[80];
    std::snprintf(text, sizeof text, "store index %llu out of range (0..%d)",
                  static_cast<unsigned long long>(index), kStoreSlots);
    refuse(text);
}

void write_store(Game& game, EntityId unit, const CallArgs& args, Answer& out) {
    const uint64_t index = args[0].u64;
    if (index >= kStoreSlots) refuse_store_index(index);
    const Entity* e = find_acting_unit(game, unit);
    if (!e) refuse("Unknown unit");
    game.team(e->team).store_pending[index] = static_cast<uint32_t>(args[1].u64);
    out.set_none();
}

// ---------------------------------------------------------- indicators

// Marks are recorded as given, with no lookup, so they work even after the
// acting unit is gone.
void draw_indicator_line(Game& game, EntityId unit, const CallArgs& args, Answer& out) {
    game.recorder.append(IndicatorLine{unit, args[0].pos, args[1].pos, args[2].i32, args[3].i32, args[4].i32});
    out.set_none();
}

void draw_indicator_dot(Game& game, EntityId unit, const CallArgs& args, Answer& out) {
    game.recorder.append(IndicatorDot{unit, args[0].pos, args[1].i32, args[2].i32, args[3].i32});
    out.set_none();
}

}  // namespace tessar::action_rules
