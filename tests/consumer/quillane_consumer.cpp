// zorva.utils.quillane.quillane's native interface, as an outside producer or consumer
// uses it: the exported conversions, CBufferView's loaders, and records pushed through
// Flumet and SyncDispatcher from native threads without the interpreter lock.
#include <Python.h>
#include <arpa/inet.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <zorva/quillane.hpp>

#include "bridge_object.hpp"
#include "consumer.hpp"
#include "records.hpp"
#include "setup_entry_call.hpp"

namespace {

namespace ql = zorva::quillane;
namespace q = zorva::spsc_queue;

// The instance's table, checked against the one its type publishes.
template <class Object, class Table>
Object* checked(PyObject* obj, const char* type_name, const Table* (*import)()) {
    // Each call asks for the type's published table; a null table ends the check with null before
    // the object is inspected.
    const Table* table = import();
    if (!table) return nullptr;
    // is_bridge_object reports below zero for an error already raised, zero for an object of
    // another type, and one for a match; only a match lets the pointer be reinterpreted as Object.
    const int found = is_bridge_object(obj, type_name, table);
    if (found < 0) return nullptr;
    if (found == 0) {
        PyErr_Format(PyExc_TypeError, "expected a %s", type_name);
        return nullptr;
    }
    return reinterpret_cast<Object*>(obj);
}

// The three wrappers differ only in the name and the table import, so each returns null with an
// exception set for anything not of its type.
ql::CBufferViewObject* as_view(PyObject* obj) {
    return checked<ql::CBufferViewObject>(obj, "CBufferView", ql::import_cbuffer_view_vtable);
}
ql::FlumetObject* as_flumet(PyObject* obj) { return checked<ql::FlumetObject>(obj, "Flumet", ql::import_flumet_vtable); }
ql::SyncDispatcherObject* as_dispatcher(PyObject* obj) {
    return checked<ql::SyncDispatcherObject>(obj, "SyncDispatcher", ql::import_sync_dispatcher_vtable);
}

// PyBytes_FromStringAndSize copies the bytes, so the result does not depend on the buffer that
// data points into once this returns.
PyObject* payload(const char* data, std::size_t size) {
    return PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(size));
}

// ---- conversions and CBufferView ----

// convert(name, obj) -> bytes through the exported conversion `name`.
PyObject* convert(PyObject*, PyObject* args) {
    const char* name;
    PyObject* obj;
    // obj is borrowed from the argument tuple and is never released here.
    if (!PyArg_ParseTuple(args, "sO", &name, &obj)) return nullptr;
    const std::string_view which = name;
    const char* data = nullptr;
    std::size_t size = 0;
    if (which == "obj_to_cbuf") {
        auto fn = ql::import_obj_to_cbuf();
        // The non-null sentinel makes a failing conversion prove that it cleared owner: leaving
        // the sentinel or any other pointer replaces the conversion's error with AssertionError.
        PyObject* owner = reinterpret_cast<PyObject*>(1);
        if (!fn) return nullptr;
        if (fn(obj, &owner, &data, &size) != 0) {
            if (owner) PyErr_SetString(PyExc_AssertionError, "owner set after a failure");
            return nullptr;
        }
        PyObject* result = payload(data, size);
        // owner is released only after payload has copied the data it keeps alive, and it is
        // released even when that copy failed.
        Py_DECREF(owner);
        return result;
    }
    if (which == "buf_to_cbuf") {
        auto fn = ql::import_buf_to_cbuf();
        Py_buffer view;
        // The Py_buffer is released only on success here; on a failed conversion nothing is
        // released by this function.
        if (!fn || fn(obj, &view, &data, &size) != 0) return nullptr;
        PyObject* result = payload(data, size);
        // The buffer is held until the bytes are copied, since data points into it.
        PyBuffer_Release(&view);
        return result;
    }
    // Any name other than the two above and bytes_to_cbuf selects str_to_cbuf; these two
    // conversions hand back data with no owner or buffer to release.
    auto fn = which == "bytes_to_cbuf" ? ql::import_bytes_to_cbuf() : ql::import_str_to_cbuf();
    if (!fn || fn(obj, &data, &size) != 0) return nullptr;
    // A successful conversion must give a non-null pointer even for size 0.
    if (!data) {
        PyErr_SetString(PyExc_AssertionError, "null data after a successful conversion");
        return nullptr;
    }
    return payload(data, size);
}

