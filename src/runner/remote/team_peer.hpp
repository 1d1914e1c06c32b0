// The engine's hold on one team process: its end of the channel, whether the
// process has hung up, and stopping it. The engine starts the process itself
// (TeamProcess) or is handed the channel of one its holder started (HeldTeam).
#pragma once

#include <string>

#include "../../channel/mailbox.hpp"

namespace tessar {

class TeamPeer {
public:
    virtual ~TeamPeer() = default;
    virtual channel::EngineEnd& end() = 0;
    // The process has ended (its socket hung up) or sent bytes on it.
    virtual bool hung_up() const = 0;
    // The team has lost: stops the process where the engine may, else only
    // stops listening (its holder kills it once the engine has exited).
    virtual void kill() = 0;
    // How an engine error names the process: with the program it runs, where
    // the engine started it.
    virtual std::string description() const { return "process"; }
};

}  // namespace tessar
