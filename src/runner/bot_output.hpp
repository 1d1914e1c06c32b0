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
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "../bindings/py_ref.hpp"
#include "../entity.hpp"

namespace tessar {

class BotOutput {
public:
    BotOutput() = default;

    // In the current interpreter: makes both streams and sets sys.stdout,
    // sys.stderr, sys.__stdout__ and sys.__stderr__ to them. A unit's label
    // names its round (set_round); a trial load's says "load". Throws
    // py::ErrorAlreadySet.
    static BotOutput for_unit(Team team, EntityId unit);
    static BotOutput for_trial_load(Team team);

    bool ready() const { return static_cast<bool>(stderr_); }
    // The round shown in the stderr label, as get_current_round() numbers it.
    void set_round(int32_t round_number);
    // What the bot printed to the engine's stdout since the last call, as
    // valid UTF-8 (lone surrogates become "?").
    std::string take_printed();
    // Writes out a partial stderr line the bot left (at the end of a turn).
    void end_partial_line();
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
    void install(std::string head, std::string label);

    py::Ref stdout_;
    py::Ref stderr_;
};

// A text that the engine prints inside one of its own lines: line breaks and
// other control characters are written as escapes ("\n", "\x1b"), so the text
// cannot start a line of its own.
std::string one_line(std::string_view utf8);

}  // namespace tessar
