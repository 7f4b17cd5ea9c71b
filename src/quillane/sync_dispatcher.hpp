// Internals shared by SyncDispatcher's Python slots and its consumer thread.
#pragma once

#include <Python.h>

#include <zorva/quillane.hpp>

namespace zorva::quillane {

// The consumer loops of the method table (entries 5-8). Each runs on the calling native
// thread, which must not hold the interpreter lock, with a thread state of its own.
void try_pop_loop(SyncDispatcherObject* self);
void try_pop_var_loop(SyncDispatcherObject* self);
void pop_loop(SyncDispatcherObject* self);
void pop_var_loop(SyncDispatcherObject* self);

// Starts the consumer thread for the dispatcher's mode; the thread keeps a reference to
// the dispatcher until it has left its loop. Needs the lock; throws (RuntimeError when the
// system refuses a thread, which then does not exist).
void start_consumer(SyncDispatcherObject* self);

// Waits for a consumer thread that is not detached, with the lock released; the consumer
// itself (closing from its callback, or dropping the last reference) detaches instead of
// waiting for itself. Needs the lock.
void join_consumer(SyncDispatcherObject* self);

}  // namespace zorva::quillane
