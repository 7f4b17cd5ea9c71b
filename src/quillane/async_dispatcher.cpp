// AsyncDispatcher's Python slots, setup and close, and its producer entries. The slots
// need the interpreter lock; the producer entries do not.
#include <new>

#include "async_dispatcher.hpp"
#include "async_support.hpp"
#include "frame/args.hpp"
#include "frame/error.hpp"
#include "frame/fastcall.hpp"
#include "frame/module.hpp"
#include "frame/types.hpp"
#include "dispatcher_setup.hpp"
#include "notify.hpp"
#include "quillane.hpp"

namespace zorva::quillane {

namespace {

using frame::check_ref;
using frame::Ref;

constexpr const char kDeallocName[] = "zorva.utils.quillane.quillane.AsyncDispatcher.__dealloc__";

// close() hands the cancellation to the task's own loop through this factory's inner
// function, whose qualified name is the one users see in the loop's callbacks. The socket
// goes with it and is closed only once the reader has ended: the loop may still watch its
// descriptor for the reader's receive, and closing it under the loop would let the
// reader's late clean-up unregister whatever socket gets that number next (the next
// dispatcher's, which would then never wake).
constexpr const char kFinalizerSource[] =
    "def close(task, sock):\n"
    "    def _finalize():\n"
    "        if not task.done():\n"
    "            task.cancel()\n"
    "        if sock is not None:\n"
    "            task.add_done_callback(lambda _: sock.close())\n"
    "    return _finalize\n";
PyObject* finalizer_factory = nullptr;  // strong, kept for the process

AsyncDispatcherObject* as_dispatcher(PyObject* obj) { return reinterpret_cast<AsyncDispatcherObject*>(obj); }

// ---- producer entries: no lock ----
int notify_push_entry(AsyncDispatcherObject* self, const char* data, std::size_t len) {
    return notify_push(self, data, len);
}
int notify_push_var_entry(AsyncDispatcherObject* self, const char* data, std::size_t len) {
    return notify_push_var(self, data, len);
}

// ---- setup and close: the native bodies. Need the lock; throw PythonError ----
void setup_body(AsyncDispatcherObject* self, PyObject* host, int recvbuf) {
    auto* obj = reinterpret_cast<PyObject*>(self);
    if (self->_q == Py_None) {
        frame::raise(PyExc_RuntimeError, "AsyncDispatcher is not initialised: its __init__ did not run");
    }
    // A second reader on the same queue would break its single-consumer rule.
    if (self->_task != Py_None) {
        Ref done = call_method(self->_task, names.done);
        if (frame::check(PyObject_IsTrue(done.get())) == 0) {
            frame::raise(PyExc_RuntimeError, "AsyncDispatcher.setup: the reader task is still running");
        }
    }
    bind_endpoint(endpoint_of(self), host, recvbuf, false);
    Ref get_running_loop = asyncio_attr(names.get_running_loop);
    Ref loop = check_ref(PyObject_CallNoArgs(get_running_loop.get()));
    Ref reader = check_ref(PyObject_GetAttr(obj, self->variable_size ? names.reader_var : names.reader));
    Ref sock = Ref::borrow(self->_sock);
    PyObject* args[] = {loop.get(), sock.get()};
    Ref coroutine = check_ref(PyObject_Vectorcall(reader.get(), args, 2, nullptr));
    Ref task = call_method(loop.get(), names.create_task, {coroutine.get()});
    frame::replace_field(self->_task, task.get());
}

// Whether sock is a socket object whose descriptor is still fd. Needs the lock; never raises.
bool still_open(PyObject* sock, PlatformSocket fd) {
    if (sock == Py_None) return false;
    const int current = PyObject_AsFileDescriptor(sock);
    if (current < 0) PyErr_Clear();
    return current == fd;
}

// May run on any thread, with the lock held.
void close_body(AsyncDispatcherObject* self) {
    self->_running.store(0, std::memory_order_release);
    if (self->_q != Py_None) {
        Ref queue = Ref::borrow(self->_q);
        Py_BEGIN_ALLOW_THREADS
        queue_vtable->close(as_queue(queue.get()));
        Py_END_ALLOW_THREADS
    }
    // The descriptor is retired before the socket is closed, so that neither a producer
    // nor a later close sends on a number the system may have handed to another file. The
    // lock stays held meanwhile (producers never take it), so the socket object cannot be
    // closed between the test below and the wake-up; it may have been closed already when
    // a garbage collection finalized it before this dispatcher.
    Endpoint endpoint = endpoint_of(self);
    const PlatformSocket old = retire_fd(endpoint);
    if (old != -1 && still_open(self->_sock, old)) send_datagram(old, endpoint.addr);
    if (self->_task != Py_None) {
        Ref task = frame::take_field(self->_task);
        // A reader that has ended needs nothing from its loop, which may be closed by now
        // (a dispatcher dropped without close() is often destroyed after its loop ended).
        Ref done = call_method(task.get(), names.done);
        if (frame::check(PyObject_IsTrue(done.get())) == 0) {
            Ref loop = call_method(task.get(), names.get_loop);
            PyObject* args[] = {task.get(), self->_sock};
            Ref finalize = check_ref(PyObject_Vectorcall(finalizer_factory, args, 2, nullptr));
            Ref scheduled = call_method(loop.get(), names.call_soon_threadsafe, {finalize.get()});
            // The loop closes the socket now; a failure above leaves it here, open.
            frame::replace_field(self->_sock, Py_None);
        }
    }
    if (self->_sock != Py_None) {
        Ref sock = frame::take_field(self->_sock);
        Ref closed = call_method(sock.get(), state.str_close);
    }
}

// ---- Python-level methods, and entry 0: a Python subclass's setup wins unless skip_dispatch ----
constexpr auto py_setup = python_setup<AsyncDispatcherObject, setup_body>;
constexpr auto py_close = python_close<AsyncDispatcherObject, close_body>;

void setup_entry(AsyncDispatcherObject* self, int skip_dispatch, SetupArgs* optional_args) {
    quillane::setup_entry<AsyncDispatcherObject, setup_body>(self, skip_dispatch, optional_args,
                                                             state.async_dispatcher, state.str_setup);
}

const AsyncDispatcherVTable vtable = {setup_entry, notify_push_entry, notify_push_var_entry};

// ---- type slots ----
PyObject* async_dispatcher_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) return nullptr;
    AsyncDispatcherObject* self = as_dispatcher(obj);
    self->vtab = &vtable;
    self->_q = Py_NewRef(Py_None);
    self->_fd = -1;
    self->push_fn = notify_push_entry;
    self->_callback = Py_NewRef(Py_None);
    self->_sock = Py_NewRef(Py_None);
    self->_task = Py_NewRef(Py_None);
    new (&self->_running) std::atomic<int>(1);
    self->variable_size = 0;
    new (&self->_senders) std::atomic<int>(0);
    new (&self->_wake) std::shared_ptr<WakeGate>();
    self->_poll_ns = poll_ns_from(nullptr);
    self->_batch = 0;
    try {
        self->_wake = std::make_shared<WakeGate>();
        track_senders(self->_senders, *self->_wake);
    } catch (const std::bad_alloc&) {
        Py_DECREF(obj);
        return PyErr_NoMemory();
    }
    return obj;
}

