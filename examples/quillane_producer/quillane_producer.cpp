// quillane_producer: a C++ feed (say, market ticks) pushed into a zorva SyncDispatcher or
// AsyncDispatcher from a thread of its own, without ever taking the interpreter lock.
//
//   feed = quillane_producer.Feed(dispatcher, count, interval_us=0)   # starts the thread
//   feed.join() -> (pushed, refused)                                   # waits for it
#include <Python.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <zorva/quillane.hpp>

namespace {

namespace ql = zorva::quillane;

struct FeedObject {
    PyObject_HEAD
    PyObject* dispatcher;  // owned: keeps the queue alive while the thread pushes
    std::thread* thread;
    std::uint64_t pushed;
    std::uint64_t refused;
};

// One tick as text: the producer's own record format, opaque to the bridge.
int format_tick(char* out, std::size_t room, std::uint64_t seq) {
    const double price = 100.0 + static_cast<double>(seq % 1000) / 100.0;
    return std::snprintf(out, room, "tick %llu ZRV %.2f", static_cast<unsigned long long>(seq), price);
}

// Either dispatcher's push_fn, behind one signature. No lock needed.
using PushFn = int (*)(PyObject* dispatcher, const char* data, std::size_t len);
template <class Dispatcher>
int push_into(PyObject* dispatcher, const char* data, std::size_t len) {
    auto* d = reinterpret_cast<Dispatcher*>(dispatcher);
    return d->push_fn(d, data, len);
}

// Runs without the interpreter lock: push_fn touches no Python object.
void run(FeedObject* self, PushFn push, PyObject* d, std::uint64_t count, long interval_us) {
    char record[64];
    for (std::uint64_t seq = 0; seq < count; ++seq) {
        const int len = format_tick(record, sizeof record, seq);
        int result;
        // A full queue is the consumer running behind: wait a little and offer it again.
        while ((result = push(d, record, static_cast<std::size_t>(len))) == zorva::spsc_queue::kFull) {
            std::this_thread::yield();
        }
        if (result > 0) {
            ++self->pushed;
        } else {
            ++self->refused;  // closed, or a record the queue cannot take
        }
        if (interval_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(interval_us));
    }
}

// 1 when obj is an instance of the bridge's class `name` carrying the table that class
// publishes, 0 when not, -1 with an exception set. Needs the lock.
template <class Object, class Table>
int is_dispatcher(PyObject* obj, const char* name, const Table* (*import)()) {
    const Table* table = import();
    if (!table) return -1;
    PyObject* module = PyImport_ImportModule(ql::kModule);
    if (!module) return -1;
    PyObject* cls = PyObject_GetAttrString(module, name);
    Py_DECREF(module);
    if (!cls) return -1;
    const int instance = PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(cls));
    Py_DECREF(cls);
    return instance && reinterpret_cast<Object*>(obj)->vtab == table;
}

PyObject* feed_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"dispatcher", "count", "interval_us", nullptr};
    PyObject* dispatcher;
    unsigned long long count;
    long interval_us = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OK|l:Feed", const_cast<char**>(keywords), &dispatcher, &count,
                                     &interval_us)) {
        return nullptr;
    }
    // The checked imports: a dispatcher's published table must be the one it carries.
    const int sync = is_dispatcher<ql::SyncDispatcherObject>(dispatcher, "SyncDispatcher", ql::import_sync_dispatcher_vtable);
    if (sync < 0) return nullptr;
    const int async = sync ? 0 : is_dispatcher<ql::AsyncDispatcherObject>(dispatcher, "AsyncDispatcher", ql::import_async_dispatcher_vtable);
    if (async < 0) return nullptr;
    if (!sync && !async) {
        PyErr_SetString(PyExc_TypeError, "Feed needs a zorva SyncDispatcher or AsyncDispatcher");
        return nullptr;
    }
    const PushFn push = sync ? push_into<ql::SyncDispatcherObject> : push_into<ql::AsyncDispatcherObject>;
    auto* self = reinterpret_cast<FeedObject*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->dispatcher = Py_NewRef(dispatcher);
    try {
        self->thread = new std::thread(run, self, push, dispatcher, count, interval_us);
    } catch (...) {
        Py_DECREF(self);
        PyErr_SetString(PyExc_RuntimeError, "cannot start the feed thread");
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(self);
}

void join_thread(FeedObject* self) {
    if (!self->thread) return;
    std::thread* thread = self->thread;
    self->thread = nullptr;
    Py_BEGIN_ALLOW_THREADS
    thread->join();
    Py_END_ALLOW_THREADS
    delete thread;
}

PyObject* feed_join(PyObject* obj, PyObject*) {
    auto* self = reinterpret_cast<FeedObject*>(obj);
    join_thread(self);
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(self->pushed),
                         static_cast<unsigned long long>(self->refused));
}

void feed_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<FeedObject*>(obj);
    PyTypeObject* type = Py_TYPE(obj);
    join_thread(self);
    Py_XDECREF(self->dispatcher);
    type->tp_free(obj);
    Py_DECREF(type);
}

PyMethodDef feed_methods[] = {
    {"join", feed_join, METH_NOARGS, "join() -> (pushed, refused): waits for the feed thread"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot feed_slots[] = {
    {Py_tp_doc, const_cast<char*>("Feed(dispatcher, count, interval_us=0): pushes `count` ticks from a C++ thread")},
    {Py_tp_new, reinterpret_cast<void*>(feed_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(feed_dealloc)},
    {Py_tp_methods, feed_methods},
    {0, nullptr},
};

PyType_Spec feed_spec = {"quillane_producer.Feed", sizeof(FeedObject), 0, Py_TPFLAGS_DEFAULT, feed_slots};

int exec_module(PyObject* module) {
    PyObject* type = PyType_FromModuleAndSpec(module, &feed_spec, nullptr);
    if (!type) return -1;
    const int rc = PyModule_AddObjectRef(module, "Feed", type);
    Py_DECREF(type);
    return rc;
}

PyModuleDef_Slot slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "quillane_producer", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_quillane_producer(void) { return PyModuleDef_Init(&definition); }
