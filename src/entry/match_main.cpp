// tessar-match: plays one match from the command line, in source mode or
// from precompiled bot files, with the same driver as run_game.
//
//   tessar-match (--a PATH --b PATH | --team-fds A_REGION,A_HANGUP,B_REGION,B_HANGUP)
//                --map MAP [--replay PATH] [--seed N]
//                [--timeout-ms N] [--engine-root DIR] [--precompiled]
//                [--log PATH | --log-fd N]
//                [--cpu-seconds N] [--match-timeout SECONDS] [--memory-mb N]
//                [--report-fd N --key-fd N [--replay-fd N]] [--check]
//                [--team-processes]
//
// The result dictionary is printed as JSON on the last line of standard
// output, for people: bot code shares the process and can print too. Exit
// statuses: 0 the match was played; 2 bad command line; 3 an engine error
// (one "tessar-match: " line on standard error); 10, 11, 12 a bot failed
// validation or its trial load, or (10, 11) overran the hard time limit, the
// replay of the rounds played being written first with the other team as
// winner; 130 interrupted from the console.
//
// A program that must trust the outcome passes a key on an inherited
// descriptor (--key-fd; read to its end and closed before any bot code
// runs) and a descriptor for the engine's signed records (--report-fd, see
// runner/match_report.hpp). The records are what counts, not the output
// or the status. With --replay-fd the replay is written to that descriptor
// (a regular file the caller opened) and its SHA-256 goes into the signed
// result. --log-fd has the engine's match log (see runner/match_log.hpp)
// appended to a descriptor the caller opened, --log to a file; the log is
// bot-influenced text, kept for people and never evidence. --check stops
// once both bots are validated and trial-loaded:
// nothing is printed, and a signed "checked" record says they passed.
//
// --cpu-seconds, --match-timeout and --memory-mb tell the engine the limits
// the caller puts on this process (its CPU time, its wall-clock time, its
// address space). Each team then gets an allowance below them and loses,
// with a signed blame, when it passes one; the rest is the engine's own, so
// that the process's limits only ever catch the engine.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "../bindings/python/py_ref.hpp"
#include "../runner/records/match_report.hpp"
#include "../runner/py_errors.hpp"
#include "../runner/records/record_signer.hpp"
#include "../runner/runner.hpp"

