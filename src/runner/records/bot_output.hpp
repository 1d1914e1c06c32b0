// The engine's own sys.stdout and sys.stderr in the interpreters bot code
// runs in, installed before any bot code runs there.
//
//   stdout collects what the bot prints until the engine takes it (once per
//          turn, for the replay) through its C++ handle, with no Python
//          look-up a bot could rebind;
//   stderr passes each line the bot writes to the process's standard error
//          behind a label naming the bot ("[bot A unit 12 r34] "), so that no
//          bot line can pass for one of the engine's own. A line ends at any
//          character str.splitlines() splits on; other control characters
//          are shown as escapes.
//
// Both are objects of a type made afresh in each interpreter, so a bot can
// only spoil its own.
//
// What a unit writes is kept up to a limit, the same in every mode: per
// stream, kTurnOutputLimit bytes of UTF-8 text in each turn (a unit's start
// and a trial load count as one), and kTeamOutputLimit bytes for all the
// units of a team over the match. What goes past a turn's limit is dropped
// and, at the turn's end, replaced by one line saying how much was dropped;
// once a team's match limit is reached, one line says so and the rest of its
// output on that stream is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "../../bindings/python/py_ref.hpp"
#include "../../entity.hpp"

namespace tessar {

// A status line a turn (about 60 bytes) and the board drawn now and then (up
// to about 1 KB on the shipped maps) fit many times over; a bot printing in a
// loop does not.
inline constexpr size_t kTurnOutputLimit = 8 * 1024;
// A verbose bot (every unit printing a status line each turn and the board
// every 50 rounds) writes about 0.5 MB per stream in a whole match: eight
// times that keeps any such bot whole, and caps a replay's printed text at
// 8 MB however much the bots print.
inline constexpr size_t kTeamOutputLimit = 4 * 1024 * 1024;

// What one team may still write to one stream in the match, shared by its units.
struct TeamOutputAllowance {
    size_t left = kTeamOutputLimit;
    bool reached_said = false;  // the line saying the limit was reached has been written
};

// Both of a team's allowances, made once per match.
struct TeamOutput {
    std::shared_ptr<TeamOutputAllowance> printed = std::make_shared<TeamOutputAllowance>();
    std::shared_ptr<TeamOutputAllowance> stderr_text = std::make_shared<TeamOutputAllowance>();
};

class BotOutput {
public:
    BotOutput() = default;

    // In the current interpreter: makes both streams and sets sys.stdout,
    // sys.stderr, sys.__stdout__ and sys.__stderr__ to them. A unit's label
    // names its round (set_round); a trial load's says "load". Throws
    // py::ErrorAlreadySet.
    static BotOutput for_unit(Team team, EntityId unit, const TeamOutput& allowances);
    static BotOutput for_trial_load(Team team);

    bool ready() const { return static_cast<bool>(stderr_); }
    // The round shown in the stderr label, as get_current_round() numbers it.
    void set_round(int32_t round_number);
    // What the bot printed to the engine's stdout since the last call, as
    // valid UTF-8 (lone surrogates become "?"), with the line saying what was
    // dropped; the next text counts toward a new turn.
    std::string take_printed();
    // Writes out a partial stderr line the bot left and the line saying what
    // was dropped; what follows counts toward a new turn.
    void end_turn();
    // From now on keeps a copy of every finished stderr line, without its
    // label, until take_stderr (for the match log).
    void keep_stderr();
    std::string take_stderr();
    // Writes the engine's header line, then the exception with its
    // traceback, as the interpreter would print it, through the labelled
    // stderr. May run bot code (the exception's own methods).
    void print_traceback(const std::string& header, PyObject* exception);
    // In the interpreter, before it ends: writes out a partial line and drops
    // the engine's references.
    void release();

private:
    void install(std::string head, std::string label, const TeamOutput* allowances);

    py::Ref stdout_;
    py::Ref stderr_;
};

// A text that the engine prints inside one of its own lines: line breaks and
// other control characters are written as escapes ("\n", "\x1b"), so the text
// cannot start a line of its own.
std::string one_line(std::string_view utf8);

}  // namespace tessar
