/*
 * Turns the traceback of an exception that ended a bot's turn into a bounded list of "FILE:LINE in
 * FUNCTION" strings. BotFiles works out the bot's folder once, both as given and as an absolute
 * path, and relative() tests each frame's file name against those prefixes. bot_stack walks the
 * traceback from the outermost frame to the innermost. It keeps the first 8 frames and a sliding
 * window of the last 24, and puts in one marker that counts the frames dropped between them.
 */
#include "bot_stack.hpp"

#include <filesystem>

namespace tessar {
namespace {

// A bot decides how deep its stack is and what its files and functions are
// called: a location stays a line, and a stack a screenful.
constexpr size_t kOutermostKept = 8;
constexpr size_t kInnermostKept = 24;
constexpr size_t kLongestName = 100;
// Precompiled bots name their files with this prefix; relative() tests it before the folder
// prefixes.
constexpr std::string_view kPrecompiledFolder = "<bot>/";

// Gives "?" for a null or non-str object and for text with no UTF-8 form, clearing that error so
// the walk goes on. Longer names are cut to 100 bytes followed by "...".
std::string text_of(PyObject* unicode) {
    Py_ssize_t size = 0;
    const char* utf8 = unicode && PyUnicode_Check(unicode) ? PyUnicode_AsUTF8AndSize(unicode, &size) : nullptr;
    if (!utf8) {
        PyErr_Clear();  // lone surrogates: no UTF-8 form
        return "?";
    }
    std::string text(utf8, static_cast<size_t>(size));
    if (text.size() > kLongestName) text = text.substr(0, kLongestName) + "...";
    return text;
}

// Gives -1 when tb_lineno is missing or not an int, and clears the error.
int line_of(PyObject* traceback) {
    static PyObject* const name = PyUnicode_InternFromString("tb_lineno");
    const py::Ref line = py::Ref::steal(PyObject_GetAttr(traceback, name));
    const long number = line ? PyLong_AsLong(line.get()) : -1;
    if (PyErr_Occurred()) PyErr_Clear();
    return static_cast<int>(number);
}

}  // namespace

BotFiles::BotFiles(const std::string& player_path) {
    const auto with_slash = [](std::string folder) {
        // An empty folder stays empty: a main file given as "main.py" has parent "", which leaves
        // given_ empty and turns on the bare-name case in relative().
        return folder.empty() || folder.back() == '/' ? folder : folder + "/";
    };
    const std::filesystem::path folder = std::filesystem::path(player_path).parent_path();
    given_ = with_slash(folder.string());
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(folder, error);
    // If absolute() fails, absolute_ stays empty and relative() skips that prefix.
    if (!error) absolute_ = with_slash(absolute.lexically_normal().string());
}

std::optional<std::string> BotFiles::relative(std::string_view filename) const {
    if (filename.starts_with(kPrecompiledFolder)) return std::string(filename.substr(kPrecompiledFolder.size()));
    if (!absolute_.empty() && filename.starts_with(absolute_)) return std::string(filename.substr(absolute_.size()));
    if (!given_.empty() && filename.starts_with(given_)) return std::string(filename.substr(given_.size()));
    // A bot in the current directory given without a folder: its files may
    // also have bare relative names.
    if (given_.empty() && !filename.empty() && filename.front() != '/' && filename.front() != '<')
        return std::string(filename);
    return std::nullopt;
}

BotStack bot_stack(PyObject* exception, const BotFiles& files) {
    BotStack stack;
    size_t depth = 0;
    // Owned reference to the outermost traceback entry; following tb_next walks towards the
    // innermost frame.
    const py::Ref first = py::Ref::steal(PyException_GetTraceback(exception));
    for (PyObject* tb = first.get(); tb && PyTraceBack_Check(tb);
         tb = reinterpret_cast<PyObject*>(reinterpret_cast<PyTracebackObject*>(tb)->tb_next)) {
        PyFrameObject* frame = reinterpret_cast<PyTracebackObject*>(tb)->tb_frame;
        if (!frame) continue;
        const py::Ref code = py::Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
        const auto* co = reinterpret_cast<PyCodeObject*>(code.get());
        const std::string filename = text_of(co->co_filename);
        const std::optional<std::string> own = files.relative(filename);
        const std::string location = (own ? *own : filename) + ":" + std::to_string(line_of(tb)) + " in " +
                                     text_of(co->co_name);
        // Overwritten by each frame in the bot's files, so the innermost one wins.
        if (own) stack.where = location;
        // The outermost frames, and a window of the innermost that slides down.
        if (depth < kOutermostKept + kInnermostKept) {
            stack.frames.push_back(location);
        } else {
            // Example: with 40 frames, the first 32 are appended. Frames 33 to 40 each drop the
            // entry at index 8 and append, leaving frames 1–8 and 17–40.
            stack.frames.erase(stack.frames.begin() + kOutermostKept);
            stack.frames.push_back(location);
        }
        ++depth;
    }
    // In that example 8 frames were dropped, so the marker goes in at index 8 and the list holds
    // 33 entries.
    if (depth > kOutermostKept + kInnermostKept) {
        const size_t left_out = depth - kOutermostKept - kInnermostKept;
        stack.frames.insert(stack.frames.begin() + kOutermostKept,
                            "... " + std::to_string(left_out) + " frames left out ...");
    }
    return stack;
}

}  // namespace tessar
