// AsyncDispatcher's Python slots, setup and its producer entries; its close is in
// async_dispatcher_close.cpp. The slots need the interpreter lock; the producer entries
// do not.
#include <new>

#include "frame/args.hpp"
#include "frame/error.hpp"
#include "frame/fastcall.hpp"
#include "frame/module.hpp"
#include "frame/types.hpp"
#include "quillane/asyncio/async_dispatcher.hpp"
#include "quillane/asyncio/async_support.hpp"
#include "quillane/bridge_args.hpp"
#include "quillane/dispatcher_setup.hpp"
#include "quillane/notify/notify.hpp"
#include "quillane/quillane.hpp"

namespace zorva::quillane {

namespace {

using frame::check_ref;
using frame::Ref;

// Name under which a failed close during finalization is reported as unraisable.
constexpr const char kDeallocName[] = "zorva.utils.quillane.quillane.AsyncDispatcher.__dealloc__";

// Unchecked cast: the slots and methods below receive only instances of this type or its
// subclasses.
AsyncDispatcherObject* as_dispatcher(PyObject* obj) { return reinterpret_cast<AsyncDispatcherObject*>(obj); }

// ---- producer entries: no lock ----
int notify_push_entry(AsyncDispatcherObject* self, const char* data, std::size_t len) {
    // Producers reach this through the vtable or push_fn without the interpreter lock; it forwards
    // to the fixed-size push.
    return notify_push(self, data, len);
}
// The variable-size counterpart, installed as push_fn when __init__ is given variable_size.
int notify_push_var_entry(AsyncDispatcherObject* self, const char* data, std::size_t len) {
    return notify_push_var(self, data, len);
}

// ---- setup: the native body. Needs the lock; throws PythonError ----
void setup_body(AsyncDispatcherObject* self, PyObject* host, int recvbuf) {
    auto* obj = reinterpret_cast<PyObject*>(self);
    // _q stays None until __init__ stores a queue, so setup refuses a dispatcher whose __init__
    // was skipped.
    if (self->_q == Py_None) {
        frame::raise(PyExc_RuntimeError, "AsyncDispatcher is not initialised: its __init__ did not run");
    }
    // A second reader on the same queue would break its single-consumer rule.
    if (self->_task != Py_None) {
        // A finished reader may be replaced; only a task whose done() is false blocks a second
        // setup.
        Ref done = call_method(self->_task, state.names.done);
        if (frame::check(PyObject_IsTrue(done.get())) == 0) {
            frame::raise(PyExc_RuntimeError, "AsyncDispatcher.setup: the reader task is still running");
        }
    }
    // The wake-up socket is bound before the reader exists, so the reader coroutine receives a
    // bound _sock.
    bind_endpoint(endpoint_of(self), host, recvbuf, false);
    // asyncio.get_running_loop raises when no loop is running, so setup must be called from code
    // running on a loop, which then owns the reader.
    Ref get_running_loop = asyncio_attr(state.names.get_running_loop);
    Ref loop = check_ref(PyObject_CallNoArgs(get_running_loop.get()));
    // Looked up on the instance by its mangled name, and chosen by variable_size to match push_fn.
    Ref reader = check_ref(PyObject_GetAttr(obj, self->variable_size ? state.names.reader_var : state.names.reader));
    Ref sock = Ref::borrow(self->_sock);
    PyObject* args[] = {loop.get(), sock.get()};
    // The reader gets the loop and socket explicitly; it reads the socket's descriptor once and
    // compares it with _fd later.
    Ref coroutine = check_ref(PyObject_Vectorcall(reader.get(), args, 2, nullptr));
    Ref task = call_method(loop.get(), state.names.create_task, {coroutine.get()});
    // The new task replaces any finished one, dropping the old reference.
    frame::replace_field(self->_task, task.get());
}

// ---- Python-level methods, and entry 0: a Python subclass's setup wins unless skip_dispatch ----
constexpr auto py_setup = python_setup<AsyncDispatcherObject, setup_body>;
constexpr auto py_close = python_close<AsyncDispatcherObject, close_dispatcher>;

// Entry 0 of the vtable; passes this type and the interned "setup" name so the shared entry can
// detect a Python override.
void setup_entry(AsyncDispatcherObject* self, int skip_dispatch, SetupArgs* optional_args) {
    quillane::setup_entry<AsyncDispatcherObject, setup_body>(self, skip_dispatch, optional_args,
                                                             state.async_dispatcher, state.str_setup);
}

// Order is setup, fixed push, variable push; create_async_dispatcher_type publishes it on the
// type.
const AsyncDispatcherVTable vtable = {setup_entry, notify_push_entry, notify_push_var_entry};

// ---- type slots ----
// What tp_new sets beside the owned fields: the native members, constructed in place,
// and the defaults that hold until __init__.
int prepare(AsyncDispatcherObject* self) {
    // Until __init__ runs, the defaults describe a fixed-size, non-batching dispatcher with the
    // default poll.
    self->push_fn = notify_push_entry;
    self->variable_size = 0;
    self->_poll_ns = poll_ns_from(nullptr);
    self->_batch = 0;
    // tp_new's memory holds no constructed atomic, so it is built in place; release_native
    // destroys it. close stores 0 to stop the reader.
    new (&self->_running) std::atomic<int>(1);
    return construct_endpoint(self);
}

// The callback is required and the other seven are optional, parsed in the keyword order listed.
int async_dispatcher_init(PyObject* obj, PyObject* args, PyObject* kwargs) {
    return frame::guard(-1, [&] {
        const BridgeArgs a = frame::parse_init_args(args, kwargs, "O|OOOOOOO:AsyncDispatcher",
                                                    {kCallback, kCapacity, kSlotSize, kOverwrite, kZerocopy,
                                                     kVariableSize, kPollUs, kBatch});
        // Converted in the keywords' order; no block_on_full, which the queue is not given.
        const std::size_t capacity = frame::size_or(a.capacity, kDefaultCapacity);
        const std::size_t slot_size = frame::size_or(a.slot_size, kDefaultSlotSize);
        const bool overwrite = frame::flag_or(a.overwrite, false);
        const QueueSettings settings{.slot_size = slot_size,
                                     .capacity = capacity,
                                     .overwrite = overwrite,
                                     .zerocopy = frame::flag_or(a.zerocopy, false),
                                     .block_on_full = false};
        const bool variable_size = frame::flag_or(a.variable_size, false);
        const long long poll_ns = poll_ns_from(a.poll_us);
        const bool batch = frame::flag_or(a.batch, false);
        // The queue is built from these settings with block_on_full forced false.
        Ref queue = make_queue(QueueCall::four_keywords, settings);
        AsyncDispatcherObject* self = as_dispatcher(obj);
        // replace_field drops whatever _q and _callback held before, so a repeated __init__ swaps
        // in a new queue and callback.
        frame::replace_field(self->_q, queue.get());
        frame::replace_field(self->_callback, a.callback);
        self->variable_size = variable_size;
        self->_poll_ns = poll_ns;
        self->_batch = batch;
        // Matches the reader that setup_body picks from the same flag.
        self->push_fn = variable_size ? notify_push_var_entry : notify_push_entry;
        return 0;
    });
}

// Destruction calls close by ordinary lookup, so a subclass's close runs; its failure is
// printed and reported, and destruction goes on.
void async_dispatcher_finalize(PyObject* obj) {
    // The finalizer may run while an exception is pending; it is set aside and restored at the
    // end, so close runs with a clear error state.
    PyObject* pending = PyErr_GetRaisedException();
    PyObject* result = PyObject_CallMethodNoArgs(obj, state.str_close);
    if (result) {
        Py_DECREF(result);
    } else {
        PyObject* error = PyErr_GetRaisedException();
        // The failure is printed, set again and then handed to report_unraisable, so it is both
        // shown and reported.
        PyErr_DisplayException(error);
        PyErr_SetRaisedException(error);
        frame::report_unraisable(kDeallocName);
    }
    PyErr_SetRaisedException(pending);
}

// What the owned fields do not hold, given back before they go.
void release_native(AsyncDispatcherObject* self) {
    // Undoes prepare's placement new before the endpoint is torn down.
    self->_running.~atomic();
    destroy_endpoint(self);
}

// The reader methods are registered under mangled names, so `self.__reader` written inside a
// Python class named AsyncDispatcher resolves to them.
PyMethodDef methods[] = {
    {"setup", frame::as_method(py_setup), METH_FASTCALL | METH_KEYWORDS,
     "AsyncDispatcher.setup(self, str host='127.0.0.1', int recvbuf=16777216) -> void"},
    {"close", py_close, METH_NOARGS, "AsyncDispatcher.close(self) -> None"},
    {"_AsyncDispatcher__reader", frame::as_method(async_dispatcher_reader), METH_FASTCALL | METH_KEYWORDS,
     "AsyncDispatcher.__reader(self, loop, sock)"},
    {"_AsyncDispatcher__reader_var", frame::as_method(async_dispatcher_reader_var), METH_FASTCALL | METH_KEYWORDS,
     "AsyncDispatcher.__reader_var(self, loop, sock)"},
    ZORVA_REFUSE_PICKLING,
    {nullptr, nullptr, 0, nullptr},
};

using OwnedFields = frame::OwnedFields<AsyncDispatcherObject,
                                        &AsyncDispatcherObject::_q,
                                        &AsyncDispatcherObject::_callback,
                                        &AsyncDispatcherObject::_sock,
                                        &AsyncDispatcherObject::_task>;

// OwnedFields contributes the slots that run prepare and release_native and publish the vtable,
// alongside these explicit ones.
auto slots = frame::slot_table(
    {
        {Py_tp_doc, const_cast<char*>("AsyncDispatcher(callback, size_t capacity=16384, size_t slot_size=2048, "
                                      "bool overwrite=False, bool zerocopy=False, bool variable_size=False, "
                                      "size_t poll_us=0, bool batch=False)")},
        {Py_tp_init, reinterpret_cast<void*>(async_dispatcher_init)},
        {Py_tp_finalize, reinterpret_cast<void*>(async_dispatcher_finalize)},
        {Py_tp_methods, methods},
    },
    OwnedFields::slots<&vtable, prepare, true, release_native>());

// BASETYPE allows the Python subclasses that setup dispatch and finalize cater for; HAVE_GC
// because the owned fields hold Python objects.
PyType_Spec spec = {"zorva.utils.quillane.quillane.AsyncDispatcher", sizeof(AsyncDispatcherObject), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots.data()};

}  // namespace

// The reader names and the close finalizer are prepared before the type exists, since setup and
// close use them.
void create_async_dispatcher_type(PyObject* module) {
    init_async_dispatcher_readers();
    import_close_finalizer();
    state.async_dispatcher = frame::create_type(module, spec);
    // Published after creation, so native callers find the vtable on state.async_dispatcher.
    frame::publish_vtable(state.async_dispatcher, &vtable);
}

}  // namespace zorva::quillane
