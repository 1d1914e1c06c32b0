// Exceptions raised in bot or engine Python code, turned into the one-line
// text the runner reports: "<type qualname>: <str(exc)>".
#pragma once

#include <string>

#include "../bindings/python/py_ref.hpp"

namespace tessar {

// The text of an exception object; "<exception str() failed>" stands in for
// a str() that raises.
std::string describe_exception(PyObject* exception);

// Takes the current exception (which must be set), clears it, and returns
// the exception object.
py::Ref fetch_exception();

}  // namespace tessar
