/*
 * Formats a position as text for internal fault messages.
 */
#include "vocab.hpp"

namespace tessar {

std::string to_text(Pos p) {
    return "Pos { x: " + std::to_string(p.x) + ", y: " + std::to_string(p.y) + " }";
}

}  // namespace tessar
