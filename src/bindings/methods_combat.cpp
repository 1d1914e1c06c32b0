// Placeholder bodies: each method of this family faults until it is written.
#include "binder.hpp"

#include "../fault.hpp"

namespace tessar {
namespace {

py::Ref not_built(ControllerObject&, const Args&) { fault("Controller method not built yet"); }

constexpr MethodSpec kMethods[] = {
    {"get_global_ammo", not_built},
    {"can_convert_ammo", not_built, {{"amount", ArgKind::OBJECT}}},
    {"convert_ammo", not_built, {{"amount", ArgKind::OBJECT}}},
    {"get_gunner_target", not_built},
    {"get_attackable_tiles", not_built},
    {"get_attackable_tiles_from", not_built, {{"position", ArgKind::POSITION}, {"direction", ArgKind::DIRECTION}, {"turret_type", ArgKind::TURRET_TYPE}}},
    {"can_fire", not_built, {{"target", ArgKind::POSITION}}},
    {"can_fire_from", not_built, {{"position", ArgKind::POSITION}, {"direction", ArgKind::DIRECTION}, {"turret_type", ArgKind::TURRET_TYPE}, {"target", ArgKind::POSITION}}},
    {"fire", not_built, {{"target", ArgKind::POSITION}}},
    {"can_rotate", not_built, {{"direction", ArgKind::DIRECTION}}},
    {"rotate", not_built, {{"direction", ArgKind::DIRECTION}}},
    {"can_launch", not_built, {{"bot_pos", ArgKind::POSITION}, {"target", ArgKind::POSITION}}},
    {"launch", not_built, {{"bot_pos", ArgKind::POSITION}, {"target", ArgKind::POSITION}}},
};

}  // namespace

std::span<const MethodSpec> combat_methods() { return kMethods; }

}  // namespace tessar
