#include "match_report.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>

#include "../../bindings/python/py_ref.hpp"
#include "../limits/team_account.hpp"

namespace tessar::match_report {
namespace {

// A reason longer than this is cut, so that every record fits one atomic pipe write.
constexpr Py_ssize_t kLongestReason = 600;

int report_fd = -1;
// Held for the life of the process: records may be signed until the very
// end, from the watchdog's thread too.
std::unique_ptr<const Signer> signer;
PyObject* json_dumps = nullptr;
PyObject* dumps_keywords = nullptr;
std::string run_marker[kTeamCount];
std::string idle_marker;

// One write() per record: whole, or not at all.
bool try_write_line(const std::string& line) {
    for (;;) {
        const ssize_t n = ::write(report_fd, line.data(), line.size());
        if (n == static_cast<ssize_t>(line.size())) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

// A descriptor that no longer takes records ends the process at once,
// leaving the last marker that got through as the word.
void write_line(const std::string& line) {
    if (!try_write_line(line)) std::_Exit(kReportLostStatus);
}

// "\n<body> <signature>\n": the leading newline ends whatever partial line
// a bot left on the descriptor. `body` is ASCII, so no line break of any
// kind can hide in a record.
std::string signed_body(std::string_view body) {
    const std::string signature = signer->hmac_hex(body);
    if (signature.empty()) throw std::bad_alloc();
    std::string line;
    line.reserve(body.size() + signature.size() + 3);
    line.append("\n").append(body).append(" ").append(signature).append("\n");
    return line;
}

std::string signed_line(std::string_view kind, PyObject* payload) {
    const py::Ref arguments = py::checked(PyTuple_Pack(1, payload));
    const py::Ref text = py::checked(PyObject_Call(json_dumps, arguments.get(), dumps_keywords));
    // ASCII only: no line breaks of any kind can hide in a record.
    const py::Ref body = py::checked(PyUnicode_FromFormat("%.*s %U", static_cast<int>(kind.size()),
                                                          kind.data(), text.get()));
    const py::Ref body_bytes = py::checked(PyUnicode_AsASCIIString(body.get()));
    return signed_body(std::string_view(PyBytes_AS_STRING(body_bytes.get()),
                                        static_cast<size_t>(PyBytes_GET_SIZE(body_bytes.get()))));
}

py::Ref reason_text(const std::string& reason) {
    py::Ref text = py::str(reason);
    if (PyUnicode_GET_LENGTH(text.get()) <= kLongestReason) return text;
    return py::checked(PyUnicode_Substring(text.get(), 0, kLongestReason));
}

}  // namespace

void install(int fd, std::unique_ptr<const Signer> with) {
    signer = std::move(with);
    const py::Ref json = py::import("json");
    json_dumps = py::attr(json.get(), "dumps").release();
    // Fixed separators and key order: the same payload always signs the same text.
    dumps_keywords = py::checked(Py_BuildValue("{s:O,s:(ss),s:O}", "sort_keys", Py_True, "separators", ",",
                                               ":", "ensure_ascii", Py_True))
                         .release();
    report_fd = fd;
    for (const Team team : {Team::A, Team::B}) {
        const py::Ref payload = py::str(to_text(team));
        run_marker[index(team)] = signed_line("run", payload.get());
    }
    idle_marker = signed_line("idle", Py_None);
}

bool installed() { return report_fd >= 0; }

std::string sha256_hex(std::string_view bytes) {
    std::string digest = signer->sha256_hex(bytes);
    if (digest.empty()) throw std::bad_alloc();
    return digest;
}

void write_record(const char* kind, PyObject* payload) {
    if (!installed()) return;
    write_line(signed_line(kind, payload));
}

namespace {

void write_signed_bot_failure(const char* stage, const std::optional<std::string>& a,
                              const std::optional<std::string>& b) {
    if (!installed()) return;
    const py::Ref teams = py::checked(PyDict_New());
    if (a) py::check_status(PyDict_SetItemString(teams.get(), "A", reason_text(*a).get()));
    if (b) py::check_status(PyDict_SetItemString(teams.get(), "B", reason_text(*b).get()));
    const py::Ref payload = py::checked(Py_BuildValue("{s:s,s:O}", "stage", stage, "teams", teams.get()));
    write_record("failed", payload.get());
}

}  // namespace

void write_bot_failure(const char* stage, const std::optional<std::string>& a,
                       const std::optional<std::string>& b) {
    try {
        write_signed_bot_failure(stage, a, b);
    } catch (const py::ErrorAlreadySet&) {
        PyErr_Clear();  // the process ends unsigned: a fault, as any engine failure
    }
}

BotCodeSpan::BotCodeSpan(Team team) : open_(true) {
    team_account::enter(team);
    if (installed()) write_line(run_marker[index(team)]);
}

void BotCodeSpan::end() {
    if (!open_) return;
    open_ = false;
    if (installed()) write_line(idle_marker);
    team_account::leave();  // a team past its allowance loses here
}

void write_blame(Team blamed, const char* cause, const EarlyEndReplay& replay) noexcept {
    if (!installed()) return;
    try {
        // Built by hand: no Python while the engine thread is stuck in bot
        // code. Every text here is the engine's own ASCII.
        const auto quoted = [](std::string_view text) { return "\"" + std::string(text) + "\""; };
        const std::string digest = replay.written ? signer->sha256_hex(replay.bytes) : std::string();
        std::string body = "blame {\"cause\":" + quoted(cause) + ",\"finished\":" +
                           (replay.finished ? "true" : "false") +
                           ",\"replay_sha256\":" + (digest.empty() ? "null" : quoted(digest)) +
                           ",\"rounds\":" + std::to_string(replay.rounds) + ",\"team\":" +
                           quoted(to_text(blamed)) + ",\"win_condition\":" +
                           quoted(replay.outcome.win_condition.empty() ? cause : replay.outcome.win_condition) +
                           ",\"winner\":" +
                           (replay.outcome.winner ? quoted(to_text(*replay.outcome.winner)) : "null") + "}";
        try_write_line(signed_body(body));
    } catch (...) {
        // No memory left: the last marker still names the team.
    }
}

}  // namespace tessar::match_report