int async_dispatcher_init(PyObject* obj, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"callback",      "capacity", "slot_size", "overwrite", "zerocopy",
                                     "variable_size", "poll_us",  "batch",     nullptr};
    PyObject* callback = nullptr;
    PyObject* values[7] = {};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOOOOO:AsyncDispatcher", const_cast<char**>(keywords),
                                     &callback, &values[0], &values[1], &values[2], &values[3], &values[4],
                                     &values[5], &values[6])) {
        return -1;
    }
    return frame::guard(-1, [&] {
        const std::size_t capacity = values[0] ? frame::to_size_t(values[0]) : 16384;
        const std::size_t slot_size = values[1] ? frame::to_size_t(values[1]) : 2048;
        const bool overwrite = values[2] && frame::to_bool(values[2]);
        const bool zerocopy = values[3] && frame::to_bool(values[3]);
        const bool variable_size = values[4] && frame::to_bool(values[4]);
        const long long poll_ns = poll_ns_from(values[5]);
        const bool batch = values[6] && frame::to_bool(values[6]);
        Ref queue = make_queue(QueueCall::four_keywords, slot_size, capacity, overwrite, zerocopy);
        AsyncDispatcherObject* self = as_dispatcher(obj);
        frame::replace_field(self->_q, queue.get());
        frame::replace_field(self->_callback, callback);
        self->variable_size = variable_size;
        self->_poll_ns = poll_ns;
        self->_batch = batch;
        self->push_fn = variable_size ? notify_push_var_entry : notify_push_entry;
        return 0;
    });
}

