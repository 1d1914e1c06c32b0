/*
 * Moves a Controller method's Python arguments into CallArg values and turns failures into Python
 * exceptions. bind_arguments places positional and keyword arguments into one slot per parameter,
 * raising TypeError in CPython's wording. convert_argument then reads each slot by its ArgKind; on
 * failure it rewraps a TypeError so it names the argument and adds a note on the parameter.
 * refusal_error and refused build and raise GameError, and method_failed, called inside a catch
 * block, maps a caught Refusal, Fault, pending Python error or bad_alloc to a pending exception
 * and NULL.
 */
#include "binder.hpp"

#include <deque>
#include <new>
#include <string>

#include "../fault.hpp"
#include "controller.hpp"
#include "python/py_convert.hpp"

namespace tessar {
namespace {

// ------------------------------------------------------------- binding

// Raises TypeError in the wording CPython uses for its own functions.
[[noreturn]] void binding_error(const char* format, const Signature& m, auto... args) {
    // m.name is always the first value passed, so every format begins with a %s for the method
    // name.
    PyErr_Format(PyExc_TypeError, format, m.name, args...);
    throw py::ErrorAlreadySet{};
}

// Adds a note (a str) to an exception through its add_note method.
void add_note(PyObject* exception, PyObject* note) {
    // Interned once and kept for the process, so no str is built per call.
    static PyObject* const name = PyUnicode_InternFromString("add_note");
    py::checked(PyObject_CallMethodOneArg(exception, name, note));
}

bool same_name(PyObject* keyword, const char* name) {
    return PyUnicode_CompareWithASCIIString(keyword, name) == 0;
}

}  // namespace

void bind_arguments(const Signature& m, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** slots) {
    // kwnames is NULL when no keywords were passed; keyword values follow the positional ones, so
    // keyword k is args[nargs + k].
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (m.param_count == 0) {
        if (nargs > 0) binding_error("Controller.%s() takes no arguments (%zd given)", m, nargs);
        if (nkw > 0) binding_error("Controller.%s() takes no keyword arguments", m);
        return;
    }
    // Counting first keeps every write below within param_count slots. With 2 parameters, one
    // positional and two keywords give 3 > 2; "keyword " appears only when nothing was positional.
    if (nargs + nkw > m.param_count) {
        binding_error("Controller.%s() takes at most %d %sargument%s (%zd given)", m, m.param_count,
                      nargs == 0 ? "keyword " : "", m.param_count == 1 ? "" : "s", nargs + nkw);
    }
    // Slots past nargs that no keyword fills are left as the caller passed them, and a NULL one
    // counts as not given, so the caller must pass them cleared.
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
    for (int i = static_cast<int>(nargs); i < m.param_count; ++i) {
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            if (same_name(PyTuple_GET_ITEM(kwnames, k), m.params[i].name)) {
                slots[i] = args[nargs + k];
                break;
            }
        }
        // pos is 1-based; a missing optional parameter stays NULL, which convert_argument reads as
        // absent.
        if (!slots[i] && !is_optional(m.params[i].kind))
            binding_error("Controller.%s() missing required argument '%s' (pos %d)", m,
                          m.params[i].name, i + 1);
    }
    // A second pass over the keywords catches what the first cannot see. With parameter 0 named x,
    // a call f(1, x=2) matches x at 0 < nargs 1, so it is reported as given twice; a name matching
    // no parameter is refused.
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        int matched = -1;
        for (int i = 0; i < m.param_count && matched < 0; ++i)
            if (same_name(keyword, m.params[i].name)) matched = i;
        if (matched >= 0 && matched < nargs)
            binding_error("argument for Controller.%s() given by name ('%s') and position (%d)", m,
                          m.params[matched].name, matched + 1);
        if (matched < 0) {
            PyErr_Format(PyExc_TypeError, "'%S' is an invalid keyword argument for Controller.%s()",
                         keyword, m.name);
            throw py::ErrorAlreadySet{};
        }
    }
}

// ---------------------------------------------------------- conversion

