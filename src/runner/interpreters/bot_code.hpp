// The code of a source-mode bot's main file, compiled once per process.
//
// Every unit of a match, and the trial load before it, loads the same main
// file: compiling it each time (whenever no bytecode cache can be read or
// written beside the bot) costs more than the rest of loading an idle bot.
// The process keeps the file's text and its code as marshalled bytes; each
// interpreter unmarshals its own code objects from them, as from a
// `__pycache__` file, so nothing but bytes is shared between interpreters.
// A file whose text changed is loaded afresh.
#pragma once

#include "../../bindings/python/py_ref.hpp"

namespace tessar {

// In the current interpreter: runs the code of the file `loader` (the
// import system's source loader of the bot's main file) in `module`, as
// loader.exec_module(module) does. The first time a text is seen the code
// is the loader's own get_code(), with whatever bytecode cache it reads or
// writes; afterwards it comes from the process's bytes. Throws
// py::ErrorAlreadySet with the load's exception set.
void exec_bot_main_file(PyObject* loader, PyObject* module);

}  // namespace tessar
