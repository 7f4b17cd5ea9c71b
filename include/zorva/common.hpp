// Native functions exported by zorva.common.
#pragma once

#include <cstdint>

#include "capi.hpp"

namespace zorva::common {

inline constexpr const char kModule[] = "zorva.common";

// 1 when x is a power of two, else 0 (zero is not one). Pure: any thread, lock or not.
using IsPowerOfTwoFn = int (*)(std::uint32_t);
inline constexpr const char kIsPowerOfTwoSignature[] = "int (uint32_t)";

// Needs the interpreter lock; null with a Python exception on failure.
inline IsPowerOfTwoFn import_is_power_of_two() {
    return capi::import_function_as<IsPowerOfTwoFn>(kModule, "is_power_of_two", kIsPowerOfTwoSignature);
}

}  // namespace zorva::common
