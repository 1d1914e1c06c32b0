// The entries of every Controller method, one template instance per row of
// the call table.
#include "call_entry.hpp"

namespace tessar {
namespace {

constexpr auto kBound = bound_calls<0, kCallCount>();

}  // namespace

std::span<const BoundMethod> controller_methods() { return kBound; }

}  // namespace tessar
