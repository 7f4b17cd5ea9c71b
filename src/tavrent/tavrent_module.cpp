// zorva.utils.tavrent.tavrent: the module frame alone. It is built with the Boost.Asio
// headers so that their static objects are initialised in the process when it loads.
#include <boost/asio.hpp>

#include "frame/module.hpp"

namespace {

const zorva::frame::ModuleInfo info = {
    .short_name = "tavrent",
    .full_name = "zorva.utils.tavrent.tavrent",
    .strings = {},
    .exports = {},
};

}  // namespace

ZORVA_MODULE(tavrent, info)
