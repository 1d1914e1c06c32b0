// The Controller class through which bots observe and act. One object per
// unit turn; it holds the match's game and the acting unit's identifier.
#pragma once

#include "../entity.hpp"
#include "game_cell.hpp"
#include "py_ref.hpp"

namespace tessar {

struct ControllerObject {
    PyObject_HEAD
    GameHandle game;
    EntityId unit;
    unsigned long owner_thread;
};

// A new controller_mod module holding the one static Controller type
// (new reference, or NULL with an exception set).
PyObject* make_controller_module();

PyTypeObject& controller_type();

// The class of internal errors raised into bot code; it derives directly
// from BaseException so `except Exception` does not swallow engine faults.
PyObject* internal_error_type();

// A controller for one unit turn, created by the runner.
py::Ref new_controller(GameHandle game, EntityId unit);

}  // namespace tessar
