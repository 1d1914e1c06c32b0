// One argument binder for every Controller method: a method is a row of a
// table (name, parameters, body), and the binder gives it its text
// signature, CPython-worded binding errors and the shared conversions.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>

#include "../entity.hpp"
#include "../vocab.hpp"
#include "py_ref.hpp"

namespace tessar {

struct ControllerObject;

// How a parameter's Python value is converted. OPTIONAL_* parameters default
// to None, which leaves the argument absent.
enum class ArgKind : uint8_t {
    I32,              // extract_i32
    OPTIONAL_I32,     // extract_i32, or None
    POSITION,         // extract_position
    DIRECTION,        // extract_direction
    TURRET_TYPE,      // extract_turret_type
    U64,              // a non-negative integer below 2**64
    U32,              // an integer from 0 to 2**32 - 1
    OPTIONAL_STR,     // a str, or None
    OBJECT,           // passed through unconverted (the method converts it)
    OPTIONAL_OBJECT,  // passed through unconverted, or None
};

// Optional parameters default to None, which leaves the argument absent.
constexpr bool is_optional(ArgKind kind) {
    return kind == ArgKind::OPTIONAL_I32 || kind == ArgKind::OPTIONAL_STR ||
           kind == ArgKind::OPTIONAL_OBJECT;
}

inline constexpr int kMaxParams = 5;

struct Param {
    const char* name = nullptr;
    ArgKind kind = ArgKind::OBJECT;
};

// A converted argument; which member holds the value depends on the kind,
// and none is meaningful unless `present`. The binder sets every field a
// method's parameters use; the record itself stays trivial so that a call
// does not pay for clearing slots it never fills.
struct Arg {
    PyObject* object;  // borrowed: the argument as passed (OBJECT, OPTIONAL_STR kinds)
    uint64_t u64;
    Pos pos;
    int32_t i32;
    bool present;
    Direction direction;
    EntityType turret;
};

using Args = std::array<Arg, kMaxParams>;

// A body returns a new reference. It reports refusals by throwing Refusal,
// engine faults by throwing Fault, and Python errors by py::ErrorAlreadySet.
using MethodBody = py::Ref (*)(ControllerObject& self, const Args& args);

struct MethodSpec {
    const char* name = nullptr;
    MethodBody body = nullptr;
    std::array<Param, kMaxParams> params{};
    int param_count = 0;

    constexpr MethodSpec(const char* method_name, MethodBody method_body,
                         std::initializer_list<Param> method_params = {})
        : name(method_name), body(method_body) {
        for (const Param& p : method_params) params[param_count++] = p;
    }
};

// A refusal of the game rules; reaches the bot as GameError(message), with
// the concrete reason, when there is one, as the exception's note.
struct Refusal {
    const char* message;
    std::string note;
};
[[noreturn]] inline void refuse(const char* message) { throw Refusal{message, {}}; }
[[noreturn]] inline void refuse(const char* message, std::string note) {
    throw Refusal{message, std::move(note)};
}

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

// Re-raises the pending failure of converting parameter `name`: a TypeError
// becomes "argument '{name}': ..." with the original as its cause; other
// failures pass unchanged. For bodies that convert an OBJECT argument.
[[noreturn]] void rethrow_for_parameter(const char* name);

// "name($self, a, b=None)\n--\n\n": the method's text signature as its doc.
const char* text_signature_doc(const MethodSpec& method);

// The signature CPython gives a METH_FASTCALL | METH_KEYWORDS method.
using MethodEntry = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// A method's row and the entry CPython calls for it (method_entry.hpp).
struct BoundMethod {
    const MethodSpec* spec;
    MethodEntry entry;
};

// The method tables of the four families, in declaration order.
std::span<const BoundMethod> query_methods();
std::span<const BoundMethod> action_methods();
std::span<const BoundMethod> building_methods();
std::span<const BoundMethod> combat_methods();

}  // namespace tessar
