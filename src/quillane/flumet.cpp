// Flumet: one SPSCQueue and three routines chosen once from variable_size, for native
// producers and consumers in other modules. Its Python slots need the interpreter lock;
// its native entries do not.
#include "frame/args.hpp"
#include "frame/error.hpp"
#include "frame/types.hpp"
#include "quillane/bridge_args.hpp"
#include "quillane/quillane.hpp"

namespace zorva::quillane {

namespace {

using frame::Ref;

FlumetObject* as_flumet(PyObject* obj) { return reinterpret_cast<FlumetObject*>(obj); }

// The entries forward to the queue without the lock. A Flumet whose __init__ has not
// completed has no queue (None) and answers kNoQueue instead of dereferencing it.
int push(FlumetObject* self, const char* data, std::size_t len) {
    return forward_to_queue<&SPSCQueueVTable::push>(self, data, len);
}
int push_var(FlumetObject* self, const char* data, std::size_t len) {
    return forward_to_queue<&SPSCQueueVTable::push_var>(self, data, len);
}
int pop(FlumetObject* self, const char** data, std::size_t* len) {
    return forward_to_queue<&SPSCQueueVTable::pop>(self, data, len);
}
int pop_var(FlumetObject* self, const char** data, std::size_t* len) {
    return forward_to_queue<&SPSCQueueVTable::pop_var>(self, data, len);
}
void release(FlumetObject* self) {
    if (self->_q == Py_None) [[unlikely]] return;
    state.queue_vtable->release(as_queue(self->_q));
}
void release_var(FlumetObject*) {}

const FlumetVTable vtable = {push, push_var, pop, pop_var, release, release_var};

// The routines are set even before __init__, so that a premature native call is refused
// rather than a jump through a null pointer.
int prepare(FlumetObject* self) {
    self->push_fn = push;
    self->pop_fn = pop;
    self->release_fn = release;
    return 0;
}

int flumet_init(PyObject* obj, PyObject* args, PyObject* kwargs) {
    return frame::guard(-1, [&] {
        const BridgeArgs a = frame::parse_init_args(args, kwargs, "|OOOOOO:Flumet",
                                                    {kCapacity, kSlotSize, kZerocopy, kOverwrite, kBlockOnFull,
                                                     kVariableSize});
        const QueueSettings settings = queue_settings(a);
        const bool variable_size = frame::flag_or(a.variable_size, false);
        Ref queue = make_queue(QueueCall::five_keywords, settings);
        FlumetObject* self = as_flumet(obj);
        frame::replace_field(self->_q, queue.get());
        self->push_fn = variable_size ? push_var : push;
        self->pop_fn = variable_size ? pop_var : pop;
        self->release_fn = variable_size ? release_var : release;
        return 0;
    });
}

PyMethodDef methods[] = {
    ZORVA_REFUSE_PICKLING,
    {nullptr, nullptr, 0, nullptr},
};

using OwnedFields = frame::OwnedFields<FlumetObject, &FlumetObject::_q>;

auto slots = frame::slot_table(
    {
        {Py_tp_doc, const_cast<char*>("Flumet(size_t capacity=16384, size_t slot_size=2048, bool zerocopy=False, "
                                      "bool overwrite=False, bool block_on_full=False, bool variable_size=False)")},
        {Py_tp_init, reinterpret_cast<void*>(flumet_init)},
        {Py_tp_methods, methods},
    },
    OwnedFields::slots<&vtable, prepare>());

PyType_Spec spec = {"zorva.utils.quillane.quillane.Flumet", sizeof(FlumetObject), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots.data()};

}  // namespace

void create_flumet_type(PyObject* module) {
    state.flumet = frame::create_type(module, spec);
    frame::publish_vtable(state.flumet, &vtable);
}

}  // namespace zorva::quillane
