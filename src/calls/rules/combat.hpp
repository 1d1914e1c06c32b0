// Ammunition, turret reach, firing, rotation and launching. Each action
// runs the very test its can_ twin answers with, so the two always agree.
#pragma once

#include "../../fault.hpp"
#include "../../game.hpp"
#include "../call_record.hpp"
#include "acting_unit.hpp"

namespace tessar {

namespace combat_rules {

// Reads the acting unit's team only: a template over the world it reads, the
// Game or a unit's vision view (calls/view/).
template <class World = Game>
void get_global_ammo(const World& game, EntityId unit, const CallArgs&, Answer& out) {
    // Ammo is read from the acting unit's team, so any kind of unit may ask, not only turrets or
    // the core.
    const Entity* e = find_acting_unit(game, unit);
    // An unknown acting unit is a fault here, unlike the firing calls, which refuse it.
    if (e == nullptr) fault("unknown unit");
    out.set_int(game.team(e->team).ammo);
}

void can_convert_ammo(const Game& game, EntityId unit, const CallArgs& args, Answer& out);
void convert_ammo(Game& game, EntityId unit, const CallArgs& args, Answer& out);
void get_gunner_target(const Game& game, EntityId unit, const CallArgs& args, Answer& out);
void get_attackable_tiles(const Game& game, EntityId unit, const CallArgs& args, Answer& out);
// Reads no acting unit; the answer comes from the arguments alone.
void get_attackable_tiles_from(const Game& game, EntityId unit, const CallArgs& args, Answer& out);
void can_fire(const Game& game, EntityId unit, const CallArgs& args, Answer& out);
// Judges a turret placed as the arguments say, at args[0] facing args[1] of kind args[2], against
// the target in args[3].
void can_fire_from(const Game& game, EntityId unit, const CallArgs& args, Answer& out);
void fire(Game& game, EntityId unit, const CallArgs& args, Answer& out);
void can_rotate(const Game& game, EntityId unit, const CallArgs& args, Answer& out);
void rotate(Game& game, EntityId unit, const CallArgs& args, Answer& out);
void can_launch(const Game& game, EntityId unit, const CallArgs& args, Answer& out);
void launch(Game& game, EntityId unit, const CallArgs& args, Answer& out);

}  // namespace combat_rules

namespace detail {
// Shared parameter entries for the table below, so calls taking the same argument use the same
// name and kind.
inline constexpr Param kCombatPosition{"position", ArgKind::POSITION};
inline constexpr Param kCombatDirection{"direction", ArgKind::DIRECTION};
inline constexpr Param kTurretType{"turret_type", ArgKind::TURRET_TYPE};
inline constexpr Param kTarget{"target", ArgKind::POSITION};
inline constexpr Param kBotPos{"bot_pos", ArgKind::POSITION};
inline constexpr Param kAmount{"amount", ArgKind::I32_UNNOTED};
}  // namespace detail

// Each row gives a call's name, its handler, its answer kind and its parameters in argument order.
// Handlers read args by that position: for example, launch takes bot_pos as args[0] and target as
// args[1]. get_global_ammo is the Game instantiation.
inline constexpr CallSpec kCombatCalls[] = {
    {"get_global_ammo", combat_rules::get_global_ammo<Game>, AnswerKind::INT},
    {"can_convert_ammo", combat_rules::can_convert_ammo, AnswerKind::BOOL, {detail::kAmount}},
    {"convert_ammo", combat_rules::convert_ammo, AnswerKind::NONE, {detail::kAmount}},
    {"get_gunner_target", combat_rules::get_gunner_target, AnswerKind::POSITION_OR_NONE},
    {"get_attackable_tiles", combat_rules::get_attackable_tiles, AnswerKind::POSITIONS},
    {"get_attackable_tiles_from", combat_rules::get_attackable_tiles_from, AnswerKind::POSITIONS,
     {detail::kCombatPosition, detail::kCombatDirection, detail::kTurretType}},
    {"can_fire", combat_rules::can_fire, AnswerKind::BOOL, {detail::kTarget}},
    {"can_fire_from", combat_rules::can_fire_from, AnswerKind::BOOL,
     {detail::kCombatPosition, detail::kCombatDirection, detail::kTurretType, detail::kTarget}},
    {"fire", combat_rules::fire, AnswerKind::NONE, {detail::kTarget}},
    {"can_rotate", combat_rules::can_rotate, AnswerKind::BOOL, {detail::kCombatDirection}},
    {"rotate", combat_rules::rotate, AnswerKind::NONE, {detail::kCombatDirection}},
    {"can_launch", combat_rules::can_launch, AnswerKind::BOOL, {detail::kBotPos, detail::kTarget}},
    {"launch", combat_rules::launch, AnswerKind::NONE, {detail::kBotPos, detail::kTarget}},
};

}  // namespace tessar
