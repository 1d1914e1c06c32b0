#include "sources.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unordered_map>

#include "bot_output.hpp"
#include "py_errors.hpp"
#include "match_report.hpp"
#include "scripts.hpp"

namespace tessar {
namespace {

namespace fs = std::filesystem;

// The directory that holds the bot's main file. A bare file name lives in the
// current directory: collecting from the empty path would find nothing and
// let such a bot skip validation, while Python still imports it from there.
fs::path bot_directory(const std::string& player_path) {
    const fs::path path(player_path);
    const fs::path directory = path.parent_path();
    if (directory.empty() || !path.has_relative_path()) return ".";  // bare name, empty or root
    return directory;
}

std::string module_name(const fs::path& relative_file) {
    const fs::path dotted = relative_file.stem() == "__init__"
                                ? relative_file.parent_path()
                                : fs::path(relative_file).replace_extension();
    std::string name = dotted.generic_string();
    std::replace(name.begin(), name.end(), '/', '.');
    return name;
}

std::optional<std::string> read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::nullopt;
    return bytes;
}

// Decodes a source file as Python's import does (a byte-order mark, a coding
// declaration, UTF-8 otherwise), so the validator checks the text that would
// run. nullopt when Python could not decode it either. A decoding that yields
// lone surrogates (raw_unicode_escape, say) keeps them as backslash escapes:
// the file is still checked, with its statements and lines unchanged.
std::optional<std::string> decode_source(PyObject* importlib_util, const std::string& bytes) {
    const py::Ref raw = py::Ref::steal(
        PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
    if (!raw) throw py::ErrorAlreadySet{};
    const py::Ref text =
        py::Ref::steal(PyObject_CallMethod(importlib_util, "decode_source", "O", raw.get()));
    if (!text) {
        PyErr_Clear();
        return std::nullopt;
    }
    const py::Ref utf8 =
        py::Ref::steal(PyUnicode_AsEncodedString(text.get(), "utf-8", "backslashreplace"));
    if (!utf8) throw py::ErrorAlreadySet{};
    return std::string(PyBytes_AS_STRING(utf8.get()), static_cast<size_t>(PyBytes_GET_SIZE(utf8.get())));
}

class SourceCollector {
public:
    BotSources collect(const fs::path& root) {
        importlib_util_ = py::import("importlib.util");
        walk(root, fs::path());
        return std::move(sources_);
    }

private:
    void walk(const fs::path& directory, const fs::path& relative) {
        std::error_code error;
        // A directory link back into its own ancestry would be walked forever.
        const fs::path real = fs::canonical(directory, error);
        if (error || std::find(open_.begin(), open_.end(), real) != open_.end()) return;
        open_.push_back(real);
        for (fs::directory_iterator it(directory, error), end; !error && it != end;
             it.increment(error)) {
            std::error_code status_error;
            const fs::file_status status = it->status(status_error);  // follows links
            const fs::path name = it->path().filename();
            if (fs::is_directory(status))
                walk(it->path(), relative / name);
            else if (fs::is_regular_file(status) && name.extension() == ".py")
                add_file(it->path(), relative / name);
        }
        open_.pop_back();
    }

    void add_file(const fs::path& file, const fs::path& relative) {
        const std::optional<std::string> bytes = read_bytes(file);
        if (!bytes) return;
        std::optional<std::string> text = decode_source(importlib_util_.get(), *bytes);
        if (!text) return;
        std::string name = module_name(relative);
        if (const auto found = index_.find(name); found != index_.end()) {
            sources_[found->second].second = std::move(*text);
            return;
        }
        index_.emplace(name, sources_.size());
        sources_.emplace_back(std::move(name), std::move(*text));
    }

    py::Ref importlib_util_;
    std::vector<fs::path> open_;
    BotSources sources_;
    std::unordered_map<std::string, size_t> index_;
};

bool source_mode(const MatchConfig& config) {
    if (config.bytecode_a || config.bytecode_b) return false;
    return !(config.use_precompiled && config.precompiled_a && config.precompiled_b);
}

void flush_python_stream(const char* name) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    if (!stream || stream == Py_None) return;
    if (!py::Ref::steal(PyObject_CallMethod(stream, "flush", nullptr))) PyErr_Clear();
}

}  // namespace

