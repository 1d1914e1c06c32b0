#include "bot_output.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#include "fd_write.hpp"

// Exported by libpython 3.12 but declared only in its internal headers:
// PyErr_DisplayException with the stream passed in rather than read from sys.
extern "C" void _PyErr_DisplayException(PyObject* file, PyObject* exception);

namespace tessar {
namespace {

// ------------------------------------------------------------ line texts

// The characters str.splitlines() ends a line at; "\r\n" counts as one.
constexpr bool is_line_break(char32_t c) {
    return c == '\n' || c == '\r' || c == 0x0b || c == 0x0c || (c >= 0x1c && c <= 0x1e) || c == 0x85 ||
           c == 0x2028 || c == 0x2029;
}

// Control characters (a terminal would act on them), and lone surrogates,
// which have no UTF-8 form.
constexpr bool shown_as_escape(char32_t c) {
    return (c < 0x20 && c != '\t') || (c >= 0x7f && c < 0xa0) || (c >= 0xd800 && c <= 0xdfff);
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

void append_escape(std::string& out, char32_t c) {
    char text[12];
    if (c == '\n') std::snprintf(text, sizeof text, "\\n");
    else if (c == '\r') std::snprintf(text, sizeof text, "\\r");
    else if (c < 0x100) std::snprintf(text, sizeof text, "\\x%02x", static_cast<unsigned>(c));
    else std::snprintf(text, sizeof text, "\\u%04x", static_cast<unsigned>(c));
    out += text;
}

void append_visible(std::string& out, char32_t c) {
    if (shown_as_escape(c)) append_escape(out, c);
    else append_utf8(out, c);
}

// Calls each(code point) for a UTF-8 text; a byte that starts no valid
// sequence stands for U+FFFD.
template <typename Each>
void for_each_code_point(std::string_view utf8, Each each) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(utf8[i]); };
    for (size_t i = 0; i < utf8.size();) {
        const unsigned char lead = byte(i);
        size_t length = lead < 0x80 ? 1 : lead >= 0xf0 && lead < 0xf5 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc2 ? 2 : 0;
        if (length == 4 && lead >= 0xf8) length = 0;
        char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1f : length == 3 ? lead & 0x0f : lead & 0x07;
        for (size_t k = 1; k < length; ++k) {
            if (i + k >= utf8.size() || (byte(i + k) & 0xc0) != 0x80) {
                length = 0;
                break;
            }
            c = (c << 6) | (byte(i + k) & 0x3f);
        }
        const bool overlong = (length == 3 && c < 0x800) || (length == 4 && (c < 0x10000 || c > 0x10ffff));
        if (length == 0 || overlong) {
            each(char32_t{0xfffd});
            ++i;
        } else {
            each(c);
            i += length;
        }
    }
}

// Straight to the descriptor, bypassing stdio (see print_traceback).
void write_to_stderr(const std::string& text) { write_fully(STDERR_FILENO, text); }

size_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// ------------------------------------------------------------ allowances

// How much of what a unit writes to one stream is kept: the turn's limit,
// and its team's for the match (none in a trial load).
struct Allowance {
    size_t turn_left = kTurnOutputLimit;
    size_t dropped = 0;  // in this turn
    std::shared_ptr<TeamOutputAllowance> team;

