// The test-only memory helper's entry points for a process that embeds it
// (see poke_module.cpp).
#pragma once

#include <Python.h>

#include <cstddef>

extern "C" {
// Where the process's channel region is mapped, for region().
void tessar_poke_set_region(const void* address, size_t size);
PyMODINIT_FUNC PyInit_tessar_poke(void);
// A new module object in the current interpreter, made without importing.
PyObject* tessar_poke_new_module(void);
}