namespace {

// Turns a pending TypeError into "argument '{name}': ..." with the original
// as its cause; other failures stay as they are.
void wrap_type_error(const char* name) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        // PyErr_GetRaisedException clears the pending error, so the wrapper can be built while the
        // cause is held.
        py::Ref cause = py::Ref::steal(PyErr_GetRaisedException());
        py::Ref message = py::Ref::steal(PyUnicode_FromFormat("argument '%s': %S", name, cause.get()));
        if (!message) throw py::ErrorAlreadySet{};
        py::Ref wrapped = py::Ref::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
        if (!wrapped) throw py::ErrorAlreadySet{};
        // PyException_SetCause steals the reference handed to it.
        PyException_SetCause(wrapped.get(), cause.release());
        PyErr_SetRaisedException(wrapped.release());
    }
}

// nullptr means the kind gets no note; its errors pass as they are.
constexpr const char* expected_type(ArgKind kind) {
    switch (kind) {
        case ArgKind::I32: return "an int";
        case ArgKind::OPTIONAL_I32: return "an int or None";
        case ArgKind::POSITION: return "a Position or an (x, y) tuple of ints";
        case ArgKind::DIRECTION: return "a Direction";
        case ArgKind::TURRET_TYPE: return "EntityType.GUNNER, EntityType.SENTINEL or EntityType.LAUNCHER";
        case ArgKind::U64:
        case ArgKind::U32: return "a non-negative int";
        case ArgKind::OPTIONAL_TEXT: return "a str or None";
        case ArgKind::I32_UNNOTED:
        case ArgKind::BUILD_KIND:
        case ArgKind::OPTIONAL_BUILD_EXTRA: break;
    }
    return nullptr;
}

// Notes on the pending error which parameter failed and what it was given.
// An interrupt (anything not an Exception) passes untouched.
void note_parameter(const char* method, const Param& param, PyObject* value) {
    const char* expected = expected_type(param.kind);
    // KeyboardInterrupt and SystemExit derive from BaseException, not Exception, so they are never
    // noted.
    if (!expected || !PyErr_ExceptionMatches(PyExc_Exception)) return;
    // Taken off the pending state so add_note, which runs Python code, starts with no error set;
    // restored below either way.
    PyObject* error = PyErr_GetRaisedException();
    py::Ref note = py::Ref::steal(PyUnicode_FromFormat(
        "parameter '%s' of Controller.%s() got a value of type %.200s; it takes %s", param.name, method,
        Py_TYPE(value)->tp_name, expected));
    try {
        add_note(error, py::checked(note.release()).get());
    } catch (const py::ErrorAlreadySet&) {
        PyErr_Clear();  // the note's own failure; the original error stands
    }
    PyErr_SetRaisedException(error);
}

}  // namespace

namespace {

// PyNumber_Index accepts any object with __index__; a negative number makes
// PyLong_AsUnsignedLongLong raise OverflowError. The extra PyErr_Occurred check tells that error
// from a true UINT64_MAX, which also comes back as -1.
uint64_t extract_unsigned(PyObject* value, uint64_t max) {
    const py::Ref number = py::checked(PyNumber_Index(value));
    const unsigned long long v = PyLong_AsUnsignedLongLong(number.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::ErrorAlreadySet{};
    if (v > max) {
        PyErr_SetString(PyExc_OverflowError, "value out of range");
        throw py::ErrorAlreadySet{};
    }
    return v;
}

// An attribute by the interpreter's interned name when it has one: a lookup
// by C string would build a new str object on every call.
py::Ref read_attr(PyObject* object, const py::Ref PyTypeCacheEntry::*name, const char* text) {
    const PyTypeCacheEntry* entry = find_type_cache();
    // Without a type cache entry the lookup falls back to the C string name.
    return py::checked(entry ? PyObject_GetAttr(object, (entry->*name).get()) : PyObject_GetAttrString(object, text));
}

// The `value` attribute, which must be a str. The caller keeps the reference
// while it reads the text: a property may build a new string on every read.
py::Ref value_text(PyObject* object) {
    const py::Ref value = read_attr(object, &PyTypeCacheEntry::name_value, "value");
    if (!PyUnicode_Check(value.get())) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyString'",
                     Py_TYPE(value.get())->tp_name);
        throw py::ErrorAlreadySet{};
    }
    return value;
}

// A str with a lone surrogate has no UTF-8 form and matches no name: it
// reads as empty, so it is refused like any other unknown text.
std::string_view text_of(const py::Ref& text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
    // The view points into the str's cached UTF-8, valid only while the str lives; value_text's
    // callers hold it for this.
    if (data) return std::string_view(data, static_cast<size_t>(size));
    // Other failures, such as memory, go on as they are.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::ErrorAlreadySet{};
    PyErr_Clear();
    return {};
}

}  // namespace

