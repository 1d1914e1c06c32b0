// Ownership of Python references lives in this one handle type, so business
// code never counts references by hand.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <utility>

namespace tessar::py {

class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* o) { return Ref(o); }
    static Ref borrow(PyObject* o) {
        Py_XINCREF(o);
        return Ref(o);
    }
    Ref(const Ref& other) : obj_(other.obj_) { Py_XINCREF(obj_); }
    Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(obj_, other.obj_);
        return *this;
    }
    ~Ref() { Py_XDECREF(obj_); }

    PyObject* get() const { return obj_; }
    PyObject* release() { return std::exchange(obj_, nullptr); }
    explicit operator bool() const { return obj_ != nullptr; }

private:
    explicit Ref(PyObject* o) : obj_(o) {}
    PyObject* obj_ = nullptr;
};

// Thrown where a Python exception is already set; the boundary returns NULL.
struct ErrorAlreadySet {};

// Steals a new reference, throwing if the call that produced it failed.
inline Ref checked(PyObject* o) {
    if (!o) throw ErrorAlreadySet{};
    return Ref::steal(o);
}
inline void check_status(int status) {
    if (status < 0) throw ErrorAlreadySet{};
}

inline Ref import(const char* name) { return checked(PyImport_ImportModule(name)); }
inline Ref attr(PyObject* o, const char* name) { return checked(PyObject_GetAttrString(o, name)); }
inline Ref call_method(PyObject* o, const char* name) {
    return checked(PyObject_CallMethod(o, name, nullptr));
}
inline Ref str(const std::string& s) {
    return checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

}  // namespace tessar::py
