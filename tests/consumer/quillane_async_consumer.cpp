// AsyncDispatcher and AsyncQueue as an outside module sees them: layouts, method tables
// and records pushed by native threads without the interpreter lock, while the event
// loop keeps running. Also the native baseline of the benchmark: a thread that hands each
// record to the loop with call_soon_threadsafe.
#include <Python.h>
#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <zorva/quillane.hpp>

#include "consumer.hpp"
#include "records.hpp"
#include "setup_entry_call.hpp"

namespace {

namespace ql = zorva::quillane;
namespace q = zorva::spsc_queue;

constexpr const char kCapsule[] = "zorva_test_consumer.producer";

ql::AsyncDispatcherObject* as_dispatcher(PyObject* obj) {
    const ql::AsyncDispatcherVTable* table = ql::import_async_dispatcher_vtable();
    if (!table) return nullptr;
    PyObject* module = PyImport_ImportModule(ql::kModule);
    if (!module) return nullptr;
    PyObject* type = PyObject_GetAttrString(module, "AsyncDispatcher");
    Py_DECREF(module);
    if (!type) return nullptr;
    const int is_instance = PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type));
    Py_DECREF(type);
    if (!is_instance) {
        PyErr_SetString(PyExc_TypeError, "expected an AsyncDispatcher");
        return nullptr;
    }
    auto* self = reinterpret_cast<ql::AsyncDispatcherObject*>(obj);
    if (self->vtab != table) {
        PyErr_SetString(PyExc_AssertionError, "instance method table differs from the published one");
        return nullptr;
    }
    return self;
}

const char* push_fn_name(const ql::AsyncDispatcherObject* d) {
    if (d->push_fn == d->vtab->notify_push) return "notify_push";
    if (d->push_fn == d->vtab->notify_push_var) return "notify_push_var";
    return "other";
}

// async_dispatcher_fields(d) -> dict of the native fields.
PyObject* async_dispatcher_fields(PyObject*, PyObject* obj) {
    ql::AsyncDispatcherObject* d = as_dispatcher(obj);
    if (!d) return nullptr;
    char host[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &d->_addr.sin_addr, host, sizeof host);
    return Py_BuildValue("{s:i,s:(si),s:i,s:N,s:s,s:O,s:O,s:O,s:O,s:i}", "fd", d->_fd, "addr", host,
                         static_cast<int>(ntohs(d->_addr.sin_port)), "family", static_cast<int>(d->_addr.sin_family),
                         "variable_size", PyBool_FromLong(d->variable_size), "push_fn", push_fn_name(d), "q", d->_q,
                         "callback", d->_callback, "sock", d->_sock, "task", d->_task, "running",
                         d->_running.load());
}

// async_dispatcher_setup(d, skip_dispatch, None | (count, host, recvbuf)) through entry 0.
PyObject* async_dispatcher_setup(PyObject*, PyObject* args) {
    PyObject* obj;
    int skip;
    PyObject* rest;
    if (!PyArg_ParseTuple(args, "OiO", &obj, &skip, &rest)) return nullptr;
    ql::AsyncDispatcherObject* d = as_dispatcher(obj);
    return d ? call_setup_entry(d, skip, rest) : nullptr;
}

// A native producer thread; joined by async_join, which answers its results.
struct Producer {
    std::thread thread;
    std::vector<int> results;  // per record (async_produce)
    long long stored = 0;      // records stored (async_flood, threadsafe_flood)
    bool per_record = false;
    PyObject* keep = nullptr;  // owned: what the thread uses, released at the join
};

void join_producer(Producer* p) {
    if (p->thread.joinable()) {
        Py_BEGIN_ALLOW_THREADS
        p->thread.join();
        Py_END_ALLOW_THREADS
    }
}

void destroy_producer(PyObject* capsule) {
    auto* p = static_cast<Producer*>(PyCapsule_GetPointer(capsule, kCapsule));
    if (!p) {
        PyErr_Clear();
        return;
    }
    join_producer(p);
    Py_XDECREF(p->keep);
    delete p;
}

