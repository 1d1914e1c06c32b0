// The modules every bot interpreter imports, served from memory.
//
// The main interpreter reads them once per process (scripts/module_cache.py:
// the engine's own imports, `tessar`, the standard modules a hardened bot
// may import and what those import) and keeps each as marshalled code. A bot
// interpreter gets a finder of its own at the head of sys.meta_path that
// answers for those names with no look-up on the file system; each import
// runs the code afresh in a module object of that interpreter, so nothing
// but bytes is shared. Extension modules among them are only located here
// and load from their files as always.
//
// A module edited on disk after the process read it keeps the text read
// first until the process ends, as in any Python process that has imported
// it: the next match process reads the new one.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "../../bindings/python/py_ref.hpp"

namespace tessar {

// In the main interpreter, before the first bot interpreter of a match:
// reads the modules (once per process and engine root) and the site
// directories bot interpreters search (once per process). Throws
// py::ErrorAlreadySet.
void prepare_bot_imports(const std::filesystem::path& engine_root);

// In a fresh bot interpreter: its sys.path as the engine sets it (the
// engine's directories, the interpreter's own standard entries, then the
// site directories; no site processing, no .pth file), and the finder at the
// head of sys.meta_path. `bot_folder`, when given, is the folder of a bot
// loaded from its files: top-level names it holds are left to the path
// finder, so the bot's own module wins as it always has. Returns the finder
// (None when no cache was prepared). Throws py::ErrorAlreadySet.
py::Ref prepare_bot_interpreter(const std::filesystem::path& engine_root, const std::string* bot_folder);

// While one lives, the modules a new interpreter imports as it is made (the
// codecs, before any finder of the engine's can be in place) are served from
// memory as frozen modules, as the import system serves `os` or `io`. For
// the engine's own calls of Py_NewInterpreterFromConfig only.
class StartUpModulesInMemory {
public:
    StartUpModulesInMemory();
    ~StartUpModulesInMemory();
    StartUpModulesInMemory(const StartUpModulesInMemory&) = delete;
    StartUpModulesInMemory& operator=(const StartUpModulesInMemory&) = delete;

private:
    const struct _frozen* saved_;
};

// In the current interpreter: the finder leaves sys.meta_path and from now on
// finds and runs nothing, also when called as a module's __loader__. A
// sealed interpreter keeps only the modules it already holds, as before.
void close_module_cache();

// The way interpreters were prepared before imports were served from
// memory (site processing, every module from the file system), kept for the
// benchmarks to compare: TESSAR_BENCH_LEGACY_INTERPRETERS=1. Read once.
bool legacy_interpreters();

}  // namespace tessar
