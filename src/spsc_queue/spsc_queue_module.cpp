// zorva.spsc_queue.spsc_queue: the SPSCQueue type and its native method table.
#include "frame/error.hpp"
#include "frame/module.hpp"
#include "frame/types.hpp"
#include "spsc_queue.hpp"

namespace {

// Created once by exec and kept for the life of the process.
PyTypeObject* spscqueue_type = nullptr;

int populate(PyObject* module) {
    return zorva::frame::guard(-1, [&] {
        spscqueue_type = zorva::frame::create_type(module, zorva::spsc_queue::type_spec);
        zorva::frame::publish_vtable(spscqueue_type, &zorva::spsc_queue::vtable);
        return 0;
    });
}

const zorva::frame::ModuleInfo info = {
    .short_name = "spsc_queue",
    .full_name = "zorva.spsc_queue.spsc_queue",
    .strings = {},
    .exports = {},
    .populate = populate,
};

}  // namespace

ZORVA_MODULE(spsc_queue, info)
