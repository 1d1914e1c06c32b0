// The rules' own shapes for the tools: each turret kind's reach by facing
// and each unit kind's vision, as tile offsets, so a replay viewer draws
// exactly what the rules decide.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tessar {

// tessar_engine.rule_shapes(): {"reach": {kind: {replay direction code (str):
// [[dx, dy], ...]}}, "vision": {kind: [[dx, dy], ...]}}. Kinds are named as
// the replay's entity details fields; offsets are from the anchor tile.
PyObject* rule_shapes(PyObject* module, PyObject* unused);

}  // namespace tessar
