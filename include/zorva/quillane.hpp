// The native interface of zorva.utils.quillane.quillane, the message bridge: the four
// conversions it publishes in `__pyx_capi__` (with their signature texts), and the object
// layouts and method tables of `CBufferView`, `Flumet`, `SyncDispatcher`, `AsyncDispatcher`
// and `AsyncQueue`.
//
// Every object starts with the object header and the pointer to its method table; the
// fields follow in the order below, and the entry order of each table is fixed: both are
// read by modules built against this header. Records are byte runs (pointer, length);
// push routines answer > 0 when the record was stored, pop routines 1 when one was handed
// out, as the SPSCQueue entries do (<zorva/spsc_queue.hpp>).
#pragma once

#include <Python.h>
#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>

#include "capi.hpp"
#include "spsc_queue.hpp"

namespace zorva::quillane {

inline constexpr const char kModule[] = "zorva.utils.quillane.quillane";

// Message kinds: how a Python object becomes a byte record. Any other value means kAuto.
enum MsgKind : int {
    kMsgBytes = 0,  // a bytes object's own storage
    kMsgStr = 1,    // the UTF-8 form a str caches
    kMsgBuf = 2,    // a simple contiguous buffer
    kMsgObj = 3,    // bytes(obj), a new object
    kMsgAuto = 4,   // chosen per object: bytes, str, buffer, else bytes(obj)
};

// Answer of the push and pop routines of an object whose __init__ has not completed: it
// has no queue, so nothing is stored or handed out.
inline constexpr int kNoQueue = spsc_queue::kClosed;

// ---- exported conversions -----------------------------------------------------------
// All four need the interpreter lock and answer 0, or -1 with a Python exception set.
// The bytes stay valid only while the object that owns them lives (see each one).

// data/size: the bytes of bytes(obj); *owner receives that new object (null on failure),
// which the caller releases after use.
using ObjToCbufFn = int (*)(PyObject* obj, PyObject** owner, const char** data, std::size_t* size);
// data/size: a simple buffer requested from obj into *view; the caller releases it with
// PyBuffer_Release after use.
using BufToCbufFn = int (*)(PyObject* obj, Py_buffer* view, const char** data, std::size_t* size);
// data/size: the storage of a bytes object (TypeError for anything else).
using BytesToCbufFn = int (*)(PyObject* obj, const char** data, std::size_t* size);
// data/size: the UTF-8 form of a str, cached by the str and valid while it lives.
using StrToCbufFn = int (*)(PyObject* obj, const char** data, std::size_t* size);

inline constexpr const char kObjToCbufSignature[] = "int (PyObject *, PyObject **, char const **, size_t *)";
inline constexpr const char kBufToCbufSignature[] = "int (PyObject *, Py_buffer *, char const **, size_t *)";
inline constexpr const char kBytesToCbufSignature[] = "int (PyObject *, char const **, size_t *)";
inline constexpr const char kStrToCbufSignature[] = "int (PyObject *, char const **, size_t *)";

inline ObjToCbufFn import_obj_to_cbuf() {
    return capi::import_function_as<ObjToCbufFn>(kModule, "obj_to_cbuf", kObjToCbufSignature);
}
inline BufToCbufFn import_buf_to_cbuf() {
    return capi::import_function_as<BufToCbufFn>(kModule, "buf_to_cbuf", kBufToCbufSignature);
}
inline BytesToCbufFn import_bytes_to_cbuf() {
    return capi::import_function_as<BytesToCbufFn>(kModule, "bytes_to_cbuf", kBytesToCbufSignature);
}
inline StrToCbufFn import_str_to_cbuf() {
    return capi::import_function_as<StrToCbufFn>(kModule, "str_to_cbuf", kStrToCbufSignature);
}

// ---- CBufferView --------------------------------------------------------------------

struct CBufferViewObject;

// Loads obj into the view: 0 and (data, size) set, or -1 with a Python exception set and
// (data, size) emptied. Needs the lock. The bytes stay valid until the view is loaded
// again or destroyed, and only while obj lives (except for _load_obj, whose bytes the
// view holds).
using LoadFn = int (*)(CBufferViewObject* self, PyObject* obj);

struct CBufferViewVTable {
    LoadFn _load_bytes;  // 0
    LoadFn _load_buf;    // 1
    LoadFn _load_str;    // 2
    LoadFn _load_obj;    // 3
    LoadFn _load;        // 4
};

struct CBufferViewObject {
    PyObject_HEAD
    const CBufferViewVTable* vtab;
    const char* data;   // null before the first successful load
    std::size_t size;
    int msg_kind;       // as given to the constructor
    Py_buffer view;     // held while view.obj is set (by _load_buf)
    PyObject* holder;   // owned: the bytes made by _load_obj, or null
    LoadFn loader;      // chosen from msg_kind; raises RuntimeError before __init__
};

static_assert(offsetof(CBufferViewObject, vtab) == sizeof(PyObject));
static_assert(offsetof(CBufferViewObject, data) == 24);
static_assert(offsetof(CBufferViewObject, size) == 32);
static_assert(offsetof(CBufferViewObject, msg_kind) == 40);
static_assert(offsetof(CBufferViewObject, view) == 48);
static_assert(offsetof(CBufferViewObject, holder) == 48 + sizeof(Py_buffer));
static_assert(offsetof(CBufferViewObject, loader) == 56 + sizeof(Py_buffer));
static_assert(sizeof(CBufferViewObject) == 64 + sizeof(Py_buffer));
static_assert(offsetof(CBufferViewVTable, _load_bytes) == 0 * sizeof(void*));
static_assert(offsetof(CBufferViewVTable, _load_buf) == 1 * sizeof(void*));
static_assert(offsetof(CBufferViewVTable, _load_str) == 2 * sizeof(void*));
static_assert(offsetof(CBufferViewVTable, _load_obj) == 3 * sizeof(void*));
static_assert(offsetof(CBufferViewVTable, _load) == 4 * sizeof(void*));
static_assert(sizeof(CBufferViewVTable) == 5 * sizeof(void*));

// ---- Flumet ---------------------------------------------------------------------------

struct FlumetObject;

using FlumetPushFn = int (*)(FlumetObject* self, const char* data, std::size_t len);
using FlumetPopFn = int (*)(FlumetObject* self, const char** data, std::size_t* len);
using FlumetReleaseFn = void (*)(FlumetObject* self);

// Each entry forwards to the queue entry of the same name and answers the queue's result.
// One producer thread pushes, one consumer thread pops and releases; neither needs the
// interpreter lock, and the caller keeps the Flumet alive for the call.
struct FlumetVTable {
    FlumetPushFn push;             // 0: fixed-size record; may wait with block_on_full
    FlumetPushFn push_var;         // 1: variable-size record
    FlumetPopFn pop;               // 2: waits for a fixed-size record; release it after use
    FlumetPopFn pop_var;           // 3: waits for a variable-size record
    FlumetReleaseFn release;       // 4: gives back the record of the last pop
    FlumetReleaseFn release_var;   // 5: nothing (a variable-size record needs no release)
};

struct FlumetObject {
    PyObject_HEAD
    const FlumetVTable* vtab;
    PyObject* _q;                  // owned SPSCQueue, None before __init__
    FlumetPushFn push_fn;          // push or push_var, by variable_size
    FlumetPopFn pop_fn;            // pop or pop_var
    FlumetReleaseFn release_fn;    // release or release_var
};

static_assert(offsetof(FlumetObject, vtab) == sizeof(PyObject));
static_assert(offsetof(FlumetObject, _q) == 24);
static_assert(offsetof(FlumetObject, push_fn) == 32);
static_assert(offsetof(FlumetObject, pop_fn) == 40);
static_assert(offsetof(FlumetObject, release_fn) == 48);
static_assert(sizeof(FlumetObject) == 56);
static_assert(offsetof(FlumetVTable, push) == 0 * sizeof(void*));
static_assert(offsetof(FlumetVTable, push_var) == 1 * sizeof(void*));
static_assert(offsetof(FlumetVTable, pop) == 2 * sizeof(void*));
static_assert(offsetof(FlumetVTable, pop_var) == 3 * sizeof(void*));
static_assert(offsetof(FlumetVTable, release) == 4 * sizeof(void*));
static_assert(offsetof(FlumetVTable, release_var) == 5 * sizeof(void*));
static_assert(sizeof(FlumetVTable) == 6 * sizeof(void*));

// ---- SyncDispatcher -------------------------------------------------------------------

using PlatformSocket = int;

// Optional arguments of the native setup entry; a null pointer means none given.
// `host` (borrowed, a str or None) is read when count >= 1, else "127.0.0.1";
// `recvbuf` when count >= 2, else 16777216.
struct SetupArgs {
    int count;
    PyObject* host;
    int recvbuf;
};
static_assert(offsetof(SetupArgs, host) == 8);
static_assert(offsetof(SetupArgs, recvbuf) == 16);
static_assert(sizeof(SetupArgs) == 24);

struct SyncDispatcherObject;
struct SyncConsumerLink;  // private to the module
struct WakeGate;          // private to the module

using DispatcherPushFn = int (*)(SyncDispatcherObject* self, const char* data, std::size_t len);

struct SyncDispatcherVTable {
    // 0: binds the notification endpoint (socket mode) and starts the consumer thread.
    // With skip_dispatch 0 a Python subclass's setup is called instead. Needs the lock;
    // failure leaves a Python exception pending.
    void (*setup)(SyncDispatcherObject* self, int skip_dispatch, SetupArgs* optional_args);
    // 1, 2: try_push (try_push_var), then one wake-up datagram when the record was stored
    // and the endpoint is bound. No lock needed.
    DispatcherPushFn notify_push;
    DispatcherPushFn notify_push_var;
    // 3, 4: the queue's push (push_var), result passed through. No lock needed.
    DispatcherPushFn push;
    DispatcherPushFn push_var;
    // 5-8: the consumer loops (socket wait fixed / variable, queue wait fixed / variable),
    // run on the calling native thread until close(). The caller keeps a reference to the
    // dispatcher and must not hold the interpreter lock; the loop makes its own thread
    // state. (Named _SyncDispatcher__try_pop etc. in Python's terms.)
    void (*try_pop_loop)(SyncDispatcherObject* self);
    void (*try_pop_var_loop)(SyncDispatcherObject* self);
    void (*pop_loop)(SyncDispatcherObject* self);
    void (*pop_var_loop)(SyncDispatcherObject* self);
    // 9: stops the dispatcher. With skip_dispatch 0 a Python subclass's close is called
    // instead. Needs the lock (released inside while waiting); failure leaves a Python
    // exception pending.
    void (*close)(SyncDispatcherObject* self, int skip_dispatch);
};

struct SyncDispatcherObject {
    PyObject_HEAD
    const SyncDispatcherVTable* vtab;
    PyObject* _q;                   // owned SPSCQueue, None before __init__
    PlatformSocket _fd;             // notification socket, -1 when none (read atomically)
    sockaddr_in _addr;              // the socket's own bound address
    int detach;
    int variable_size;
    DispatcherPushFn push_fn;       // push, push_var, notify_push or notify_push_var
    PyObject* _callback;            // owned, None before __init__
    PyObject* _sock;                // owned Python socket object, or None
    int nonblocking;
    std::atomic<bool> _running;     // true from construction until close()
    std::thread _thread;            // the consumer thread: empty, joinable or detached
    // Private to the module from here on.
    std::atomic<int> _senders;      // producers between reading _fd and sending on it
    std::shared_ptr<SyncConsumerLink> _consumer;  // shared with the thread setup started, or empty
    std::shared_ptr<WakeGate> _wake;  // whether a push must send a wake-up; shared with the consumer
    long long _poll_ns;               // the consumer polls this long before it may sleep
};

static_assert(offsetof(SyncDispatcherObject, vtab) == sizeof(PyObject));
static_assert(offsetof(SyncDispatcherObject, _q) == 24);
static_assert(offsetof(SyncDispatcherObject, _fd) == 32);
static_assert(offsetof(SyncDispatcherObject, _addr) == 36);
static_assert(offsetof(SyncDispatcherObject, detach) == 52);
static_assert(offsetof(SyncDispatcherObject, variable_size) == 56);
static_assert(offsetof(SyncDispatcherObject, push_fn) == 64);
static_assert(offsetof(SyncDispatcherObject, _callback) == 72);
static_assert(offsetof(SyncDispatcherObject, _sock) == 80);
static_assert(offsetof(SyncDispatcherObject, nonblocking) == 88);
static_assert(offsetof(SyncDispatcherObject, _running) == 92);
static_assert(offsetof(SyncDispatcherObject, _thread) == 96);
// The whole instance, private tail included: importers check it as the type's size.
static_assert(sizeof(SyncDispatcherObject) == 152);
static_assert(offsetof(SyncDispatcherVTable, setup) == 0 * sizeof(void*));
static_assert(offsetof(SyncDispatcherVTable, notify_push) == 1 * sizeof(void*));
static_assert(offsetof(SyncDispatcherVTable, notify_push_var) == 2 * sizeof(void*));
static_assert(offsetof(SyncDispatcherVTable, push) == 3 * sizeof(void*));
static_assert(offsetof(SyncDispatcherVTable, push_var) == 4 * sizeof(void*));
static_assert(offsetof(SyncDispatcherVTable, try_pop_loop) == 5 * sizeof(void*));
static_assert(offsetof(SyncDispatcherVTable, try_pop_var_loop) == 6 * sizeof(void*));
static_assert(offsetof(SyncDispatcherVTable, pop_loop) == 7 * sizeof(void*));
static_assert(offsetof(SyncDispatcherVTable, pop_var_loop) == 8 * sizeof(void*));
static_assert(offsetof(SyncDispatcherVTable, close) == 9 * sizeof(void*));
static_assert(sizeof(SyncDispatcherVTable) == 10 * sizeof(void*));

// ---- AsyncDispatcher ------------------------------------------------------------------

struct AsyncDispatcherObject;

using AsyncPushFn = int (*)(AsyncDispatcherObject* self, const char* data, std::size_t len);

struct AsyncDispatcherVTable {
    // 0: binds the notification endpoint (non-blocking) and starts the reader task on the
    // running event loop of the calling thread. With skip_dispatch 0 a Python subclass's
    // setup is called instead. Needs the lock; failure leaves a Python exception pending.
    void (*setup)(AsyncDispatcherObject* self, int skip_dispatch, SetupArgs* optional_args);
    // 1, 2: try_push (try_push_var), then one wake-up datagram when the record was stored
    // and the endpoint is bound. No lock needed; one producer thread at a time.
    AsyncPushFn notify_push;
    AsyncPushFn notify_push_var;
};

struct AsyncDispatcherObject {
    PyObject_HEAD
    const AsyncDispatcherVTable* vtab;
    PyObject* _q;                   // owned SPSCQueue, None before __init__
    PlatformSocket _fd;             // notification socket, -1 when none (read atomically)
    sockaddr_in _addr;              // the socket's own bound address
    AsyncPushFn push_fn;            // notify_push or notify_push_var, by variable_size
    PyObject* _callback;            // owned async callable, None before __init__
    PyObject* _sock;                // owned Python socket object, or None
    PyObject* _task;                // owned reader task, or None
    std::atomic<int> _running;      // 1 from allocation until close()
    int variable_size;
    // Private to the module from here on.
    std::atomic<int> _senders;      // producers between reading _fd and sending on it
    std::shared_ptr<WakeGate> _wake;  // whether a push must send a wake-up
    long long _poll_ns;               // the reader polls this long before it may sleep
    int _batch;                       // the callback gets a list of records per pass
};

static_assert(sizeof(std::atomic<int>) == sizeof(int));
static_assert(offsetof(AsyncDispatcherObject, vtab) == sizeof(PyObject));
static_assert(offsetof(AsyncDispatcherObject, _q) == 24);
static_assert(offsetof(AsyncDispatcherObject, _fd) == 32);
static_assert(offsetof(AsyncDispatcherObject, _addr) == 36);
static_assert(offsetof(AsyncDispatcherObject, push_fn) == 56);
static_assert(offsetof(AsyncDispatcherObject, _callback) == 64);
static_assert(offsetof(AsyncDispatcherObject, _sock) == 72);
static_assert(offsetof(AsyncDispatcherObject, _task) == 80);
static_assert(offsetof(AsyncDispatcherObject, _running) == 88);
static_assert(offsetof(AsyncDispatcherObject, variable_size) == 92);
// The whole instance, private tail included: importers check it as the type's size.
static_assert(sizeof(AsyncDispatcherObject) == 136);
static_assert(offsetof(AsyncDispatcherVTable, setup) == 0 * sizeof(void*));
static_assert(offsetof(AsyncDispatcherVTable, notify_push) == 1 * sizeof(void*));
static_assert(offsetof(AsyncDispatcherVTable, notify_push_var) == 2 * sizeof(void*));
static_assert(sizeof(AsyncDispatcherVTable) == 3 * sizeof(void*));

// ---- AsyncQueue -------------------------------------------------------------------------

struct AsyncQueueObject;

struct AsyncQueueVTable {
    // 0: stores callback and starts the dispatcher task on _loop; returns None (new
    // reference), or null with a Python exception set. With skip_dispatch 0 a Python
    // subclass's start_dispatcher is called instead. Needs the lock, on the loop's thread.
    PyObject* (*start_dispatcher)(AsyncQueueObject* self, PyObject* callback, int skip_dispatch);
};

struct AsyncQueueObject {
    PyObject_HEAD
    const AsyncQueueVTable* vtab;
    PyObject* _q;            // owned SPSCQueue, None before __init__
    PyObject* _loop;         // owned event loop, or None
    PyObject* _callback;     // owned async callable of the dispatcher task, or None
    PyObject* _lock;         // owned asyncio.Lock, or None
    PyObject* _notify_cond;  // owned asyncio.Condition over _lock, or None
    PyObject* _task;         // owned dispatcher task, or None
    int _running;            // carried in the pickled state only
};

static_assert(offsetof(AsyncQueueObject, vtab) == sizeof(PyObject));
static_assert(offsetof(AsyncQueueObject, _q) == 24);
static_assert(offsetof(AsyncQueueObject, _loop) == 32);
static_assert(offsetof(AsyncQueueObject, _callback) == 40);
static_assert(offsetof(AsyncQueueObject, _lock) == 48);
static_assert(offsetof(AsyncQueueObject, _notify_cond) == 56);
static_assert(offsetof(AsyncQueueObject, _task) == 64);
static_assert(offsetof(AsyncQueueObject, _running) == 72);
static_assert(sizeof(AsyncQueueObject) == 80);
static_assert(offsetof(AsyncQueueVTable, start_dispatcher) == 0 * sizeof(void*));
static_assert(sizeof(AsyncQueueVTable) == 1 * sizeof(void*));

// ---- method tables --------------------------------------------------------------------

// The method table that type `type_name` of the bridge publishes, checked as an importer
// must check it. Needs the lock; null with an exception set. An instance's table is also
// its `vtab` member.
template <class Table>
const Table* import_vtable(const char* type_name, Py_ssize_t instance_size) {
    return static_cast<const Table*>(capi::import_type_vtable(kModule, type_name, instance_size));
}
inline const CBufferViewVTable* import_cbuffer_view_vtable() {
    return import_vtable<CBufferViewVTable>("CBufferView", sizeof(CBufferViewObject));
}
inline const FlumetVTable* import_flumet_vtable() {
    return import_vtable<FlumetVTable>("Flumet", sizeof(FlumetObject));
}
inline const SyncDispatcherVTable* import_sync_dispatcher_vtable() {
    return import_vtable<SyncDispatcherVTable>("SyncDispatcher", sizeof(SyncDispatcherObject));
}
inline const AsyncDispatcherVTable* import_async_dispatcher_vtable() {
    return import_vtable<AsyncDispatcherVTable>("AsyncDispatcher", sizeof(AsyncDispatcherObject));
}
inline const AsyncQueueVTable* import_async_queue_vtable() {
    return import_vtable<AsyncQueueVTable>("AsyncQueue", sizeof(AsyncQueueObject));
}

}  // namespace zorva::quillane
