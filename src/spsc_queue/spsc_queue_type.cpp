// SPSCQueue's Python slots: construction, read-only configuration and counters, close,
// and destruction. All of them run with the interpreter lock held.
#include <new>

#include "frame/args.hpp"
#include "frame/error.hpp"
#include "frame/types.hpp"
#include "spsc_queue.hpp"

namespace zorva::spsc_queue {

namespace {

using frame::guard;

// The ring is made here rather than in __init__, so that every instance that exists
// has one and a second __init__ cannot swap it under a running producer or consumer.
PyObject* spscqueue_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // The format takes slot_size and capacity as required ("OO") and the four flags as optional
    // after "|", in the same order as these keywords.
    static const char* keywords[] = {"slot_size", "capacity", "overwrite", "zerocopy", "block_on_full",
                                     "variable_size", nullptr};
    PyObject* slot_size = nullptr;
    PyObject* capacity = nullptr;
    // The optional flags default to Py_False, a borrowed reference like the ones the parser
    // stores, so nothing here is ever released.
    PyObject* overwrite = Py_False;
    PyObject* zerocopy = Py_False;
    PyObject* block_on_full = Py_False;
    PyObject* variable_size = Py_False;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OOOO:SPSCQueue", const_cast<char**>(keywords), &slot_size,
                                     &capacity, &overwrite, &zerocopy, &block_on_full, &variable_size)) {
        return nullptr;
    }
    // The body may throw, for one because SpscRing's constructor raises invalid_argument when
    // slot_size or capacity is 0, and overflow_error or bad_alloc when its memory cannot be had.
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        const std::size_t slots = frame::to_size_t(slot_size);
        const std::size_t count = frame::to_size_t(capacity);
        const ring::Flags flags{frame::to_bool(overwrite), frame::to_bool(zerocopy), frame::to_bool(block_on_full)};
        const bool variable = frame::to_bool(variable_size);
        // The ring is built before the Python object, so a refused configuration leaves no
        // half-made instance behind.
        auto* queue = new ring::SpscRing(slots, count, flags);
        auto* self = reinterpret_cast<SPSCQueueObject*>(type->tp_alloc(type, 0));
        // tp_alloc returns null with a Python error already set; the ring made just above has no
        // owner yet and would leak unless deleted here.
        if (!self) {
            delete queue;
            throw frame::PythonError{};
        }
        // Every instance shares the one method table through which native code reaches the ring.
        self->vtab = &vtable;
        self->ring = queue;
        // The configuration is copied into the object so the getters read it without touching the
        // ring.
        self->slot_size = slots;
        self->capacity = count;
        self->overwrite = flags.overwrite;
        self->zerocopy = flags.zerocopy;
        self->block_on_full = flags.block_on_full;
        // variable_size is kept only here: the ring is never told its form and latches it on the
        // first push or pop, which may differ from this flag.
        self->variable_size = variable;
        return reinterpret_cast<PyObject*>(self);
    });
}

// A native party may still be asleep in the ring when the last reference goes (a
// caller that broke the reference rules); close first so that it is at least woken.
void spscqueue_dealloc(PyObject* obj) {
    auto* self = reinterpret_cast<SPSCQueueObject*>(obj);
    // The type is read before tp_free, after which obj must not be touched; the final Py_DECREF
    // drops the reference an instance holds on its heap type.
    PyTypeObject* type = Py_TYPE(obj);
    if (self->ring) {
        ring_of(self).close();
        delete &ring_of(self);
        // Clearing the pointer keeps ring_of from ever reaching the freed ring through this
        // object.
        self->ring = nullptr;
    }
    type->tp_free(obj);
    Py_DECREF(type);
}

// No type check: these functions are installed only as this type's getters and methods, so self is
// always an SPSCQueueObject.
SPSCQueueObject* as_queue(PyObject* obj) { return reinterpret_cast<SPSCQueueObject*>(obj); }

PyObject* get_slot_size(PyObject* self, void*) { return PyLong_FromSize_t(as_queue(self)->slot_size); }
PyObject* get_capacity(PyObject* self, void*) { return PyLong_FromSize_t(as_queue(self)->capacity); }
PyObject* get_overwrite(PyObject* self, void*) { return PyBool_FromLong(as_queue(self)->overwrite); }
PyObject* get_zerocopy(PyObject* self, void*) { return PyBool_FromLong(as_queue(self)->zerocopy); }
PyObject* get_block_on_full(PyObject* self, void*) { return PyBool_FromLong(as_queue(self)->block_on_full); }
PyObject* get_variable_size(PyObject* self, void*) { return PyBool_FromLong(as_queue(self)->variable_size); }
// closed, pushed and dropped change while native threads use the ring, so they are read from it
// each time; the counters are relaxed loads and may lag the other threads.
PyObject* get_closed(PyObject* self, void*) { return PyBool_FromLong(ring_of(as_queue(self)).closed()); }
PyObject* get_pushed(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(ring_of(as_queue(self)).pushed());
}
PyObject* get_dropped(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(ring_of(as_queue(self)).dropped());
}

// The ring allows close() from any thread at any time, so this may run while native code is
// pushing or popping.
PyObject* spscqueue_close(PyObject* self, PyObject*) {
    ring_of(as_queue(self)).close();
    Py_RETURN_NONE;
}

// Every entry has a null setter, so all attributes are read-only; the list ends with an all-null
// sentinel.
PyGetSetDef getset[] = {
    {"slot_size", get_slot_size, nullptr, "Bytes of one slot: the longest fixed-size record.", nullptr},
    {"capacity", get_capacity, nullptr, "Number of slots.", nullptr},
    {"overwrite", get_overwrite, nullptr, "Whether a push into a full queue discards the oldest records.", nullptr},
    {"zerocopy", get_zerocopy, nullptr, "Whether producers may build records in place.", nullptr},
    {"block_on_full", get_block_on_full, nullptr, "Whether push waits for room instead of answering full.", nullptr},
    {"variable_size", get_variable_size, nullptr, "The form its owner meant to use; the queue latches its form on first use.", nullptr},
    {"closed", get_closed, nullptr, "Whether close() was called.", nullptr},
    {"pushed", get_pushed, nullptr, "Records stored since construction.", nullptr},
    {"dropped", get_dropped, nullptr, "Records discarded to make room under overwrite.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef methods[] = {
    {"close", spscqueue_close, METH_NOARGS,
     "close(self)\nRefuses pushes from now on and wakes a waiting producer or consumer; stored records can still be popped."},
    ZORVA_REFUSE_PICKLING,
    {nullptr, nullptr, 0, nullptr},
};

// There is no Py_tp_init slot: arguments are parsed and the ring is built in tp_new alone.
PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(spscqueue_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(spscqueue_dealloc)},
    {Py_tp_getset, getset},
    {Py_tp_methods, methods},
    {Py_tp_doc, const_cast<char*>(
                    "SPSCQueue(slot_size, capacity, overwrite=False, zerocopy=False, block_on_full=False, "
                    "variable_size=False)\n"
                    "A lock-free ring of byte records for one producer and one consumer, used by native code "
                    "through the method table in __pyx_vtable__.")},
    {0, nullptr},
};

}  // namespace

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed, and the item size of 0 makes every
// instance exactly sizeof(SPSCQueueObject).
PyType_Spec type_spec = {
    "zorva.spsc_queue.spsc_queue.SPSCQueue",
    static_cast<int>(sizeof(SPSCQueueObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    slots,
};

}  // namespace zorva::spsc_queue
