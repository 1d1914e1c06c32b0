// Internal consistency faults of the rules. They cannot fire while the rules
// are followed; when one does, the current operation stops and the message
// travels unchanged to the boundary that reports it (the Controller, the runner).
#pragma once

#include <stdexcept>
#include <string>

namespace tessar {

class Fault : public std::runtime_error {
public:
    explicit Fault(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] inline void fault(const std::string& message) { throw Fault(message); }

}  // namespace tessar
