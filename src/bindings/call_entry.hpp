// The entry CPython calls for each Controller method: a template over
// the call table's row, so that binding, conversion, the rule and the result
// compile into one function. The calling side binds and converts the
// arguments into a call record, the rules side answers it, and the calling
// side turns the answer into the bot's object. A call with positional
// arguments of the usual types takes no indirect call and no allocation.
#pragma once

#include <pthread.h>

#include <array>
#include <type_traits>
#include <utility>
#include <variant>

#include "../calls/call_table.hpp"
#include "../calls/execute.hpp"
#include "answers/answer_objects.hpp"
#include "build_request.hpp"
#include "binder.hpp"
#include "controller.hpp"
#include "remote_link.hpp"
#include "python/py_convert.hpp"
#include "view_check.hpp"

namespace tessar {

namespace detail {

template <const CallSpec& C>
constexpr int call_required_params() {
    int count = 0;
    for (int i = 0; i < C.param_count; ++i)
        if (!is_optional(C.params[i].kind)) count = i + 1;
    return count;
}

template <const CallSpec& C, ArgKind K>
constexpr int param_index() {
    for (int i = 0; i < C.param_count; ++i)
        if (C.params[i].kind == K) return i;
    return -1;
}

template <const CallSpec& C, size_t I>
inline void convert_call_one(PyObject* const* slots, CallArgs& converted) {
    constexpr Param param = C.params[I];
    PyObject* value = slots[I];
    if constexpr (is_optional(param.kind)) {
        if (!value || value == Py_None) {
            converted[I].present = false;
            return;
        }
    }
    if constexpr (param.kind == ArgKind::I32 || param.kind == ArgKind::OPTIONAL_I32 ||
                  param.kind == ArgKind::I32_UNNOTED) {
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
        if (value && cached_turret_type(value, converted[I].kind)) {
            converted[I].present = true;
            return;
        }
    }
    convert_argument(C.name, param, value, converted[I]);
}

template <const CallSpec& C, size_t... I>
inline void convert_call_all(PyObject* const* slots, CallArgs& converted, std::index_sequence<I...>) {
    (convert_call_one<C, I>(slots, converted), ...);
}

template <const CallSpec& C>
constexpr uint16_t call_number_of() {
    return static_cast<uint16_t>(&C - kCalls.data());
}

// Runs the row's rule in this process, under the borrow its access needs.
template <const CallSpec& C>
inline void answer_in_process(ControllerObject& controller, const CallArgs& args, Answer& answer) {
    constexpr uint16_t kNumber = static_cast<uint16_t>(&C - kCalls.data());
    if (view_check_enabled) [[unlikely]]
        check_view_before(controller, kNumber, args);
    if constexpr (C.access == GameAccess::NONE) {
        answer_from(answer, [&] { C.free_rule(controller.unit, args, answer); });
    } else if constexpr (C.access == GameAccess::READ) {
        const auto game = controller.game->borrow();
        answer_from(answer, [&] { C.read_rule(*game, controller.unit, args, answer); });
    } else {
        const auto game = controller.game->borrow_mut();
        answer_from(answer, [&] { C.write_rule(*game, controller.unit, args, answer); });
    }
    if (view_check_enabled) [[unlikely]]
        check_view_after(answer);
}

}  // namespace detail

template <const CallSpec& C>
PyObject* call_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    auto& controller = *reinterpret_cast<ControllerObject*>(self);
    constexpr int kText = detail::param_index<C, ArgKind::OPTIONAL_TEXT>();
    constexpr int kBuildKind = detail::param_index<C, ArgKind::BUILD_KIND>();
    try {
        if (!controller.remote && controller.game->closed()) [[unlikely]]
            match_over();
        PyObject* slots[kMaxParams] = {};
        if (kwnames || nargs < detail::call_required_params<C>() || nargs > C.param_count) [[unlikely]]
            bind_arguments(signature_of(C), args, nargs, kwnames, slots);
        else
            for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
        // The identifier CPython gives a thread is its pthread handle.
        if (controller.owner_thread != static_cast<unsigned long>(pthread_self())) [[unlikely]]
            wrong_thread();
        CallArgs converted;
        detail::convert_call_all<C>(slots, converted, std::make_index_sequence<C.param_count>{});
        // Holds a text argument's bytes until the call has been answered.
        [[maybe_unused]] std::conditional_t<(kText >= 0), py::Ref, std::monostate> text_owner;
        if constexpr (kText >= 0) {
            if (converted[kText].present) {
                const std::string_view text = text_argument(slots[kText], text_owner);
                converted[kText].text = text.data();
                converted[kText].text_size = static_cast<uint32_t>(text.size());
            }
        }
        if constexpr (kBuildKind >= 0) {
            constexpr int kExtra = detail::param_index<C, ArgKind::OPTIONAL_BUILD_EXTRA>();
            const BuildRequest request = convert_build_request(
                controller, C.name, slots[kBuildKind], converted[kExtra].present ? slots[kExtra] : nullptr);
            converted[kBuildKind].kind = request.kind;
            converted[kExtra].direction = request.direction;
        }
        Answer answer;
        if (C.access != GameAccess::NONE && controller.remote) [[unlikely]]
            answer_remote(controller, CallRecord{detail::call_number_of<C>(), converted}, answer);
        else
            detail::answer_in_process<C>(controller, converted, answer);
        if (answer.kind == C.returns) [[likely]]
            return value_object<C.returns>(answer).release();
        return answer_failed(controller, answer, kBuildKind >= 0);
    } catch (const Refusal& refusal) {
        return refused(refusal);
    } catch (...) {
        return method_failed(controller);
    }
}

namespace detail {

template <size_t First, size_t... I>
constexpr std::array<BoundMethod, sizeof...(I)> bind_calls(std::index_sequence<I...>) {
    return {{{signature_of(kCalls[First + I]), &call_entry<kCalls[First + I]>}...}};
}

}  // namespace detail

// The entries of the rows [first, first + count) of the call table.
template <size_t First, size_t Count>
constexpr auto bound_calls() {
    return detail::bind_calls<First>(std::make_index_sequence<Count>{});
}

}  // namespace tessar
