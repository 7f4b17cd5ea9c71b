// SPSCQueue, an outside type, bound as its module publishes it: the type under the
// import check and its native method table. The ring itself is never linked in.
#include "frame/error.hpp"
#include "frame/module.hpp"
#include "quillane/quillane.hpp"

namespace zorva::quillane {

// Needs the lock.
void bind_queue_type() {
    state.queue_type = frame::import_type(spsc_queue::kModule, spsc_queue::kTypeName, spsc_queue::kInstanceSize);
    if (!state.queue_type) throw frame::PythonError{};
    state.queue_vtable = static_cast<const SPSCQueueVTable*>(capi::type_vtable(state.queue_type));
    if (!state.queue_vtable) throw frame::PythonError{};
}

// Needs the lock.
frame::Ref make_queue(QueueCall how, const QueueSettings& settings) {
    static constexpr const char* kNames[] = {"slot_size", "capacity", "overwrite", "zerocopy", "block_on_full"};
    frame::Ref slots = frame::check_ref(PyLong_FromSize_t(settings.slot_size));
    frame::Ref count = frame::check_ref(PyLong_FromSize_t(settings.capacity));
    const auto flag = [](bool value) { return value ? Py_True : Py_False; };
    PyObject* values[] = {slots.get(), count.get(), flag(settings.overwrite), flag(settings.zerocopy),
                          flag(settings.block_on_full)};
    auto* type = reinterpret_cast<PyObject*>(state.queue_type);
    if (how == QueueCall::five_positional) return frame::check_ref(PyObject_Vectorcall(type, values, 5, nullptr));
    const Py_ssize_t count_kw = how == QueueCall::four_keywords ? 4 : 5;
    frame::Ref kwnames = frame::check_ref(PyTuple_New(count_kw));
    for (Py_ssize_t i = 0; i < count_kw; ++i) {
        PyTuple_SET_ITEM(kwnames.get(), i, frame::check(PyUnicode_InternFromString(kNames[i])));
    }
    return frame::check_ref(PyObject_Vectorcall(type, values, 0, kwnames.get()));
}

}  // namespace zorva::quillane
