/*
 * Builds, in the calling interpreter, the Python object or exception for an Answer. positions_list
 * and ids_list copy the answer's first count entries into a new list, and end_turn raises
 * SystemExit by throwing py::ErrorAlreadySet. answer_failed turns an answer that carries no value
 * into a pending exception and returns NULL.
 */
#include "answer_objects.hpp"

#include <new>
#include <string>

#include "../build_request.hpp"
#include "../binder.hpp"

namespace tessar {

// The throw only unwinds the C++ frames; the SystemExit set just before stays pending for
// whichever frame returns NULL to the interpreter.
void end_turn() {
    PyErr_SetNone(PyExc_SystemExit);
    throw py::ErrorAlreadySet{};
}

py::Ref positions_list(const Answer& answer) {
    Positions positions(answer.map_width, answer.map_height);
    // PyList_SET_ITEM steals each released reference, so every slot is filled exactly once; a
    // count of 0 gives an empty list.
    py::Ref list = py::checked(PyList_New(answer.count));
    for (int i = 0; i < answer.count; ++i)
        PyList_SET_ITEM(list.get(), i, positions.at(answer.tiles[i].x, answer.tiles[i].y).release());
    return list;
}

py::Ref ids_list(const Answer& answer) {
    py::Ref list = py::checked(PyList_New(answer.count));
    for (int i = 0; i < answer.count; ++i) PyList_SET_ITEM(list.get(), i, int_object(answer.ids[i]).release());
    return list;
}

PyObject* answer_failed(const ControllerObject& controller, const Answer& answer, bool wrapped) noexcept {
    PyObject* internal_error = internal_error_type(controller);
    switch (answer.kind) {
        case AnswerKind::REFUSAL: {
            try {
                const Refusal refusal{answer.message, std::string(answer.text_view())};
                // A wrapped refusal falls through to the return below, with whatever exception
                // raise_wrapped_refusal left pending.
                if (!wrapped) return refused(refusal);
                raise_wrapped_refusal(controller, refusal);
            } catch (const py::ErrorAlreadySet&) {
            } catch (const std::bad_alloc&) {
                PyErr_NoMemory();
            }
            return nullptr;
        }
        case AnswerKind::INTERNAL_ERROR:
            // With no internal error type on the controller, the message is raised as SystemError.
            PyErr_SetString(internal_error ? internal_error : PyExc_SystemError, answer.text);
            return nullptr;
        case AnswerKind::OUT_OF_MEMORY: return PyErr_NoMemory();
        default:
            PyErr_SetString(internal_error ? internal_error : PyExc_SystemError,
                            "a call was answered with another kind of value than its own");
            return nullptr;
    }
}

}  // namespace tessar