// The loader is compared with each table entry in turn and the first match names it, so two
// entries at one address report the earlier name; a non-null loader outside the table is "other"
// and null is "none".
const char* loader_name(const ql::CBufferViewObject* view) {
    const ql::CBufferViewVTable* t = view->vtab;
    if (view->loader == t->_load_bytes) return "_load_bytes";
    if (view->loader == t->_load_buf) return "_load_buf";
    if (view->loader == t->_load_str) return "_load_str";
    if (view->loader == t->_load_obj) return "_load_obj";
    if (view->loader == t->_load) return "_load";
    return view->loader ? "other" : "none";
}

// view_state(view) -> (msg_kind, loader, data is null, size, buffer held, holder set)
PyObject* view_state(PyObject*, PyObject* obj) {
    ql::CBufferViewObject* view = as_view(obj);
    if (!view) return nullptr;
    // The N codes hand the three new booleans to the tuple, which keeps them, so no reference is
    // left to drop here.
    return Py_BuildValue("(isNnNN)", view->msg_kind, loader_name(view), PyBool_FromLong(view->data == nullptr),
                         static_cast<Py_ssize_t>(view->size), PyBool_FromLong(view->view.obj != nullptr),
                         PyBool_FromLong(view->holder != nullptr));
}

// view_load(view, obj, entry="loader") -> the loaded bytes; the load's exception otherwise.
PyObject* view_load(PyObject*, PyObject* args) {
    PyObject* obj;
    PyObject* source;
    const char* entry = "loader";
    if (!PyArg_ParseTuple(args, "OO|s", &obj, &source, &entry)) return nullptr;
    ql::CBufferViewObject* view = as_view(obj);
    if (!view) return nullptr;
    const std::string_view which = entry;
    const ql::CBufferViewVTable* t = view->vtab;
    // An unknown entry name falls through to t->_load; "loader" uses whichever routine the view
    // currently holds rather than a table entry.
    ql::LoadFn fn = which == "loader"        ? view->loader
                    : which == "_load_bytes" ? t->_load_bytes
                    : which == "_load_buf"   ? t->_load_buf
                    : which == "_load_str"   ? t->_load_str
                    : which == "_load_obj"   ? t->_load_obj
                                             : t->_load;
    // A failed load must raise and leave data and size cleared; when both rules break, the second
    // AssertionError replaces the first.
    if (fn(view, source) != 0) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_AssertionError, "a failed load without an exception");
        if (view->data || view->size) PyErr_SetString(PyExc_AssertionError, "data left after a failed load");
        return nullptr;
    }
    // Success needs non-null data even when size is 0, matching the rule the conversions keep.
    if (!view->data) {
        PyErr_SetString(PyExc_AssertionError, "null data after a successful load");
        return nullptr;
    }
    return payload(view->data, view->size);
}

// ---- Flumet ----

const char* flumet_routines_of(const ql::FlumetObject* f, int which) {
    const ql::FlumetVTable* t = f->vtab;
    // which selects 0 for push, 1 for pop and any other value for release; each is matched against
    // the plain and the _var table entries.
    if (which == 0) return f->push_fn == t->push ? "push" : f->push_fn == t->push_var ? "push_var" : "other";
    if (which == 1) return f->pop_fn == t->pop ? "pop" : f->pop_fn == t->pop_var ? "pop_var" : "other";
    return f->release_fn == t->release ? "release" : f->release_fn == t->release_var ? "release_var" : "other";
}

// flumet_routines(f) -> (push_fn, pop_fn, release_fn) by table entry name, and the queue.
PyObject* flumet_routines(PyObject*, PyObject* obj) {
    ql::FlumetObject* f = as_flumet(obj);
    if (!f) return nullptr;
    // O adds a reference to f->_q for the tuple, leaving the Flumet's own reference untouched.
    return Py_BuildValue("(sssO)", flumet_routines_of(f, 0), flumet_routines_of(f, 1), flumet_routines_of(f, 2),
                         f->_q);
}

