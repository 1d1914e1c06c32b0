// The Controller class through which bots observe and act.
#pragma once

#include "py_ref.hpp"

namespace tessar {

// A new controller_mod module holding the one static Controller type
// (new reference, or NULL with an exception set).
PyObject* make_controller_module();

}  // namespace tessar
