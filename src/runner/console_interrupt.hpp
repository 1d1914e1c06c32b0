// A real interrupt of the process (SIGINT, Ctrl-C in a terminal) during a
// match. Python alone would see it only once the bot code running at that
// moment returned, which a spinning bot never does. While a ConsoleWatch
// lives, the signal also interrupts the running bot code with
// KeyboardInterrupt (raised again until it returns), and the engine then
// lets the main interpreter handle the signal as usual. Bot code that does
// not return within a few seconds of the interrupt (stuck in C code) ends the
// process with status 130, once the replay of the rounds played is written.
#pragma once

namespace tessar {

class ConsoleWatch {
public:
    // Chains a handler in front of the SIGINT handler in place, unless SIGINT
    // is ignored or left to its default (which ends the process anyway).
    ConsoleWatch();
    ~ConsoleWatch();  // puts the previous handler back
    ConsoleWatch(const ConsoleWatch&) = delete;
    ConsoleWatch& operator=(const ConsoleWatch&) = delete;

private:
    bool installed_ = false;
};

// On the engine thread, main interpreter current, after bot code returned:
// if an interrupt came, runs the main interpreter's signal handlers; throws
// py::ErrorAlreadySet when they raise (KeyboardInterrupt, normally).
void deliver_console_interrupt();

}  // namespace tessar
