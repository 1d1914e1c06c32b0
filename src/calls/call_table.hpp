// The one table of Controller calls: every method in the order the class
// declares them. A call's number is its row's index here, on both sides.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "call_record.hpp"
#include "rules/actions.hpp"
#include "rules/building.hpp"
#include "rules/combat.hpp"
#include "rules/queries.hpp"

namespace tessar {

namespace detail {

template <size_t... N>
constexpr auto join_tables(const CallSpec (&... tables)[N]) {
    std::array<CallSpec, (N + ...)> joined{};
    size_t at = 0;
    ((([&] {
         for (const CallSpec& row : tables) joined[at++] = row;
     })()),
     ...);
    return joined;
}

}  // namespace detail

inline constexpr auto kCalls = detail::join_tables(kQueryCalls, kNearbyCalls, kActionCalls, kBuildingCalls, kCombatCalls);
inline constexpr size_t kCallCount = kCalls.size();
static_assert(kCallCount <= UINT16_MAX, "a call's number travels as 16 bits");

// The number of the row named `name`, or kCallCount when there is none.
constexpr size_t call_number(const char* name) {
    for (size_t i = 0; i < kCallCount; ++i) {
        const char* a = kCalls[i].name;
        const char* b = name;
        while (*a && *a == *b) ++a, ++b;
        if (*a == *b) return i;
    }
    return kCallCount;
}

}  // namespace tessar