// Destruction calls close by ordinary lookup, so a subclass's close runs; its failure is
// printed and reported, and destruction goes on.
void async_dispatcher_finalize(PyObject* obj) {
    PyObject* pending = PyErr_GetRaisedException();
    PyObject* result = PyObject_CallMethodNoArgs(obj, state.str_close);
    if (result) {
        Py_DECREF(result);
    } else {
        PyObject* error = PyErr_GetRaisedException();
        PyErr_DisplayException(error);
        PyErr_SetRaisedException(error);
        frame::report_unraisable(kDeallocName);
    }
    PyErr_SetRaisedException(pending);
}

void async_dispatcher_dealloc(PyObject* obj) {
    if (PyObject_CallFinalizerFromDealloc(obj) < 0) return;  // resurrected
    AsyncDispatcherObject* self = as_dispatcher(obj);
    PyTypeObject* type = Py_TYPE(obj);
    PyObject_GC_UnTrack(obj);
    self->_running.~atomic();
    untrack_senders(self->_senders);
    self->_senders.~atomic();
    self->_wake.~shared_ptr();
    Py_CLEAR(self->_q);
    Py_CLEAR(self->_callback);
    Py_CLEAR(self->_sock);
    Py_CLEAR(self->_task);
    type->tp_free(obj);
    Py_DECREF(type);
}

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

// What the garbage collector visits and clears.
using OwnedFields = frame::OwnedFields<AsyncDispatcherObject,
                                        &AsyncDispatcherObject::_q,
                                        &AsyncDispatcherObject::_callback,
                                        &AsyncDispatcherObject::_sock,
                                        &AsyncDispatcherObject::_task>;

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("AsyncDispatcher(callback, size_t capacity=16384, size_t slot_size=2048, "
                                  "bool overwrite=False, bool zerocopy=False, bool variable_size=False, "
                                  "size_t poll_us=0, bool batch=False)")},
    {Py_tp_new, reinterpret_cast<void*>(async_dispatcher_new)},
    {Py_tp_init, reinterpret_cast<void*>(async_dispatcher_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(async_dispatcher_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(async_dispatcher_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(OwnedFields::traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(OwnedFields::clear)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {"zorva.utils.quillane.quillane.AsyncDispatcher", sizeof(AsyncDispatcherObject), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};

// The factory of close's _finalize, compiled once in a namespace of its own.
void make_finalizer_factory(PyObject* module) {
    Ref code = check_ref(Py_CompileString(kFinalizerSource, kFile, Py_file_input));
    Ref globals = check_ref(PyDict_New());
    Ref name = check_ref(PyModule_GetNameObject(module));
    frame::check(PyDict_SetItemString(globals.get(), "__name__", name.get()));
    frame::check(PyDict_SetItemString(globals.get(), "__builtins__", frame::builtins()));
    Ref ran = check_ref(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
    PyObject* factory = nullptr;
    if (frame::check(PyDict_GetItemStringRef(globals.get(), "close", &factory)) == 0) {
        frame::raise(PyExc_SystemError, "the finalizer factory was not defined");
    }
    finalizer_factory = factory;
}

}  // namespace

void create_async_dispatcher_type(PyObject* module) {
    init_async_names();
    init_async_dispatcher_readers();
    make_finalizer_factory(module);
    state.async_dispatcher = frame::create_type(module, spec);
    frame::publish_vtable(state.async_dispatcher, &vtable);
}

}  // namespace zorva::quillane