// flumet_push(f, data) -> push_fn's result, called without the lock.
PyObject* flumet_push(PyObject*, PyObject* args) {
    PyObject* obj;
    Py_buffer data;
    // y* fills a Py_buffer that holds the argument, so it must be released on every path after
    // this succeeds, the type check's failure included.
    if (!PyArg_ParseTuple(args, "Oy*", &obj, &data)) return nullptr;
    ql::FlumetObject* f = as_flumet(obj);
    if (!f) {
        PyBuffer_Release(&data);
        return nullptr;
    }
    int result;
    // push_fn runs with the lock released; data.buf stays valid because the buffer is released
    // only after the lock is taken back.
    Py_BEGIN_ALLOW_THREADS
    result = f->push_fn(f, static_cast<const char*>(data.buf), static_cast<std::size_t>(data.len));
    Py_END_ALLOW_THREADS
    PyBuffer_Release(&data);
    return PyLong_FromLong(result);
}

// flumet_transfer(f, records) -> records received. A native thread pushes them through
// push_fn (retrying while full) as this thread pops them through pop_fn and release_fn,
// both without the lock.
PyObject* flumet_transfer(PyObject*, PyObject* args) {
    PyObject* obj;
    PyObject* list;
    if (!PyArg_ParseTuple(args, "OO!", &obj, &PyList_Type, &list)) return nullptr;
    ql::FlumetObject* f = as_flumet(obj);
    if (!f) return nullptr;
    auto listed = records_from_list(list);
    if (!listed) return nullptr;
    // The records become std::string copies so the producer thread never touches a Python object
    // while the lock is released.
    std::vector<std::string> records = std::move(*listed);
    const q::SPSCQueueVTable* qt = q::import_vtable();
    if (!qt) return nullptr;
    // The Flumet's queue is needed only to close it when a push is refused.
    auto* queue = reinterpret_cast<q::SPSCQueueObject*>(f->_q);
    std::vector<std::string> received;
    // refused is written by the producer thread and read only after join, which orders the write
    // before the read.
    int refused = q::kOk;
    Py_BEGIN_ALLOW_THREADS
    std::thread producer([&] {
        for (const std::string& r : records) {
            int result;
            while ((result = f->push_fn(f, r.data(), r.size())) == q::kFull) std::this_thread::yield();
            if (result != q::kOk) {
                refused = result;
                qt->close(queue);  // lets the consumer's waiting pop return
                return;
            }
        }
    });
    // The consumer stops after as many pops as records or when pop_fn returns anything but kOk.
    // With three records and the second refused, the producer closes the queue, so a waiting pop
    // returns instead of blocking forever.
    while (received.size() < records.size()) {
        const char* data;
        std::size_t len;
        if (f->pop_fn(f, &data, &len) != q::kOk) break;
        // The record is copied out before release_fn, after which the popped pointer is not read
        // again.
        received.emplace_back(data, len);
        f->release_fn(f);
    }
    // The join happens before the lock is taken back, so the producer finishes with no Python
    // state touched.
    producer.join();
    Py_END_ALLOW_THREADS
    if (refused != q::kOk) return PyErr_Format(PyExc_RuntimeError, "push refused: %d", refused);
    PyObject* result = PyList_New(0);
    for (const std::string& r : received) {
        PyObject* item = payload(r.data(), r.size());
        // On a failed append the item and the partial list are both released, so nothing leaks.
        if (!item || PyList_Append(result, item) < 0) {
            Py_XDECREF(item);
            Py_DECREF(result);
            return nullptr;
        }
        Py_DECREF(item);
    }
    return result;
}

// ---- SyncDispatcher ----

const char* push_fn_name(const ql::SyncDispatcherObject* d) {
    const ql::SyncDispatcherVTable* t = d->vtab;
    // The comparisons run in a fixed order and the first matching entry names push_fn; a routine
    // outside the table is "other".
    if (d->push_fn == t->push) return "push";
    if (d->push_fn == t->push_var) return "push_var";
    if (d->push_fn == t->notify_push) return "notify_push";
    if (d->push_fn == t->notify_push_var) return "notify_push_var";
    return "other";
}

