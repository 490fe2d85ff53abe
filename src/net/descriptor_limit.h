#pragma once
// Raises the soft limit on open descriptors toward the hard limit, enough
// for every connection slot and a margin where the hard limit allows.
// Returns the soft limit in force afterwards.

#include <cstdint>

namespace net {

inline constexpr std::uint64_t WantedDescriptors = 32767 * 2 + 256; // slots, their closes, a margin

std::uint64_t RaiseDescriptorLimit(std::uint64_t wanted = WantedDescriptors);

} // namespace net
