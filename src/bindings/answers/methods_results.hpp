// Plain Python results of the Controller methods: None, bools, ints and
// optional identifiers. Enumeration members and positions come from py_convert.
#pragma once

#include <cstdint>

#include "../../entity.hpp"
#include "../python/py_ref.hpp"

namespace tessar {

inline py::Ref none_object() { return py::Ref::borrow(Py_None); }
inline py::Ref bool_object(bool value) { return py::Ref::borrow(value ? Py_True : Py_False); }
inline py::Ref int_object(int32_t value) { return py::checked(PyLong_FromLong(value)); }
inline py::Ref unsigned_object(uint32_t value) { return py::checked(PyLong_FromUnsignedLong(value)); }
// kNone stands for an empty slot, which the bot sees as None.
inline py::Ref id_or_none(EntityId id) { return id == kNone ? none_object() : int_object(id); }

}  // namespace tessar