// dispatcher_fields(d) -> dict of the native fields.
PyObject* dispatcher_fields(PyObject*, PyObject* obj) {
    ql::SyncDispatcherObject* d = as_dispatcher(obj);
    if (!d) return nullptr;
    // The zeroed buffer leaves host as an empty string if inet_ntop fails.
    char host[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &d->_addr.sin_addr, host, sizeof host);
    // The port is read in network byte order and turned into a host integer by ntohs; N gives the
    // new booleans to the dict, while O adds references to q, callback and sock.
    return Py_BuildValue("{s:i,s:(si),s:i,s:N,s:N,s:N,s:s,s:O,s:O,s:O,s:N}", "fd", d->_fd, "addr", host,
                         static_cast<int>(ntohs(d->_addr.sin_port)), "family", static_cast<int>(d->_addr.sin_family),
                         "detach", PyBool_FromLong(d->detach), "variable_size", PyBool_FromLong(d->variable_size),
                         "nonblocking", PyBool_FromLong(d->nonblocking), "push_fn", push_fn_name(d), "q", d->_q,
                         "callback", d->_callback, "sock", d->_sock, "running", PyBool_FromLong(d->_running.load()));
}

using DispatcherPush = ql::DispatcherPushFn;

DispatcherPush dispatcher_entry(ql::SyncDispatcherObject* d, std::string_view name) {
    const ql::SyncDispatcherVTable* t = d->vtab;
    // "push_fn" means the routine the dispatcher has selected, not a fixed table entry.
    if (name == "push_fn") return d->push_fn;
    if (name == "notify_push") return t->notify_push;
    if (name == "notify_push_var") return t->notify_push_var;
    if (name == "push") return t->push;
    if (name == "push_var") return t->push_var;
    // An unknown name raises ValueError and returns null, which dispatcher_push checks before
    // starting a thread.
    PyErr_Format(PyExc_ValueError, "no push entry %s", std::string(name).c_str());
    return nullptr;
}

// dispatcher_push(d, records, entry="push_fn", retry=True) -> list of results. A native
// thread pushes each record without the lock, retrying a full queue for up to 10 s when
// `retry`; this thread waits for it with the lock released, so the consumer can deliver.
PyObject* dispatcher_push(PyObject*, PyObject* args) {
    PyObject* obj;
    PyObject* list;
    const char* entry = "push_fn";
    int retry = 1;
    if (!PyArg_ParseTuple(args, "OO!|sp", &obj, &PyList_Type, &list, &entry, &retry)) return nullptr;
    ql::SyncDispatcherObject* d = as_dispatcher(obj);
    if (!d) return nullptr;
    DispatcherPush push = dispatcher_entry(d, entry);
    if (!push) return nullptr;
    auto listed = records_from_list(list);
    if (!listed) return nullptr;
    std::vector<std::string> records = std::move(*listed);
    // results is sized in advance so the thread only writes by index and never grows the vector.
    std::vector<int> results(records.size());
    Py_BEGIN_ALLOW_THREADS
    std::thread producer([&] {
        // One deadline covers the whole run, not each record: if the first record spends the full
        // 10 s, every later full push is tried once and kFull is kept.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (std::size_t i = 0; i < records.size(); ++i) {
            int result;
            // Without retry, a kFull result is stored at once after a single attempt.
            while ((result = push(d, records[i].data(), records[i].size())) == q::kFull && retry &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            results[i] = result;
        }
    });
    // The wait is made with the lock released so a consumer that needs the lock can drain the
    // queue and the pushes can complete.
    producer.join();
    Py_END_ALLOW_THREADS
    PyObject* out = PyList_New(static_cast<Py_ssize_t>(results.size()));
    if (!out) return nullptr;
    // PyList_SET_ITEM takes over each new integer's reference.
    for (std::size_t i = 0; i < results.size(); ++i) PyList_SET_ITEM(out, i, PyLong_FromLong(results[i]));
    return out;
}

// dispatcher_setup(d, skip_dispatch, None | (count, host, recvbuf)) through entry 0.
PyObject* dispatcher_setup(PyObject*, PyObject* args) {
    PyObject* obj;
    int skip;
    PyObject* rest;
    if (!PyArg_ParseTuple(args, "OiO", &obj, &skip, &rest)) return nullptr;
    ql::SyncDispatcherObject* d = as_dispatcher(obj);
    // The setup entry runs only for a checked dispatcher; its result is returned as it stands.
    return d ? call_setup_entry(d, skip, rest) : nullptr;
}