    // How many of `offered` bytes may be kept now.
    size_t admits(size_t offered) const {
        const size_t kept = std::min(offered, turn_left);
        return team ? std::min(kept, team->left) : kept;
    }
    void count(size_t kept, size_t offered) {
        turn_left -= kept;
        if (team) team->left -= kept;
        dropped += offered - kept;
    }
    // The line that stands for what the turn dropped ("" for none, or when
    // the team was already told its output is dropped); starts a new turn.
    std::string end_turn() {
        std::string line;
        if (dropped && team && team->left == 0) {
            if (!team->reached_said)
                line = "[output cut: " + std::to_string(dropped) + " more bytes dropped; the team's output "
                       "reached " + std::to_string(kTeamOutputLimit) + " bytes in this match, the rest of it is "
                       "dropped]";
            team->reached_said = true;
        } else if (dropped) {
            line = "[output cut: " + std::to_string(dropped) + " more bytes dropped; a turn keeps " +
                   std::to_string(kTurnOutputLimit) + " bytes]";
            // The line counts toward the team's output, so even lines alone end at its limit.
            if (team) team->left -= std::min(team->left, line.size() + 1);
        }
        dropped = 0;
        turn_left = kTurnOutputLimit;
        return line;
    }
};

// ---------------------------------------------------------- stream state

struct StreamState {
    bool labelled;        // stderr: lines go out labelled; stdout: text is kept
    std::string printed;  // stdout: UTF-8 text not yet taken
    std::string head;     // stderr: the label up to the round, "[bot A unit 12"
    std::string label;    // stderr: the whole label, "[bot A unit 12 r34] "
    std::string partial;  // stderr: the line begun and not yet ended
    bool after_cr = false;  // stderr: the last character was "\r" (of a possible "\r\n")
    bool keep = false;      // stderr: finished lines are also kept, unlabelled, for the match log
    std::string kept;
    Allowance allowance;

    // Adds one character of bot text within the allowance; a finished line goes to `out`.
    void write(char32_t c, std::string& out) {
        const size_t size = utf8_length(c);
        const size_t kept_size = allowance.admits(size) == size ? size : 0;
        allowance.count(kept_size, size);
        if (kept_size) put(c, out);
    }

    // Adds one character of text; a finished line goes to `out`.
    void put(char32_t c, std::string& out) {
        if (c == '\n' && after_cr) {
            after_cr = false;
            return;
        }
        after_cr = c == '\r';
        if (is_line_break(c)) {
            out += label;
            out += partial;
            out += '\n';
            if (keep) kept.append(partial).push_back('\n');
            partial.clear();
        } else {
            append_visible(partial, c);
        }
    }

    void end_partial_line() {
        after_cr = false;
        if (partial.empty()) return;
        write_to_stderr(label + partial + '\n');
        if (keep) kept.append(partial).push_back('\n');
        partial.clear();
    }

    // stderr: the partial line, then the line for what the turn dropped.
    void end_turn() {
        end_partial_line();
        const std::string cut = allowance.end_turn();
        if (cut.empty()) return;
        write_to_stderr(label + cut + '\n');
        if (keep) kept.append(cut).push_back('\n');
    }

    // stdout: keeps what the allowance admits of UTF-8 text, whole characters only.
    void keep_printed(const char* utf8, size_t size) {
        size_t taken = allowance.admits(size);
        while (taken > 0 && taken < size && (static_cast<unsigned char>(utf8[taken]) & 0xc0) == 0x80) --taken;
        printed.append(utf8, taken);
        allowance.count(taken, size);
    }

    // stdout: the turn's text, ended by the line for what it dropped.
    std::string take_printed() {
        const std::string cut = allowance.end_turn();
        if (!cut.empty()) {
            if (!printed.empty() && printed.back() != '\n') printed += '\n';
            printed.append(cut).push_back('\n');
        }
        return std::exchange(printed, {});
    }
};

struct Stream {
    PyObject_HEAD
    StreamState* state;  // set by the engine when it makes the object
};

StreamState& state_of(PyObject* stream) { return *reinterpret_cast<Stream*>(stream)->state; }

int write_labelled(StreamState& state, PyObject* text) {
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    std::string out;
    for (Py_ssize_t i = 0; i < length; ++i) state.write(PyUnicode_READ(kind, data, i), out);
    write_to_stderr(out);
    return 0;
}

int keep_printed(StreamState& state, PyObject* text) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size)) {
        state.keep_printed(utf8, static_cast<size_t>(size));
        return 0;
    }
    PyErr_Clear();  // lone surrogates: replace them
    const py::Ref bytes = py::Ref::steal(PyUnicode_AsEncodedString(text, "utf-8", "replace"));
    if (!bytes) return -1;
    state.keep_printed(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
    return 0;
}

