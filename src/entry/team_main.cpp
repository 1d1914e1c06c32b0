// tessar-team: one team's process in a match played by three processes
// (tessar-match --team-processes). It holds that team's unit interpreters
// and nothing else of the match: it reaches the game only through the
// channel whose region and hang-up socket it inherits.
//
//   tessar-team --region-fd N --hangup-fd N --bot PATH
//
// --bot is the team's main file, or its precompiled file when `start` says
// so. Started by the engine (or the holder of a sandboxed match), never by
// people. Exit statuses: 0 after `end_all`; 2 bad command line; 3 an engine
// fault or a message of the engine that could not be read.
#include <fcntl.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "../bindings/python/py_ref.hpp"
#include "../runner/py_errors.hpp"
#include "../team/team_server.hpp"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitFault = 3;

std::optional<int> inherited_fd(std::string_view text) {
    int fd = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
    if (error != std::errc{} || end != text.data() + text.size() || fd < 3 || ::fcntl(fd, F_GETFD) < 0)
        return std::nullopt;
    return fd;
}

bool start_python(int argc, char** argv) {
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.parse_argv = 0;
    PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, argv[0]);
    if (!PyStatus_Exception(status)) status = PyConfig_SetBytesArgv(&config, argc, argv);
    if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        std::fprintf(stderr, "tessar-team: cannot start Python: %s\n", status.err_msg ? status.err_msg : "unknown error");
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    tessar::team::TeamArgs args;
    int hangup_fd = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        const std::string_view value = argv[i + 1];
        if (flag == "--region-fd" && inherited_fd(value)) args.region_fd = *inherited_fd(value);
        else if (flag == "--hangup-fd" && inherited_fd(value)) hangup_fd = *inherited_fd(value);
        else if (flag == "--bot") args.bot = std::string(value);
        else args.region_fd = -1, i = argc;
    }
    if (argc != 7 || args.region_fd < 0 || hangup_fd < 0 || args.bot.empty()) {
        std::fputs("usage: tessar-team --region-fd N --hangup-fd N --bot PATH (started by tessar-match)\n", stderr);
        return kExitUsage;
    }
    // The hang-up socket is only held: the engine sees this process end when
    // the kernel closes it. An interrupt from the console is the engine's
    // to handle: this process goes on until the engine ends it.
    std::signal(SIGINT, SIG_IGN);
    if (!start_python(argc, argv)) return kExitFault;
    try {
        return tessar::team::serve_team(args);
    } catch (const tessar::py::ErrorAlreadySet&) {
        const tessar::py::Ref exception = tessar::fetch_exception();
        std::fprintf(stderr, "tessar-team: %s\n", tessar::describe_exception(exception.get()).c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tessar-team: %s\n", e.what());
    }
    return kExitFault;
}
