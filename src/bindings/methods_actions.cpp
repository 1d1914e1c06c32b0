// Placeholder bodies: each method of this family faults until it is written.
#include "binder.hpp"

#include "../fault.hpp"

namespace tessar {
namespace {

py::Ref not_built(ControllerObject&, const Args&) { fault("Controller method not built yet"); }

constexpr MethodSpec kMethods[] = {
    {"move", not_built, {{"direction", ArgKind::DIRECTION}}},
    {"can_move", not_built, {{"direction", ArgKind::DIRECTION}}},
    {"heal", not_built, {{"position", ArgKind::POSITION}}},
    {"can_heal", not_built, {{"position", ArgKind::POSITION}}},
    {"self_destruct", not_built},
    {"resign", not_built, {{"message", ArgKind::OPTIONAL_STR}}},
    {"read_store", not_built, {{"index", ArgKind::U64}}},
    {"write_store", not_built, {{"index", ArgKind::U64}, {"value", ArgKind::U32}}},
    {"draw_indicator_line", not_built, {{"pos_a", ArgKind::POSITION}, {"pos_b", ArgKind::POSITION}, {"r", ArgKind::I32}, {"g", ArgKind::I32}, {"b", ArgKind::I32}}},
    {"draw_indicator_dot", not_built, {{"pos", ArgKind::POSITION}, {"r", ArgKind::I32}, {"g", ArgKind::I32}, {"b", ArgKind::I32}}},
};

}  // namespace

std::span<const MethodSpec> action_methods() { return kMethods; }

}  // namespace tessar
