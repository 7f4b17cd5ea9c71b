// Internals shared by the parts of zorva.utils.quillane.quillane. The module's state
// lives in one process-wide struct (one interpreter per process).
#pragma once

#include <Python.h>

#include <zorva/quillane.hpp>
#include <zorva/spsc_queue.hpp>

#include "frame/coroutine.hpp"
#include "frame/ref.hpp"

namespace zorva::quillane {

// Name given to traceback entries of routines without a Python frame.
inline constexpr const char kFile[] = "zorva/utils/quillane/quillane";

using spsc_queue::SPSCQueueObject;
using spsc_queue::SPSCQueueVTable;

// The names the asyncio classes call asyncio and its objects by (interned), and the
// constants they pass.
struct AsyncNames {
    PyObject* asyncio;
    PyObject* get_running_loop;
    PyObject* current_task;
    PyObject* create_task;
    PyObject* sock_recv;
    PyObject* sleep;
    PyObject* call_soon_threadsafe;
    PyObject* get_loop;
    PyObject* cancel;
    PyObject* done;
    PyObject* cancelled;
    PyObject* cancelling;
    PyObject* Lock;
    PyObject* Condition;
    PyObject* CancelledError;
    PyObject* aenter;
    PyObject* aexit;
    PyObject* notify;
    PyObject* notify_all;
    PyObject* wait;
    PyObject* waiters;  // "_waiters" of asyncio's Lock and Condition
    PyObject* locked;   // "_locked" of asyncio's Lock
    PyObject* start_dispatcher;
    PyObject* reader;      // "_AsyncDispatcher__reader"
    PyObject* reader_var;  // "_AsyncDispatcher__reader_var"
    PyObject* dispatch;    // "_AsyncQueue__dispatch"
    PyObject* zero;        // the int 0
    PyObject* one;         // the int 1, sock_recv's size
    PyObject* unsafe_sleep;  // seconds of a sleep that stands in for a receive
};

// AsyncQueue's coroutine methods, in the order of ModuleState::queue_coroutines.
enum QueueCoroutine { kPushBuf, kPushObj, kPushStr, kPop, kDispatch, kShutdown, kQueueCoroutines };

// Everything the module keeps, written by exec only.
struct ModuleState {
    PyObject* module = nullptr;  // borrowed: the frame keeps the module for the process
    PyInterpreterState* interpreter = nullptr;  // the one this module serves
    // The imported SPSCQueue: read without the lock by every native routine that uses a
    // queue, which is safe because exec writes them before any instance exists.
    PyTypeObject* queue_type = nullptr;
    const SPSCQueueVTable* queue_vtable = nullptr;
    // The wake-up hand-shake's barrier (notify/wake_gate.hpp): membarrier when true. Read
    // without the lock, like the two above.
    bool wake_asymmetric = false;
    PyTypeObject* cbuffer_view = nullptr;
    PyTypeObject* flumet = nullptr;
    PyTypeObject* sync_dispatcher = nullptr;
    PyTypeObject* async_dispatcher = nullptr;
    PyTypeObject* async_queue = nullptr;
    PyObject* str_setup = nullptr;  // interned names of the virtual methods
    PyObject* str_close = nullptr;
    PyObject* str_logger = nullptr;
    AsyncNames names = {};
    // Names of the native coroutines (interned).
    frame::CoroutineNames condition_step = {};  // AsyncQueue._condition_step
    frame::CoroutineNames readers[2] = {};      // AsyncDispatcher.__reader, by variable size
    frame::CoroutineNames queue_coroutines[kQueueCoroutines] = {};
    // AsyncDispatcher.close's hand-over to the reader's loop (close in
    // zorva.utils.quillane._close).
    PyObject* close_finalizer = nullptr;
};
// Its object pointers, apart from the borrowed module, are strong references kept for the
// life of the process.
extern ModuleState state;

// ---- the imported SPSCQueue (queue_binding.cpp) ----
// Binds SPSCQueue with the type-import check. Needs the lock; throws PythonError.
void bind_queue_type();
// How a class hands its queue's settings to SPSCQueue: what each class passes is part of
// the interface (a replacement queue type may tell them apart).
enum class QueueCall {
    five_keywords,    // Flumet, SyncDispatcher
    four_keywords,    // AsyncDispatcher: no block_on_full
    five_positional,  // AsyncQueue
};
// What a class passes to SPSCQueue, in the queue's parameter order.
struct QueueSettings {
    std::size_t slot_size;
    std::size_t capacity;
    bool overwrite;
    bool zerocopy;
    bool block_on_full;
};
// A new SPSCQueue. Needs the lock; throws PythonError.
frame::Ref make_queue(QueueCall how, const QueueSettings& settings);

inline SPSCQueueObject* as_queue(PyObject* q) noexcept { return reinterpret_cast<SPSCQueueObject*>(q); }

// Calls queue entry Entry (as &SPSCQueueVTable::push) on the object's queue, or answers
// kNoQueue for an object whose __init__ has not completed (its _q is None). No lock.
template <auto Entry, class Obj, class... Args>
inline int forward_to_queue(Obj* self, Args... args) noexcept {
    if (self->_q == Py_None) [[unlikely]] return kNoQueue;
    return (state.queue_vtable->*Entry)(as_queue(self->_q), args...);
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
