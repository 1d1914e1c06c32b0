// One argument binder for every Controller method: a method is a row of the
// call table (name, parameters, rule), and the binder gives it its text
// signature, CPython-worded binding errors and the shared conversions.
#pragma once

#include <cstdint>
#include <span>

#include "../calls/call_record.hpp"
#include "../calls/refusal.hpp"
#include "../entity.hpp"
#include "../vocab.hpp"
#include "python/py_ref.hpp"

namespace tessar {

struct ControllerObject;

// The four shared conversions; each throws py::ErrorAlreadySet on failure.
int32_t extract_i32_general(PyObject* value);
inline int32_t extract_i32(PyObject* value) {
    // Exact ints of one digit, the usual case, convert without a call.
    if (PyLong_CheckExact(value) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(value)))
        return static_cast<int32_t>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(value)));
    return extract_i32_general(value);
}
Pos extract_position(PyObject* value);
Direction extract_direction(PyObject* value);
EntityType extract_turret_type(PyObject* value);

// A method's name and parameters.
struct Signature {
    const char* name;
    const Param* params;
    int param_count;
};
constexpr Signature signature_of(const CallSpec& c) { return {c.name, c.params.data(), c.param_count}; }

// Fills slots[i] (borrowed) with the argument bound to parameter i, or NULL,
// for any mix of positional and keyword arguments; raises CPython's TypeError
// for a bad one.
void bind_arguments(const Signature& method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** slots);
// Faults for a controller used away from the thread that created it.
[[noreturn]] void wrong_thread();
// GameError(message) with the refusal's reason as its note.
py::Ref refusal_error(const Refusal& refusal);
// Refuses a call made after the round loop has ended.
[[noreturn]] void match_over();
// Sets GameError for the refusal and returns NULL.
PyObject* refused(const Refusal& refusal) noexcept;
// Sets the Python exception for the exception being handled and returns NULL:
// GameError for a refusal, the controller's internal error for an engine fault.
PyObject* method_failed(const ControllerObject& controller) noexcept;

// Converts one bound argument (NULL when absent) by its parameter's kind,
// with the binder's error texts; text and build arguments are finished by
// the entry.
void convert_argument(const char* method, const Param& param, PyObject* value, CallArg& arg);
// The UTF-8 of a text argument's kept head, held by owner; lone surrogates
// become '?'.
std::string_view text_argument(PyObject* text, py::Ref& owner);

// "name($self, a, b=None)\n--\n\n": the method's text signature as its doc.
const char* text_signature_doc(const Signature& method);

// The signature CPython gives a METH_FASTCALL | METH_KEYWORDS method.
using MethodEntry = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// A method's signature and the entry CPython calls for it (call_entry.hpp).
struct BoundMethod {
    Signature signature;
    MethodEntry entry;
};

// The methods of each family with their entries (bindings/entries/); in
// this order they are the call table's rows.
std::span<const BoundMethod> query_methods();
std::span<const BoundMethod> action_methods();
std::span<const BoundMethod> building_methods();
std::span<const BoundMethod> combat_methods();

}  // namespace tessar
