// Plays one match from a MatchConfig and returns the result dictionary.
#pragma once

#include "../bindings/python/py_ref.hpp"
#include "match_config.hpp"

namespace tessar {

// Runs in the calling (main) interpreter with the GIL held. Throws
// py::ErrorAlreadySet with a Python exception set, or Fault for an engine
// invariant; the caller translates both.
py::Ref run_match(MatchConfig config);

}  // namespace tessar