BotSources collect_sources(const std::string& player_path) {
    return SourceCollector().collect(bot_directory(player_path));
}

std::optional<std::string> validate_sources(const BotSources& sources) {
    try {
        const py::Ref source_dict = py::checked(PyDict_New());
        for (const auto& [name, text] : sources)
            py::check_status(PyDict_SetItem(source_dict.get(), py::str(name).get(), py::str(text).get()));
        const py::Ref namespace_dict = py::checked(PyDict_New());
        py::check_status(PyDict_SetItemString(namespace_dict.get(), "sources", source_dict.get()));
        run_script(scripts::validator, "<validator>", namespace_dict.get());
        return std::nullopt;
    } catch (const py::ErrorAlreadySet&) {
        py::Ref error = fetch_exception();
        // An interrupt from the console is not the bot's failure.
        if (PyErr_GivenExceptionMatches(error.get(), PyExc_KeyboardInterrupt)) {
            PyErr_SetRaisedException(error.release());
            throw;
        }
        return describe_exception(error.get());
    }
}

py::Ref load_player_from_file(const std::string& player_path) {
    const py::Ref sys = py::import("sys");
    const py::Ref search_path = py::attr(sys.get(), "path");
    const py::Ref directory = py::str(bot_directory(player_path).string());
    const int present = PySequence_Contains(search_path.get(), directory.get());
    py::check_status(present);
    if (!present)
        py::checked(PyObject_CallMethod(search_path.get(), "insert", "nO", Py_ssize_t{0},
                                        directory.get()));

    const py::Ref util = py::import("importlib.util");
    const py::Ref spec = py::checked(PyObject_CallMethod(
        util.get(), "spec_from_file_location", "sO", "player_mod", py::str(player_path).get()));
    const py::Ref module =
        py::checked(PyObject_CallMethod(util.get(), "module_from_spec", "O", spec.get()));
    const py::Ref loader = py::attr(spec.get(), "loader");
    py::checked(PyObject_CallMethod(loader.get(), "exec_module", "O", module.get()));
    return py::attr(module.get(), "Player");
}

void run_stdlib_preimport() {
    // A namespace of its own: the modules only need to be loaded, and the
    // caller's __main__ globals (a `from time import time`, say) stay as they were.
    const py::Ref namespace_dict = py::checked(PyDict_New());
    run_script(scripts::stdlib_preimport, "<stdlib_preimport>", namespace_dict.get());
}

void validate_bots_or_exit(const MatchConfig& config) {
    if (!source_mode(config)) return;
    const BotSources sources_a = collect_sources(config.player_a);
    const BotSources sources_b = collect_sources(config.player_b);
    const std::optional<std::string> error_a = validate_sources(sources_a);
    const std::optional<std::string> error_b = validate_sources(sources_b);
    if (error_a || error_b) exit_for_bot_failure("failed validation", error_a, error_b);
}

void exit_for_bot_failure(const char* what, const std::optional<std::string>& a,
                          const std::optional<std::string>& b) {
    // The error texts come from the bots (messages, file names): one line each.
    std::string message;
    int status;
    if (a && b) {
        message = std::string("Both bots ") + what + ": A=" + one_line(*a) + ", B=" + one_line(*b);
        status = 12;
    } else if (a) {
        message = std::string("Bot A ") + what + ": " + one_line(*a);
        status = 10;
    } else {
        message = std::string("Bot B ") + what + ": " + one_line(*b);
        status = 11;
    }
    message += '\n';
    match_report::write_bot_failure(what, a, b);
    // What the harness printed so far comes first; nothing runs after the exit
    // that could print more.
    flush_python_stream("stdout");
    flush_python_stream("stderr");
    std::fflush(stdout);
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace tessar
