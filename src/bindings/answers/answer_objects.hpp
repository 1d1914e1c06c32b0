// The calling side's half of an answer: the Python object of a value, built
// in the calling interpreter from its own type cache, or the exception of a
// refusal, an internal error or the end of the turn.
#pragma once

#include "../../calls/answer.hpp"
#include "../controller.hpp"
#include "methods_results.hpp"
#include "../python/py_convert.hpp"

namespace tessar {

// self_destruct and resign end the turn at once once they have taken effect.
[[noreturn]] void end_turn();

py::Ref positions_list(const Answer& answer);
py::Ref ids_list(const Answer& answer);

// The bot's object for a value of kind K (the row's declared kind).
template <AnswerKind K>
inline py::Ref value_object(const Answer& a) {
    if constexpr (K == AnswerKind::NONE) return none_object();
    else if constexpr (K == AnswerKind::BOOL) return bool_object(a.flag);
    else if constexpr (K == AnswerKind::INT) return int_object(a.i32);
    else if constexpr (K == AnswerKind::UNSIGNED) return py::checked(PyLong_FromUnsignedLongLong(a.u64));
    else if constexpr (K == AnswerKind::REAL) return py::checked(PyFloat_FromDouble(a.real));
    else if constexpr (K == AnswerKind::ID_OR_NONE) return id_or_none(a.i32);
    else if constexpr (K == AnswerKind::TEAM) return team_object(a.i32);
    else if constexpr (K == AnswerKind::ENTITY_TYPE) return entity_type_object(static_cast<EntityType>(a.i32));
    else if constexpr (K == AnswerKind::DIRECTION) return direction_object(static_cast<Direction>(a.i32));
    else if constexpr (K == AnswerKind::ENVIRONMENT) return environment_object(static_cast<Environment>(a.i32));
    else if constexpr (K == AnswerKind::TITANIUM_OR_NONE) return a.flag ? titanium_object() : none_object();
    else if constexpr (K == AnswerKind::POSITION) return Positions(a.map_width, a.map_height).at(a.pos.x, a.pos.y);
    else if constexpr (K == AnswerKind::POSITION_OR_NONE)
        return a.flag ? Positions(a.map_width, a.map_height).at(a.pos.x, a.pos.y) : none_object();
    else if constexpr (K == AnswerKind::POSITIONS) return positions_list(a);
    else if constexpr (K == AnswerKind::IDS) return ids_list(a);
    else if constexpr (K == AnswerKind::END_TURN) end_turn();
    else static_assert(K == AnswerKind::NONE, "not a value a row answers with");
}

// Sets the exception for an answer that is not the row's value and returns
// NULL: GameError for a refusal (wrapped as the generic build wraps its
// errors when `wrapped`), the controller's internal error for a fault.
PyObject* answer_failed(const ControllerObject& controller, const Answer& answer, bool wrapped) noexcept;

}  // namespace tessar