namespace tessar {
namespace {

constexpr int kExitUsage = 2;
constexpr int kExitEngineError = 3;
constexpr int kExitInterrupted = 130;
constexpr size_t kLongestKey = 256;
constexpr size_t kShortestKey = 16;

constexpr const char* kUsage =
    "usage: tessar-match (--a PATH --b PATH | --team-fds A_REGION,A_HANGUP,B_REGION,B_HANGUP)\n"
    "                    --map MAP [--replay PATH] [--seed N]\n"
    "                    [--timeout-ms N] [--engine-root DIR] [--precompiled]\n"
    "                    [--log PATH | --log-fd N]\n"
    "                    [--cpu-seconds N] [--match-timeout SECONDS] [--memory-mb N]\n"
    "                    [--report-fd N --key-fd N [--replay-fd N]] [--check]\n"
    "                    [--team-processes]\n"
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
    "  --precompiled    load both bots from precompiled files\n"
    "  --log            append the engine's match log (JSON lines) to this file\n"
    "  --log-fd         append the match log to this descriptor (a regular file)\n"
    "  --cpu-seconds    the CPU time limit put on this process: each team may use\n"
    "                   less (see docs/running.md) and loses when it passes that\n"
    "  --match-timeout  the same for the wall-clock time, in seconds\n"
    "  --memory-mb      the same for the address space, in MiB\n"
    "  --report-fd      descriptor for the signed records of the match\n"
    "  --key-fd         descriptor to read the signing key from (then closed)\n"
    "  --replay-fd      write the replay to this descriptor (a regular file)\n"
    "  --check          only validate and trial-load both bots (the map is not read)\n"
    "  --team-processes run each team's units in a process of its own (tessar-team);\n"
    "                   this process then runs no bot code\n"
    "  --team-fds       the team processes were started by the caller, each in a\n"
    "                   sandbox of its own, with tessar-team --region-fd --hangup-fd\n"
    "                   --bot: these are the descriptors of this process's ends of\n"
    "                   their channels (team A's region and hang-up socket, then\n"
    "                   team B's). Implies --team-processes; no --a or --b: the\n"
    "                   bots are only in the team processes, which validate and\n"
    "                   load them; --precompiled says how they load them\n";

struct UsageError {
    std::string message;
};

// The descriptors of a caller that reads the signed records.
struct ReportSetup {
    std::optional<int> report_fd;
    std::optional<int> key_fd;
    std::optional<int> replay_fd;
    std::optional<int> log_fd;
};

std::optional<uint64_t> parse_unsigned(std::string_view text) {
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// "A_REGION,A_HANGUP,B_REGION,B_HANGUP": four distinct open descriptors above 2.
std::array<HeldTeamFds, 2> held_team_fds(const std::string& text, std::string_view flag) {
    std::array<int, 4> fds{};
    size_t at = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
        const size_t comma = i + 1 < fds.size() ? text.find(',', at) : text.size();
        const std::optional<uint64_t> parsed =
            comma == text.npos ? std::nullopt : parse_unsigned(std::string_view(text).substr(at, comma - at));
        if (!parsed || *parsed < 3 || *parsed > 1 << 20 || ::fcntl(static_cast<int>(*parsed), F_GETFD) < 0 ||
            std::find(fds.begin(), fds.begin() + i, static_cast<int>(*parsed)) != fds.begin() + i)
            throw UsageError{std::string(flag) + " must be four distinct open descriptors above 2, not '" + text + "'"};
        fds[i] = static_cast<int>(*parsed);
        at = comma + 1;
    }
    return {HeldTeamFds{fds[0], fds[1]}, HeldTeamFds{fds[2], fds[3]}};
}

// Fills a MatchConfig from the command line; nullopt after --help.
std::optional<MatchConfig> parse_command_line(int argc, char** argv, ReportSetup& report) {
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
        const auto descriptor = [&]() -> int {
            const std::string text = value();
            const std::optional<uint64_t> parsed = parse_unsigned(text);
            if (!parsed || *parsed < 3 || *parsed > 1 << 20 || ::fcntl(static_cast<int>(*parsed), F_GETFD) < 0)
                throw UsageError{std::string(flag) + " must be an open descriptor above 2, not '" + text + "'"};
            return static_cast<int>(*parsed);
        };
        const auto seconds = [&]() -> double {
            const std::string text = value();
            double parsed = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
            if (error != std::errc{} || end != text.data() + text.size() || !(parsed > 0 && parsed < 1e9))
                throw UsageError{std::string(flag) + " must be a positive number of seconds, not '" + text + "'"};
            return parsed;
        };
        const auto number = [&]() -> uint64_t {
            const std::string text = value();
            const std::optional<uint64_t> parsed = parse_unsigned(text);
            if (!parsed) throw UsageError{std::string(flag) + " must be an unsigned 64-bit integer, not '" + text + "'"};
            return *parsed;
        };
        if (flag == "--help" || flag == "-h") return std::nullopt;
        if (flag == "--precompiled" && !inline_value) precompiled = true;
        else if (flag == "--check" && !inline_value) config.check_only = true;
        else if (flag == "--team-processes" && !inline_value) config.team_processes = true;
        else if (flag == "--team-fds") config.held_teams = held_team_fds(value(), flag);
        else if (flag == "--a") a = value();
        else if (flag == "--b") b = value();
        else if (flag == "--map") map = value();
        else if (flag == "--replay") config.replay = value();
        else if (flag == "--seed") config.seed = number();
        else if (flag == "--timeout-ms") config.turn_timeout_ms = number();
        else if (flag == "--engine-root") config.engine_root = value();
        else if (flag == "--report-fd") report.report_fd = descriptor();
        else if (flag == "--key-fd") report.key_fd = descriptor();
        else if (flag == "--replay-fd") report.replay_fd = descriptor();
        else if (flag == "--log") config.log_path = value();
        else if (flag == "--log-fd") report.log_fd = descriptor();
        else if (flag == "--cpu-seconds") config.process_limits.cpu_seconds = seconds();
        else if (flag == "--match-timeout") config.process_limits.wall_seconds = seconds();
        else if (flag == "--memory-mb") {
            const uint64_t mib = number();
            if (mib == 0 || mib > (uint64_t{1} << 40)) throw UsageError{"--memory-mb must be a positive size in MiB"};
            config.process_limits.memory_bytes = mib << 20;
        }
        else throw UsageError{"unknown argument '" + std::string(argv[i]) + "'"};
    }
    if (config.held_teams) {
        if (a || b) throw UsageError{"--team-fds excludes --a and --b: the bots are the team processes'"};
        if (!map) throw UsageError{"--map is required"};
        config.team_processes = true;
        a = b = std::string();
    }
    if (!a || !b || !map) throw UsageError{"--a, --b and --map are required"};
    if (report.report_fd.has_value() != report.key_fd.has_value())
        throw UsageError{"--report-fd and --key-fd go together"};
    if (report.log_fd && !config.log_path.empty()) throw UsageError{"--log and --log-fd exclude each other"};
    if (report.replay_fd) config.replay = "/proc/self/fd/" + std::to_string(*report.replay_fd);
    if (report.log_fd) config.log_path = "/proc/self/fd/" + std::to_string(*report.log_fd);
    config.player_a = *a;
    config.player_b = *b;
    config.map_path = *map;
    if (precompiled && config.held_teams) {
        config.use_precompiled = true;
    } else if (precompiled) {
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

// The key, read to its end; the descriptor is closed whatever happens.
std::string read_key(int fd) {
    std::string key;
    char buffer[kLongestKey + 1];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        key.append(buffer, static_cast<size_t>(n));
        if (key.size() > kLongestKey) break;
    }
    ::close(fd);
    if (key.size() < kShortestKey || key.size() > kLongestKey)
        throw std::runtime_error("the signing key must be " + std::to_string(kShortestKey) + " to " +
                                 std::to_string(kLongestKey) + " bytes");
    return key;
}

// SHA-256 of what the replay descriptor holds, read from its start.
// The SHA-256 of the replay as it stands in the file, read back through the
// descriptor, with the same library that signs the records.
py::Ref replay_digest(int fd) {
    std::string content;
    std::string chunk(1 << 20, '\0');
    for (off_t offset = 0;;) {
        const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error(std::string("cannot read the replay back: ") + std::strerror(errno));
        if (n == 0) break;
        offset += n;
        content.append(chunk.data(), static_cast<size_t>(n));
    }
    return py::str(match_report::sha256_hex(content));
}

void sign_result(PyObject* result, const ReportSetup& report) {
    const py::Ref digest = report.replay_fd ? replay_digest(*report.replay_fd) : py::Ref::borrow(Py_None);
    const py::Ref payload =
        py::checked(Py_BuildValue("{s:O,s:O}", "result", result, "replay_sha256", digest.get()));
    match_report::write_record("result", payload.get());
}

// An engine error is signed too, so that the caller can tell it from a
// process that died with nothing to say.
void sign_engine_error(const std::string& message) {
    if (!match_report::installed()) return;
    try {
        const py::Ref payload = py::checked(Py_BuildValue("{s:s#}", "message", message.data(),
                                                          static_cast<Py_ssize_t>(std::min<size_t>(message.size(), 600))));
        match_report::write_record("error", payload.get());
    } catch (const py::ErrorAlreadySet&) {
        PyErr_Clear();
    }
}

int play(MatchConfig config, const ReportSetup& report) {
    try {
        if (config.engine_root.empty()) config.engine_root = find_engine_root();
        if (report.report_fd)
            match_report::install(*report.report_fd, std::make_unique<RecordSigner>(read_key(*report.key_fd)));
        const py::Ref result = run_match(config);
        if (config.check_only) {
            const py::Ref nothing = py::checked(PyDict_New());
            match_report::write_record("checked", nothing.get());
        } else {
            sign_result(result.get(), report);
            print_result(result.get());
        }
    } catch (const py::ErrorAlreadySet&) {
        const py::Ref exception = fetch_exception();
        const int status = PyErr_GivenExceptionMatches(exception.get(), PyExc_KeyboardInterrupt)
                               ? kExitInterrupted
                               : kExitEngineError;
        const std::string message = describe_exception(exception.get());
        sign_engine_error(message);
        report_engine_error(message);
        return status;
    } catch (const std::exception& e) {
        sign_engine_error(e.what());
        return report_engine_error(e.what());
    }
    return Py_FinalizeEx() < 0 ? kExitEngineError : 0;
}

}  // namespace
}  // namespace tessar

int main(int argc, char** argv) {
    std::optional<tessar::MatchConfig> config;
    tessar::ReportSetup report;
    try {
        config = tessar::parse_command_line(argc, argv, report);
    } catch (const tessar::UsageError& error) {
        std::fprintf(stderr, "tessar-match: %s\n%s", error.message.c_str(), tessar::kUsage);
        return tessar::kExitUsage;
    }
    if (!config) {
        std::fputs(tessar::kUsage, stdout);
        return 0;
    }
    if (!tessar::start_python(argc, argv)) return tessar::kExitEngineError;
    return tessar::play(*config, report);
}
