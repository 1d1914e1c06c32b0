// The engine's signed account of a match, for the process that started it.
//
// tessar-match installs it when given a report descriptor and a key: each
// record is one line "<kind> <json> <hex HMAC-SHA256 of '<kind> <json>'>"
// (tessar-match signs with the system's libcrypto: record_signer.hpp), written with
// a single write() so that nothing a bot writes to the same descriptor can
// split it. Besides the records signed when something happens (a result, a
// bot failing validation or its load, an engine error, a blame when the
// engine ends the match on a team's account), the engine marks every span of bot code: "run" with the team
// before it, "idle" after it. Those markers are signed once, when the
// channel is installed, so marking costs one write. A process that dies
// with "run" as its last marker died in that team's code.
//
// Uninstalled (run_game, tessar-match without a report descriptor) every
// call here does nothing.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "../../entity.hpp"
#include "early_end.hpp"

namespace tessar::match_report {

// Status of a process whose report descriptor stopped taking records: the
// last marker that got through names whose code was running.
inline constexpr int kReportLostStatus = 4;

// Signs with the match's key. Thread-safe; uses no Python.
class Signer {
public:
    virtual ~Signer() = default;
    // Lowercase hex; "" when the crypto library fails (no memory).
    virtual std::string hmac_hex(std::string_view message) const = 0;
    virtual std::string sha256_hex(std::string_view bytes) const = 0;
};

// In the main interpreter, before any bot code runs; `signer` holds the
// match's key. Throws py::ErrorAlreadySet.
void install(int fd, std::unique_ptr<const Signer> signer);
bool installed();
// The SHA-256 of `bytes` in lowercase hex, by the installed signer's library.
std::string sha256_hex(std::string_view bytes);

// Signs `payload` (a JSON-serialisable object) as a record of `kind` and
// writes it. Main interpreter, GIL held. Throws py::ErrorAlreadySet.
void write_record(const char* kind, PyObject* payload);

// A bot failing validation or its trial load: the teams named, with their reasons.
void write_bot_failure(const char* stage, const std::optional<std::string>& a,
                       const std::optional<std::string>& b);

// The process ends the match on `blamed`'s account (`cause`, such as
// "hard_time_limit") after writing `replay`: a signed "blame" record with
// the team, the cause, the rounds and the replay's SHA-256. Any thread, no
// Python, no exit: the caller ends the process.
void write_blame(Team blamed, const char* cause, const EarlyEndReplay& replay) noexcept;

// Marks the span from construction to end() (or destruction) as bot code
// of `team`, and has the team's time counted over it (team_account).
class BotCodeSpan {
public:
    explicit BotCodeSpan(Team team);
    ~BotCodeSpan() { end(); }
    BotCodeSpan(const BotCodeSpan&) = delete;
    BotCodeSpan& operator=(const BotCodeSpan&) = delete;
    void end();

private:
    bool open_;
};

}  // namespace tessar::match_report
