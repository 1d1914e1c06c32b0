// tessar-match: plays one match from the command line, in source mode or
// from precompiled bot files, with the same driver as run_game.
//
//   tessar-match --a PATH --b PATH --map MAP [--replay PATH] [--seed N]
//                [--timeout-ms N] [--engine-root DIR] [--precompiled]
//
// The result dictionary is printed as JSON on the last line of standard
// output. Exit statuses: 0 the match was played; 2 bad command line; 3 an
// engine error (one "tessar-match: " line on standard error); 10, 11, 12 a
// bot failed validation or its trial load, or (10, 11) overran the hard time
// limit, the replay of the rounds played being written first with the other
// team as winner; 130 interrupted from the console.
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "bindings/py_ref.hpp"
#include "runner/py_errors.hpp"
#include "runner/runner.hpp"

namespace tessar {
namespace {

constexpr int kExitUsage = 2;
constexpr int kExitEngineError = 3;
constexpr int kExitInterrupted = 130;

constexpr const char* kUsage =
    "usage: tessar-match --a PATH --b PATH --map MAP [--replay PATH] [--seed N]\n"
    "                    [--timeout-ms N] [--engine-root DIR] [--precompiled]\n"
    "\n"
    "Plays one match and prints its result as JSON on the last line.\n"
    "  --a, --b         team A's and team B's bot: its main file, or with\n"
    "                   --precompiled its precompiled file (see tessar-compile)\n"
    "  --map            the map file\n"
    "  --replay         the replay file to write (default replay.replay26)\n"
    "  --seed           seed of the match's random source (default 1)\n"
    "  --timeout-ms     per-turn time limit in milliseconds, 0 for none (default 0)\n"
    "  --engine-root    directory holding py/tessar (default $TESSAR_ENGINE_ROOT,\n"
    "                   else the one installed with the tessar package)\n"
    "  --precompiled    load both bots from precompiled files\n";

struct UsageError {
    std::string message;
};

std::optional<uint64_t> parse_unsigned(std::string_view text) {
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Fills a MatchConfig from the command line; nullopt after --help.
std::optional<MatchConfig> parse_command_line(int argc, char** argv) {
    MatchConfig config;
    std::optional<std::string> a, b, map;
    bool precompiled = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view flag = argv[i];
        std::optional<std::string_view> inline_value;
        if (const size_t equals = flag.find('='); flag.starts_with("--") && equals != flag.npos) {
            inline_value = flag.substr(equals + 1);
            flag = flag.substr(0, equals);
        }
        const auto value = [&]() -> std::string {
            if (inline_value) return std::string(*inline_value);
            if (i + 1 >= argc) throw UsageError{std::string(flag) + " needs a value"};
            return argv[++i];
        };
        const auto number = [&]() -> uint64_t {
            const std::string text = value();
            const std::optional<uint64_t> parsed = parse_unsigned(text);
            if (!parsed) throw UsageError{std::string(flag) + " must be an unsigned 64-bit integer, not '" + text + "'"};
            return *parsed;
        };
        if (flag == "--help" || flag == "-h") return std::nullopt;
        if (flag == "--precompiled" && !inline_value) precompiled = true;
        else if (flag == "--a") a = value();
        else if (flag == "--b") b = value();
        else if (flag == "--map") map = value();
        else if (flag == "--replay") config.replay = value();
        else if (flag == "--seed") config.seed = number();
        else if (flag == "--timeout-ms") config.turn_timeout_ms = number();
        else if (flag == "--engine-root") config.engine_root = value();
        else throw UsageError{"unknown argument '" + std::string(argv[i]) + "'"};
    }
    if (!a || !b || !map) throw UsageError{"--a, --b and --map are required"};
    config.player_a = *a;
    config.player_b = *b;
    config.map_path = *map;
    if (precompiled) {
        config.precompiled_a = *a;
        config.precompiled_b = *b;
        config.use_precompiled = true;
    }
    return config;
}

// The host interpreter, set up as the `python` beside this program would be
// (its virtual environment and site-packages included), without taking any
// of the command line as Python options.
bool start_python(int argc, char** argv) {
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.parse_argv = 0;
    PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, argv[0]);
    if (!PyStatus_Exception(status)) status = PyConfig_SetBytesArgv(&config, argc, argv);
    if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        std::fprintf(stderr, "tessar-match: cannot start Python: %s\n",
                     status.err_msg ? status.err_msg : "unknown error");
        return false;
    }
    return true;
}

void flush_python_stream(const char* name) {
    PyObject* stream = PySys_GetObject(name);  // borrowed
    if (!stream || stream == Py_None) return;
    if (!py::Ref::steal(PyObject_CallMethod(stream, "flush", nullptr))) PyErr_Clear();
}

// Whatever Python buffered comes out before the runner's own line.
void flush_all() {
    flush_python_stream("stdout");
    flush_python_stream("stderr");
    std::fflush(stdout);
}

void print_result(PyObject* result) {
    const py::Ref json = py::import("json");
    const py::Ref text = py::checked(PyObject_CallMethod(json.get(), "dumps", "O", result));
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (!data) throw py::ErrorAlreadySet{};
    flush_all();
    std::fwrite(data, 1, static_cast<size_t>(size), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int report_engine_error(const std::string& message) {
    flush_all();
    std::fprintf(stderr, "tessar-match: %s\n", message.c_str());
    return kExitEngineError;
}

// Without --engine-root, the same lookup as the tessar command's: the
// variable, else the engine root installed beside the tools.
std::filesystem::path find_engine_root() {
    const py::Ref locate = py::import("tessar_tools.locate");
    const py::Ref root = py::checked(PyObject_CallMethod(locate.get(), "find_engine_root", nullptr));
    const py::Ref text = py::checked(PyObject_Str(root.get()));
    const char* utf8 = PyUnicode_AsUTF8(text.get());
    if (!utf8) throw py::ErrorAlreadySet{};
    return utf8;
}

int play(MatchConfig config) {
    try {
        if (config.engine_root.empty()) config.engine_root = find_engine_root();
        const py::Ref result = run_match(config);
        print_result(result.get());
    } catch (const py::ErrorAlreadySet&) {
        const py::Ref exception = fetch_exception();
        const int status = PyErr_GivenExceptionMatches(exception.get(), PyExc_KeyboardInterrupt)
                               ? kExitInterrupted
                               : kExitEngineError;
        report_engine_error(describe_exception(exception.get()));
        return status;
    } catch (const std::exception& e) {
        return report_engine_error(e.what());
    }
    return Py_FinalizeEx() < 0 ? kExitEngineError : 0;
}

}  // namespace
}  // namespace tessar

int main(int argc, char** argv) {
    std::optional<tessar::MatchConfig> config;
    try {
        config = tessar::parse_command_line(argc, argv);
    } catch (const tessar::UsageError& error) {
        std::fprintf(stderr, "tessar-match: %s\n%s", error.message.c_str(), tessar::kUsage);
        return tessar::kExitUsage;
    }
    if (!config) {
        std::fputs(tessar::kUsage, stdout);
        return 0;
    }
    if (!tessar::start_python(argc, argv)) return tessar::kExitEngineError;
    return tessar::play(*config);
}
