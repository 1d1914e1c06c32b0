#include "match_report.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "../bindings/py_ref.hpp"

namespace tessar::match_report {
namespace {

// A reason longer than this is cut, so that every record fits one atomic pipe write.
constexpr Py_ssize_t kLongestReason = 600;

int report_fd = -1;
// The key as a bytes object and the hmac module, held for the life of the
// process: records may be signed until the very end.
PyObject* key_bytes = nullptr;
PyObject* hmac_module = nullptr;
PyObject* json_dumps = nullptr;
PyObject* dumps_keywords = nullptr;
std::string run_marker[kTeamCount];
std::string idle_marker;

// One write() per record; a descriptor that no longer takes records ends
// the process at once, leaving the last marker that got through as the word.
void write_line(const std::string& line) {
    for (;;) {
        const ssize_t n = ::write(report_fd, line.data(), line.size());
        if (n == static_cast<ssize_t>(line.size())) return;
        if (n < 0 && errno == EINTR) continue;
        std::_Exit(kReportLostStatus);
    }
}

std::string signed_line(std::string_view kind, PyObject* payload) {
    const py::Ref arguments = py::checked(PyTuple_Pack(1, payload));
    const py::Ref text = py::checked(PyObject_Call(json_dumps, arguments.get(), dumps_keywords));
    // ASCII only: no line breaks of any kind can hide in a record.
    const py::Ref body = py::checked(PyUnicode_FromFormat("%.*s %U", static_cast<int>(kind.size()),
                                                          kind.data(), text.get()));
    const py::Ref body_bytes = py::checked(PyUnicode_AsASCIIString(body.get()));
    const py::Ref mac = py::checked(PyObject_CallMethod(hmac_module, "new", "OOs", key_bytes,
                                                         body_bytes.get(), "sha256"));
    const py::Ref hex = py::call_method(mac.get(), "hexdigest");
    const char* hex_text = PyUnicode_AsUTF8(hex.get());
    if (!hex_text) throw py::ErrorAlreadySet{};
    // The leading newline ends whatever partial line a bot left on the descriptor.
    return "\n" + std::string(PyBytes_AS_STRING(body_bytes.get()), PyBytes_GET_SIZE(body_bytes.get())) +
           " " + hex_text + "\n";
}

py::Ref reason_text(const std::string& reason) {
    py::Ref text = py::str(reason);
    if (PyUnicode_GET_LENGTH(text.get()) <= kLongestReason) return text;
    return py::checked(PyUnicode_Substring(text.get(), 0, kLongestReason));
}

}  // namespace

void install(int fd, std::string_view key) {
    py::Ref hmac = py::import("hmac");
    const py::Ref json = py::import("json");
    json_dumps = py::attr(json.get(), "dumps").release();
    // Fixed separators and key order: the same payload always signs the same text.
    dumps_keywords = py::checked(Py_BuildValue("{s:O,s:(ss),s:O}", "sort_keys", Py_True, "separators", ",",
                                               ":", "ensure_ascii", Py_True))
                         .release();
    key_bytes = py::checked(PyBytes_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size()))).release();
    hmac_module = hmac.release();
    report_fd = fd;
    for (const Team team : {Team::A, Team::B}) {
        const py::Ref payload = py::str(to_text(team));
        run_marker[index(team)] = signed_line("run", payload.get());
    }
    idle_marker = signed_line("idle", Py_None);
}

bool installed() { return report_fd >= 0; }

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

BotCodeSpan::BotCodeSpan(Team team) : open_(installed()) {
    if (open_) write_line(run_marker[index(team)]);
}

void BotCodeSpan::end() {
    if (!open_) return;
    open_ = false;
    write_line(idle_marker);
}

}  // namespace tessar::match_report