PyObject* start(Producer* p, PyObject* keep) {
    p->keep = Py_NewRef(keep);
    PyObject* capsule = PyCapsule_New(p, kCapsule, destroy_producer);
    if (!capsule) {
        join_producer(p);
        Py_DECREF(p->keep);
        delete p;
    }
    return capsule;
}

ql::AsyncPushFn entry_of(ql::AsyncDispatcherObject* d, std::string_view name) {
    if (name == "push_fn") return d->push_fn;
    if (name == "notify_push") return d->vtab->notify_push;
    if (name == "notify_push_var") return d->vtab->notify_push_var;
    PyErr_Format(PyExc_ValueError, "no push entry %s", std::string(name).c_str());
    return nullptr;
}

// async_produce(d, records, entry="push_fn", retry=True) -> handle. A native thread pushes
// each record without the lock, retrying a full queue for up to 10 s when `retry`.
PyObject* async_produce(PyObject*, PyObject* args) {
    PyObject* obj;
    PyObject* list;
    const char* entry = "push_fn";
    int retry = 1;
    if (!PyArg_ParseTuple(args, "OO!|sp", &obj, &PyList_Type, &list, &entry, &retry)) return nullptr;
    ql::AsyncDispatcherObject* d = as_dispatcher(obj);
    if (!d) return nullptr;
    ql::AsyncPushFn push = entry_of(d, entry);
    if (!push) return nullptr;
    auto listed = records_from_list(list);
    if (!listed) return nullptr;
    std::vector<std::string> records = std::move(*listed);
    auto* p = new Producer;
    p->per_record = true;
    p->results.resize(records.size());
    p->thread = std::thread([p, d, push, retry, records = std::move(records)] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (std::size_t i = 0; i < records.size(); ++i) {
            int result;
            while ((result = push(d, records[i].data(), records[i].size())) == q::kFull && retry &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            p->results[i] = result;
        }
    });
    return start(p, obj);
}

// async_flood(d, count, size) -> handle. A native thread pushes `count` records of `size`
// bytes (at least 8; each begins with its index) through push_fn, retrying while full for
// up to 60 s in all.
PyObject* async_flood(PyObject*, PyObject* args) {
    PyObject* obj;
    long long count;
    Py_ssize_t size;
    if (!PyArg_ParseTuple(args, "OLn", &obj, &count, &size)) return nullptr;
    ql::AsyncDispatcherObject* d = as_dispatcher(obj);
    if (!d) return nullptr;
    if (size < 8) return PyErr_Format(PyExc_ValueError, "size must be at least 8");
    auto* p = new Producer;
    p->thread = std::thread([p, d, count, size] {
        std::string record(static_cast<std::size_t>(size), 'x');
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (long long i = 0; i < count; ++i) {
            std::memcpy(record.data(), &i, sizeof i);
            int result;
            while ((result = d->push_fn(d, record.data(), record.size())) == q::kFull) {
                if (std::chrono::steady_clock::now() > deadline) return;
                std::this_thread::yield();
            }
            if (result != q::kOk) return;
            ++p->stored;
        }
    });
    return start(p, obj);
}

// threadsafe_flood(loop, put, count, size) -> handle. A native thread hands `count` records
// of `size` bytes to the loop one by one: loop.call_soon_threadsafe(put, record), taking the
// interpreter lock for each.
PyObject* threadsafe_flood(PyObject*, PyObject* args) {
    PyObject* loop;
    PyObject* put;
    long long count;
    Py_ssize_t size;
    if (!PyArg_ParseTuple(args, "OOLn", &loop, &put, &count, &size)) return nullptr;
    if (size < 8) return PyErr_Format(PyExc_ValueError, "size must be at least 8");
    PyObject* keep = PyTuple_Pack(2, loop, put);
    if (!keep) return nullptr;
    auto* p = new Producer;
    p->thread = std::thread([p, loop, put, count, size] {
        std::string record(static_cast<std::size_t>(size), 'x');
        for (long long i = 0; i < count; ++i) {
            std::memcpy(record.data(), &i, sizeof i);
            PyGILState_STATE gil = PyGILState_Ensure();
            PyObject* bytes = PyBytes_FromStringAndSize(record.data(), size);
            PyObject* result = bytes ? PyObject_CallMethod(loop, "call_soon_threadsafe", "OO", put, bytes) : nullptr;
            Py_XDECREF(bytes);
            const bool ok = result != nullptr;
            Py_XDECREF(result);
            if (!ok) PyErr_Clear();
            PyGILState_Release(gil);
            if (!ok) return;
            ++p->stored;
        }
    });
    PyObject* capsule = start(p, keep);
    Py_DECREF(keep);
    return capsule;
}

