// Internals shared by the parts of zorva.utils.quillane.quillane. The module's state
// lives in process-wide statics (one interpreter per process).
#pragma once

#include <Python.h>

#include <zorva/quillane.hpp>
#include <zorva/spsc_queue.hpp>

#include "frame/ref.hpp"

namespace zorva::quillane {

// Name given to traceback entries of routines without a Python frame.
inline constexpr const char kFile[] = "zorva/utils/quillane/quillane";

struct ModuleState {
    PyObject* module = nullptr;  // borrowed: the frame keeps the module for the process
    PyInterpreterState* interpreter = nullptr;  // the one this module serves
    PyTypeObject* cbuffer_view = nullptr;
    PyTypeObject* flumet = nullptr;
    PyTypeObject* sync_dispatcher = nullptr;
    PyTypeObject* async_dispatcher = nullptr;
    PyTypeObject* async_queue = nullptr;
    PyObject* str_setup = nullptr;  // interned names of the virtual methods
    PyObject* str_close = nullptr;
    PyObject* str_logger = nullptr;
};
// Apart from the borrowed module and the interpreter, strong references kept for the life
// of the process. Written by exec only.
extern ModuleState state;

// ---- the imported SPSCQueue (queue_binding.cpp) ----
using spsc_queue::SPSCQueueObject;
using spsc_queue::SPSCQueueVTable;

// Set by exec and read, without the lock, by every native routine that uses a queue.
extern PyTypeObject* queue_type;
extern const SPSCQueueVTable* queue_vtable;

// Binds SPSCQueue with the type-import check. Needs the lock; throws PythonError.
void bind_queue_type();
// How a class hands its queue's settings to SPSCQueue: what each class passes is part of
// the interface (a replacement queue type may tell them apart).
enum class QueueCall {
    five_keywords,    // Flumet, SyncDispatcher
    four_keywords,    // AsyncDispatcher: no block_on_full
    five_positional,  // AsyncQueue
};
// A new SPSCQueue. Needs the lock; throws PythonError.
frame::Ref make_queue(QueueCall how, std::size_t slot_size, std::size_t capacity, bool overwrite, bool zerocopy,
                      bool block_on_full = false);

inline SPSCQueueObject* as_queue(PyObject* q) noexcept { return reinterpret_cast<SPSCQueueObject*>(q); }

// Calls queue entry Entry (as &SPSCQueueVTable::push) on the object's queue, or answers
// kNoQueue for an object whose __init__ has not completed (its _q is None). No lock.
template <auto Entry, class Obj, class... Args>
inline int forward_to_queue(Obj* self, Args... args) noexcept {
    if (self->_q == Py_None) [[unlikely]] return kNoQueue;
    return (queue_vtable->*Entry)(as_queue(self->_q), args...);
}

// ---- types (one file each); each needs the lock and throws PythonError ----
void create_cbuffer_view_type(PyObject* module);
void create_flumet_type(PyObject* module);
void create_sync_dispatcher_type(PyObject* module);
void create_async_dispatcher_type(PyObject* module);
void create_async_queue_type(PyObject* module);
void create_setup_socket(PyObject* module);

// The conversions published in __pyx_capi__ (conversions.cpp).
int obj_to_cbuf(PyObject* obj, PyObject** owner, const char** data, std::size_t* size);
int buf_to_cbuf(PyObject* obj, Py_buffer* view, const char** data, std::size_t* size);
int bytes_to_cbuf(PyObject* obj, const char** data, std::size_t* size);
int str_to_cbuf(PyObject* obj, const char** data, std::size_t* size);

// Writes msg through the module attribute `logger` (looked up at each use) with its
// `warn` or `debug` method. Needs the lock; throws PythonError.
void log_warn(PyObject* msg);
void log_debug(PyObject* msg);

}  // namespace zorva::quillane
