// SPSCQueue, an outside type, bound as its module publishes it: the type under the
// import check and its native method table. The ring itself is never linked in.
#include "frame/error.hpp"
#include "frame/module.hpp"
#include "quillane.hpp"

namespace zorva::quillane {

PyTypeObject* queue_type = nullptr;
const SPSCQueueVTable* queue_vtable = nullptr;

// Needs the lock.
void bind_queue_type() {
    queue_type = frame::import_type(spsc_queue::kModule, spsc_queue::kTypeName, spsc_queue::kInstanceSize);
    if (!queue_type) throw frame::PythonError{};
    queue_vtable = static_cast<const SPSCQueueVTable*>(capi::type_vtable(queue_type));
    if (!queue_vtable) throw frame::PythonError{};
}

// Needs the lock.
frame::Ref make_queue(std::size_t slot_size, std::size_t capacity, bool overwrite, bool zerocopy,
                      bool block_on_full) {
    frame::Ref kwargs = frame::check_ref(PyDict_New());
    frame::Ref slots = frame::check_ref(PyLong_FromSize_t(slot_size));
    frame::Ref count = frame::check_ref(PyLong_FromSize_t(capacity));
    frame::check(PyDict_SetItemString(kwargs.get(), "slot_size", slots.get()));
    frame::check(PyDict_SetItemString(kwargs.get(), "capacity", count.get()));
    frame::check(PyDict_SetItemString(kwargs.get(), "overwrite", overwrite ? Py_True : Py_False));
    frame::check(PyDict_SetItemString(kwargs.get(), "zerocopy", zerocopy ? Py_True : Py_False));
    frame::check(PyDict_SetItemString(kwargs.get(), "block_on_full", block_on_full ? Py_True : Py_False));
    frame::Ref args = frame::check_ref(PyTuple_New(0));
    return frame::check_ref(PyObject_Call(reinterpret_cast<PyObject*>(queue_type), args.get(), kwargs.get()));
}

}  // namespace zorva::quillane
