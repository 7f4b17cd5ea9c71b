// SyncDispatcher's consumer thread. It works without the interpreter lock and takes it
// once per record, through one thread state made when the thread starts and deleted when
// it leaves: making a thread state per record (PyGILState_Ensure) would cost far more
// than the record itself.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "frame/error.hpp"
#include "frame/ref.hpp"
#include "notify.hpp"
#include "quillane.hpp"
#include "sync_dispatcher.hpp"

namespace zorva::quillane {

namespace {

using frame::Ref;

enum class Loop { try_pop, try_pop_var, pop, pop_var };

template <Loop L>
struct LoopTraits;
template <>
struct LoopTraits<Loop::try_pop> {
    static constexpr bool kSocketWait = true;
    static constexpr bool kRelease = false;
    static constexpr const char* kName = "zorva.utils.quillane.quillane.SyncDispatcher._SyncDispatcher__try_pop";
    static int take(SPSCQueueObject* q, const char** d, std::size_t* n) { return queue_vtable->try_pop(q, d, n); }
};
template <>
struct LoopTraits<Loop::try_pop_var> {
    static constexpr bool kSocketWait = true;
    static constexpr bool kRelease = false;
    static constexpr const char* kName = "zorva.utils.quillane.quillane.SyncDispatcher._SyncDispatcher__try_pop_var";
    static int take(SPSCQueueObject* q, const char** d, std::size_t* n) { return queue_vtable->try_pop_var(q, d, n); }
};
template <>
struct LoopTraits<Loop::pop> {
    static constexpr bool kSocketWait = false;
    static constexpr bool kRelease = true;
    static constexpr const char* kName = "zorva.utils.quillane.quillane.SyncDispatcher._SyncDispatcher__pop";
    static int take(SPSCQueueObject* q, const char** d, std::size_t* n) { return queue_vtable->pop(q, d, n); }
};
template <>
struct LoopTraits<Loop::pop_var> {
    static constexpr bool kSocketWait = false;
    static constexpr bool kRelease = false;
    static constexpr const char* kName = "zorva.utils.quillane.quillane.SyncDispatcher._SyncDispatcher__pop_var";
    static int take(SPSCQueueObject* q, const char** d, std::size_t* n) { return queue_vtable->pop_var(q, d, n); }
};

// Copies the record into a new bytes object and calls the callback with it. Needs the
// lock; false with the exception pending.
bool deliver(PyObject* callback, const char* data, std::size_t len) {
    Ref record = Ref::steal(PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(len)));
    if (!record) return false;
    Ref result = Ref::steal(PyObject_CallOneArg(callback, record.get()));
    return static_cast<bool>(result);
}

// Sleeps until at least one wake-up datagram arrives and takes every one already queued
// behind it (up to a batch) in the same call. Each datagram follows a record that was
// stored before it was sent, and the loop drains the queue after this returns, so taking
// several at once loses no wake-up; it spares a receive per record when the consumer runs
// behind. No lock held.
void wait_for_datagrams(PlatformSocket fd) noexcept {
    constexpr unsigned kBatch = 64;
    char bytes[kBatch];
    iovec iov[kBatch];
    mmsghdr messages[kBatch] = {};
    for (unsigned i = 0; i < kBatch; ++i) {
        iov[i] = {&bytes[i], 1};
        messages[i].msg_hdr.msg_iov = &iov[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    (void)::recvmmsg(fd, messages, kBatch, MSG_WAITFORONE, nullptr);
}

// The loop itself. Called with ts made and not attached; returns with ts attached (the
// lock held), so that the caller can drop what it holds before deleting ts.
template <Loop L>
void consume(SyncDispatcherObject* self, PyThreadState* ts) {
    using T = LoopTraits<L>;
    PyEval_RestoreThread(ts);
    // The callback and the queue are fixed for the life of the loop.
    Ref callback = Ref::borrow(self->_callback);
    Ref queue = Ref::borrow(self->_q);
    // The loop waits on a descriptor of its own, so that close() may give the dispatcher's
    // back to the system at any time. Read under the lock: close() retires _fd before it
    // closes the socket, and closes the socket only with the lock held.
    PlatformSocket wake = -1;
    if constexpr (T::kSocketWait) {
        const PlatformSocket fd = std::atomic_ref<PlatformSocket>(self->_fd).load(std::memory_order_seq_cst);
        if (fd != -1) {
            wake = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (wake == -1) {
                PyErr_SetFromErrno(PyExc_OSError);
                frame::report_unraisable(T::kName);
                return;
            }
        }
    }
    // Nothing to wait on: not initialised, or (socket mode) no endpoint, or already closed.
    const bool runnable = queue.get() != Py_None && (!T::kSocketWait || wake != -1);
    if (runnable) {
        SPSCQueueObject* q = as_queue(queue.get());
        PyEval_SaveThread();
        bool attached = false;
        for (;;) {
            if (!self->_running.load(std::memory_order_acquire)) break;
            const char* data = nullptr;
            std::size_t len = 0;
            const int result = T::take(q, &data, &len);
            if (result != spsc_queue::kOk) {
                if constexpr (T::kSocketWait) {
                    wait_for_datagrams(wake);
                } else if (result == spsc_queue::kWrongForm) {
                    // The producer uses the other record form: nothing will ever arrive,
                    // so wait for close() without burning a core.
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                continue;
            }
            PyEval_RestoreThread(ts);
            if (!deliver(callback.get(), data, len)) {
                // The record whose delivery failed is not released (the loop ends here).
                frame::report_unraisable(T::kName);
                attached = true;
                break;
            }
            PyEval_SaveThread();
            if constexpr (T::kRelease) queue_vtable->release(q);
        }
        if (!attached) PyEval_RestoreThread(ts);
    }
    if (wake != -1) ::close(wake);
}

// A method-table entry: the loop on the calling thread with a thread state of its own.
template <Loop L>
void loop_entry(SyncDispatcherObject* self) {
    PyThreadState* ts = PyThreadState_New(state.interpreter);
    if (!ts) return;
    consume<L>(self, ts);
    PyThreadState_Clear(ts);
    PyThreadState_DeleteCurrent();
}

using ConsumeFn = void (*)(SyncDispatcherObject*, PyThreadState*);

// The body of the thread that setup starts; `self` arrives with a reference for it.
void thread_main(SyncDispatcherObject* self, ConsumeFn run) noexcept {
    PyThreadState* ts = PyThreadState_New(state.interpreter);
    if (!ts) {
        PyGILState_STATE gil = PyGILState_Ensure();
        self->_consumer_active = 0;
        Py_DECREF(self);
        PyGILState_Release(gil);
        return;
    }
    run(self, ts);
    self->_consumer_active = 0;
    // May be the last reference: the dispatcher is then closed and freed right here, and
    // its close() detaches this thread rather than wait for it.
    Py_DECREF(self);
    PyThreadState_Clear(ts);
    PyThreadState_DeleteCurrent();
}

ConsumeFn consume_for(const SyncDispatcherObject* self) {
    if (self->nonblocking) return self->variable_size ? consume<Loop::try_pop_var> : consume<Loop::try_pop>;
    return self->variable_size ? consume<Loop::pop_var> : consume<Loop::pop>;
}

}  // namespace

void try_pop_loop(SyncDispatcherObject* self) { loop_entry<Loop::try_pop>(self); }
void try_pop_var_loop(SyncDispatcherObject* self) { loop_entry<Loop::try_pop_var>(self); }
void pop_loop(SyncDispatcherObject* self) { loop_entry<Loop::pop>(self); }
void pop_var_loop(SyncDispatcherObject* self) { loop_entry<Loop::pop_var>(self); }

void start_consumer(SyncDispatcherObject* self) {
    const ConsumeFn run = consume_for(self);
    Py_INCREF(self);
    self->_consumer_active = 1;
    try {
        self->_thread = std::thread(thread_main, self, run);
    } catch (...) {
        self->_consumer_active = 0;
        Py_DECREF(self);  // the caller holds another
        throw;
    }
    if (self->detach) self->_thread.detach();
}

void join_consumer(SyncDispatcherObject* self) {
    if (!self->_thread.joinable()) return;
    if (self->_thread.get_id() == std::this_thread::get_id()) {
        self->_thread.detach();
        return;
    }
    std::thread thread = std::move(self->_thread);
    Py_BEGIN_ALLOW_THREADS
    thread.join();
    Py_END_ALLOW_THREADS
}

}  // namespace zorva::quillane
