// zorva.spsc_queue.spsc_queue.SPSCQueue as native code sees it: the object layout and
// the native method table, published in the type's dict under "__pyx_vtable__".
//
// Every entry takes the queue first and never raises. The producer calls entries 0-3,
// the consumer entries 5-9, each side from one thread at a time, with or without the
// interpreter lock; the caller keeps a reference to the queue for the length of the call.
#pragma once

#include <Python.h>

#include <cstddef>

#include "capi.hpp"

namespace zorva::spsc_queue {

inline constexpr const char kModule[] = "zorva.spsc_queue.spsc_queue";
inline constexpr const char kTypeName[] = "SPSCQueue";
// Instance size that importers check (tp_basicsize).
inline constexpr Py_ssize_t kInstanceSize = 232;

// What the entries answer. Pushes answer kOk (> 0) when the record is stored, pops kOk
// (1) when a record is handed out; every other answer is <= 0 and has its own value.
enum Result : int {
    kOk = 1,
    kFull = 0,              // push: no room now
    kTooLargeForSlot = -1,  // push: a fixed-size record longer than a slot (never truncated)
    kClosed = -2,           // push: the queue was closed; pop: closed and drained
    kWrongForm = -3,        // the queue already carries records of the other form
    kTooLargeForRing = -4,  // push: a variable-size record that even an empty ring cannot hold
    kEmpty = -5,            // pop: nothing stored now
};

struct SPSCQueueObject;

// Entry order is an interface for native callers in other modules: append only.
struct SPSCQueueVTable {
    // 0: copies a fixed-size record; with block_on_full waits for room.
    int (*push)(SPSCQueueObject* self, const char* data, std::size_t len);
    // 1: copies a fixed-size record; never waits.
    int (*try_push)(SPSCQueueObject* self, const char* data, std::size_t len);
    // 2, 3: as 0 and 1 for a variable-size record.
    int (*push_var)(SPSCQueueObject* self, const char* data, std::size_t len);
    int (*try_push_var)(SPSCQueueObject* self, const char* data, std::size_t len);
    // 4: 1 once the queue is closed, else 0.
    int (*is_closed)(SPSCQueueObject* self);
    // 5: hands out the oldest fixed-size record in place, waiting until one arrives or
    // the queue is closed; the bytes stay valid until release().
    int (*pop)(SPSCQueueObject* self, const char** data, std::size_t* len);
    // 6: gives back the record of the last pop.
    void (*release)(SPSCQueueObject* self);
    // 7: takes the oldest fixed-size record without waiting; valid until the next
    // consumer call on the queue.
    int (*try_pop)(SPSCQueueObject* self, const char** data, std::size_t* len);
    // 8, 9: as 5 (no release needed) and 7 for a variable-size record.
    int (*pop_var)(SPSCQueueObject* self, const char** data, std::size_t* len);
    int (*try_pop_var)(SPSCQueueObject* self, const char** data, std::size_t* len);
    // 10: refuses pushes from now on and wakes a waiting producer or consumer; stored
    // records can still be popped. Call it without the interpreter lock.
    void (*close)(SPSCQueueObject* self);
};

struct SPSCQueueObject {
    PyObject_HEAD
    const SPSCQueueVTable* vtab;
    void* ring;  // the queue itself; private to the module
    std::size_t slot_size;
    std::size_t capacity;
    int overwrite;
    int zerocopy;
    int block_on_full;
    int variable_size;
    // Room for fields to come without changing the instance size.
    unsigned char reserved[168];
};

static_assert(offsetof(SPSCQueueObject, vtab) == sizeof(PyObject));
static_assert(offsetof(SPSCQueueObject, ring) == sizeof(PyObject) + 8);
static_assert(offsetof(SPSCQueueObject, slot_size) == 32);
static_assert(offsetof(SPSCQueueObject, capacity) == 40);
static_assert(offsetof(SPSCQueueObject, overwrite) == 48);
static_assert(offsetof(SPSCQueueObject, zerocopy) == 52);
static_assert(offsetof(SPSCQueueObject, block_on_full) == 56);
static_assert(offsetof(SPSCQueueObject, variable_size) == 60);
static_assert(offsetof(SPSCQueueObject, reserved) == 64);
static_assert(sizeof(SPSCQueueObject) == kInstanceSize);

static_assert(offsetof(SPSCQueueVTable, push) == 0 * sizeof(void*));
static_assert(offsetof(SPSCQueueVTable, try_push) == 1 * sizeof(void*));
static_assert(offsetof(SPSCQueueVTable, push_var) == 2 * sizeof(void*));
static_assert(offsetof(SPSCQueueVTable, try_push_var) == 3 * sizeof(void*));
static_assert(offsetof(SPSCQueueVTable, is_closed) == 4 * sizeof(void*));
static_assert(offsetof(SPSCQueueVTable, pop) == 5 * sizeof(void*));
static_assert(offsetof(SPSCQueueVTable, release) == 6 * sizeof(void*));
static_assert(offsetof(SPSCQueueVTable, try_pop) == 7 * sizeof(void*));
static_assert(offsetof(SPSCQueueVTable, pop_var) == 8 * sizeof(void*));
static_assert(offsetof(SPSCQueueVTable, try_pop_var) == 9 * sizeof(void*));
static_assert(offsetof(SPSCQueueVTable, close) == 10 * sizeof(void*));
static_assert(sizeof(SPSCQueueVTable) == 11 * sizeof(void*));

// The method table of SPSCQueue, checked as an importer must check it: the type's
// instance size, then its "__pyx_vtable__". Needs the lock; null with an exception set.
inline const SPSCQueueVTable* import_vtable() {
    return static_cast<const SPSCQueueVTable*>(capi::import_type_vtable(kModule, kTypeName, kInstanceSize));
}

}  // namespace zorva::spsc_queue
