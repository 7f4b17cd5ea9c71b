// Internals shared by SyncDispatcher's Python slots and its consumer thread.
#pragma once

#include <Python.h>
#include <unistd.h>

#include <atomic>
#include <zorva/quillane.hpp>

namespace zorva {

// What a dispatcher and the consumer thread that its setup started share. The thread
// holds no reference to the dispatcher: it keeps its own references to the callback and
// the queue and its own wake-up descriptor, and reads nothing of the dispatcher but this.
// So a dispatcher dropped without close() is destroyed as usual, and its close() (called
// at destruction) stops the thread through `running`.
struct quillane::SyncConsumerLink {
    std::atomic<bool> running;     // the thread's stop flag, cleared with the dispatcher's _running
    std::atomic<bool> active{true};  // the thread has not yet left its loop and dropped what it holds
    // The process the thread runs in: after fork() the child's copy of the link speaks of
    // a thread of its parent, which the child can neither stop nor wait for.
    const pid_t owner = ::getpid();
    explicit SyncConsumerLink(bool run) : running(run) {}
};

namespace quillane {

// The consumer loops of the method table (entries 5-8). Each runs on the calling native
// thread, which must not hold the interpreter lock, with a thread state of its own; the
// caller keeps the dispatcher alive until the loop returns.
void try_pop_loop(SyncDispatcherObject* self);
void try_pop_var_loop(SyncDispatcherObject* self);
void pop_loop(SyncDispatcherObject* self);
void pop_var_loop(SyncDispatcherObject* self);

// A consumer thread started by setup has not yet left its loop. Needs the lock.
bool consumer_active(const SyncDispatcherObject* self);

// Starts the consumer thread for the dispatcher's mode, linked to the dispatcher through
// `_consumer`. Needs the lock; throws (OSError when the wake-up descriptor cannot be
// duplicated, RuntimeError when the system refuses a thread; no thread exists then).
void start_consumer(SyncDispatcherObject* self);

// Tells the consumer thread to leave its loop at its next check. No lock needed.
void stop_consumer(SyncDispatcherObject* self) noexcept;

// Waits for a consumer thread that is not detached, with the lock released; the consumer
// itself (closing from its callback, or dropping the last reference) detaches instead of
// waiting for itself, and the child of a fork() forgets its parent's thread. Needs the lock.
void join_consumer(SyncDispatcherObject* self);

}  // namespace quillane
}  // namespace zorva
