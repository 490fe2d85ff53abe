#pragma once
// Raises the soft limit on open descriptors to `wanted`, or as far toward
// it as the hard limit allows; never lowers it. Returns the soft limit in
// force afterwards.

#include <cstdint>

namespace net {

std::uint64_t raiseDescriptorLimit(std::uint64_t wanted);

} // namespace net