void convert_argument(const char* method, const Param& param, PyObject* value, CallArg& arg) {
    // Cleared first so an absent or failed argument never reads as present.
    arg.present = false;
    // None counts as absent only for optional kinds; for any other kind it reaches the extractor
    // and fails there.
    if (!value || (value == Py_None && is_optional(param.kind))) return;
    arg.present = true;
    try {
        switch (param.kind) {
            case ArgKind::I32:
            case ArgKind::I32_UNNOTED:
            case ArgKind::OPTIONAL_I32: arg.i32 = extract_i32(value); break;
            case ArgKind::POSITION: arg.pos = extract_position(value); break;
            case ArgKind::DIRECTION: arg.direction = extract_direction(value); break;
            case ArgKind::TURRET_TYPE: arg.kind = extract_turret_type(value); break;
            case ArgKind::U64: arg.u64 = extract_unsigned(value, UINT64_MAX); break;
            case ArgKind::U32: arg.u64 = extract_unsigned(value, UINT32_MAX); break;
            // Only the type is checked here; no field of arg takes the text.
            case ArgKind::OPTIONAL_TEXT:
                if (!PyUnicode_Check(value)) {
                    PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyString'",
                                 Py_TYPE(value)->tp_name);
                    throw py::ErrorAlreadySet{};
                }
                break;
            // Read together, after the others, by the generic build's own conversion.
            case ArgKind::BUILD_KIND:
            case ArgKind::OPTIONAL_BUILD_EXTRA: break;
        }
    } catch (const py::ErrorAlreadySet&) {
        // Wrapped before the note is added, so the note lands on the TypeError the bot finally
        // sees; the rethrow keeps it pending.
        wrap_type_error(param.name);
        note_parameter(method, param, value);
        throw;
    }
}

std::string_view text_argument(PyObject* text, py::Ref& owner) {
    // The text is cut to kMaxTextCodePoints code points before encoding, and "replace" gives lone
    // surrogates a replacement byte instead of failing. The view lives only as long as owner.
    const py::Ref head = py::checked(PyUnicode_Substring(text, 0, kMaxTextCodePoints));
    owner = py::checked(PyUnicode_AsEncodedString(head.get(), "utf-8", "replace"));
    return std::string_view(PyBytes_AS_STRING(owner.get()), static_cast<size_t>(PyBytes_GET_SIZE(owner.get())));
}

void wrong_thread() { fault("Controller used from a thread other than the one that created it"); }

void match_over() { refuse("The match is over"); }

int32_t extract_i32_general(PyObject* value) {
    const py::Ref number = py::checked(PyNumber_Index(value));
    int overflow = 0;
    // overflow is set for values beyond long long; the range test then bounds to int32, so 2**31
    // gives 2147483648 > INT32_MAX and an OverflowError.
    const long long v = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::ErrorAlreadySet{};
    if (overflow || v < INT32_MIN || v > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        throw py::ErrorAlreadySet{};
    }
    return static_cast<int32_t>(v);
}

// Lookups go in order: exact 2-tuple, the cached Position's slots, attributes x and y, then any
// tuple including subclasses.
Pos extract_position(PyObject* value) {
    // An exact tuple has no attribute x or y: going straight to its items
    // spares two failed lookups and the AttributeErrors they would build.
    if (PyTuple_CheckExact(value) && PyTuple_GET_SIZE(value) == 2)
        return {extract_i32(PyTuple_GET_ITEM(value, 0)), extract_i32(PyTuple_GET_ITEM(value, 1))};
    const PyTypeCacheEntry* entry = find_type_cache();
    // The package's own Position: its two slots, read in place.
    if (entry && entry->position_x_offset && entry->position_y_offset &&
        Py_TYPE(value) == reinterpret_cast<PyTypeObject*>(entry->objects[PyTypeCacheEntry::kPosition].get())) {
        // Held, since converting x may run code that rebinds y's slot.
        const py::Ref x = py::Ref::borrow(
            *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(value) + entry->position_x_offset));
        const py::Ref y = py::Ref::borrow(
            *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(value) + entry->position_y_offset));
        // An unset slot reads NULL and falls through to the attribute lookup, which raises the
        // usual AttributeError.
        if (x && y) return {extract_i32(x.get()), extract_i32(y.get())};
    }
    py::Ref x = py::Ref::steal(entry ? PyObject_GetAttr(value, entry->name_x.get()) : PyObject_GetAttrString(value, "x"));
    py::Ref y;
    // y is looked up only once x was found, so at most one error is pending.
    if (x) y = py::Ref::steal(entry ? PyObject_GetAttr(value, entry->name_y.get()) : PyObject_GetAttrString(value, "y"));
    if (x && y) return {extract_i32(x.get()), extract_i32(y.get())};
    // An interrupt (the time limit's SystemExit, say) that came while a bot's
    // property ran is not a missing attribute: it goes on.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::ErrorAlreadySet{};
    PyErr_Clear();
    // Reached by any object lacking x or y, including tuple subclasses and exact tuples of the
    // wrong length.
    if (!PyTuple_Check(value)) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be converted to 'PyTuple'",
                     Py_TYPE(value)->tp_name);
        throw py::ErrorAlreadySet{};
    }
    if (PyTuple_GET_SIZE(value) != 2) {
        PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd",
                     PyTuple_GET_SIZE(value));
        throw py::ErrorAlreadySet{};
    }
    return {extract_i32(PyTuple_GET_ITEM(value, 0)), extract_i32(PyTuple_GET_ITEM(value, 1))};
}

