/*
 * Serves the combat calls: converting titanium to ammunition, reporting turret reach, firing,
 * rotating a gunner and launching a builder bot. Each action and its can_ twin share one test
 * function (conversion_refusal, fire_test, rotation_refusal or launch_test). For the note-giving
 * tests, the action reruns the test with `why` only after a failure, to build the refusal's note.
 * Firing branches on the shooter. A builder bot pays titanium to hit an edge-adjacent building. A
 * gunner or sentinel must have enough team ammo and pass its turret's target rule. A launcher is
 * sent to launch instead. Game state changes only after every check has passed.
 */
#include "combat.hpp"

#include <optional>
#include <string>
#include <vector>

#include "../../fault.hpp"
#include "../../game.hpp"
#include "../../game/refusal_reason.hpp"
#include "../../game/turret.hpp"
#include "acting_unit.hpp"

namespace tessar::combat_rules {
namespace {

// A reach list as the answer's tiles, on the game's map.
void answer_tiles(const Game& game, const std::vector<Pos>& tiles, Answer& out) {
    // A longer reach would overrun out.tiles, so it is treated as a fault rather than a refusal.
    if (tiles.size() > static_cast<size_t>(kMaxAnswerTiles)) fault("turret reach longer than any answer holds");
    out.kind = AnswerKind::POSITIONS;
    out.set_map(game.game_map.width(), game.game_map.height());
    out.count = static_cast<int32_t>(tiles.size());
    for (size_t i = 0; i < tiles.size(); ++i) out.tiles[i] = {tiles[i].x, tiles[i].y};
}

// ------------------------------------------------------------ ammunition

// Why `core` may not convert `amount` titanium now, or nullptr if it may.
const char* conversion_refusal(const Game& game, const Entity* core, int32_t amount) {
    // An unknown unit (null) gets the same text as a unit of the wrong kind.
    if (core == nullptr || core->kind != EntityType::CORE) return "Only the core can convert ammo";
    // The amount must be positive and covered by team titanium. For example, with 30 titanium, 30
    // passes, while 31 or 0 is refused.
    const TeamState& team = game.team(core->team);
    // One conversion per team per round.
    if (amount <= 0 || team.titanium < amount || team.last_conversion_round == game.round)
        return "Cannot convert ammo";
    return nullptr;
}

}  // namespace

void can_convert_ammo(const Game& game, EntityId unit, const CallArgs& args, Answer& out) {
    // Only whether a refusal exists matters here, so can_convert_ammo and convert_ammo cannot
    // disagree.
    out.set_bool(conversion_refusal(game, find_acting_unit(game, unit), args[0].i32) == nullptr);
}

void convert_ammo(Game& game, EntityId unit, const CallArgs& args, Answer& out) {
    const int32_t amount = args[0].i32;
    const Entity* core = find_acting_unit(game, unit);
    // Every check comes before game.convert_ammo, so a refusal leaves the team untouched.
    if (const char* refusal = conversion_refusal(game, core, amount)) refuse(refusal);
    game.convert_ammo(core->team, amount);
    out.set_none();
}

// ----------------------------------------------------------------- reach

void get_gunner_target(const Game& game, EntityId unit, const CallArgs&, Answer& out) {
    const Entity* e = find_acting_unit(game, unit);
    // An unknown unit is refused with its id here, whereas conversion folds it into the kind
    // check.
    if (e == nullptr) refuse_unknown_id(unit);
    if (e->kind != EntityType::GUNNER) refuse("Unit is not a gunner");
    const std::optional<Pos> target = gunner_target(game, unit);
    out.kind = AnswerKind::POSITION_OR_NONE;
    // The flag says whether the gunner's line has a target. The position is set only then, while
    // the map size is set either way.
    out.flag = target.has_value();
    if (target) out.set_pos(*target);
    out.set_map(game.game_map.width(), game.game_map.height());
}

void get_attackable_tiles(const Game& game, EntityId unit, const CallArgs&, Answer& out) {
    const Entity* e = find_acting_unit(game, unit);
    if (e == nullptr) refuse_unknown_id(unit);
    if (!is_turret(e->kind)) refuse("Unit is not a turret");
    answer_tiles(game, attackable_tiles(game, unit), out);
}

void get_attackable_tiles_from(const Game& game, EntityId, const CallArgs& args, Answer& out) {
    // The acting unit is ignored: reach comes from the given position, facing and turret kind
    // alone, so any unit may ask.
    answer_tiles(game, reach_from(game, args[0].pos, args[1].direction, args[2].kind), out);
}

void can_fire_from(const Game& game, EntityId, const CallArgs& args, Answer& out) {
    // Like get_attackable_tiles_from, this judges a turret placed as the arguments say, not any
    // entity on the map.
    out.set_bool(can_attack_from(game, args[0].pos, args[1].direction, args[2].kind, args[3].pos));
}

namespace {

// ---------------------------------------------------------------- firing

// A builder bot hits a building on one of its four edge neighbours. Given
// `why`, this test and the next say which check failed.
bool bot_shot_allowed(const Game& game, const Entity& bot, Pos target, std::string* why = nullptr) {
    // A bot needs both cooldowns at 0 to fire, not only the action cooldown that turrets check.
    if (bot.action_cooldown > 0 || bot.move_cooldown > 0)
        return deny(why, [&] { return cooldowns_text(bot, "firing"); });
    // Bounds first: the adjacency test subtracts coordinates.
    if (!game.game_map.in_bounds(target)) return deny(why, [&] { return off_map_text(game, target); });
    // For a bot at (4,4), targets (4,3) and (5,4) pass, while the diagonal (5,5) fails.
    if (!orthogonally_adjacent(bot.pos, target))
        return deny(why, [&] {
            return distance_text("target", target, "builder bot", bot.pos) +
                   "; a bot fires at the four edge-adjacent tiles only";
        });
    if (game.team(bot.team).titanium < kBotShotCost)
        return deny(why, [&] { return titanium_text(bot.team, kBotShotCost, game.team(bot.team).titanium); });
    // Only the building slot is checked, so a tile holding just a builder bot counts as having
    // nothing to hit.
    if (game.game_map.tile(target).building == kNone)
        return deny(why, [&] { return "tile " + pos_text(target) + " has no building to hit"; });
    return true;
}

// Why a ready turret's shot at target misses its reach.
std::string out_of_reach_text(const Game& game, const Entity& turret, Pos target) {
    std::string text = "target " + pos_text(target) + " is not what the " + kind_word(turret.kind) + " at " +
                       pos_text(turret.pos) + " facing " + direction_word(turret.direction) + " can hit";
    // Only a gunner's note adds where its line actually lands, taken from gunner_target.
    if (turret.kind == EntityType::GUNNER) {
        const std::optional<Pos> first = gunner_target(game, turret.id);
        text += first ? "; a gunner hits the first occupied tile on its line, here " + pos_text(*first)
                      : "; nothing stands on its line";
    }
    return text;
}

// Whether u may fire at target now; a ready launcher is told to launch.
bool fire_test(const Game& game, EntityId unit, Pos target, std::string* why = nullptr) {
    const Entity* u = find_acting_unit(game, unit);
    if (u == nullptr) return deny(why, [&] { return std::string("the acting unit is gone"); });
    // A builder bot follows the separate bot rules, so the turret checks below never see it.
    if (u->kind == EntityType::BUILDER_BOT) return bot_shot_allowed(game, *u, target, why);
    if (!is_turret(u->kind))
        return deny(why, [&] { return std::string("a ") + kind_word(u->kind) + " has no weapon"; });
    if (u->action_cooldown > 0)
        return deny(why, [&] {
            return "the " + std::string(kind_word(u->kind)) + "'s action cooldown is " +
                   std::to_string(u->action_cooldown) + "; it fires at 0";
        });
    // Ammo is the team's shared pool, compared with the kind's per-shot cost.
    if (game.team(u->team).ammo < turret_info(u->kind).ammo_cost)
        return deny(why, [&] {
            return "a " + std::string(kind_word(u->kind)) + " shot takes " +
                   std::to_string(turret_info(u->kind).ammo_cost) + " ammo; team " + to_text(u->team) +
                   " has " + std::to_string(game.team(u->team).ammo);
        });
    bool valid = false;
    switch (u->kind) {
        // A launcher that passed the cooldown and ammo checks is refused outright, even through
        // can_fire, rather than answered false. A launcher on cooldown or short of ammo gets false
        // before reaching this point.
        case EntityType::LAUNCHER: refuse("Use can_launch() for launchers, not can_fire()");
        case EntityType::SENTINEL: valid = sentinel_target_valid(game, unit, target); break;
        default: valid = gunner_target_valid(game, unit, target); break;
    }
    return valid || deny(why, [&] { return out_of_reach_text(game, *u, target); });
}

void fire_bot_shot(Game& game, EntityId bot, Pos target) {
    // bot_shot_allowed required titanium of at least kBotShotCost, so this subtraction cannot take
    // the team below zero.
    game.team(game.entities.get(bot)->team).titanium -= kBotShotCost;
    game.damage_building_at(target, kBotShotDamage);
    game.recorder.append(Fired{bot, target});
    // Looked up again: the shot may have removed the building it hit.
    Entity& shooter = *game.entities.get_mut(bot);
    // Each shot adds one to the action cooldown. The move cooldown is left as it is, though firing
    // required it to be 0.
    shooter.action_cooldown += 1;
    game.recorder.append(ActionCooldownSet{bot, shooter.action_cooldown});
}

}  // namespace

void can_fire(const Game& game, EntityId unit, const CallArgs& args, Answer& out) {
    out.set_bool(fire_test(game, unit, args[0].pos));
}

void fire(Game& game, EntityId unit, const CallArgs& args, Answer& out) {
    const Pos target = args[0].pos;
    const Entity* u = find_acting_unit(game, unit);
    // The kind is checked before fire_test, so a launcher or a weaponless unit gets a short
    // refusal instead of "Cannot fire" with a note.
    if (u == nullptr) refuse("Unknown id");
    const EntityType kind = u->kind;
    if (kind == EntityType::LAUNCHER) refuse("Use launch() for launchers, not fire()");
    if (kind != EntityType::BUILDER_BOT && kind != EntityType::GUNNER && kind != EntityType::SENTINEL)
        refuse("Unit cannot fire");
    if (!fire_test(game, unit, target)) {
        std::string why;
        fire_test(game, unit, target, &why);
        refuse("Cannot fire", std::move(why));
    }
    // All three shots run inside this scope, so whatever they destroy falls under SHOT with this
    // unit named.
    const DeathCauseScope cause(game, DeathCause::SHOT, unit);
    switch (kind) {
        case EntityType::BUILDER_BOT: fire_bot_shot(game, unit, target); break;
        case EntityType::GUNNER: fire_gunner(game, unit, target); break;
        // The kind checks above leave only the sentinel for the default case.
        default: fire_sentinel(game, unit, target); break;
    }
    out.set_none();
}

namespace {

// -------------------------------------------------------------- rotation

const char* rotation_refusal(const Game& game, EntityId unit, Direction d) {
    const Entity* g = find_acting_unit(game, unit);
    // A missing unit and a non-gunner get the same text.
    if (g == nullptr || g->kind != EntityType::GUNNER) return "Unit is not a gunner";
    // A gunner facing NORTH may turn to any other direction, but not to NORTH again or to CENTRE.
    if (d == Direction::CENTRE || d == g->direction)
        return "Rotate direction must be a different compass direction";
    // Unlike firing, rotation refusals carry only a short text and no note.
    if (g->action_cooldown > 0) return "Cannot rotate";
    if (game.team(g->team).titanium < kRotationCost) return "Not enough titanium to rotate";
    return nullptr;
}

}  // namespace

void can_rotate(const Game& game, EntityId unit, const CallArgs& args, Answer& out) {
    out.set_bool(rotation_refusal(game, unit, args[0].direction) == nullptr);
}

void rotate(Game& game, EntityId unit, const CallArgs& args, Answer& out) {
    if (const char* refusal = rotation_refusal(game, unit, args[0].direction)) refuse(refusal);
    rotate_gunner(game, unit, args[0].direction);
    out.set_none();
}

namespace {

// ------------------------------------------------------------- launching

// Given `why`, a failed test says which check failed.
bool launch_test(const Game& game, EntityId unit, Pos bot_pos, Pos target, std::string* why = nullptr) {
    const Entity* l = find_acting_unit(game, unit);
    if (l == nullptr || l->kind != EntityType::LAUNCHER)
        return deny(why, [&] { return std::string("only launchers launch"); });
    if (l->action_cooldown > 0)
        return deny(why, [&] {
            return "the launcher's action cooldown is " + std::to_string(l->action_cooldown) + "; it launches at 0";
        });
    // The thrown bot stands on the launcher's tile or one of its eight neighbours.
    if (!game.game_map.in_bounds(bot_pos) || distance_sq(l->pos, bot_pos) > 2)
        return deny(why, [&] {
            // A squared distance of at most 2 admits the launcher's own tile (0), its edge
            // neighbours (1) and its diagonals (2). A bot two tiles straight away gives 4 and
            // fails.
            return "bot_pos " + pos_text(bot_pos) + " is not the launcher's tile " + pos_text(l->pos) +
                   " or one of its eight neighbours";
        });
    // bot_pos was bounds-checked just above, so this tile lookup stays on the map.
    if (game.game_map.tile(bot_pos).builder_bot == kNone)
        return deny(why, [&] { return "no builder bot stands on " + pos_text(bot_pos); });
    // Reach is tested before passability, so a blocked target that is also out of reach reports
    // reach.
    if (!launcher_target_valid(game, unit, target))
        return deny(why, [&] {
            return "target " + pos_text(target) + " is out of the launcher's reach from " + pos_text(l->pos);
        });
    if (!game.passable_at(target, l->team))
        return deny(why, [&] {
            // The note tells an off-map target from an on-map tile whose contents block the
            // landing.
            return game.game_map.in_bounds(target) ? "tile " + pos_text(target) + " holds " + tile_contents(game, target)
                                                   : off_map_text(game, target);
        });
    return true;
}

}  // namespace

void can_launch(const Game& game, EntityId unit, const CallArgs& args, Answer& out) {
    out.set_bool(launch_test(game, unit, args[0].pos, args[1].pos));
}

void launch(Game& game, EntityId unit, const CallArgs& args, Answer& out) {
    const Pos bot_pos = args[0].pos;
    const Pos target = args[1].pos;
    const Entity* u = find_acting_unit(game, unit);
    if (u == nullptr) refuse("Unknown id");
    // A gunner or sentinel is refused as not a launcher. Any other non-launcher, such as a builder
    // bot or core, is refused as not a turret.
    if (u->kind == EntityType::GUNNER || u->kind == EntityType::SENTINEL) refuse("Unit is not a launcher");
    if (u->kind != EntityType::LAUNCHER) refuse("Unit is not a turret");
    if (!launch_test(game, unit, bot_pos, target)) {
        std::string why;
        launch_test(game, unit, bot_pos, target, &why);
        refuse("Cannot launch", std::move(why));
    }
    // The bot is read from the tile only after admission, so its absence here means launch_test
    // and the map disagree.
    const EntityId bot = game.game_map.tile(bot_pos).builder_bot;
    if (bot == kNone) fault("can_launch was true but no builder bot at bot_pos");
    fire_launcher(game, unit, bot, target);
    out.set_none();
}

}  // namespace tessar::combat_rules
