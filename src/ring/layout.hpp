// Cache geometry the ring lays its shared state out by.
#pragma once

#include <cstddef>

namespace zorva::ring {

inline constexpr std::size_t kCacheLine = 64;
// Data written by one thread and read by the other is kept this far apart: x86 L2
// prefetchers fetch lines in aligned pairs, so neighbours within 128 bytes still share.
inline constexpr std::size_t kSeparation = 2 * kCacheLine;

}  // namespace zorva::ring