Direction extract_direction(PyObject* value) {
    // The index of each name is its Direction value; the cast below relies on this order.
    static constexpr std::string_view kNames[kDirectionCount] = {
        "north", "northeast", "east", "southeast", "south", "southwest", "west", "northwest", "centre"};
    const py::Ref value_str = value_text(value);
    const std::string_view text = text_of(value_str);
    // Empty text, from a lone surrogate, matches no name and is refused below.
    for (int d = 0; d < kDirectionCount; ++d)
        if (text == kNames[d]) return static_cast<Direction>(d);
    PyErr_SetString(PyExc_ValueError, "invalid direction");
    throw py::ErrorAlreadySet{};
}

EntityType extract_turret_type(PyObject* value) {
    const py::Ref value_str = value_text(value);
    const std::string_view text = text_of(value_str);
    if (text == "gunner") return EntityType::GUNNER;
    if (text == "sentinel") return EntityType::SENTINEL;
    if (text == "launcher") return EntityType::LAUNCHER;
    PyErr_SetString(PyExc_ValueError,
                    "turret_type must be one of EntityType.GUNNER, EntityType.SENTINEL, or "
                    "EntityType.LAUNCHER");
    throw py::ErrorAlreadySet{};
}

const char* text_signature_doc(const Signature& method) {
    // Built once per method; the strings live as long as the process.
    static std::deque<std::string> docs;
    // For a method move with one required parameter direction this gives "move($self,
    // direction)\n--\n\n", the form CPython reads as a text signature.
    std::string doc = std::string(method.name) + "($self";
    for (int i = 0; i < method.param_count; ++i) {
        doc += ", ";
        doc += method.params[i].name;
        if (is_optional(method.params[i].kind)) doc += "=None";
    }
    doc += ")\n--\n\n";
    // A deque never moves its elements when one is added at the end, so earlier c_str pointers
    // stay valid; each call adds a new string.
    return docs.emplace_back(std::move(doc)).c_str();
}

py::Ref refusal_error(const Refusal& refusal) {
    py::Ref error = game_error(refusal.message);
    // An empty note adds nothing to the error.
    if (!refusal.note.empty()) {
        const py::Ref note = py::checked(
            PyUnicode_FromStringAndSize(refusal.note.data(), static_cast<Py_ssize_t>(refusal.note.size())));
        add_note(error.get(), note.get());
    }
    return error;
}

PyObject* refused(const Refusal& refusal) noexcept {
    try {
        const py::Ref error = refusal_error(refusal);
        // The instance is raised with its own type, so a subclass returned by game_error keeps its
        // type.
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
    } catch (const py::ErrorAlreadySet&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    return nullptr;
}

// Must be called inside a catch block: the bare throw rethrows the exception being handled, and
// with none in flight it calls std::terminate.
PyObject* method_failed(const ControllerObject& controller) noexcept {
    try {
        throw;
    } catch (const Refusal& refusal) {
        return refused(refusal);
    } catch (const Fault& f) {
        PyObject* internal_error = internal_error_type(controller);
        PyErr_SetString(internal_error ? internal_error : PyExc_SystemError, f.what());
    } catch (const py::ErrorAlreadySet&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    return nullptr;
}

}  // namespace tessar
