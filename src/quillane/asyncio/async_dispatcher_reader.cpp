// AsyncDispatcher's reader coroutines. They run on the loop that called setup, with the
// interpreter lock held; popping, copying and calling stay in C++, and only the callback's
// awaitable, the wake-up receive and the periodic yield go through the loop.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "frame/call.hpp"
#include "frame/coroutine.hpp"
#include "frame/error.hpp"
#include "frame/fastcall.hpp"
#include "quillane/asyncio/async_dispatcher.hpp"
#include "quillane/asyncio/async_support.hpp"
#include "quillane/notify/notify.hpp"
#include "quillane/notify/wake_gate.hpp"
#include "quillane/quillane.hpp"

namespace zorva::quillane {

namespace {

using frame::check_ref;
using frame::Ref;

// Every 128th delivery yields to the loop once, so a producer that keeps the queue full
// cannot starve the loop's other tasks (a batch counts its records, and yields once it
// passes a multiple of 128).
constexpr unsigned kYieldMask = 127;
// The most records handed to a batch callback in one list.
constexpr unsigned kBatchLimit = 1024;

AsyncDispatcherObject* as_dispatcher(PyObject* obj) { return reinterpret_cast<AsyncDispatcherObject*>(obj); }

// Takes every wake-up datagram already waiting on fd without blocking; true when there
// was at least one. Each datagram follows a record stored before it was sent, so the
// caller tries the queue again afterwards and loses no wake-up; a receive through the
// loop is then needed only when nothing is waiting. Needs the lock: close() closes the
// socket only with the lock held, after retiring _fd, so fd stays open while it is held.
bool drain_waiting(PlatformSocket fd) noexcept { return receive_datagrams(fd, MSG_DONTWAIT) > 0; }

std::int64_t now_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Lowers the gate while the reader runs and raises it again however the reader ends
// (finished, failed, cancelled or closed), so that whoever reads next is woken for every
// record. Holds the gate itself: the coroutine lets go of its arguments on its own time.
struct GateHeld {
    std::shared_ptr<WakeGate> gate;
    explicit GateHeld(std::shared_ptr<WakeGate> g) : gate(std::move(g)) { begin_drain(*gate); }
    GateHeld(const GateHeld&) = delete;
    GateHeld& operator=(const GateHeld&) = delete;
    ~GateHeld() { end_consuming(*gate); }
};

// A new awaitable of asyncio.sleep(seconds).
Ref sleep_for(PyObject* seconds) {
    Ref sleep = asyncio_attr(state.names.sleep);
    return check_ref(PyObject_CallOneArg(sleep.get(), seconds));
}

// args: self, loop, sock. The delivery counter lives in the frame, so it runs across
// wake-ups.
template <bool Variable>
frame::Coroutine reader_body(const frame::CoroutineArgs& args) {
    AsyncDispatcherObject* self = as_dispatcher(args[0]);
    PyObject* loop = args[1];
    PyObject* sock = args[2];
    // The descriptor of the socket this reader waits on; read directly only while it is
    // still the dispatcher's live endpoint.
    int sock_fd = PyObject_AsFileDescriptor(sock);
    if (sock_fd < 0) {
        PyErr_Clear();
        sock_fd = -1;
    }
    GateHeld held(self->_wake);
    WakeGate& gate = *held.gate;
    const long long poll_ns = self->_poll_ns;
    const bool batch = self->_batch != 0;
    std::int64_t poll_deadline = 0;  // of the poll under way, 0 when none is
    unsigned delivered = 0;
    for (;;) {
        if (!self->_running.load(std::memory_order_acquire)) co_return Ref::borrow(Py_None);
        const char* data = nullptr;
        std::size_t len = 0;
        SPSCQueueObject* queue = self->_q != Py_None ? as_queue(self->_q) : nullptr;
        const auto take = [&] {
            if (!queue) return kNoQueue;
            return Variable ? state.queue_vtable->try_pop_var(queue, &data, &len) : state.queue_vtable->try_pop(queue, &data, &len);
        };
        int taken = take();
        if (taken != spsc_queue::kOk) {
            if (poll_ns > 0) {
                // Poll through the loop, so that its other tasks run meanwhile.
                const std::int64_t now = now_ns();
                if (poll_deadline == 0) poll_deadline = now + poll_ns;
                if (now < poll_deadline) {
                    Ref slept = sleep_for(state.names.zero);
                    Ref done = co_await frame::await_on(slept.get());
                    continue;
                }
            }
            poll_deadline = 0;
            const PlatformSocket live = std::atomic_ref<PlatformSocket>(self->_fd).load(std::memory_order_seq_cst);
            const bool own_socket = live != -1 && live == sock_fd;
            // Datagrams left over from earlier pushes go first, while the gate is down:
            // each would end the next receive at once, and the reader, back with nothing
            // to do, would raise the gate again for a producer to send yet more of them.
            if (own_socket) {
                while (drain_waiting(live)) {
                }
                taken = take();
            }
        }
        if (taken != spsc_queue::kOk) {
            consumer_pause();
            const bool safe = announce_sleep(gate);
            consumer_pause();
            taken = take();
            if (taken != spsc_queue::kOk) {
                consumer_pause();
                const PlatformSocket live =
                    std::atomic_ref<PlatformSocket>(self->_fd).load(std::memory_order_seq_cst);
                // The leftovers taken above may have held close()'s own wake-up, which it
                // sends after it cleared _running.
                if ((live != -1 && live == sock_fd && drain_waiting(live)) ||
                    !self->_running.load(std::memory_order_acquire)) {
                    begin_drain(gate);
                    continue;
                }
                if (safe) {
                    Ref receive = call_method(loop, state.names.sock_recv, {sock, state.names.one});
                    Ref received = co_await frame::await_on(receive.get());
                } else {
                    Ref slept = sleep_for(state.names.unsafe_sleep);
                    Ref done = co_await frame::await_on(slept.get());
                }
                begin_drain(gate);
                continue;
            }
            begin_drain(gate);
        }
        poll_deadline = 0;
        Ref awaitable;
        unsigned records = 1;
        {
            // The slot goes back to the producer as soon as the record is copied, not
            // only at the next pop, which waits for the callback.
            Ref record = Ref::steal(PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(len)));
            state.queue_vtable->release(queue);
            if (!record) throw frame::PythonError{};
            if (batch) {
                // Every record stored by now, up to a bound, in one list and one call.
                Ref list = check_ref(PyList_New(0));
                for (;;) {
                    if (PyList_Append(list.get(), record.get()) < 0) throw frame::PythonError{};
                    if (records == kBatchLimit || take() != spsc_queue::kOk) break;
                    record = Ref::steal(PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(len)));
                    state.queue_vtable->release(queue);
                    if (!record) throw frame::PythonError{};
                    ++records;
                }
                record = std::move(list);
            }
            Ref callback = Ref::borrow(self->_callback);
            awaitable = check_ref(PyObject_CallOneArg(callback.get(), record.get()));
        }
        Ref result = co_await frame::await_on(awaitable.get());
        const unsigned before = delivered;
        delivered = (delivered + records) & kYieldMask;
        if (delivered <= before) {
            Ref slept = sleep_for(state.names.zero);
            Ref done = co_await frame::await_on(slept.get());
        }
    }
}

template <bool Variable>
PyObject* reader_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return frame::guard<PyObject*>(nullptr, [&] {
        static const char* const parameters[] = {"loop", "sock"};
        const frame::Signature sig{Variable ? "__reader_var" : "__reader", parameters, 2};
        PyObject* values[2] = {};
        frame::bind_arguments(sig, args, nargs, kwnames, values);
        const auto [loop, sock] = values;
        return frame::check(frame::make_coroutine(state.readers[Variable], reader_body<Variable>, {self, loop, sock}));
    });
}

}  // namespace

PyObject* async_dispatcher_reader(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return reader_method<false>(self, args, nargs, kwnames);
}
PyObject* async_dispatcher_reader_var(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return reader_method<true>(self, args, nargs, kwnames);
}

void init_async_dispatcher_readers() {
    state.readers[false] = {frame::intern("__reader"), frame::intern("AsyncDispatcher.__reader")};
    state.readers[true] = {frame::intern("__reader_var"), frame::intern("AsyncDispatcher.__reader_var")};
}

}  // namespace zorva::quillane
