#pragma once

#include <cstdint>

namespace zorva::common {

// 1 when x is a power of two, else 0; zero is not one. Pure: any thread, lock or not.
inline int is_power_of_two(std::uint32_t x) noexcept { return x != 0 && (x & (x - 1)) == 0; }

}  // namespace zorva::common
