// zorva.common: no Python-level names; exports is_power_of_two to native modules.
#include <zorva/common.hpp>

#include "frame/module.hpp"
#include "is_power_of_two.hpp"

namespace {

// The exported address must have exactly the signature its capsule names.
constexpr zorva::common::IsPowerOfTwoFn exported_is_power_of_two = &zorva::common::is_power_of_two;

const zorva::frame::CapiExport exports[] = {
    {"is_power_of_two", reinterpret_cast<void*>(exported_is_power_of_two), zorva::common::kIsPowerOfTwoSignature},
};

const zorva::frame::ModuleInfo info = {
    .short_name = "common",
    .full_name = "zorva.common",
    .strings = {},
    .exports = exports,
};

}  // namespace

ZORVA_MODULE(common, info)
