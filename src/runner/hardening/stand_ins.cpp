#include "stand_ins.hpp"

#include <cstdint>
#include <random>

namespace tessar {
namespace {

// The nanosecond constant is the seconds value times 10^9; the two must change together.
constexpr double kFakeEpoch = 3351592800.0;
constexpr long long kFakeEpochNs = 3351592800000000000LL;
constexpr const char* kCapsuleName = "tessar.stand_in";

// What a stand-in needs besides its arguments.
struct Held {
    // XORed into every address by the masked id; left zero in the time capsules.
    uint64_t mask = 0;
    PyObject* fixed = nullptr;     // a struct_time of the fake epoch
    PyObject* strftime = nullptr;  // the module's own strftime
};

Held& held(PyObject* capsule) {
    return *static_cast<Held*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

// Capsule destructor: drops the held references and frees the struct. A name mismatch only clears
// the error, since a destructor cannot raise.
void release_held(PyObject* capsule) {
    Held* h = static_cast<Held*>(PyCapsule_GetPointer(capsule, kCapsuleName));
    if (!h) {
        PyErr_Clear();
        return;
    }
    Py_XDECREF(h->fixed);
    Py_XDECREF(h->strftime);
    delete h;
}

PyObject* masked_id(PyObject* self, PyObject* object) {
    // XOR with a fixed mask is one-to-one, so distinct live objects still get distinct ids.
    return PyLong_FromUnsignedLongLong(reinterpret_cast<uintptr_t>(object) ^ held(self).mask);
}

PyObject* fake_time(PyObject*, PyObject*) { return PyFloat_FromDouble(kFakeEpoch); }
PyObject* fake_time_ns(PyObject*, PyObject*) { return PyLong_FromLongLong(kFakeEpochNs); }
// The elapsed-time clocks always read zero, so every difference between two readings is zero.
PyObject* no_time_elapsed(PyObject*, PyObject*) { return PyFloat_FromDouble(0.0); }
PyObject* no_time_elapsed_ns(PyObject*, PyObject*) { return PyLong_FromLong(0); }
// clock_gettime ignores which clock id it is given.
PyObject* fake_clock(PyObject*, PyObject*) { return PyFloat_FromDouble(kFakeEpoch); }
PyObject* fake_clock_ns(PyObject*, PyObject*) { return PyLong_FromLongLong(kFakeEpochNs); }
PyObject* no_sleep(PyObject*, PyObject*) { Py_RETURN_NONE; }

// localtime(secs=None), gmtime(secs=None): the fake epoch's struct_time.
PyObject* fixed_time(PyObject* self, PyObject* const*, Py_ssize_t nargs) {
    // Only the argument count is checked; a given secs value is ignored.
    if (nargs > 1) {
        PyErr_SetString(PyExc_TypeError, "expected at most 1 argument");
        return nullptr;
    }
    return Py_NewRef(held(self).fixed);
}

// strftime(format, t=None): the format applied to the fake epoch's local time.
PyObject* fixed_strftime(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 2) {
        PyErr_SetString(PyExc_TypeError, "strftime(format, t=None)");
        return nullptr;
    }
    const Held& h = held(self);
    // The real strftime always formats the fixed local struct_time, whatever t was passed.
    return PyObject_CallFunctionObjArgs(h.strftime, args[0], h.fixed, nullptr);
}

// The cast through void(*)() lets functions of any signature fit PyCFunction; the flags tell
// CPython the real one.
#define FUNCTION(name, function, flags) \
    {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)), flags, nullptr}

PyMethodDef kMaskedId = FUNCTION("id", masked_id, METH_O);
PyMethodDef kTime[] = {
    FUNCTION("time", fake_time, METH_NOARGS),
    FUNCTION("time_ns", fake_time_ns, METH_NOARGS),
    FUNCTION("monotonic", no_time_elapsed, METH_NOARGS),
    FUNCTION("monotonic_ns", no_time_elapsed_ns, METH_NOARGS),
    FUNCTION("perf_counter", no_time_elapsed, METH_NOARGS),
    FUNCTION("perf_counter_ns", no_time_elapsed_ns, METH_NOARGS),
    FUNCTION("process_time", no_time_elapsed, METH_NOARGS),
    FUNCTION("process_time_ns", no_time_elapsed_ns, METH_NOARGS),
    FUNCTION("thread_time", no_time_elapsed, METH_NOARGS),
    FUNCTION("thread_time_ns", no_time_elapsed_ns, METH_NOARGS),
    FUNCTION("clock_gettime", fake_clock, METH_O),
    FUNCTION("clock_gettime_ns", fake_clock_ns, METH_O),
    FUNCTION("sleep", no_sleep, METH_O),
};
PyMethodDef kLocaltime = FUNCTION("localtime", fixed_time, METH_FASTCALL);
PyMethodDef kGmtime = FUNCTION("gmtime", fixed_time, METH_FASTCALL);
PyMethodDef kStrftime = FUNCTION("strftime", fixed_strftime, METH_FASTCALL);

#undef FUNCTION

// Takes ownership of the references in held_values. If the capsule cannot be made, they are
// released here before throwing.
py::Ref capsule(Held held_values) {
    auto* h = new Held(held_values);
    PyObject* made = PyCapsule_New(h, kCapsuleName, release_held);
    if (!made) {
        Py_XDECREF(h->fixed);
        Py_XDECREF(h->strftime);
        delete h;
        throw py::ErrorAlreadySet{};
    }
    return py::Ref::steal(made);
}

// A function of `module_name` that holds `self` (a capsule) or nothing.
void install(PyObject* target, PyMethodDef* def, PyObject* self, PyObject* module_name) {
    // self becomes the function's __self__ and module_name its __module__.
    const py::Ref function = py::checked(PyCFunction_NewEx(def, self, module_name));
    py::check_status(PyObject_SetAttrString(target, def->ml_name, function.get()));
}

// Two random_device draws, the first shifted into the high 32 bits.
uint64_t random_mask() {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
}

}  // namespace

void install_stand_ins() {
    const py::Ref builtins = py::import("builtins");
    const py::Ref builtins_name = py::str("builtins");
    // A new mask is drawn on each call, so each interpreter this runs in gets its own.
    install(builtins.get(), &kMaskedId, capsule({random_mask()}).get(), builtins_name.get());

    const py::Ref time = py::import("time");
    const py::Ref time_name = py::str("time");
    // A stand-in's `__self__` is the module object, as for the real ones.
    for (PyMethodDef& def : kTime) install(time.get(), &def, time.get(), time_name.get());
    const py::Ref epoch = py::checked(PyFloat_FromDouble(kFakeEpoch));
    const py::Ref local = py::checked(PyObject_CallMethod(time.get(), "localtime", "O", epoch.get()));
    const py::Ref utc = py::checked(PyObject_CallMethod(time.get(), "gmtime", "O", epoch.get()));
    const py::Ref strftime = py::attr(time.get(), "strftime");
    // Py_NewRef gives each capsule its own reference, since the local py::Refs release theirs on
    // return; localtime and strftime share the local struct_time.
    install(time.get(), &kLocaltime, capsule({0, Py_NewRef(local.get())}).get(), time_name.get());
    install(time.get(), &kGmtime, capsule({0, Py_NewRef(utc.get())}).get(), time_name.get());
    install(time.get(), &kStrftime, capsule({0, Py_NewRef(local.get()), Py_NewRef(strftime.get())}).get(),
            time_name.get());
}

}  // namespace tessar
