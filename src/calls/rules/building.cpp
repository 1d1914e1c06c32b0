/*
 * Connects the build, spawn and destroy calls to the game's admission tests and operations. Each
 * action runs the same test its can_ twin answers with and acts only if it passes. The generic
 * twins read the kind, position and optional facing from args 0 to 2. destroy looks up the
 * building only after admission and removes it under the DISMANTLED cause.
 */
#include "building.hpp"

#include <string>

#include "../../fault.hpp"
#include "../../game/build.hpp"
#include "acting_unit.hpp"

namespace tessar::building_rules {

EntityId build_checked(Game& game, EntityId unit, EntityType kind, Pos target, Direction d) {
    if (!can_build(game, unit, target, kind, d)) {
        std::string why;
        // The test runs again only after a failure, this time filling `why`, so a passing call
        // never builds note text.
        can_build(game, unit, target, kind, d, &why);
        refuse(buildable(kind).refusal, std::move(why));
    }
    return build(game, unit, target, kind, d);
}

bool can_build_checked(const Game& game, EntityId unit, EntityType kind, Pos target, Direction d) {
    return can_build(game, unit, target, kind, d);
}

namespace {

// The generic twins' facing: `extra` for a kind that has one, else none.
Direction facing_arg(const CallArgs& args) {
    // Arg 1 is the position. Arg 2 is read only for a kind with a facing, so a kind without one
    // always builds facing CENTRE whatever `extra` held.
    return takes_direction(args[0].kind) ? args[2].direction : Direction::CENTRE;
}

}  // namespace

void can_build_any(const Game& game, EntityId unit, const CallArgs& args, Answer& out) {
    out.set_bool(can_build_checked(game, unit, args[0].kind, args[1].pos, facing_arg(args)));
}

void build_any(Game& game, EntityId unit, const CallArgs& args, Answer& out) {
    out.set_int(build_checked(game, unit, args[0].kind, args[1].pos, facing_arg(args)));
}

void can_spawn(const Game& game, EntityId unit, const CallArgs& args, Answer& out) {
    out.set_bool(can_spawn_at(game, unit, args[0].pos));
}

void spawn_builder(Game& game, EntityId unit, const CallArgs& args, Answer& out) {
    if (!can_spawn_at(game, unit, args[0].pos)) {
        std::string why;
        can_spawn_at(game, unit, args[0].pos, &why);
        refuse("Cannot spawn", std::move(why));
    }
    out.set_int(spawn_builder_bot(game, unit, args[0].pos));
}

void can_destroy(const Game& game, EntityId unit, const CallArgs& args, Answer& out) {
    out.set_bool(can_destroy_at(game, unit, args[0].pos));
}

void destroy(Game& game, EntityId unit, const CallArgs& args, Answer& out) {
    const Pos target = args[0].pos;
    if (!can_destroy_at(game, unit, target)) {
        std::string why;
        can_destroy_at(game, unit, target, &why);
        refuse("Cannot destroy", std::move(why));
    }
    const EntityId building = game.game_map.tile(target).building;
    // Admission passed, so an empty tile here means the test and the map disagree; that is a
    // fault, not a refusal to the bot.
    if (building == kNone) fault("can_destroy was true but tile had no building");
    // The cause scope is made before game.destroy, so the removal happens under DISMANTLED with
    // the acting unit named.
    const DeathCauseScope cause(game, DeathCause::DISMANTLED, unit);
    game.destroy(building);
    out.set_none();
}

}  // namespace tessar::building_rules
