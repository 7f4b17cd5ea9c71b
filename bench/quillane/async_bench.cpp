// The native side of bench_async.py, built from the public headers only: a producer
// thread that pushes records into an AsyncDispatcher without the interpreter lock, and the
// baseline thread that hands each record to the event loop with call_soon_threadsafe.
#include <Python.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <zorva/quillane.hpp>

namespace {

namespace ql = zorva::quillane;
namespace q = zorva::spsc_queue;

constexpr const char kCapsule[] = "zorva_async_bench.producer";

struct Producer {
    std::thread thread;
    long long stored = 0;
    PyObject* keep = nullptr;  // owned: what the thread uses, released with the handle
};

// Waits for the thread with the lock released. Needs the lock.
void join_producer(Producer* p) {
    if (!p->thread.joinable()) return;
    Py_BEGIN_ALLOW_THREADS
    p->thread.join();
    Py_END_ALLOW_THREADS
}

void destroy(PyObject* capsule) {
    auto* p = static_cast<Producer*>(PyCapsule_GetPointer(capsule, kCapsule));
    if (!p) {
        PyErr_Clear();
        return;
    }
    join_producer(p);
    Py_XDECREF(p->keep);
    delete p;
}

PyObject* handle_of(Producer* p, PyObject* keep) {
    p->keep = Py_NewRef(keep);
    PyObject* capsule = PyCapsule_New(p, kCapsule, destroy);
    if (!capsule) {
        join_producer(p);
        Py_DECREF(p->keep);
        delete p;
    }
    return capsule;
}

// flood(dispatcher, count, size) -> handle. Pushes `count` records of `size` bytes (each
// starting with its index) through push_fn, retrying while the queue is full. Needs the lock.
PyObject* flood(PyObject*, PyObject* args) {
    PyObject* obj;
    long long count;
    Py_ssize_t size;
    if (!PyArg_ParseTuple(args, "OLn", &obj, &count, &size)) return nullptr;
    if (size < 8) return PyErr_Format(PyExc_ValueError, "size must be at least 8");
    const ql::AsyncDispatcherVTable* table = ql::import_async_dispatcher_vtable();
    if (!table) return nullptr;
    auto* d = reinterpret_cast<ql::AsyncDispatcherObject*>(obj);
    if (d->vtab != table) return PyErr_Format(PyExc_TypeError, "expected an AsyncDispatcher");
    auto* p = new Producer;
    p->thread = std::thread([p, d, count, size] {
        std::string record(static_cast<std::size_t>(size), 'x');
        for (long long i = 0; i < count; ++i) {
            std::memcpy(record.data(), &i, sizeof i);
            int result;
            while ((result = d->push_fn(d, record.data(), record.size())) == q::kFull) std::this_thread::yield();
            if (result != q::kOk) return;
            ++p->stored;
        }
    });
    return handle_of(p, obj);
}

// threadsafe_flood(loop, put, count, size) -> handle. Hands each record to the loop as
// loop.call_soon_threadsafe(put, record), taking the interpreter lock per record.
PyObject* threadsafe_flood(PyObject*, PyObject* args) {
    PyObject* loop;
    PyObject* put;
    long long count;
    Py_ssize_t size;
    if (!PyArg_ParseTuple(args, "OOLn", &loop, &put, &count, &size)) return nullptr;
    if (size < 8) return PyErr_Format(PyExc_ValueError, "size must be at least 8");
    PyObject* method = PyObject_GetAttrString(loop, "call_soon_threadsafe");
    if (!method) return nullptr;
    PyObject* keep = PyTuple_Pack(2, method, put);
    Py_DECREF(method);
    if (!keep) return nullptr;
    auto* p = new Producer;
    p->thread = std::thread([p, method, put, count, size] {
        std::string record(static_cast<std::size_t>(size), 'x');
        for (long long i = 0; i < count; ++i) {
            std::memcpy(record.data(), &i, sizeof i);
            PyGILState_STATE gil = PyGILState_Ensure();
            PyObject* bytes = PyBytes_FromStringAndSize(record.data(), size);
            PyObject* result = bytes ? PyObject_CallFunctionObjArgs(method, put, bytes, nullptr) : nullptr;
            const bool ok = result != nullptr;
            Py_XDECREF(bytes);
            Py_XDECREF(result);
            if (!ok) PyErr_Clear();
            PyGILState_Release(gil);
            if (!ok) return;
            ++p->stored;
        }
    });
    PyObject* handle = handle_of(p, keep);
    Py_DECREF(keep);
    return handle;
}

// join(handle) -> records stored. Needs the lock (released while waiting).
PyObject* join(PyObject*, PyObject* capsule) {
    auto* p = static_cast<Producer*>(PyCapsule_GetPointer(capsule, kCapsule));
    if (!p) return nullptr;
    join_producer(p);
    return PyLong_FromLongLong(p->stored);
}

PyMethodDef methods[] = {
    {"flood", flood, METH_VARARGS, "flood(dispatcher, count, size) -> handle"},
    {"threadsafe_flood", threadsafe_flood, METH_VARARGS, "threadsafe_flood(loop, put, count, size) -> handle"},
    {"join", join, METH_O, "join(handle) -> records stored"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {PyModuleDef_HEAD_INIT, "zorva_async_bench", nullptr, -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_zorva_async_bench(void) { return PyModule_Create(&definition); }
