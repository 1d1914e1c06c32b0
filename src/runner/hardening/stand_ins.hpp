// Stand-ins the hardening puts in place of the builtin `id` and the clocks of
// `time`, written in C++ so that they keep no original a bot could reach: no
// closure, no defaults, no globals. Whatever they hold sits in a capsule, and
// a capsule offers Python nothing to read.
#pragma once

#include "../../bindings/python/py_ref.hpp"

namespace tessar {

// In the current interpreter: `builtins.id` becomes the masked id (the real
// identity XOR a random mask, one-to-one), and every clock of the `time`
// module reads the fake epoch 3351592800.0 (2076-03-16 14:00:00 UTC) or 0
// elapsed; `sleep` returns at once. Throws py::ErrorAlreadySet.
void install_stand_ins();

}  // namespace tessar
