// The entries of the combat family's methods, one template instance per row.
// Each family instantiates its own rows so that the compiler's inlining
// budget for one file covers every entry in it.
#include "../call_entry.hpp"

namespace tessar {
namespace {

constexpr auto kBound = bound_calls<call_number(kCombatCalls[0].name), std::size(kCombatCalls)>();

}  // namespace

std::span<const BoundMethod> combat_methods() { return kBound; }

}  // namespace tessar
