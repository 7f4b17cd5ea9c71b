// The 64-bit mixer that the native tests derive record lengths and contents from: every
// input bit moves about half the output bits, so neighbouring sequence numbers give
// unrelated records, and a record checks against its number alone.
#pragma once

#include <cstdint>

namespace zorva::test {

constexpr std::uint64_t mix(std::uint64_t x) noexcept {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

}  // namespace zorva::test
