// The entries of the building family's methods, one template instance per row.
// Each family instantiates its own rows so that the compiler's inlining
// budget for one file covers every entry in it.
#include "../call_entry.hpp"

namespace tessar {
namespace {

constexpr auto kBound = bound_calls<call_number(kBuildingCalls[0].name), std::size(kBuildingCalls)>();

}  // namespace

std::span<const BoundMethod> building_methods() { return kBound; }

}  // namespace tessar
