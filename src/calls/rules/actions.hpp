// A unit's own actions: a builder bot's step and repair (with their can_
// twins), self-destruction, resignation, the team store and indicator
// marks. Every check comes before the first change, so a refusal leaves the
// game as it was.
#pragma once

#include "../../game.hpp"
#include "../call_record.hpp"
#include "acting_unit.hpp"

namespace tessar {

namespace action_rules {

void move(Game& game, EntityId unit, const CallArgs& args, Answer& out);
void can_move(const Game& game, EntityId unit, const CallArgs& args, Answer& out);
void heal(Game& game, EntityId unit, const CallArgs& args, Answer& out);
void can_heal(const Game& game, EntityId unit, const CallArgs& args, Answer& out);
void self_destruct(Game& game, EntityId unit, const CallArgs& args, Answer& out);
void resign(Game& game, EntityId unit, const CallArgs& args, Answer& out);
// "store index N out of range (0..16)".
[[noreturn]] void refuse_store_index(uint64_t index);

// Reads the acting unit's team only: a template over the world it reads, the
// Game or a unit's vision view (calls/view/).
template <class World = Game>
void read_store(const World& game, EntityId unit, const CallArgs& args, Answer& out) {
    const uint64_t index = args[0].u64;
    if (index >= kStoreSlots) refuse_store_index(index);
    const Entity* e = find_acting_unit(game, unit);
    if (!e) refuse("Unknown unit");
    out.set_unsigned(game.team(e->team).store_published[index]);
}

void write_store(Game& game, EntityId unit, const CallArgs& args, Answer& out);
void draw_indicator_line(Game& game, EntityId unit, const CallArgs& args, Answer& out);
void draw_indicator_dot(Game& game, EntityId unit, const CallArgs& args, Answer& out);

}  // namespace action_rules

inline constexpr CallSpec kActionCalls[] = {
    {"move", action_rules::move, AnswerKind::NONE, {{"direction", ArgKind::DIRECTION}}},
    {"can_move", action_rules::can_move, AnswerKind::BOOL, {{"direction", ArgKind::DIRECTION}}},
    {"heal", action_rules::heal, AnswerKind::NONE, {{"position", ArgKind::POSITION}}},
    {"can_heal", action_rules::can_heal, AnswerKind::BOOL, {{"position", ArgKind::POSITION}}},
    {"self_destruct", action_rules::self_destruct, AnswerKind::END_TURN},
    {"resign", action_rules::resign, AnswerKind::END_TURN, {{"message", ArgKind::OPTIONAL_TEXT}}},
    {"read_store", action_rules::read_store<Game>, AnswerKind::UNSIGNED, {{"index", ArgKind::U64}}},
    {"write_store", action_rules::write_store, AnswerKind::NONE, {{"index", ArgKind::U64}, {"value", ArgKind::U32}}},
    {"draw_indicator_line", action_rules::draw_indicator_line, AnswerKind::NONE,
     {{"pos_a", ArgKind::POSITION}, {"pos_b", ArgKind::POSITION}, {"r", ArgKind::I32}, {"g", ArgKind::I32}, {"b", ArgKind::I32}}},
    {"draw_indicator_dot", action_rules::draw_indicator_dot, AnswerKind::NONE,
     {{"pos", ArgKind::POSITION}, {"r", ArgKind::I32}, {"g", ArgKind::I32}, {"b", ArgKind::I32}}},
};

}  // namespace tessar
