// quillane_producer: a C++ feed (say, market ticks) pushed into a zorva SyncDispatcher
// from a thread of its own, without ever taking the interpreter lock.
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

// Runs without the interpreter lock: push_fn touches no Python object.
void run(FeedObject* self, ql::SyncDispatcherObject* d, std::uint64_t count, long interval_us) {
    char record[64];
    for (std::uint64_t seq = 0; seq < count; ++seq) {
        const int len = format_tick(record, sizeof record, seq);
        int result;
        // A full queue is the consumer running behind: wait a little and offer it again.
        while ((result = d->push_fn(d, record, static_cast<std::size_t>(len))) == zorva::spsc_queue::kFull) {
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

PyObject* feed_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"dispatcher", "count", "interval_us", nullptr};
    PyObject* dispatcher;
    unsigned long long count;
    long interval_us = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OK|l:Feed", const_cast<char**>(keywords), &dispatcher, &count,
                                     &interval_us)) {
        return nullptr;
    }
    // The checked import: SyncDispatcher's published table must be the one it carries.
    const ql::SyncDispatcherVTable* table = ql::import_sync_dispatcher_vtable();
    if (!table) return nullptr;
    auto* d = reinterpret_cast<ql::SyncDispatcherObject*>(dispatcher);
    PyObject* module = PyImport_ImportModule(ql::kModule);
    if (!module) return nullptr;
    PyObject* cls = PyObject_GetAttrString(module, "SyncDispatcher");
    Py_DECREF(module);
    if (!cls) return nullptr;
    const int ok = PyObject_TypeCheck(dispatcher, reinterpret_cast<PyTypeObject*>(cls)) && d->vtab == table;
    Py_DECREF(cls);
    if (!ok) {
        PyErr_SetString(PyExc_TypeError, "Feed needs a zorva SyncDispatcher");
        return nullptr;
    }
    auto* self = reinterpret_cast<FeedObject*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->dispatcher = Py_NewRef(dispatcher);
    try {
        self->thread = new std::thread(run, self, d, count, interval_us);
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
