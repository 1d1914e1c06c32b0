// Ammunition, turret reach, firing, rotation and launching. Each action
// runs the very test its can_ twin answers with, so the two always agree.
#include <optional>
#include <vector>

#include "../fault.hpp"
#include "../game.hpp"
#include "../game/refusal_reason.hpp"
#include "../game/turret.hpp"
#include "method_entry.hpp"
#include "controller.hpp"
#include "controller_rules.hpp"
#include "methods_results.hpp"
#include "py_convert.hpp"

namespace tessar {
namespace {

// The map's size, read under the borrow with the tiles: positions are made
// after it is released, since making one may run bot code.
struct MapSize {
    // Zero until size_of fills it in under the borrow.
    int32_t width = 0, height = 0;
};
// Copies both dimensions, so the borrow can end before any position object is made.
MapSize size_of(const Game& game) { return {game.game_map.width(), game.game_map.height()}; }

// Called after the borrow has ended. Each slot takes ownership of the new reference from
// positions.at, so the list holds one position per tile, in the order of tiles.
py::Ref positions_list(const std::vector<Pos>& tiles, MapSize map) {
    Positions positions(map.width, map.height);
    py::Ref list = py::checked(PyList_New(static_cast<Py_ssize_t>(tiles.size())));
    for (size_t i = 0; i < tiles.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), positions.at(tiles[i].x, tiles[i].y).release());
    return list;
}

// ------------------------------------------------------------ ammunition

int32_t amount_arg(const Args& args) {
    // kAmount is an OBJECT parameter, so the raw object is converted here, before any borrow is
    // taken.
    try {
        return extract_i32(args[0].object);
    } catch (const py::ErrorAlreadySet&) {
        // A conversion error is rethrown as an error about the amount parameter.
        rethrow_for_parameter("amount");
    }
}

// Why `core` may not convert `amount` titanium now, or nullptr if it may.
const char* conversion_refusal(const Game& game, const Entity* core, int32_t amount) {
    // A missing unit and a unit that is not a core get the same text.
    if (core == nullptr || core->kind != EntityType::CORE) return "Only the core can convert ammo";
    const TeamState& team = game.team(core->team);
    // One conversion per team per round.
    if (amount <= 0 || team.titanium < amount || team.last_conversion_round == game.round)
        return "Cannot convert ammo";
    // Null means the conversion is allowed. For example, with 50 titanium an amount of 20 passes
    // in a round with no conversion yet, while 0, 60, or a second call in the same round is
    // refused.
    return nullptr;
}

py::Ref get_global_ammo(ControllerObject& self, const Args&) {
    // Read under the borrow and turned into a Python int after the borrow ends.
    int32_t ammo = 0;
    {
        auto game = self.game->borrow();
        const Entity* unit = find_acting_unit(*game, self.unit);
        // A missing acting unit is an engine fault here, not a refusal.
        if (unit == nullptr) fault("unknown unit");
        ammo = game->team(unit->team).ammo;
    }
    return py::checked(PyLong_FromLong(ammo));
}

py::Ref can_convert_ammo(ControllerObject& self, const Args& args) {
    // Converted before the shared borrow, as in convert_ammo. Both then run conversion_refusal on
    // the same inputs, so they agree.
    const int32_t amount = amount_arg(args);
    auto game = self.game->borrow();
    const Entity* core = find_acting_unit(*game, self.unit);
    return bool_object(conversion_refusal(*game, core, amount) == nullptr);
}

py::Ref convert_ammo(ControllerObject& self, const Args& args) {
    const int32_t amount = amount_arg(args);
    auto game = self.game->borrow_mut();
    const Entity* core = find_acting_unit(*game, self.unit);
    // refuse throws, so convert_ammo runs only once the test has passed, which also means core is
    // a real core whose team can be read.
    if (const char* refusal = conversion_refusal(*game, core, amount)) refuse(refusal);
    game->convert_ammo(core->team, amount);
    return none_object();
}

// ----------------------------------------------------------------- reach

py::Ref get_gunner_target(ControllerObject& self, const Args&) {
    std::optional<Pos> target;
    MapSize map;
    {
        auto game = self.game->borrow();
        const Entity* unit = find_acting_unit(*game, self.unit);
        // refuse_unknown_id throws, so unit is non-null from here on.
        if (unit == nullptr) refuse_unknown_id(self.unit);
        if (unit->kind != EntityType::GUNNER) refuse("Unit is not a gunner");
        // Empty when nothing stands on the gunner's line, in which case the method returns None.
        target = gunner_target(*game, self.unit);
        map = size_of(*game);
    }
    // The position object is made only after the borrow's scope has closed.
    return target ? Positions(map.width, map.height).at(target->x, target->y) : none_object();
}

py::Ref get_attackable_tiles(ControllerObject& self, const Args&) {
    std::vector<Pos> tiles;
    MapSize map;
    {
        auto game = self.game->borrow();
        const Entity* unit = find_acting_unit(*game, self.unit);
        if (unit == nullptr) refuse_unknown_id(self.unit);
        // Any turret kind passes this check, launchers included.
        if (!is_turret(unit->kind)) refuse("Unit is not a turret");
        tiles = attackable_tiles(*game, self.unit);
        map = size_of(*game);
    }
    return positions_list(tiles, map);
}

py::Ref get_attackable_tiles_from(ControllerObject& self, const Args& args) {
    std::vector<Pos> tiles;
    MapSize map;
    {
        auto game = self.game->borrow();
        // No acting unit is consulted: reach is computed for the given position, facing and turret
        // type on the current map.
        tiles = reach_from(*game, args[0].pos, args[1].direction, args[2].turret);
        map = size_of(*game);
    }
    return positions_list(tiles, map);
}

py::Ref can_fire_from(ControllerObject& self, const Args& args) {
    auto game = self.game->borrow();
    // Like get_attackable_tiles_from, this needs no acting unit.
    return bool_object(can_attack_from(*game, args[0].pos, args[1].direction, args[2].turret, args[3].pos));
}

// ---------------------------------------------------------------- firing

// A builder bot hits a building on one of its four edge neighbours. Given
// `why`, this test and the next say which check failed.
bool bot_shot_allowed(const Game& game, const Entity& bot, Pos target, std::string* why = nullptr) {
    // The first failing check is the one reported. For example, a bot on cooldown that also aims
    // off the map hears only about the cooldown.
    if (bot.action_cooldown > 0 || bot.move_cooldown > 0)
        return deny(why, [&] { return cooldowns_text(bot, "firing"); });
    // Bounds first: the adjacency test subtracts coordinates.
    if (!game.game_map.in_bounds(target)) return deny(why, [&] { return off_map_text(game, target); });
    // Edge neighbours only, so a diagonal target fails here.
    if (!orthogonally_adjacent(bot.pos, target))
        return deny(why, [&] {
            return distance_text("target", target, "builder bot", bot.pos) +
                   "; a bot fires at the four edge-adjacent tiles only";
        });
    // Titanium is checked before the tile, so a bot short of titanium that aims at an empty tile
    // is told about titanium.
    if (game.team(bot.team).titanium < kBotShotCost)
        return deny(why, [&] { return titanium_text(bot.team, kBotShotCost, game.team(bot.team).titanium); });
    // Only whether the tile holds a building is tested here.
    if (game.game_map.tile(target).building == kNone)
        return deny(why, [&] { return "tile " + pos_text(target) + " has no building to hit"; });
    return true;
}

// Why a ready turret's shot at target misses its reach.
std::string out_of_reach_text(const Game& game, const Entity& turret, Pos target) {
    // Names the turret's kind, position and facing, so the bot can see which aim was assumed.
    std::string text = "target " + pos_text(target) + " is not what the " + kind_word(turret.kind) + " at " +
                       pos_text(turret.pos) + " facing " + direction_word(turret.direction) + " can hit";
    if (turret.kind == EntityType::GUNNER) {
        // For a gunner, the reason adds the first occupied tile on its line, or says that none
        // exists.
        const std::optional<Pos> first = gunner_target(game, turret.id);
        text += first ? "; a gunner hits the first occupied tile on its line, here " + pos_text(*first)
                      : "; nothing stands on its line";
    }
    return text;
}

// Whether u may fire at target now; a ready launcher is told to launch.
bool fire_test(const Game& game, EntityId unit, Pos target, std::string* why = nullptr) {
    const Entity* u = find_acting_unit(game, unit);
    // Each failing check returns deny's result as the test's answer; deny also fills in the reason
    // when `why` is given.
    if (u == nullptr) return deny(why, [&] { return std::string("the acting unit is gone"); });
    // Builder bots take the separate test for a shot paid in titanium.
    if (u->kind == EntityType::BUILDER_BOT) return bot_shot_allowed(game, *u, target, why);
    if (!is_turret(u->kind))
        return deny(why, [&] { return std::string("a ") + kind_word(u->kind) + " has no weapon"; });
    // Turrets check only their action cooldown, while bots check both cooldowns.
    if (u->action_cooldown > 0)
        return deny(why, [&] {
            return "the " + std::string(kind_word(u->kind)) + "'s action cooldown is " +
                   std::to_string(u->action_cooldown) + "; it fires at 0";
        });
    // Ammo is pooled per team: a shot costs the kind's turret_info ammo_cost out of the team's
    // total.
    if (game.team(u->team).ammo < turret_info(u->kind).ammo_cost)
        return deny(why, [&] {
            return "a " + std::string(kind_word(u->kind)) + " shot takes " +
                   std::to_string(turret_info(u->kind).ammo_cost) + " ammo; team " + to_text(u->team) +
                   " has " + std::to_string(game.team(u->team).ammo);
        });
    bool valid = false;
    switch (u->kind) {
        // A launcher reaches this only after its cooldown and ammo checks pass. Even can_fire then
        // raises this refusal instead of answering False, while a launcher still on cooldown just
        // gets False.
        case EntityType::LAUNCHER: refuse("Use can_launch() for launchers, not can_fire()");
        case EntityType::SENTINEL: valid = sentinel_target_valid(game, unit, target); break;
        // Any other turret kind that reaches here is checked as a gunner.
        default: valid = gunner_target_valid(game, unit, target); break;
    }
    // On a miss, deny supplies the explanation of the turret's reach and the false result.
    return valid || deny(why, [&] { return out_of_reach_text(game, *u, target); });
}

void fire_bot_shot(Game& game, EntityId bot, Pos target) {
    // Titanium is paid before the hit lands; fire_test has already confirmed both the titanium and
    // the building.
    game.team(game.entities.get(bot)->team).titanium -= kBotShotCost;
    game.damage_building_at(target, kBotShotDamage);
    game.recorder.append(Fired{bot, target});
    // Looked up again: the shot may have removed the building it hit.
    Entity& shooter = *game.entities.get_mut(bot);
    // The test required a cooldown of 0, so this sets it to 1, and the new value is recorded.
    shooter.action_cooldown += 1;
    game.recorder.append(ActionCooldownSet{bot, shooter.action_cooldown});
}

py::Ref can_fire(ControllerObject& self, const Args& args) {
    auto game = self.game->borrow();
    return bool_object(fire_test(*game, self.unit, args[0].pos));
}

py::Ref fire(ControllerObject& self, const Args& args) {
    const Pos target = args[0].pos;
    auto game = self.game->borrow_mut();
    const Entity* u = find_acting_unit(*game, self.unit);
    if (u == nullptr) refuse("Unknown id");
    const EntityType kind = u->kind;
    // These kind checks run before fire_test, so fire gives its own refusals for launchers and for
    // units with no weapon, instead of fire_test's can_fire wording.
    if (kind == EntityType::LAUNCHER) refuse("Use launch() for launchers, not fire()");
    if (kind != EntityType::BUILDER_BOT && kind != EntityType::GUNNER && kind != EntityType::SENTINEL)
        refuse("Unit cannot fire");
    // Run a second time only on failure: the second run, with `why`, writes the reason under the
    // same borrow.
    if (!fire_test(*game, self.unit, target)) {
        std::string why;
        fire_test(*game, self.unit, target, &why);
        refuse("Cannot fire", std::move(why));
    }
    // Held across the shot, so any deaths it causes fall within the SHOT scope naming this unit.
    const DeathCauseScope cause(*game, DeathCause::SHOT, self.unit);
    // The kind checks above leave only these three kinds, so the default case is the sentinel.
    switch (kind) {
        case EntityType::BUILDER_BOT: fire_bot_shot(*game, self.unit, target); break;
        case EntityType::GUNNER: fire_gunner(*game, self.unit, target); break;
        default: fire_sentinel(*game, self.unit, target); break;
    }
    return none_object();
}

// -------------------------------------------------------------- rotation

const char* rotation_refusal(const Game& game, EntityId unit, Direction d) {
    const Entity* g = find_acting_unit(game, unit);
    // Only a gunner rotates.
    if (g == nullptr || g->kind != EntityType::GUNNER) return "Unit is not a gunner";
    // CENTRE and the current facing are both rejected; for example, a gunner facing north that is
    // asked to face north is refused.
    if (d == Direction::CENTRE || d == g->direction)
        return "Rotate direction must be a different compass direction";
    // Only the action cooldown is checked, and the refusal text gives no reason.
    if (g->action_cooldown > 0) return "Cannot rotate";
    if (game.team(g->team).titanium < kRotationCost) return "Not enough titanium to rotate";
    return nullptr;
}

py::Ref can_rotate(ControllerObject& self, const Args& args) {
    auto game = self.game->borrow();
    // Uses the same test as rotate, so the two agree.
    return bool_object(rotation_refusal(*game, self.unit, args[0].direction) == nullptr);
}

py::Ref rotate(ControllerObject& self, const Args& args) {
    auto game = self.game->borrow_mut();
    if (const char* refusal = rotation_refusal(*game, self.unit, args[0].direction)) refuse(refusal);
    rotate_gunner(*game, self.unit, args[0].direction);
    return none_object();
}

// ------------------------------------------------------------- launching

// Given `why`, a failed test says which check failed.
bool launch_test(const Game& game, EntityId unit, Pos bot_pos, Pos target, std::string* why = nullptr) {
    const Entity* l = find_acting_unit(game, unit);
    if (l == nullptr || l->kind != EntityType::LAUNCHER)
        return deny(why, [&] { return std::string("only launchers launch"); });
    // Unlike a builder bot, a launcher checks only its action cooldown.
    if (l->action_cooldown > 0)
        return deny(why, [&] {
            return "the launcher's action cooldown is " + std::to_string(l->action_cooldown) + "; it launches at 0";
        });
    // The thrown bot stands on the launcher's tile or one of its eight neighbours.
    if (!game.game_map.in_bounds(bot_pos) || distance_sq(l->pos, bot_pos) > 2)
        return deny(why, [&] {
            return "bot_pos " + pos_text(bot_pos) + " is not the launcher's tile " + pos_text(l->pos) +
                   " or one of its eight neighbours";
        });
    // This is reached only when bot_pos is on the map and within squared distance 2 of the
    // launcher. A diagonal neighbour one step away on each axis gives 2 and passes; a tile two
    // steps away in a line gives 4 and fails.
    if (game.game_map.tile(bot_pos).builder_bot == kNone)
        return deny(why, [&] { return "no builder bot stands on " + pos_text(bot_pos); });
    // Reach is tested before passability, so a target that is both out of reach and blocked is
    // reported as out of reach.
    if (!launcher_target_valid(game, unit, target))
        return deny(why, [&] {
            return "target " + pos_text(target) + " is out of the launcher's reach from " + pos_text(l->pos);
        });
    // passable_at is also false off the map; the text then describes the off-map position instead
    // of the tile.
    if (!game.passable_at(target, l->team))
        return deny(why, [&] {
            return game.game_map.in_bounds(target) ? "tile " + pos_text(target) + " holds " + tile_contents(game, target)
                                                   : off_map_text(game, target);
        });
    return true;
}

py::Ref can_launch(ControllerObject& self, const Args& args) {
    auto game = self.game->borrow();
    return bool_object(launch_test(*game, self.unit, args[0].pos, args[1].pos));
}

py::Ref launch(ControllerObject& self, const Args& args) {
    const Pos bot_pos = args[0].pos;
    const Pos target = args[1].pos;
    auto game = self.game->borrow_mut();
    const Entity* u = find_acting_unit(*game, self.unit);
    if (u == nullptr) refuse("Unknown id");
    // Gunners and sentinels get their own refusal before the general test, whose text would say
    // only that launchers launch.
    if (u->kind == EntityType::GUNNER || u->kind == EntityType::SENTINEL) refuse("Unit is not a launcher");
    if (u->kind != EntityType::LAUNCHER) refuse("Unit is not a turret");
    if (!launch_test(*game, self.unit, bot_pos, target)) {
        std::string why;
        launch_test(*game, self.unit, bot_pos, target, &why);
        refuse("Cannot launch", std::move(why));
    }
    // The bot id is taken from the tile the test just checked. A tile without one would mean the
    // test and the tile disagree, which is treated as an engine fault.
    const EntityId bot = game->game_map.tile(bot_pos).builder_bot;
    if (bot == kNone) fault("can_launch was true but no builder bot at bot_pos");
    // launch_test has already checked the launcher, the thrown bot's tile and the target passed in
    // here.
    fire_launcher(*game, self.unit, bot, target);
    return none_object();
}

// Shared parameter rows; their names are the keywords the binder accepts.
constexpr Param kPosition{"position", ArgKind::POSITION};
constexpr Param kDirection{"direction", ArgKind::DIRECTION};
constexpr Param kTurretType{"turret_type", ArgKind::TURRET_TYPE};
constexpr Param kTarget{"target", ArgKind::POSITION};
constexpr Param kBotPos{"bot_pos", ArgKind::POSITION};
// An OBJECT kind, so the raw object reaches amount_arg, which converts it.
constexpr Param kAmount{"amount", ArgKind::OBJECT};

// Rows without a parameter list take no arguments. get_attackable_tiles_from and can_fire_from
// describe a turret given in the arguments and need no acting unit.
constexpr MethodSpec kMethods[] = {
    {"get_global_ammo", get_global_ammo},
    {"can_convert_ammo", can_convert_ammo, {kAmount}},
    {"convert_ammo", convert_ammo, {kAmount}},
    {"get_gunner_target", get_gunner_target},
    {"get_attackable_tiles", get_attackable_tiles},
    {"get_attackable_tiles_from", get_attackable_tiles_from, {kPosition, kDirection, kTurretType}},
    {"can_fire", can_fire, {kTarget}},
    {"can_fire_from", can_fire_from, {kPosition, kDirection, kTurretType, kTarget}},
    {"fire", fire, {kTarget}},
    {"can_rotate", can_rotate, {kDirection}},
    {"rotate", rotate, {kDirection}},
    {"can_launch", can_launch, {kBotPos, kTarget}},
    {"launch", launch, {kBotPos, kTarget}},
};

// Pairs each row with its own method_entry instance at compile time.
constexpr auto kBound = bound_methods<kMethods>();

}  // namespace

// A view of that static constant array, valid for the whole program.
std::span<const BoundMethod> combat_methods() { return kBound; }

}  // namespace tessar