// dispatcher_close(d, skip_dispatch) through entry 9.
PyObject* dispatcher_close(PyObject*, PyObject* args) {
    PyObject* obj;
    int skip;
    if (!PyArg_ParseTuple(args, "Oi", &obj, &skip)) return nullptr;
    ql::SyncDispatcherObject* d = as_dispatcher(obj);
    if (!d) return nullptr;
    // close gives back no status, so a failure is detected only through a pending exception.
    d->vtab->close(d, skip);
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

// dispatcher_run_loop(d, loop): runs consumer loop entry `loop` on a native thread of
// this module until the dispatcher is closed; returns the thread's handle to join.
struct LoopThread {
    // Wrapping the thread lets it live on the heap and travel in a capsule to join_loop.
    std::thread thread;
};

PyObject* dispatcher_run_loop(PyObject*, PyObject* args) {
    PyObject* obj;
    const char* name;
    if (!PyArg_ParseTuple(args, "Os", &obj, &name)) return nullptr;
    ql::SyncDispatcherObject* d = as_dispatcher(obj);
    if (!d) return nullptr;
    const std::string_view which = name;
    const ql::SyncDispatcherVTable* t = d->vtab;
    // Any name other than the three listed selects pop_var_loop.
    void (*loop)(ql::SyncDispatcherObject*) = which == "try_pop"       ? t->try_pop_loop
                                              : which == "try_pop_var" ? t->try_pop_var_loop
                                              : which == "pop"         ? t->pop_loop
                                                                       : t->pop_var_loop;
    // The extra reference keeps the dispatcher alive while the thread uses it; join_loop must be
    // given the same object so the reference is dropped.
    Py_INCREF(obj);
    // The lambda copies d and loop, so the thread depends on no local of this call.
    auto* handle = new LoopThread{std::thread([d, loop] { loop(d); })};
    // The capsule has no destructor: join_loop is the only path that joins the thread and frees
    // the handle.
    return PyCapsule_New(handle, "zorva_test_consumer.loop", nullptr);
}

// join_loop(handle): waits for a thread of dispatcher_run_loop with the lock released.
PyObject* join_loop(PyObject*, PyObject* args) {
    PyObject* capsule;
    PyObject* obj;
    if (!PyArg_ParseTuple(args, "OO", &capsule, &obj)) return nullptr;
    // A capsule with another name yields null with an exception set, before any join is attempted.
    auto* handle = static_cast<LoopThread*>(PyCapsule_GetPointer(capsule, "zorva_test_consumer.loop"));
    if (!handle) return nullptr;
    // The join is made with the lock released, so the loop thread can take the lock if it needs
    // it.
    Py_BEGIN_ALLOW_THREADS
    handle->thread.join();
    Py_END_ALLOW_THREADS
    delete handle;
    Py_DECREF(obj);  // the reference dispatcher_run_loop took for the thread
    Py_RETURN_NONE;
}

}  // namespace

// The flags of each entry match its parser: METH_O functions receive their single argument
// directly, METH_VARARGS ones parse a tuple, and the all-null entry ends the table.
PyMethodDef quillane_methods[] = {
    {"convert", convert, METH_VARARGS, "convert(name, obj) -> bytes through an exported conversion"},
    {"view_state", view_state, METH_O, "view_state(view) -> (msg_kind, loader, data null, size, held, holder)"},
    {"view_load", view_load, METH_VARARGS, "view_load(view, obj, entry='loader') -> bytes"},
    {"flumet_routines", flumet_routines, METH_O, "flumet_routines(f) -> (push_fn, pop_fn, release_fn, queue)"},
    {"flumet_push", flumet_push, METH_VARARGS, "flumet_push(f, data) -> result"},
    {"flumet_transfer", flumet_transfer, METH_VARARGS, "flumet_transfer(f, records) -> records received"},
    {"dispatcher_fields", dispatcher_fields, METH_O, "dispatcher_fields(d) -> dict"},
    {"dispatcher_push", dispatcher_push, METH_VARARGS, "dispatcher_push(d, records, entry='push_fn', retry=True)"},
    {"dispatcher_setup", dispatcher_setup, METH_VARARGS, "dispatcher_setup(d, skip, None | (count, host, recvbuf))"},
    {"dispatcher_close", dispatcher_close, METH_VARARGS, "dispatcher_close(d, skip)"},
    {"dispatcher_run_loop", dispatcher_run_loop, METH_VARARGS, "dispatcher_run_loop(d, loop) -> handle"},
    {"join_loop", join_loop, METH_VARARGS, "join_loop(handle, d)"},
    {nullptr, nullptr, 0, nullptr},
};
