/*
 * Builds the asyncio plumbing that the queue coroutines rely on: interned names and constant
 * objects kept in the module state, lookups of the module's asyncio global, and a reusable
 * coroutine that runs one method of an asyncio.Condition inside `async with`. condition_step packs
 * its three inputs as objects and hands condition_body to make_coroutine. condition_body then
 * follows `async with` step by step: await __aenter__, call the method and await its result if
 * asked, then await __aexit__ with three Nones or with the failure's type, value and traceback.
 * init_async_names has to run first, since every call here reads state.names.
 */
#include "quillane/asyncio/async_support.hpp"

#include <chrono>

#include "frame/coroutine.hpp"
#include "frame/error.hpp"
#include "quillane/notify/wake_gate.hpp"
#include "quillane/quillane.hpp"

namespace zorva::quillane {

using frame::check_ref;
using frame::Ref;

namespace {

using frame::intern;

// args: the condition, the method's name, Py_True to await the method's result.
frame::Coroutine condition_body(const frame::CoroutineArgs& args) {
    // args[1] is an interned method name, and args[2] is always Py_True or Py_False, as
    // condition_step packs them.
    PyObject* cond = args[0];
    {
        Ref enter = call_method(cond, state.names.aenter);
        // If __aenter__ fails, the exception leaves here without __aexit__ being called, as in
        // `async with`.
        Ref entered = co_await frame::await_on(enter.get());
    }
    // The failure is kept and handled after the catch block because C++ forbids co_await inside a
    // handler, and __aexit__ has to be awaited.
    Ref failure;
    try {
        Ref result = call_method(cond, args[1]);
        // wait is passed Py_True because it returns a coroutine that must be awaited. notify and
        // notify_all are passed Py_False, and their results are dropped.
        if (args[2] == Py_True) Ref waited = co_await frame::await_on(result.get());
    } catch (const frame::PythonError&) {
        failure = Ref::steal(PyErr_GetRaisedException());
    }
    if (!failure) {
        Ref exit = call_method(cond, state.names.aexit, {Py_None, Py_None, Py_None});
        Ref exited = co_await frame::await_on(exit.get());
        co_return Ref::borrow(Py_None);
    }
    // A null traceback is sent to __aexit__ as None.
    Ref traceback = Ref::steal(PyException_GetTraceback(failure.get()));
    Ref exit = call_method(cond, state.names.aexit,
                           {reinterpret_cast<PyObject*>(Py_TYPE(failure.get())), failure.get(),
                            traceback ? traceback.get() : Py_None});
    Ref suppress = co_await frame::await_on(exit.get());
    // A true result from __aexit__ swallows the failure, as `async with` does; otherwise the
    // original exception is raised again.
    if (frame::check(PyObject_IsTrue(suppress.get())) == 0) {
        PyErr_SetRaisedException(failure.release());
        throw frame::PythonError{};
    }
    co_return Ref::borrow(Py_None);
}

}  // namespace

// zero, one and unsafe_sleep are cached objects rather than strings. unsafe_sleep is kUnsafeSleep
// in seconds as a float; a duration of 500 microseconds, for example, becomes 0.0005.
void init_async_names() {
    state.names = AsyncNames{
        .asyncio = intern("asyncio"),
        .get_running_loop = intern("get_running_loop"),
        .current_task = intern("current_task"),
        .create_task = intern("create_task"),
        .sock_recv = intern("sock_recv"),
        .sleep = intern("sleep"),
        .call_soon_threadsafe = intern("call_soon_threadsafe"),
        .get_loop = intern("get_loop"),
        .cancel = intern("cancel"),
        .done = intern("done"),
        .cancelled = intern("cancelled"),
        .cancelling = intern("cancelling"),
        .Lock = intern("Lock"),
        .Condition = intern("Condition"),
        .CancelledError = intern("CancelledError"),
        .aenter = intern("__aenter__"),
        .aexit = intern("__aexit__"),
        .notify = intern("notify"),
        .notify_all = intern("notify_all"),
        .wait = intern("wait"),
        .waiters = intern("_waiters"),
        .locked = intern("_locked"),
        .start_dispatcher = intern("start_dispatcher"),
        .reader = intern("_AsyncDispatcher__reader"),
        .reader_var = intern("_AsyncDispatcher__reader_var"),
        .dispatch = intern("_AsyncQueue__dispatch"),
        .zero = frame::check(PyLong_FromLong(0)),
        .one = frame::check(PyLong_FromLong(1)),
        .unsafe_sleep = frame::check(PyFloat_FromDouble(std::chrono::duration<double>(kUnsafeSleep).count())),
    };
    state.condition_step = {intern("_condition_step"), intern("AsyncQueue._condition_step")};
}

Ref asyncio_module() {
    PyObject* globals = PyModule_GetDict(state.module);
    PyObject* module = nullptr;
    // PyDict_GetItemRef returns 1 with a new reference, 0 when the key is missing and -1 on error.
    // check throws on -1, and 0 becomes NameError, as for an unset global.
    if (frame::check(PyDict_GetItemRef(globals, state.names.asyncio, &module)) == 0) {
        frame::raise(PyExc_NameError, "name '%U' is not defined", state.names.asyncio);
    }
    return Ref::steal(module);
}

Ref asyncio_attr(PyObject* name) {
    Ref module = asyncio_module();
    return check_ref(PyObject_GetAttr(module.get(), name));
}

Ref condition_step(PyObject* cond, PyObject* method, bool await_result) {
    return check_ref(frame::make_coroutine(state.condition_step, condition_body,
                                           {cond, method, await_result ? Py_True : Py_False}));
}

}  // namespace zorva::quillane
