/*
 * Turns a Python exception into one line of text, "<type qualname>: <str(exc)>", without ever
 * throwing or leaving an error pending: each failed step clears its error and falls back.
 */
#include "py_errors.hpp"

namespace tessar {
namespace {

// UTF-8 with lone surrogates written as backslash escapes, so a hostile
// message neither loses its text nor leaves an error pending.
std::string text_of(PyObject* object) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(object, &size))
        return std::string(data, static_cast<size_t>(size));
    PyErr_Clear();
    const py::Ref bytes =
        py::Ref::steal(PyUnicode_AsEncodedString(object, "utf-8", "backslashreplace"));
    if (!bytes) {
        PyErr_Clear();
        return {};
    }
    return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
}

}  // namespace

std::string describe_exception(PyObject* exception) {
    std::string type_name;
    // __qualname__ can be missing or not a str; then the C-level type name is used.
    if (py::Ref qualname = py::Ref::steal(PyObject_GetAttrString(
            reinterpret_cast<PyObject*>(Py_TYPE(exception)), "__qualname__"));
        qualname && PyUnicode_Check(qualname.get())) {
        type_name = text_of(qualname.get());
    } else {
        PyErr_Clear();
        type_name = Py_TYPE(exception)->tp_name;
    }
    py::Ref message = py::Ref::steal(PyObject_Str(exception));
    if (!message || !PyUnicode_Check(message.get())) {
        PyErr_Clear();
        return type_name + ": <exception str() failed>";
    }
    return type_name + ": " + text_of(message.get());
}

py::Ref fetch_exception() { return py::Ref::steal(PyErr_GetRaisedException()); }

}  // namespace tessar
