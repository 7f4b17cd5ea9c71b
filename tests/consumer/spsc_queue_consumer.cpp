// SPSCQueue's method table, called as an outside module calls it: records pushed and
// popped through the table, from native threads without the interpreter lock.
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>
#include <zorva/spsc_queue.hpp>

#include "consumer.hpp"

namespace {

namespace q = zorva::spsc_queue;

// The queue behind obj, with the table it points to; null with TypeError otherwise.
q::SPSCQueueObject* as_queue(PyObject* obj) {
    static const q::SPSCQueueVTable* table = nullptr;
    if (!table && !(table = q::import_vtable())) return nullptr;
    PyObject* module = PyImport_ImportModule(q::kModule);
    if (!module) return nullptr;
    PyObject* type = PyObject_GetAttrString(module, q::kTypeName);
    Py_DECREF(module);
    if (!type) return nullptr;
    int is_queue = PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type));
    Py_DECREF(type);
    if (!is_queue) {
        PyErr_SetString(PyExc_TypeError, "expected an SPSCQueue");
        return nullptr;
    }
    auto* queue = reinterpret_cast<q::SPSCQueueObject*>(obj);
    if (queue->vtab != table) {
        PyErr_SetString(PyExc_RuntimeError, "the instance does not point to the published method table");
        return nullptr;
    }
    return queue;
}

using PushEntry = int (*)(q::SPSCQueueObject*, const char*, std::size_t);
using PopEntry = int (*)(q::SPSCQueueObject*, const char**, std::size_t*);

PushEntry push_entry(const q::SPSCQueueVTable* t, std::string_view name) {
    if (name == "push") return t->push;
    if (name == "try_push") return t->try_push;
    if (name == "push_var") return t->push_var;
    if (name == "try_push_var") return t->try_push_var;
    PyErr_Format(PyExc_ValueError, "no push entry %s", std::string(name).c_str());
    return nullptr;
}

PopEntry pop_entry(const q::SPSCQueueVTable* t, std::string_view name) {
    if (name == "pop") return t->pop;
    if (name == "try_pop") return t->try_pop;
    if (name == "pop_var") return t->pop_var;
    if (name == "try_pop_var") return t->try_pop_var;
    PyErr_Format(PyExc_ValueError, "no pop entry %s", std::string(name).c_str());
    return nullptr;
}

// queue_push(queue, entry, data: bytes) -> the entry's result. Waits without the lock.
PyObject* queue_push(PyObject*, PyObject* args) {
    PyObject* obj;
    const char* name;
    Py_buffer data;
    if (!PyArg_ParseTuple(args, "Osy*", &obj, &name, &data)) return nullptr;
    q::SPSCQueueObject* queue = as_queue(obj);
    PushEntry entry = queue ? push_entry(queue->vtab, name) : nullptr;
    if (!entry) {
        PyBuffer_Release(&data);
        return nullptr;
    }
    int result;
    Py_BEGIN_ALLOW_THREADS
    result = entry(queue, static_cast<const char*>(data.buf), static_cast<std::size_t>(data.len));
    Py_END_ALLOW_THREADS
    PyBuffer_Release(&data);
    return PyLong_FromLong(result);
}

// queue_pop(queue, entry) -> (result, bytes or None). A fixed-size record popped with
// "pop" stays held until queue_release.
PyObject* queue_pop(PyObject*, PyObject* args) {
    PyObject* obj;
    const char* name;
    if (!PyArg_ParseTuple(args, "Os", &obj, &name)) return nullptr;
    q::SPSCQueueObject* queue = as_queue(obj);
    PopEntry entry = queue ? pop_entry(queue->vtab, name) : nullptr;
    if (!entry) return nullptr;
    const char* data = nullptr;
    std::size_t len = 0;
    int result;
    Py_BEGIN_ALLOW_THREADS
    result = entry(queue, &data, &len);
    Py_END_ALLOW_THREADS
    if (result != q::kOk) return Py_BuildValue("(iO)", result, Py_None);
    return Py_BuildValue("(iy#)", result, data, static_cast<Py_ssize_t>(len));
}

