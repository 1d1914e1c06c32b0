// The Controller class through which bots observe and act. One object per
// unit turn; it holds the match's game and the acting unit's identifier.
//
// Every interpreter gets a Controller class of its own, made from the one
// method table, so that whatever a bot does to its class and its class's
// dict stays in its own interpreter.
#pragma once

#include "../entity.hpp"
#include "game_cell.hpp"
#include "python/py_ref.hpp"

namespace tessar {

class RemoteLink;

struct ControllerObject {
    PyObject_HEAD
    GameHandle game;      // empty for a remote controller
    EntityId unit;
    unsigned long owner_thread;
    RemoteLink* remote;  // set in a team process: the game is the engine's
};

// A new controller_mod module made in the current interpreter, holding a
// new Controller class and a new internal error class (new reference, or
// NULL with an exception set).
PyObject* make_controller_module();

// The module definition behind PyInit_controller_mod: each import in each
// interpreter makes a module with classes of its own.
PyModuleDef& controller_module_def();

// Makes the current interpreter's controller_mod, sets its Controller as
// the attribute Controller of the interpreter's tessar module, and
// registers the interpreter's type cache entry, which holds that class
// until the entry is removed.
void install_controller_class();

// The class of internal errors raised into the controller's bot code; it
// derives directly from BaseException so `except Exception` does not
// swallow engine faults. One per interpreter, found through the controller.
PyObject* internal_error_type(const ControllerObject& controller);

// A controller for one unit turn, of the current interpreter's Controller
// class; created by the runner.
py::Ref new_controller(GameHandle game, EntityId unit);
// The same in a team process: its reads and actions go over `link`.
py::Ref new_remote_controller(RemoteLink& link, EntityId unit);

}  // namespace tessar