int write_one(PyObject* self, PyObject* text) {
    if (!PyUnicode_Check(text)) {
        PyErr_Format(PyExc_TypeError, "write() argument must be str, not %.100s", Py_TYPE(text)->tp_name);
        return -1;
    }
    try {
        StreamState& state = state_of(self);
        return state.labelled ? write_labelled(state, text) : keep_printed(state, text);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
}

// ------------------------------------------------------ the Python type

PyObject* stream_write(PyObject* self, PyObject* text) {
    if (write_one(self, text) < 0) return nullptr;
    return PyLong_FromSsize_t(PyUnicode_GET_LENGTH(text));
}

PyObject* stream_writelines(PyObject* self, PyObject* lines) {
    const py::Ref iterator = py::Ref::steal(PyObject_GetIter(lines));
    if (!iterator) return nullptr;
    while (const py::Ref line = py::Ref::steal(PyIter_Next(iterator.get())))
        if (write_one(self, line.get()) < 0) return nullptr;
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

// flush and close: there is nothing to flush, and the stream stays open for
// the interpreter's life.
PyObject* stream_nothing(PyObject*, PyObject*) { Py_RETURN_NONE; }
PyObject* stream_false(PyObject*, PyObject*) { Py_RETURN_FALSE; }
PyObject* stream_true(PyObject*, PyObject*) { Py_RETURN_TRUE; }

PyObject* stream_fileno(PyObject*, PyObject*) {
    const py::Ref io = py::Ref::steal(PyImport_ImportModule("io"));
    if (!io) return nullptr;
    const py::Ref unsupported = py::Ref::steal(PyObject_GetAttrString(io.get(), "UnsupportedOperation"));
    if (!unsupported) return nullptr;
    PyErr_SetString(unsupported.get(), "fileno");
    return nullptr;
}

PyObject* stream_name(PyObject* self, void*) {
    return PyUnicode_FromString(state_of(self).labelled ? "<stderr>" : "<stdout>");
}
PyObject* stream_text(PyObject*, void* text) { return PyUnicode_FromString(static_cast<const char*>(text)); }
PyObject* stream_closed(PyObject*, void*) { Py_RETURN_FALSE; }

void stream_dealloc(PyObject* self) {
    Stream* stream = reinterpret_cast<Stream*>(self);
    if (stream->state) {
        if (stream->state->labelled) stream->state->end_partial_line();
        delete stream->state;
    }
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef kStreamMethods[] = {
    {"write", stream_write, METH_O, nullptr},
    {"writelines", stream_writelines, METH_O, nullptr},
    {"flush", stream_nothing, METH_NOARGS, nullptr},
    {"close", stream_nothing, METH_NOARGS, nullptr},
    {"isatty", stream_false, METH_NOARGS, nullptr},
    {"readable", stream_false, METH_NOARGS, nullptr},
    {"seekable", stream_false, METH_NOARGS, nullptr},
    {"writable", stream_true, METH_NOARGS, nullptr},
    {"fileno", stream_fileno, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

char kUtf8[] = "utf-8";
char kStrict[] = "strict";

PyGetSetDef kStreamGetSets[] = {
    {"name", stream_name, nullptr, nullptr, nullptr},
    {"encoding", stream_text, nullptr, nullptr, kUtf8},
    {"errors", stream_text, nullptr, nullptr, kStrict},
    {"closed", stream_closed, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kStreamSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
    {Py_tp_methods, kStreamMethods},
    {Py_tp_getset, kStreamGetSets},
    {Py_tp_doc, const_cast<char*>("Standard output or error of a bot, kept or labelled by the engine.")},
    {0, nullptr},
};

// Made afresh in every interpreter; no one can create instances, subclass it
// or set its attributes.
PyType_Spec kStreamSpec = {
    "tessar.BotStream",
    sizeof(Stream),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    kStreamSlots,
};

py::Ref new_stream(PyTypeObject* type, std::unique_ptr<StreamState> state) {
    py::Ref stream = py::checked(type->tp_alloc(type, 0));
    reinterpret_cast<Stream*>(stream.get())->state = state.release();
    return stream;
}

void set_sys(const char* name, PyObject* value) { py::check_status(PySys_SetObject(name, value)); }

}  // namespace

// ------------------------------------------------------------ BotOutput

void BotOutput::install(std::string head, std::string label, const TeamOutput* allowances) {
    const py::Ref type = py::checked(PyType_FromSpec(&kStreamSpec));
    PyTypeObject* stream_type = reinterpret_cast<PyTypeObject*>(type.get());
    auto printed = std::make_unique<StreamState>();
    printed->labelled = false;
    auto labelled = std::make_unique<StreamState>();
    labelled->labelled = true;
    if (allowances) {
        printed->allowance.team = allowances->printed;
        labelled->allowance.team = allowances->stderr_text;
    }
    labelled->head = std::move(head);
    labelled->label = std::move(label);
    stdout_ = new_stream(stream_type, std::move(printed));
    stderr_ = new_stream(stream_type, std::move(labelled));
    set_sys("stdout", stdout_.get());
    set_sys("__stdout__", stdout_.get());
    set_sys("stderr", stderr_.get());
    set_sys("__stderr__", stderr_.get());
}

BotOutput BotOutput::for_unit(Team team, EntityId unit, const TeamOutput& allowances) {
    BotOutput output;
    output.install(std::string("[bot ") + to_text(team) + " unit " + std::to_string(unit), {}, &allowances);
    return output;
}

BotOutput BotOutput::for_trial_load(Team team) {
    BotOutput output;
    output.install({}, std::string("[bot ") + to_text(team) + " load] ", nullptr);
    return output;
}

void BotOutput::set_round(int32_t round_number) {
    StreamState& state = state_of(stderr_.get());
    state.label = state.head + " r" + std::to_string(round_number) + "] ";
}

std::string BotOutput::take_printed() { return state_of(stdout_.get()).take_printed(); }

void BotOutput::end_turn() { state_of(stderr_.get()).end_turn(); }

void BotOutput::keep_stderr() { state_of(stderr_.get()).keep = true; }

std::string BotOutput::take_stderr() { return std::exchange(state_of(stderr_.get()).kept, {}); }

void BotOutput::print_traceback(const std::string& header, PyObject* exception) {
    // The traceback gets an allowance of its own, after what the turn wrote.
    StreamState& state = state_of(stderr_.get());
    state.end_turn();
    write_to_stderr(header + '\n');
    // CPython writes an exception it fails to display (its notes raise, say)
    // to the C library's stderr instead, repr and all: catch that text too and
    // label it like the rest. The labelled lines themselves bypass stdio.
    char* lost_text = nullptr;
    size_t lost_size = 0;
    FILE* real_stderr = stderr;
    FILE* lost = open_memstream(&lost_text, &lost_size);
    if (lost) stderr = lost;
    _PyErr_DisplayException(stderr_.get(), exception);
    if (lost) {
        stderr = real_stderr;
        std::fclose(lost);
        std::string out;
        for_each_code_point(std::string_view(lost_text, lost_size), [&](char32_t c) { state.write(c, out); });
        write_to_stderr(out);
        std::free(lost_text);
    }
    state.end_turn();
}

void BotOutput::release() {
    if (stderr_) state_of(stderr_.get()).end_partial_line();
    stdout_ = py::Ref();
    stderr_ = py::Ref();
}

std::string one_line(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for_each_code_point(utf8, [&](char32_t c) {
        if (is_line_break(c)) append_escape(out, c);
        else append_visible(out, c);
    });
    return out;
}

}  // namespace tessar
