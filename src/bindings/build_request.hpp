// The calling side of the generic can_build and build: the kind named by an
// EntityType and the facing given as `extra`, read together, and every
// error of the two methods reported as a GameError that names its cause.
#pragma once

#include "../calls/refusal.hpp"
#include "../vocab.hpp"
#include "controller.hpp"

namespace tessar {

struct BuildRequest {
    EntityType kind;
    Direction direction;  // CENTRE for a kind without facing
};

// Raises the argument errors, each a GameError starting with the method's
// name; extra is NULL when absent.
BuildRequest convert_build_request(const ControllerObject& controller, const char* method, PyObject* kind,
                                   PyObject* extra);

// Raises GameError("GameError: {message}") with the refusal's note.
[[noreturn]] void raise_wrapped_refusal(const ControllerObject& controller, const Refusal& refusal);

}  // namespace tessar