// async_join(handle) -> the per-record results of async_produce, or the number of records
// stored by async_flood and threadsafe_flood. Waits with the lock released.
PyObject* async_join(PyObject*, PyObject* capsule) {
    auto* p = static_cast<Producer*>(PyCapsule_GetPointer(capsule, kCapsule));
    if (!p) return nullptr;
    join_producer(p);
    if (!p->per_record) return PyLong_FromLongLong(p->stored);
    PyObject* out = PyList_New(static_cast<Py_ssize_t>(p->results.size()));
    if (!out) return nullptr;
    for (std::size_t i = 0; i < p->results.size(); ++i) {
        PyList_SET_ITEM(out, static_cast<Py_ssize_t>(i), PyLong_FromLong(p->results[i]));
    }
    return out;
}

// async_queue_layout(q) -> the fields an outside module reads, by name.
PyObject* async_queue_layout(PyObject*, PyObject* obj) {
    const ql::AsyncQueueVTable* table = ql::import_async_queue_vtable();
    if (!table) return nullptr;
    auto* self = reinterpret_cast<ql::AsyncQueueObject*>(obj);
    if (self->vtab != table) {
        PyErr_SetString(PyExc_AssertionError, "instance method table differs from the published one");
        return nullptr;
    }
    return Py_BuildValue("{s:O,s:O,s:O,s:O,s:O,s:O,s:i}", "q", self->_q, "loop", self->_loop, "callback",
                         self->_callback, "lock", self->_lock, "notify_cond", self->_notify_cond, "task", self->_task,
                         "running", self->_running);
}

// async_queue_start_dispatcher(q, callback, skip_dispatch) through entry 0.
PyObject* async_queue_start_dispatcher(PyObject*, PyObject* args) {
    PyObject* obj;
    PyObject* callback;
    int skip;
    if (!PyArg_ParseTuple(args, "OOi", &obj, &callback, &skip)) return nullptr;
    const ql::AsyncQueueVTable* table = ql::import_async_queue_vtable();
    if (!table) return nullptr;
    return table->start_dispatcher(reinterpret_cast<ql::AsyncQueueObject*>(obj), callback, skip);
}

}  // namespace

PyMethodDef quillane_async_methods[] = {
    {"async_dispatcher_fields", async_dispatcher_fields, METH_O, "async_dispatcher_fields(d) -> dict"},
    {"async_dispatcher_setup", async_dispatcher_setup, METH_VARARGS,
     "async_dispatcher_setup(d, skip, None | (count, host, recvbuf))"},
    {"async_produce", async_produce, METH_VARARGS, "async_produce(d, records, entry='push_fn', retry=True) -> handle"},
    {"async_flood", async_flood, METH_VARARGS, "async_flood(d, count, size) -> handle"},
    {"threadsafe_flood", threadsafe_flood, METH_VARARGS, "threadsafe_flood(loop, put, count, size) -> handle"},
    {"async_join", async_join, METH_O, "async_join(handle) -> results or count"},
    {"async_queue_layout", async_queue_layout, METH_O, "async_queue_layout(q) -> dict"},
    {"async_queue_start_dispatcher", async_queue_start_dispatcher, METH_VARARGS,
     "async_queue_start_dispatcher(q, callback, skip)"},
    {nullptr, nullptr, 0, nullptr},
};
