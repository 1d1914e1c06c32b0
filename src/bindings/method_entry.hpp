// The entry CPython calls for each Controller method. It is a template over
// the method's constant table row, instantiated in the family's own file, so
// that binding, conversion and the body compile into one function: a call
// with positional arguments of the usual types takes no indirect call and no
// out-of-line step. Everything unusual (keywords, errors, other argument
// types) goes to the shared out-of-line binder.
#pragma once

#include <pthread.h>

#include <array>
#include <utility>

#include "binder.hpp"
#include "controller.hpp"
#include "py_convert.hpp"

namespace tessar {

// Fills slots[i] (borrowed) with the argument bound to parameter i, or NULL,
// for any mix of positional and keyword arguments; raises CPython's TypeError
// for a bad one.
void bind_arguments(const MethodSpec& method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** slots);
// Converts one bound argument (NULL when absent) by its parameter's kind.
void convert_argument(const char* method, const Param& param, PyObject* value, Arg& arg);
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

namespace detail {

// How many leading parameters a positional call must fill: the ones up to
// the last required one (the optional ones all come after it).
template <const MethodSpec& M>
constexpr int required_params() {
    int count = 0;
    for (int i = 0; i < M.param_count; ++i)
        if (!is_optional(M.params[i].kind)) count = i + 1;
    return count;
}

template <const MethodSpec& M, size_t I>
inline void convert_one(PyObject* const* slots, Args& converted) {
    constexpr Param param = M.params[I];
    PyObject* value = slots[I];
    if constexpr (is_optional(param.kind)) {
        // Left out or None: the default, as convert_argument would give it.
        if (!value || value == Py_None) {
            converted[I].present = false;
            converted[I].object = nullptr;
            return;
        }
    }
    if constexpr (param.kind == ArgKind::I32 || param.kind == ArgKind::OPTIONAL_I32) {
        if (value && PyLong_CheckExact(value) &&
            PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(value))) {
            converted[I].present = true;
            converted[I].i32 = static_cast<int32_t>(
                PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(value)));
            return;
        }
    }
    if constexpr (param.kind == ArgKind::DIRECTION) {
        if (value && cached_direction(value, converted[I].direction)) {
            converted[I].present = true;
            return;
        }
    }
    if constexpr (param.kind == ArgKind::TURRET_TYPE) {
        if (value && cached_turret_type(value, converted[I].turret)) {
            converted[I].present = true;
            return;
        }
    }
    convert_argument(M.name, param, value, converted[I]);
}

template <const MethodSpec& M, size_t... I>
inline void convert_all(PyObject* const* slots, Args& converted, std::index_sequence<I...>) {
    (convert_one<M, I>(slots, converted), ...);
}

}  // namespace detail

template <const MethodSpec& M>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto& controller = *reinterpret_cast<ControllerObject*>(self);
    try {
        if (controller.game->closed()) [[unlikely]]
            match_over();
        PyObject* slots[kMaxParams] = {};
        if (kwnames || nargs < detail::required_params<M>() || nargs > M.param_count) [[unlikely]]
            bind_arguments(M, args, nargs, kwnames, slots);
        else
            for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
        // The identifier CPython gives a thread is its pthread handle.
        if (controller.owner_thread != static_cast<unsigned long>(pthread_self())) [[unlikely]]
            wrong_thread();
        Args converted;
        detail::convert_all<M>(slots, converted, std::make_index_sequence<M.param_count>{});
        return M.body(controller, converted).release();
    } catch (const Refusal& refusal) {
        // Caught by type here: the common failure then unwinds once, not
        // again through a rethrow in method_failed.
        return refused(refusal);
    } catch (...) {
        return method_failed(controller);
    }
}

namespace detail {

template <const auto& Table, size_t... I>
constexpr std::array<BoundMethod, sizeof...(I)> bind_rows(std::index_sequence<I...>) {
    return {{{&Table[I], &method_entry<Table[I]>}...}};
}

}  // namespace detail

// The rows of a family's constant method table with their entries.
template <const auto& Table>
constexpr auto bound_methods() {
    return detail::bind_rows<Table>(std::make_index_sequence<std::size(Table)>{});
}

}  // namespace tessar
