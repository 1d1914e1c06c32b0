// The Controller's unit actions: a builder bot's step and repair (with their
// can_ twins), self-destruction, resignation, the team store and indicator
// marks. Every check comes before the first change, so a refusal leaves the
// game as it was.
#include <cstdio>
#include <optional>
#include <string>

#include "../fault.hpp"
#include "../game/refusal_reason.hpp"
#include "method_entry.hpp"
#include "controller_rules.hpp"
#include "methods_results.hpp"

namespace tessar {
namespace {

// Code points of a resignation message that are kept.
constexpr Py_ssize_t kResignMessageLimit = 500;

// self_destruct and resign end the turn at once once they have taken effect.
[[noreturn]] void end_turn() {
    PyErr_SetNone(PyExc_SystemExit);
    throw py::ErrorAlreadySet{};
}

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

py::Ref move(ControllerObject& self, const Args& args) {
    const Direction direction = args[0].direction;
    if (!is_cardinal(direction))
        refuse("Cannot move diagonally: builder bots move only in cardinal directions (N/E/S/W)");
    const auto game = self.game->borrow_mut();
    const std::optional<Pos> target = move_target(*game, self.unit, direction);
    if (!target) {
        std::string why;
        move_target(*game, self.unit, direction, &why);
        refuse("Cannot move", std::move(why));
    }
    game->move_builder_bot(self.unit, *target);
    return none_object();
}

py::Ref can_move(ControllerObject& self, const Args& args) {
    return bool_object(move_target(*self.game->borrow(), self.unit, args[0].direction).has_value());
}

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

py::Ref heal(ControllerObject& self, const Args& args) {
    const Pos target = args[0].pos;
    const auto game = self.game->borrow_mut();
    const Entity* bot = healer_for(*game, self.unit, target);
    if (!bot) {
        std::string why;
        healer_for(*game, self.unit, target, &why);
        refuse("Cannot heal", std::move(why));
    }
    const Team team = bot->team;
    game->team(team).titanium -= kHealCost;
    game->heal_at(target, team);
    Entity* healer = game->entities.get_mut(self.unit);
    if (!healer || !is_unit(healer->kind)) fault("healer is not a unit");
    game->recorder.append(Healed{self.unit, target});
    healer->action_cooldown += 1;
    game->recorder.append(ActionCooldownSet{self.unit, healer->action_cooldown});
    return none_object();
}

py::Ref can_heal(ControllerObject& self, const Args& args) {
    return bool_object(healer_for(*self.game->borrow(), self.unit, args[0].pos) != nullptr);
}

// ------------------------------------------------ leaving the match

py::Ref self_destruct(ControllerObject& self, const Args&) {
    {
        const auto game = self.game->borrow_mut();
        const Entity* unit = find_acting_unit(*game, self.unit);
        if (!unit) refuse("Unknown unit");
        if (!is_unit(unit->kind)) refuse("Unit is not a unit");
        const DeathCauseScope cause(*game, DeathCause::SELF_DESTRUCT, self.unit);
        game->destroy(self.unit);
    }
    end_turn();
}

// The kept head of a resignation message as UTF-8. A lone surrogate, which
// UTF-8 cannot carry into the replay, becomes '?'.
std::string resign_text(PyObject* message) {
    const py::Ref head = py::checked(PyUnicode_Substring(message, 0, kResignMessageLimit));
    const py::Ref bytes = py::checked(PyUnicode_AsEncodedString(head.get(), "utf-8", "replace"));
    return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
}

py::Ref resign(ControllerObject& self, const Args& args) {
    std::optional<std::string> message;
    if (args[0].present) message = resign_text(args[0].object);
    {
        const auto game = self.game->borrow_mut();
        const Entity* unit = find_acting_unit(*game, self.unit);
        if (!unit) refuse("Unknown unit");
        const Team team = unit->team;
        EntityId core = kNone;
        for (const auto& [id, entity] : game->entities) {
            if (entity.kind == EntityType::CORE && entity.team == team) {
                core = id;
                break;
            }
        }
        if (core == kNone) refuse("No core found");
        game->resigned_team = team;
        game->resign_message = std::move(message);
        const DeathCauseScope cause(*game, DeathCause::RESIGNED, self.unit);
        game->destroy(core);
    }
    end_turn();
}

// -------------------------------------------------------- team store

// The binder turns the refusal into a GameError before any other code runs,
// so one buffer per thread holds the formatted text long enough.
[[noreturn]] void refuse_store_index(uint64_t index) {
    thread_local char text[80];
    std::snprintf(text, sizeof text, "store index %llu out of range (0..%d)",
                  static_cast<unsigned long long>(index), kStoreSlots);
    refuse(text);
}

py::Ref read_store(ControllerObject& self, const Args& args) {
    const uint64_t index = args[0].u64;
    if (index >= kStoreSlots) refuse_store_index(index);
    const auto game = self.game->borrow();
    const Entity* unit = find_acting_unit(*game, self.unit);
    if (!unit) refuse("Unknown unit");
    return unsigned_object(game->team(unit->team).store_published[index]);
}

py::Ref write_store(ControllerObject& self, const Args& args) {
    const uint64_t index = args[0].u64;
    if (index >= kStoreSlots) refuse_store_index(index);
    const auto game = self.game->borrow_mut();
    const Entity* unit = find_acting_unit(*game, self.unit);
    if (!unit) refuse("Unknown unit");
    game->team(unit->team).store_pending[index] = static_cast<uint32_t>(args[1].u64);
    return none_object();
}

// ---------------------------------------------------------- indicators

// Marks are recorded as given, with no lookup, so they work even after the
// acting unit is gone.
py::Ref draw_indicator_line(ControllerObject& self, const Args& args) {
    self.game->borrow_mut()->recorder.append(
        IndicatorLine{self.unit, args[0].pos, args[1].pos, args[2].i32, args[3].i32, args[4].i32});
    return none_object();
}

py::Ref draw_indicator_dot(ControllerObject& self, const Args& args) {
    self.game->borrow_mut()->recorder.append(
        IndicatorDot{self.unit, args[0].pos, args[1].i32, args[2].i32, args[3].i32});
    return none_object();
}

constexpr MethodSpec kMethods[] = {
    {"move", move, {{"direction", ArgKind::DIRECTION}}},
    {"can_move", can_move, {{"direction", ArgKind::DIRECTION}}},
    {"heal", heal, {{"position", ArgKind::POSITION}}},
    {"can_heal", can_heal, {{"position", ArgKind::POSITION}}},
    {"self_destruct", self_destruct},
    {"resign", resign, {{"message", ArgKind::OPTIONAL_STR}}},
    {"read_store", read_store, {{"index", ArgKind::U64}}},
    {"write_store", write_store, {{"index", ArgKind::U64}, {"value", ArgKind::U32}}},
    {"draw_indicator_line", draw_indicator_line, {{"pos_a", ArgKind::POSITION}, {"pos_b", ArgKind::POSITION}, {"r", ArgKind::I32}, {"g", ArgKind::I32}, {"b", ArgKind::I32}}},
    {"draw_indicator_dot", draw_indicator_dot, {{"pos", ArgKind::POSITION}, {"r", ArgKind::I32}, {"g", ArgKind::I32}, {"b", ArgKind::I32}}},
};

constexpr auto kBound = bound_methods<kMethods>();

}  // namespace

std::span<const BoundMethod> action_methods() { return kBound; }

}  // namespace tessar
