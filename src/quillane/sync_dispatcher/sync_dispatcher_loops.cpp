// SyncDispatcher's consumer thread. It works without the interpreter lock and takes it
// once per record, through one thread state made when the thread starts and deleted when
// it leaves: making a thread state per record (PyGILState_Ensure) would cost far more
// than the record itself.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <thread>

#include "frame/error.hpp"
#include "frame/ref.hpp"
#include "quillane/notify/notify.hpp"
#include "quillane/quillane.hpp"
#include "quillane/sync_dispatcher/sync_dispatcher.hpp"
#include "wait.hpp"

namespace zorva::quillane {

namespace {

using frame::Ref;

enum class Loop { try_pop, try_pop_var, pop, pop_var };

// What each consumer loop does: whether it sleeps on the notification socket, and whether
// it gives a record back to the queue only after the callback (only __pop, whose records
// stay in place until released) rather than as soon as the record is copied; and the
// queue entries it takes records with: kTakeNow never waits, kTake is the one it waits in
// when it does not sleep on the socket.
template <Loop L>
struct LoopTraits;
template <>
struct LoopTraits<Loop::try_pop> {
    static constexpr bool kSocketWait = true;
    static constexpr bool kReleaseAfterCallback = false;
    static constexpr const char* kName = "zorva.utils.quillane.quillane.SyncDispatcher._SyncDispatcher__try_pop";
    static constexpr auto kTake = &SPSCQueueVTable::try_pop;
    static constexpr auto kTakeNow = &SPSCQueueVTable::try_pop;
};
template <>
struct LoopTraits<Loop::try_pop_var> {
    static constexpr bool kSocketWait = true;
    static constexpr bool kReleaseAfterCallback = false;
    static constexpr const char* kName = "zorva.utils.quillane.quillane.SyncDispatcher._SyncDispatcher__try_pop_var";
    static constexpr auto kTake = &SPSCQueueVTable::try_pop_var;
    static constexpr auto kTakeNow = &SPSCQueueVTable::try_pop_var;
};
template <>
struct LoopTraits<Loop::pop> {
    static constexpr bool kSocketWait = false;
    static constexpr bool kReleaseAfterCallback = true;
    static constexpr const char* kName = "zorva.utils.quillane.quillane.SyncDispatcher._SyncDispatcher__pop";
    static constexpr auto kTake = &SPSCQueueVTable::pop;
    static constexpr auto kTakeNow = &SPSCQueueVTable::try_pop;
};
template <>
struct LoopTraits<Loop::pop_var> {
    static constexpr bool kSocketWait = false;
    static constexpr bool kReleaseAfterCallback = false;
    static constexpr const char* kName = "zorva.utils.quillane.quillane.SyncDispatcher._SyncDispatcher__pop_var";
    static constexpr auto kTake = &SPSCQueueVTable::pop_var;
    static constexpr auto kTakeNow = &SPSCQueueVTable::try_pop_var;
};

// Copies the record into a new bytes object and calls the callback with it. Unless the
// loop gives records back only after their callback (__pop), the record goes back to the
// queue as soon as it is copied: a consumer holding the oldest record through a slow
// callback would otherwise make an overwriting queue refuse pushes instead of discarding.
// Needs the lock; false with the exception pending.
template <Loop L>
bool deliver(PyObject* callback, SPSCQueueObject* q, const char* data, std::size_t len) {
    Ref record = Ref::steal(PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(len)));
    if constexpr (!LoopTraits<L>::kReleaseAfterCallback) state.queue_vtable->release(q);
    if (!record) return false;
    Ref result = Ref::steal(PyObject_CallOneArg(callback, record.get()));
    return static_cast<bool>(result);
}

// Takes wake-up datagrams off the socket, up to a batch in one call: with `wait`, sleeps
// until at least one arrives and takes those already queued behind it; without, takes
// only those already there. Each datagram follows a record that was stored before it was
// sent, and the loop looks at the queue after this returns, so taking several at once
// loses no wake-up. Answers how many were taken. No lock held.
int take_datagrams(PlatformSocket fd, bool wait) noexcept {
    return receive_datagrams(fd, wait ? MSG_WAITFORONE : MSG_DONTWAIT);
}

// What a loop works with, taken from the dispatcher under the lock before it starts: the
// loop never reads the dispatcher's fields again, except the stop flag it is given.
struct LoopInputs {
    Ref callback;
    Ref queue;
    // A descriptor of the loop's own on the wake-up socket (socket modes), so that close()
    // may give the dispatcher's back to the system at any time.
    PlatformSocket wake = -1;
    // The dispatcher's wake-up gate, which the loop lowers while it drains (socket modes).
    std::shared_ptr<WakeGate> gate;
    long long poll_ns = 0;

