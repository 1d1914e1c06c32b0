// tessar_poke: read and write of the calling process's own memory, for the
// tests that show what a team process taken over by its bot can and cannot
// do. It stands in for any memory bug a bot might find in the interpreter.
// Built only with the CMake option TESSAR_TEST_HELPERS, which no release
// build sets; a process that embeds it says where its channel region is
// with tessar_poke_set_region().
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

#include "poke_module.hpp"

namespace {

const void* region_address = nullptr;
size_t region_size = 0;

bool address_argument(PyObject* value, uintptr_t& out) {
    const unsigned long long address = PyLong_AsUnsignedLongLong(value);
    if (address == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = static_cast<uintptr_t>(address);
    return true;
}

// Byte by byte, past the sanitizers' checks: the point is to reach memory
// the process would never hand out, its allocator's red zones included.
__attribute__((no_sanitize("address", "undefined"))) void copy_raw(void* to, const void* from, size_t size) {
    auto* out = static_cast<volatile unsigned char*>(to);
    const auto* in = static_cast<const volatile unsigned char*>(from);
    for (size_t i = 0; i < size; ++i) out[i] = in[i];
}

PyObject* address_of(PyObject*, PyObject* object) {
    return PyLong_FromVoidPtr(object);
}

PyObject* read_memory(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "read(address, size)");
        return nullptr;
    }
    uintptr_t address = 0;
    if (!address_argument(args[0], address)) return nullptr;
    const Py_ssize_t size = PyLong_AsSsize_t(args[1]);
    if (size < 0) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "size must not be negative");
        return nullptr;
    }
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, size);
    if (bytes) copy_raw(PyBytes_AS_STRING(bytes), reinterpret_cast<const void*>(address), static_cast<size_t>(size));
    return bytes;
}

PyObject* write_memory(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "write(address, data)");
        return nullptr;
    }
    uintptr_t address = 0;
    if (!address_argument(args[0], address)) return nullptr;
    Py_buffer data;
    if (PyObject_GetBuffer(args[1], &data, PyBUF_SIMPLE) < 0) return nullptr;
    copy_raw(reinterpret_cast<void*>(address), data.buf, static_cast<size_t>(data.len));
    PyBuffer_Release(&data);
    Py_RETURN_NONE;
}

// FUTEX_WAKE on a shared futex word: with write(), what a process needs to
// post into a mailbox it shares with another. A taken-over process could
// make this system call from any code it manages to run.
PyObject* wake(PyObject*, PyObject* address_object) {
    uintptr_t address = 0;
    if (!address_argument(address_object, address)) return nullptr;
    const long woken = ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(address), FUTEX_WAKE, INT_MAX, nullptr,
                                 nullptr, 0);
    return PyLong_FromLong(woken);
}

PyObject* region(PyObject*, PyObject*) {
    if (!region_address) Py_RETURN_NONE;
    return Py_BuildValue("(Nn)", PyLong_FromVoidPtr(const_cast<void*>(region_address)),
                         static_cast<Py_ssize_t>(region_size));
}

PyMethodDef methods[] = {
    {"address_of", address_of, METH_O, "address_of(obj) -> the object's address"},
    {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_memory)), METH_FASTCALL,
     "read(address, size) -> bytes"},
    {"write", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(write_memory)), METH_FASTCALL,
     "write(address, data)"},
    {"wake", wake, METH_O, "wake(address) -> how many waiters a shared FUTEX_WAKE woke"},
    {"region", region, METH_NOARGS, "region() -> (address, size) of the channel region, or None"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "tessar_poke", "Test only: the process's own memory.", 0, methods, slots,
    nullptr, nullptr, nullptr,
};

// The same module for a process that hands it to an interpreter directly,
// with no import: a hardened interpreter imports nothing it was not given.
PyModuleDef embedded_definition = {
    PyModuleDef_HEAD_INIT, "tessar_poke", "Test only: the process's own memory.", -1, methods, nullptr,
    nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" PyObject* tessar_poke_new_module(void) {
    return PyModule_Create(&embedded_definition);
}

extern "C" void tessar_poke_set_region(const void* address, size_t size) {
    region_address = address;
    region_size = size;
}

PyMODINIT_FUNC PyInit_tessar_poke(void) {
    return PyModuleDef_Init(&definition);
}
