/*
 * Turns the EntityType and optional extra of the generic can_build and build into a BuildRequest.
 * Any error those methods raise is rewrapped as a GameError whose message starts with the caught
 * exception's qualified class name. convert_build_request and raise_wrapped_refusal both send
 * their pending exception through rethrow_wrapped. It lets SystemExit, KeyboardInterrupt and the
 * controller's internal error pass unchanged and replaces every other exception, so a TypeError
 * from reading the kind reaches the bot as GameError("TypeError: ...").
 */
#include "build_request.hpp"

#include <string>
#include <string_view>

#include "../calls/rules/building.hpp"
#include "binder.hpp"
#include "binder.hpp"
#include "python/py_convert.hpp"

namespace tessar {
namespace {

// Sets GameError(message) as the pending exception.
[[noreturn]] void raise_game_error(std::string_view message) {
    // Raising the instance with its own type makes it the pending exception as it is.
    const py::Ref error = game_error(message);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
    throw py::ErrorAlreadySet{};
}

[[noreturn]] void raise_game_error(PyObject* message) {
    Py_ssize_t size = 0;
    // If the message fails to encode, that error stays pending and is wrapped by the caller like
    // any other.
    const char* text = PyUnicode_AsUTF8AndSize(message, &size);
    if (text == nullptr) throw py::ErrorAlreadySet{};
    raise_game_error(std::string_view(text, static_cast<size_t>(size)));
}

// Replaces the pending exception by GameError("{qualified class name}:
// {message}"), keeping its notes. Exits, interrupts and engine faults are not
// the bot's argument errors and pass unchanged.
[[noreturn]] void rethrow_wrapped(const ControllerObject& self) {
    PyObject* internal_error = internal_error_type(self);
    // These propagate with their exception still pending; internal_error is NULL for a class
    // without a module and is then not tested.
    if (PyErr_ExceptionMatches(PyExc_SystemExit) || PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) ||
        (internal_error && PyErr_ExceptionMatches(internal_error)))
        throw py::ErrorAlreadySet{};
    // Takes the pending exception and clears it, so the calls below run with no exception set.
    const py::Ref caught = py::Ref::steal(PyErr_GetRaisedException());
    const py::Ref qualname = py::checked(PyType_GetQualName(Py_TYPE(caught.get())));
    const py::Ref text = py::checked(PyObject_Str(caught.get()));
    // For example, a TypeError with text "bad" becomes the message "TypeError: bad".
    const py::Ref message = py::checked(PyUnicode_FromFormat("%U: %U", qualname.get(), text.get()));
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(message.get(), &size);
    if (utf8 == nullptr) throw py::ErrorAlreadySet{};
    const py::Ref error = game_error(std::string_view(utf8, static_cast<size_t>(size)));
    static PyObject* const notes_name = PyUnicode_InternFromString("__notes__");
    if (py::Ref notes = py::Ref::steal(PyObject_GetAttr(caught.get(), notes_name))) {
        if (PyList_Check(notes.get())) {
            // A whole-list slice gives the new error a list of its own, so later notes on one
            // exception do not show on the other; notes that are not a list are dropped.
            const py::Ref copy = py::checked(PyList_GetSlice(notes.get(), 0, PyList_GET_SIZE(notes.get())));
            py::check_status(PyObject_SetAttr(error.get(), notes_name, copy.get()));
        }
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();  // no notes
    } else {
        throw py::ErrorAlreadySet{};
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
    throw py::ErrorAlreadySet{};
}

// The kind named by entity_type.value and the facing given in extra.
BuildRequest read_build_request(PyObject* kind_object, PyObject* extra, const char* method) {
    // The kind is read only through its value attribute, so any object whose value is a str naming
    // a buildable kind is accepted.
    const py::Ref value = py::attr(kind_object, "value");
    if (!PyUnicode_Check(value.get())) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyString'",
                     Py_TYPE(value.get())->tp_name);
        throw py::ErrorAlreadySet{};
    }
    for (int k = 0; k < kEntityTypeCount; ++k) {
        const auto kind = static_cast<EntityType>(k);
        const char* word = buildable(kind).word;
        // Kinds with no word are not buildable and are skipped.
        if (word == nullptr || PyUnicode_CompareWithASCIIString(value.get(), word) != 0) continue;
        // Facing kinds need extra and other kinds must not have it, e.g. "build: {word} does not
        // take an extra argument".
        if (takes_direction(kind)) {
            if (extra == nullptr)
                raise_game_error(std::string(method) + ": direction required for " + word);
            return {kind, extract_direction(extra)};
        }
        if (extra != nullptr)
            raise_game_error(std::string(method) + ": " + word + " does not take an extra argument");
        return {kind, Direction::CENTRE};
    }
    const py::Ref message = py::checked(
        PyUnicode_FromFormat("%s: unsupported entity type '%U'", method, value.get()));
    raise_game_error(message.get());
}

}  // namespace

BuildRequest convert_build_request(const ControllerObject& controller, const char* method, PyObject* kind,
                                   PyObject* extra) {
    try {
        return read_build_request(kind, extra, method);
    } catch (const py::ErrorAlreadySet&) {
        rethrow_wrapped(controller);
    }
}

// The refusal's GameError is raised and then wrapped at once, giving GameError("GameError:
// {message}") with the refusal's note copied over.
void raise_wrapped_refusal(const ControllerObject& controller, const Refusal& refusal) {
    try {
        const py::Ref error = refusal_error(refusal);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
        throw py::ErrorAlreadySet{};
    } catch (const py::ErrorAlreadySet&) {
        rethrow_wrapped(controller);
    }
}

}  // namespace tessar