// queue_call(queue, entry) for the entries without records: release, close, is_closed.
PyObject* queue_call(PyObject*, PyObject* args) {
    PyObject* obj;
    const char* name;
    if (!PyArg_ParseTuple(args, "Os", &obj, &name)) return nullptr;
    q::SPSCQueueObject* queue = as_queue(obj);
    if (!queue) return nullptr;
    std::string_view entry = name;
    if (entry == "release") {
        queue->vtab->release(queue);
    } else if (entry == "close") {
        Py_BEGIN_ALLOW_THREADS
        queue->vtab->close(queue);
        Py_END_ALLOW_THREADS
    } else if (entry == "is_closed") {
        return PyLong_FromLong(queue->vtab->is_closed(queue));
    } else {
        PyErr_Format(PyExc_ValueError, "no entry %s", name);
        return nullptr;
    }
    Py_RETURN_NONE;
}

// queue_transfer(queue, count, variable) -> records received in order. A native thread
// pushes `count` records carrying their sequence number (blocking push, retrying on
// full) while this thread pops them, both without the interpreter lock. Raises
// ValueError on a record out of order or torn.
PyObject* queue_transfer(PyObject*, PyObject* args) {
    PyObject* obj;
    unsigned long long count;
    int variable;
    if (!PyArg_ParseTuple(args, "OKp", &obj, &count, &variable)) return nullptr;
    q::SPSCQueueObject* queue = as_queue(obj);
    if (!queue) return nullptr;
    const q::SPSCQueueVTable* t = queue->vtab;
    PushEntry push = variable ? t->push_var : t->push;
    PopEntry pop = variable ? t->pop_var : t->pop;
    std::uint64_t received = 0;
    bool torn = false;
    Py_BEGIN_ALLOW_THREADS
    std::thread producer([&] {
        for (std::uint64_t seq = 0; seq < count; ++seq) {
            // Records of 8 to 8 + 8 * (seq % 4) bytes: the sequence number, repeated.
            std::uint64_t record[4] = {seq, seq, seq, seq};
            std::size_t len = variable ? 8 * (1 + seq % 4) : 8;
            int r;
            while ((r = push(queue, reinterpret_cast<const char*>(record), len)) == q::kFull) std::this_thread::yield();
            if (r != q::kOk) break;
        }
    });
    while (received < count) {
        const char* data;
        std::size_t len;
        if (pop(queue, &data, &len) != q::kOk) break;
        std::uint64_t words[4];
        std::memcpy(words, data, len <= sizeof words ? len : sizeof words);
        bool good = len % 8 == 0 && len >= 8 && len <= sizeof words && words[0] == received;
        for (std::size_t i = 1; good && i < len / 8; ++i) good = words[i] == received;
        if (!variable) t->release(queue);
        if (!good) {
            torn = true;
            break;
        }
        ++received;
    }
    if (received < count) t->close(queue);
    producer.join();
    Py_END_ALLOW_THREADS
    if (torn) {
        PyErr_Format(PyExc_ValueError, "record %llu out of order or torn", static_cast<unsigned long long>(received));
        return nullptr;
    }
    return PyLong_FromUnsignedLongLong(received);
}

}  // namespace

PyMethodDef spsc_queue_methods[] = {
    {"queue_push", queue_push, METH_VARARGS, "queue_push(queue, entry, data) -> result"},
    {"queue_pop", queue_pop, METH_VARARGS, "queue_pop(queue, entry) -> (result, bytes or None)"},
    {"queue_call", queue_call, METH_VARARGS, "queue_call(queue, entry) for release, close and is_closed"},
    {"queue_transfer", queue_transfer, METH_VARARGS, "queue_transfer(queue, count, variable) -> records received"},
    {nullptr, nullptr, 0, nullptr},
};
