// AsyncQueue's coroutine methods: push_buf, push_obj, push_str, pop, __dispatch and
// shutdown. Their bodies run on the queue's loop with the interpreter lock held; the
// record path (try_push, try_pop and the bytes copy) stays in C++.
#include "frame/coroutine.hpp"
#include "frame/error.hpp"
#include "frame/fastcall.hpp"
#include "quillane/asyncio/async_queue.hpp"
#include "quillane/asyncio/async_support.hpp"
#include "quillane/quillane.hpp"

namespace zorva::quillane {

namespace {

using frame::check_ref;
using frame::Ref;

// name and qualified name, by QueueCoroutine
constexpr const char* kCoroutineNames[kQueueCoroutines][2] = {
    {"push_buf", "AsyncQueue.push_buf"},
    {"push_obj", "AsyncQueue.push_obj"},
    {"push_str", "AsyncQueue.push_str"},
    {"pop", "AsyncQueue.pop"},
    {"__dispatch", "AsyncQueue.__dispatch"},
    {"shutdown", "AsyncQueue.shutdown"},
};

AsyncQueueObject* as_async_queue(PyObject* obj) { return reinterpret_cast<AsyncQueueObject*>(obj); }

SPSCQueueObject* queue_of(AsyncQueueObject* self) {
    if (self->_q == Py_None) frame::raise(PyExc_RuntimeError, "AsyncQueue is not initialised: its __init__ did not run");
    return as_queue(self->_q);
}

// A record taken from the queue, copied at once and its slot given back, so that a queue
// of capacity n holds n messages again as soon as the consumer has its copy.
Ref take(AsyncQueueObject* self) {
    SPSCQueueObject* queue = queue_of(self);
    const char* data = nullptr;
    std::size_t len = 0;
    if (state.queue_vtable->try_pop(queue, &data, &len) != spsc_queue::kOk) return {};
    Ref record = Ref::steal(PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(len)));
    state.queue_vtable->release(queue);
    if (!record) throw frame::PythonError{};
    return record;
}

// A buffer held for as long as the coroutine frame that owns it.
struct HeldBuffer {
    Py_buffer view{};
    HeldBuffer() = default;
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    ~HeldBuffer() {
        if (view.obj) PyBuffer_Release(&view);
    }
};

// Whether the notify step could neither wake anyone nor have to wait for the lock: the
// lock is free with no live acquirer queued, and every waiter of the condition has been
// woken already. Every consumer of this queue is then either past its wake-up (it will
// try the queue again before it waits) or not waiting at all, so the step changes nothing
// and a push may skip it. Reads asyncio's own attributes; anything unexpected (another
// Lock or Condition) answers false and the step runs. Needs the lock; never raises.
bool notify_changes_nothing(AsyncQueueObject* self) {
    // 1: some waiter is live; 0: none; -1: failed.
    auto live = [](PyObject* waiters, PyObject* test) {
        if (waiters == Py_None) return 0;
        const Py_ssize_t size = PyObject_Size(waiters);
        if (size <= 0) return size < 0 ? -1 : 0;
        Ref iterator = Ref::steal(PyObject_GetIter(waiters));
        if (!iterator) return -1;
        while (Ref future = Ref::steal(PyIter_Next(iterator.get()))) {
            Ref state = Ref::steal(PyObject_CallMethodNoArgs(future.get(), test));
            if (!state) return -1;
            if (state.get() != Py_True) return 1;
        }
        return PyErr_Occurred() ? -1 : 0;
    };
    bool answer = false;
    Ref locked = Ref::steal(PyObject_GetAttr(self->_lock, state.names.locked));
    if (locked && locked.get() == Py_False) {
        Ref lock_waiters = Ref::steal(PyObject_GetAttr(self->_lock, state.names.waiters));
        Ref cond_waiters = lock_waiters ? Ref::steal(PyObject_GetAttr(self->_notify_cond, state.names.waiters)) : Ref{};
        answer = cond_waiters && live(lock_waiters.get(), state.names.cancelled) == 0 &&
                 live(cond_waiters.get(), state.names.done) == 0;
    }
    if (PyErr_Occurred()) PyErr_Clear();
    return answer;
}

// The three push bodies differ only in how msg becomes bytes; the source is held by the
// frame, so it is released when the coroutine ends, whichever way it ends.
// args: self, msg.
template <QueueCoroutine W>
frame::Coroutine push_body(const frame::CoroutineArgs& args) {
    AsyncQueueObject* self = as_async_queue(args[0]);
    PyObject* msg = args[1];
    HeldBuffer buffer;
    Ref holder;
    const char* data = nullptr;
    std::size_t len = 0;
    if constexpr (W == kPushBuf) {
        frame::check(PyObject_GetBuffer(msg, &buffer.view, PyBUF_SIMPLE));
        data = static_cast<const char*>(buffer.view.buf);
        len = static_cast<std::size_t>(buffer.view.len);
    } else if constexpr (W == kPushObj) {
        holder = check_ref(PyObject_Bytes(msg));
        data = PyBytes_AS_STRING(holder.get());
        len = static_cast<std::size_t>(PyBytes_GET_SIZE(holder.get()));
    } else {
        if (!PyUnicode_Check(msg)) {
            frame::raise(PyExc_TypeError, "expected str, %.200s found", Py_TYPE(msg)->tp_name);
        }
        Py_ssize_t size = 0;
        data = PyUnicode_AsUTF8AndSize(msg, &size);
        if (!data) throw frame::PythonError{};
        len = static_cast<std::size_t>(size);
    }
    // A refused record (a full queue) is dropped without a word, as the queue's own
    // non-waiting push does.
    if (state.queue_vtable->try_push(queue_of(self), data, len) > 0 && !notify_changes_nothing(self)) {
        Ref cond = Ref::borrow(self->_notify_cond);
        Ref step = condition_step(cond.get(), state.names.notify, false);
        Ref done = co_await frame::await_on(step.get());
    }
    co_return Ref::borrow(Py_None);
}

// args: self.
frame::Coroutine pop_body(const frame::CoroutineArgs& args) {
    AsyncQueueObject* self = as_async_queue(args[0]);
    for (;;) {
        if (Ref record = take(self)) co_return record;
        Ref cond = Ref::borrow(self->_notify_cond);
        Ref step = condition_step(cond.get(), state.names.wait, true);
        Ref done = co_await frame::await_on(step.get());
    }
}

// args: self. Ends only by cancellation or by the callback's exception.
frame::Coroutine dispatch_body(const frame::CoroutineArgs& args) {
    AsyncQueueObject* self = as_async_queue(args[0]);
    for (;;) {
        if (Ref record = take(self)) {
            Ref callback = Ref::borrow(self->_callback);
            Ref awaitable = check_ref(PyObject_CallOneArg(callback.get(), record.get()));
            record.reset();
            Ref result = co_await frame::await_on(awaitable.get());
            continue;
        }
        Ref cond = Ref::borrow(self->_notify_cond);
        Ref step = condition_step(cond.get(), state.names.wait, true);
        Ref done = co_await frame::await_on(step.get());
    }
}

// Whether the task running the caller has been asked to cancel: its CancelledError must
// then reach it, or asyncio.timeout, TaskGroup and every cancelling caller would hang.
bool caller_cancelling() {
    Ref current_task = asyncio_attr(state.names.current_task);
    Ref task = check_ref(PyObject_CallNoArgs(current_task.get()));
    if (task.get() == Py_None) return false;
    Ref count = call_method(task.get(), state.names.cancelling);
    return frame::check(PyObject_IsTrue(count.get())) != 0;
}

// args: self.
frame::Coroutine shutdown_body(const frame::CoroutineArgs& args) {
    AsyncQueueObject* self = as_async_queue(args[0]);
    {
        Ref cond = Ref::borrow(self->_notify_cond);
        Ref step = condition_step(cond.get(), state.names.notify_all, false);
        Ref done = co_await frame::await_on(step.get());
    }
    if (self->_task == Py_None) co_return Ref::borrow(Py_None);
    Ref task = Ref::borrow(self->_task);
    Ref cancelled = call_method(task.get(), state.names.cancel);
    Ref failure;
    try {
        Ref result = co_await frame::await_on(task.get());
    } catch (const frame::PythonError&) {
        failure = Ref::steal(PyErr_GetRaisedException());
    }
    if (failure) {
        Ref cancelled_error = asyncio_attr(state.names.CancelledError);
        if (!PyErr_GivenExceptionMatches(failure.get(), cancelled_error.get()) || caller_cancelling()) {
            PyErr_SetRaisedException(failure.release());
            throw frame::PythonError{};
        }
    }
    co_return Ref::borrow(Py_None);
}

PyObject* start(QueueCoroutine which, frame::Coroutine (*body)(const frame::CoroutineArgs&),
                std::initializer_list<PyObject*> args) {
    return frame::make_coroutine(state.queue_coroutines[which], body, args);
}

template <QueueCoroutine W>
PyObject* push_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return frame::guard<PyObject*>(nullptr, [&] {
        static const char* const parameters[] = {"msg"};
        const frame::Signature sig{kCoroutineNames[W][0], parameters, 1};
        PyObject* msg = nullptr;
        frame::bind_arguments(sig, args, nargs, kwnames, &msg);
        return start(W, push_body<W>, {self, msg});
    });
}

}  // namespace

PyObject* async_queue_push_buf(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return push_method<kPushBuf>(self, args, nargs, kwnames);
}
PyObject* async_queue_push_obj(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return push_method<kPushObj>(self, args, nargs, kwnames);
}
PyObject* async_queue_push_str(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return push_method<kPushStr>(self, args, nargs, kwnames);
}
PyObject* async_queue_pop(PyObject* self, PyObject*) { return start(kPop, pop_body, {self}); }
PyObject* async_queue_dispatch(PyObject* self, PyObject*) { return start(kDispatch, dispatch_body, {self}); }

PyObject* async_queue_shutdown(PyObject* self, PyObject* const*, Py_ssize_t, PyObject* kwnames) {
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        return PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", "shutdown",
                            PyTuple_GET_ITEM(kwnames, 0));
    }
    return start(kShutdown, shutdown_body, {self});
}

void init_async_queue_coroutines() {
    for (int which = 0; which < kQueueCoroutines; ++which) {
        const auto [name, qualname] = kCoroutineNames[which];
        state.queue_coroutines[which] = {frame::intern(name), frame::intern(qualname)};
    }
}

}  // namespace zorva::quillane
