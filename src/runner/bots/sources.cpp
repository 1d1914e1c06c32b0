#include "sources.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unordered_map>
#include <variant>

#include "../records/bot_output.hpp"
#include "../py_errors.hpp"
#include "../records/match_report.hpp"
#include "../interpreters/bot_code.hpp"
#include "../interpreters/module_cache.hpp"
#include "../interpreters/scripts.hpp"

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

// Bounds on what collection reads: a bot is a handful of small files.
constexpr size_t kMaxFileBytes = size_t{1} << 20;
constexpr size_t kMaxTotalBytes = size_t{8} << 20;
constexpr size_t kMaxFiles = 2000;
constexpr int kMaxFolderDepth = 32;

// Tests beside a bot are not part of it.
bool not_bot_code(const std::string& name, bool is_folder) {
    if (is_folder) return name == "tests";
    const auto ends_with = [&](std::string_view tail) {
        return name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
    };
    return name.rfind("test_", 0) == 0 || ends_with("_test.py") || name == "conftest.py";
}

// The file's bytes, or why it is not read: opened without following a link
// and without blocking (a FIFO), checked to be a regular file on the
// descriptor itself, read no further than the bound.
std::variant<std::string, const char*> read_regular_file(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "cannot be read";
    struct stat info {};
    std::variant<std::string, const char*> result = "not a regular file";
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        std::string bytes;
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                result = "cannot be read";
                break;
            }
            if (got == 0) {
                result = std::move(bytes);
                break;
            }
            bytes.append(buffer, static_cast<size_t>(got));
            if (bytes.size() > kMaxFileBytes) {
                result = "larger than 1 MiB";
                break;
            }
        }
    }
    ::close(fd);
    return result;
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
    CollectedBot collect(const fs::path& root) {
        importlib_util_ = py::import("importlib.util");
        walk(root, fs::path(), 0);
        return {std::move(sources_), std::move(refused_)};
    }

private:
    // Nothing is followed: a link where a module or a folder of modules
    // would be is refused, as is a module that is not a regular file.
    void walk(const fs::path& directory, const fs::path& relative, int depth) {
        std::error_code error;
        for (fs::directory_iterator it(directory, error), end; !error && it != end;
             it.increment(error)) {
            std::error_code status_error;
            const fs::file_status status = it->symlink_status(status_error);
            const std::string name = it->path().filename().string();
            const fs::path entry_relative = relative / name;
            const bool is_module = fs::path(name).extension() == ".py";
            if (fs::is_symlink(status)) {
                if (is_module || fs::is_directory(it->status(status_error)))
                    refuse(entry_relative, "symbolic link, not followed");
            } else if (fs::is_directory(status)) {
                if (not_bot_code(name, true)) continue;
                if (depth >= kMaxFolderDepth)
                    refuse(entry_relative, "folders nested too deeply");
                else
                    walk(it->path(), entry_relative, depth + 1);
            } else if (is_module && !not_bot_code(name, false)) {
                if (!fs::is_regular_file(status))
                    refuse(entry_relative, "not a regular file");
                else if (!add_file(it->path(), entry_relative))
                    return;
            }
        }
    }

    void refuse(const fs::path& relative, const char* why) {
        refused_.push_back("<bot>/" + relative.generic_string() + ":0: " + why);
    }

    // False once a bound of the whole bot is passed: nothing more is read.
    bool add_file(const fs::path& file, const fs::path& relative) {
        if (files_ >= kMaxFiles) {
            refuse(relative, "more than 2000 modules");
            return false;
        }
        ++files_;
        std::variant<std::string, const char*> content = read_regular_file(file);
        if (const char* const* why = std::get_if<const char*>(&content)) {
            refuse(relative, *why);
            return true;
        }
        const std::string& bytes = std::get<std::string>(content);
        total_bytes_ += bytes.size();
        if (total_bytes_ > kMaxTotalBytes) {
            refuse(relative, "the bot's modules pass 8 MiB in all");
            return false;
        }
        std::optional<std::string> text = decode_source(importlib_util_.get(), bytes);
        if (!text) return true;
        std::string name = module_name(relative);
        if (const auto found = index_.find(name); found != index_.end()) {
            sources_[found->second].second = std::move(*text);
            return true;
        }
        index_.emplace(name, sources_.size());
        sources_.emplace_back(std::move(name), std::move(*text));
        return true;
    }

    py::Ref importlib_util_;
    BotSources sources_;
    std::vector<std::string> refused_;
    std::unordered_map<std::string, size_t> index_;
    size_t files_ = 0;
    size_t total_bytes_ = 0;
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

std::string bot_folder(const std::string& player_path) { return bot_directory(player_path).string(); }

CollectedBot collect_sources(const std::string& player_path) {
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

    std::error_code error;
    std::string absolute = fs::absolute(bot_directory(player_path), error).lexically_normal().string();
    if (absolute.empty() || absolute.back() != '/') absolute += '/';
    const py::Ref guard_namespace = py::checked(PyDict_New());
    py::check_status(PyDict_SetItemString(guard_namespace.get(), "_bot_dir", py::str(absolute).get()));
    run_script(scripts::not_bot_code_guard, "<not_bot_code_guard>", guard_namespace.get());

    // The import system's own functions (importlib.util's are these very
    // ones): nothing more is imported to load the bot.
    const bool legacy = legacy_interpreters();
    const py::Ref locate = py::import(legacy ? "importlib.util" : "_frozen_importlib_external");
    const py::Ref make = py::import(legacy ? "importlib.util" : "_frozen_importlib");
    const py::Ref spec = py::checked(PyObject_CallMethod(
        locate.get(), "spec_from_file_location", "sO", "player_mod", py::str(player_path).get()));
    const py::Ref module =
        py::checked(PyObject_CallMethod(make.get(), "module_from_spec", "O", spec.get()));
    const py::Ref loader = py::attr(spec.get(), "loader");
    if (legacy)
        py::checked(PyObject_CallMethod(loader.get(), "exec_module", "O", module.get()));
    else
        exec_bot_main_file(loader.get(), module.get());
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
    const auto validate = [](const std::string& player_path) -> std::optional<std::string> {
        const CollectedBot bot = collect_sources(player_path);
        if (!bot.refused.empty()) return "ValueError: " + bot.refused.front();
        return validate_sources(bot.sources);
    };
    const std::optional<std::string> error_a = validate(config.player_a);
    const std::optional<std::string> error_b = validate(config.player_b);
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
