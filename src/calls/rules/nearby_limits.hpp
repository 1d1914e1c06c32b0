// The bounds of a nearby scan, from the widest vision of any kind: what
// sizes the scans' buffers and the answers' lists.
#pragma once

#include <cstdint>

#include "../../vocab.hpp"

namespace tessar {

constexpr int32_t widest_vision_sq() {
    int32_t widest = 0;
    for (const KindInfo& kind : kKinds) widest = kind.vision_radius_sq > widest ? kind.vision_radius_sq : widest;
    return widest;
}
inline constexpr int32_t kWidestVisionSq = widest_vision_sq();

// Whole tiles the widest vision reaches out from its footprint.
constexpr int32_t max_vision_reach() {
    int32_t reach = 0;
    while (reach * reach < kWidestVisionSq) ++reach;
    return reach;
}
inline constexpr int32_t kMaxReach = max_vision_reach();
// A scan never takes more than the box around a 2x2 footprint at full reach.
inline constexpr int kMaxNearbyTiles = (2 * kMaxReach + 2) * (2 * kMaxReach + 2);

}  // namespace tessar
