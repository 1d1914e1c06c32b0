// Where a bot's code was when its turn was cut short: the frames of the
// exception that ended it, each as "FILE:LINE in FUNCTION", outermost first.
// A file of the bot is named by its path in the bot's folder ("main.py",
// "plans/search.py") whichever way the bot was loaded, so a location reads
// the same on a laptop and on the ladder; any other file keeps its name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../../bindings/python/py_ref.hpp"

namespace tessar {

struct BotStack {
    std::vector<std::string> frames;  // a very deep stack keeps its two ends
    std::string where;                // the innermost frame in the bot's files; "" when none
};

class BotFiles {
public:
    // From the bot's main file in source mode; precompiled bots name their
    // files "<bot>/PATH" in either case.
    explicit BotFiles(const std::string& player_path);
    // The path in the bot's folder of a code object's file name, or nullopt
    // for a file that is not the bot's.
    std::optional<std::string> relative(std::string_view filename) const;

private:
    // The folder as given and as an absolute path (the import system makes
    // file names absolute), each with its trailing "/".
    std::string given_;
    std::string absolute_;
};

// In the interpreter the exception belongs to. Reads traceback, frame and
// code objects only: no bot code runs.
BotStack bot_stack(PyObject* exception, const BotFiles& files);

}  // namespace tessar