    LoopInputs() = default;
    LoopInputs(const LoopInputs&) = delete;
    LoopInputs& operator=(const LoopInputs&) = delete;
    // Needs the lock (the references).
    ~LoopInputs() {
        if (wake != -1) ::close(wake);
    }
};

// Fills `in` from the dispatcher. Needs the lock; false with an OSError pending when the
// descriptor cannot be duplicated. _fd is read atomically: close() retires it before it
// closes the socket, and closes the socket only with the lock held.
bool take_inputs(SyncDispatcherObject* self, bool socket_wait, LoopInputs& in) {
    in.callback = Ref::borrow(self->_callback);
    in.queue = Ref::borrow(self->_q);
    in.gate = self->_wake;
    in.poll_ns = self->_poll_ns;
    if (!socket_wait) return true;
    const PlatformSocket fd = std::atomic_ref<PlatformSocket>(self->_fd).load(std::memory_order_seq_cst);
    if (fd == -1) return true;
    in.wake = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (in.wake == -1) {
        PyErr_SetFromErrno(PyExc_OSError);
        return false;
    }
    return true;
}

std::int64_t now_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Tries take() for up to poll_ns before the caller may sleep: kOk with a record, or the
// last result once the time is up or `running` was cleared. No lock held.
template <class Take>
int poll_for(long long poll_ns, const std::atomic<bool>& running, Take take) {
    int result = take();
    if (result == spsc_queue::kOk || poll_ns <= 0) return result;
    const std::int64_t deadline = now_ns() + poll_ns;
    for (;;) {
        // The clock is read every few tries only: a try costs far less.
        for (int i = 0; i < 16; ++i) {
            ring::cpu_relax();
            if ((result = take()) == spsc_queue::kOk) return result;
        }
        if (!running.load(std::memory_order_relaxed) || now_ns() >= deadline) return result;
    }
}

// Sleeps on the wake-up socket once the gate says so and a last look found the queue still
// empty (the hand-shake of notify/wake_gate.hpp); kOk when that look found a record. Either way
// the gate is down again on return: the loop drains before it comes back here. No lock.
//
// Datagrams left over from earlier pushes are taken first, while the gate is still down:
// each would end the sleep at once, and the consumer, back with nothing to do, would raise
// the gate again, so that a producer pushing meanwhile sends yet more of them. A
// consumer that runs ahead of its producer would keep the producer paying for a datagram
// per record that way.
//
// One of those may be close()'s own wake-up, which it sends after it cleared `running`:
// the flag is looked at once more before the sleep.
template <class Take>
int sleep_on_socket(const LoopInputs& in, const std::atomic<bool>& running, Take take) {
    WakeGate& gate = *in.gate;
    while (take_datagrams(in.wake, false) > 0) {
    }
    int result = take();
    if (result == spsc_queue::kOk) return result;
    consumer_pause();
    const bool safe = announce_sleep(gate);
    consumer_pause();
    result = take();
    if (result != spsc_queue::kOk && running.load(std::memory_order_acquire)) {
        consumer_pause();
        if (safe) {
            take_datagrams(in.wake, true);
        } else {
            pollfd watched{in.wake, POLLIN, 0};
            if (::poll(&watched, 1, static_cast<int>(kUnsafeSleep.count())) > 0) take_datagrams(in.wake, false);
        }
    }
    begin_drain(gate);
    return result;
}

// The loop itself, until `running` is cleared or the callback fails. Called and returns
// with ts attached (the lock held).
template <Loop L>
void consume(const LoopInputs& in, const std::atomic<bool>& running, PyThreadState* ts) {
    using T = LoopTraits<L>;
    // Nothing to wait on: not initialised, or (socket mode) no endpoint, or already closed.
    if (in.queue.get() == Py_None || (T::kSocketWait && in.wake == -1)) return;
    SPSCQueueObject* q = as_queue(in.queue.get());
    const char* data = nullptr;
    std::size_t len = 0;
    const auto take = [&] { return (state.queue_vtable->*T::kTakeNow)(q, &data, &len); };
    PyEval_SaveThread();
    if constexpr (T::kSocketWait) begin_drain(*in.gate);
    for (;;) {
        if (!running.load(std::memory_order_acquire)) break;
        int result = poll_for(in.poll_ns, running, take);
        if (result != spsc_queue::kOk) {
            if constexpr (T::kSocketWait) {
                result = sleep_on_socket(in, running, take);
            } else if (result == spsc_queue::kWrongForm) {
                // The producer uses the other record form: nothing will ever arrive,
                // so wait for close() without burning a core.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            } else {
                result = (state.queue_vtable->*T::kTake)(q, &data, &len);
            }
            if (result != spsc_queue::kOk) continue;
        }
        PyEval_RestoreThread(ts);
        if (!deliver<L>(in.callback.get(), q, data, len)) {
            // The record whose delivery failed is not released (the loop ends here).
            frame::report_unraisable(T::kName);
            if constexpr (T::kSocketWait) end_consuming(*in.gate);
            return;
        }
        PyEval_SaveThread();
        if constexpr (T::kReleaseAfterCallback) state.queue_vtable->release(q);
    }
    if constexpr (T::kSocketWait) end_consuming(*in.gate);
    PyEval_RestoreThread(ts);
}

// A method-table entry: the loop on the calling thread with a thread state of its own,
// stopped by the dispatcher's own flag (the caller keeps the dispatcher alive).
template <Loop L>
void loop_entry(SyncDispatcherObject* self) {
    PyThreadState* ts = PyThreadState_New(state.interpreter);
    if (!ts) return;
    PyEval_RestoreThread(ts);
    {
        LoopInputs in;
        if (take_inputs(self, LoopTraits<L>::kSocketWait, in)) {
            consume<L>(in, self->_running, ts);
        } else {
            frame::report_unraisable(LoopTraits<L>::kName);
        }
    }
    PyThreadState_Clear(ts);
    PyThreadState_DeleteCurrent();
}

using ConsumeFn = void (*)(const LoopInputs&, const std::atomic<bool>&, PyThreadState*);

// The body of the thread that setup starts; it owns `in` and shares `link` with the
// dispatcher, of which it knows nothing else.
void thread_main(std::shared_ptr<SyncConsumerLink> link, LoopInputs* in, ConsumeFn run,
                 std::promise<void> made) noexcept {
    PyThreadState* ts = PyThreadState_New(state.interpreter);
    made.set_value();
    if (!ts) {
        PyGILState_STATE gil = PyGILState_Ensure();
        delete in;
        link->active.store(false);
        PyGILState_Release(gil);
        return;
    }
    PyEval_RestoreThread(ts);
    run(*in, link->running, ts);
    // May drop the last references to the callback and the queue.
    delete in;
    link->active.store(false);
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

bool consumer_active(const SyncDispatcherObject* self) {
    return self->_consumer && self->_consumer->owner == ::getpid() && self->_consumer->active.load();
}

void start_consumer(SyncDispatcherObject* self) {
    auto in = std::make_unique<LoopInputs>();
    if (!take_inputs(self, self->nonblocking != 0, *in)) throw frame::PythonError();
    auto link = std::make_shared<SyncConsumerLink>(self->_running.load());
    std::promise<void> made;
    std::future<void> thread_state_made = made.get_future();
    self->_thread = std::thread(thread_main, link, in.get(), consume_for(self), std::move(made));
    in.release();  // the thread's now, and perhaps already deleted
    self->_consumer = std::move(link);
    if (self->detach) self->_thread.detach();
    // The thread makes its thread state before setup returns: made later, it could come
    // after the interpreter has begun to finalize (a setup just before exit), which is a
    // fatal error. Once made, a late thread is held at its next lock like a daemon thread.
    Py_BEGIN_ALLOW_THREADS
    thread_state_made.wait();
    Py_END_ALLOW_THREADS
}

void stop_consumer(SyncDispatcherObject* self) noexcept {
    if (self->_consumer) self->_consumer->running.store(false, std::memory_order_release);
}

void join_consumer(SyncDispatcherObject* self) {
    if (self->_consumer && self->_consumer->owner != ::getpid()) {
        // A copy made by fork(): the handle names a thread of the parent. It is dropped
        // as it stands, neither joined (that would wait for ever) nor detached.
        new (&self->_thread) std::thread();
        self->_consumer.reset();
        return;
    }
    if (!self->_thread.joinable()) return;
    // Once the interpreter finalizes, only this thread gets the lock, which the consumer
    // needs to leave its loop: it is left to end with the process, as a daemon thread is.
    if (self->_thread.get_id() == std::this_thread::get_id() || Py_IsFinalizing()) {
        self->_thread.detach();
        return;
    }
    std::thread thread = std::move(self->_thread);
    Py_BEGIN_ALLOW_THREADS
    thread.join();
    Py_END_ALLOW_THREADS
}

}  // namespace zorva::quillane
