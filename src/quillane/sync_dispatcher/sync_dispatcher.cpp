// SyncDispatcher's Python slots, setup and close, and its producer entries. The slots
// need the interpreter lock; the producer entries do not.
#include <new>

#include "frame/args.hpp"
#include "frame/error.hpp"
#include "frame/fastcall.hpp"
#include "frame/types.hpp"
#include "quillane/bridge_args.hpp"
#include "quillane/dispatcher_setup.hpp"
#include "quillane/notify/notify.hpp"
#include "quillane/quillane.hpp"
#include "quillane/sync_dispatcher/sync_dispatcher.hpp"

namespace zorva::quillane {

namespace {

using frame::Ref;

constexpr const char kDeallocName[] = "zorva.utils.quillane.quillane.SyncDispatcher.__dealloc__";

SyncDispatcherObject* as_dispatcher(PyObject* obj) { return reinterpret_cast<SyncDispatcherObject*>(obj); }

// ---- producer entries: no lock; None as queue means __init__ has not completed ----
int push(SyncDispatcherObject* self, const char* data, std::size_t len) {
    return forward_to_queue<&SPSCQueueVTable::push>(self, data, len);
}
int push_var(SyncDispatcherObject* self, const char* data, std::size_t len) {
    return forward_to_queue<&SPSCQueueVTable::push_var>(self, data, len);
}
int notify_push_entry(SyncDispatcherObject* self, const char* data, std::size_t len) {
    return notify_push(self, data, len);
}
int notify_push_var_entry(SyncDispatcherObject* self, const char* data, std::size_t len) {
    return notify_push_var(self, data, len);
}

DispatcherPushFn push_fn_for(bool variable_size, bool nonblocking) {
    if (nonblocking) return variable_size ? notify_push_var_entry : notify_push_entry;
    return variable_size ? push_var : push;
}

// ---- setup and close: the native bodies. Need the lock; throw PythonError ----
void setup_body(SyncDispatcherObject* self, PyObject* host, int recvbuf) {
    if (self->_q == Py_None) {
        frame::raise(PyExc_RuntimeError, "SyncDispatcher is not initialised: its __init__ did not run");
    }
    // A second consumer on the same queue would break its single-consumer rule.
    if (consumer_active(self)) {
        frame::raise(PyExc_RuntimeError, "SyncDispatcher.setup: the consumer thread is already running");
    }
    join_consumer(self);  // one that has left its loop but was not detached
    if (self->nonblocking) bind_endpoint(endpoint_of(self), host, recvbuf, true);
    start_consumer(self);
}

void close_body(SyncDispatcherObject* self) {
    self->_running.exchange(false);
    stop_consumer(self);
    if (self->_q != Py_None) {
        Ref queue = Ref::borrow(self->_q);
        Py_BEGIN_ALLOW_THREADS
        state.queue_vtable->close(as_queue(queue.get()));
        Py_END_ALLOW_THREADS
    }
    // Wakes a consumer asleep in its receive, then gives the descriptor back.
    close_endpoint(endpoint_of(self), self->nonblocking != 0);
    if (!self->detach) join_consumer(self);
}

// ---- Python-level methods, and the virtual entries: a Python subclass's override wins ----
constexpr auto py_setup = python_setup<SyncDispatcherObject, setup_body>;
constexpr auto py_close = python_close<SyncDispatcherObject, close_body>;

void setup_entry(SyncDispatcherObject* self, int skip_dispatch, SetupArgs* optional_args) {
    quillane::setup_entry<SyncDispatcherObject, setup_body>(self, skip_dispatch, optional_args,
                                                            state.sync_dispatcher, state.str_setup);
}

void close_entry(SyncDispatcherObject* self, int skip_dispatch) {
    frame::guard(0, [&] {
        auto* obj = reinterpret_cast<PyObject*>(self);
        if (!skip_dispatch && frame::call_override(obj, state.sync_dispatcher, state.str_close, py_close)) return 0;
        close_body(self);
        return 0;
    });
}

const SyncDispatcherVTable vtable = {
    setup_entry, notify_push_entry, notify_push_var_entry, push, push_var,
    try_pop_loop, try_pop_var_loop, pop_loop, pop_var_loop, close_entry,
};

// ---- type slots ----
// What tp_new sets beside the owned fields: the native members, constructed in place,
// and the defaults that hold until __init__.
int prepare(SyncDispatcherObject* self) {
    self->push_fn = push;
    self->nonblocking = 1;
    self->detach = 1;
    self->_poll_ns = poll_ns_from(nullptr);
    new (&self->_running) std::atomic<bool>(true);
    new (&self->_thread) std::thread();
    new (&self->_consumer) std::shared_ptr<SyncConsumerLink>();
    return construct_endpoint(self);
}

int sync_dispatcher_init(PyObject* obj, PyObject* args, PyObject* kwargs) {
    return frame::guard(-1, [&] {
        const BridgeArgs a = frame::parse_init_args(args, kwargs, "O|OOOOOOOOO:SyncDispatcher",
                                                    {kCallback, kCapacity, kSlotSize, kZerocopy, kOverwrite,
                                                     kBlockOnFull, kVariableSize, kDetach, kNonblocking, kPollUs});
        const QueueSettings settings = queue_settings(a);
        const bool variable_size = frame::flag_or(a.variable_size, false);
        const bool detach = frame::flag_or(a.detach, true);
        const bool nonblocking = frame::flag_or(a.nonblocking, true);
        const long long poll_ns = poll_ns_from(a.poll_us);
        SyncDispatcherObject* self = as_dispatcher(obj);
        // The running consumer keeps the old queue: producers would then push where nobody pops.
        if (consumer_active(self)) {
            frame::raise(PyExc_RuntimeError, "SyncDispatcher cannot be re-initialised while its consumer thread runs");
        }
        frame::replace_field(self->_callback, a.callback);
        self->detach = detach;
        self->variable_size = variable_size;
        self->nonblocking = nonblocking;
        self->_poll_ns = poll_ns;
        Ref queue = make_queue(QueueCall::five_keywords, settings);
        frame::replace_field(self->_q, queue.get());
        self->push_fn = push_fn_for(variable_size, nonblocking);
        return 0;
    });
}

// Destruction calls close through the virtual entry, so a subclass's close runs. A
// consumer thread still told to run after that (an override that did not call the base
// close, or a close that failed early) is stopped here all the same: nothing could stop
// it once the dispatcher is gone.
void sync_dispatcher_finalize(PyObject* obj) {
    SyncDispatcherObject* self = as_dispatcher(obj);
    PyObject* pending = PyErr_GetRaisedException();
    close_entry(self, 0);
    if (PyErr_Occurred()) frame::report_unraisable(kDeallocName);
    if (self->_consumer && self->_consumer->running.load()) {
        frame::guard(0, [&] {
            close_body(self);
            return 0;
        });
        if (PyErr_Occurred()) frame::report_unraisable(kDeallocName);
    }
    PyErr_SetRaisedException(pending);
}

// What the owned fields do not hold, given back before they go.
void release_native(SyncDispatcherObject* self) {
    // A close that failed may leave a thread that was told to stop but not waited for:
    // its handle must not be destroyed joinable.
    join_consumer(self);
    self->_consumer.~shared_ptr();
    self->_thread.~thread();
    self->_running.~atomic();
    destroy_endpoint(self);
}

PyMethodDef methods[] = {
    {"setup", frame::as_method(py_setup), METH_FASTCALL | METH_KEYWORDS,
     "SyncDispatcher.setup(self, str host='127.0.0.1', int recvbuf=16777216) -> void"},
    {"close", py_close, METH_NOARGS, "SyncDispatcher.close(self) -> void"},
    ZORVA_REFUSE_PICKLING,
    {nullptr, nullptr, 0, nullptr},
};

using OwnedFields = frame::OwnedFields<SyncDispatcherObject,
                                        &SyncDispatcherObject::_q,
                                        &SyncDispatcherObject::_callback,
                                        &SyncDispatcherObject::_sock>;

auto slots = frame::slot_table(
    {
        {Py_tp_doc, const_cast<char*>("SyncDispatcher(callback, size_t capacity=16384, size_t slot_size=2048, "
                                      "bool zerocopy=False, bool overwrite=False, bool block_on_full=False, "
                                      "bool variable_size=False, bool detach=True, bool nonblocking=True, "
                                      "size_t poll_us=0)")},
        {Py_tp_init, reinterpret_cast<void*>(sync_dispatcher_init)},
        {Py_tp_finalize, reinterpret_cast<void*>(sync_dispatcher_finalize)},
        {Py_tp_methods, methods},
    },
    OwnedFields::slots<&vtable, prepare, true, release_native>());

PyType_Spec spec = {"zorva.utils.quillane.quillane.SyncDispatcher", sizeof(SyncDispatcherObject), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots.data()};

}  // namespace

void create_sync_dispatcher_type(PyObject* module) {
    state.sync_dispatcher = frame::create_type(module, spec);
    frame::publish_vtable(state.sync_dispatcher, &vtable);
}

}  // namespace zorva::quillane
