// What AsyncDispatcher and AsyncQueue share: the names they call asyncio and its objects
// by, the module's `asyncio` global, and the `async with condition:` step of the queue.
// Everything here needs the interpreter lock and throws PythonError.
#pragma once

#include <Python.h>

#include <initializer_list>

#include "frame/call.hpp"
#include "frame/ref.hpp"

namespace zorva::quillane {

// Interned once by the first type that needs them; kept for the life of the process.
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
    PyObject* reader;       // "_AsyncDispatcher__reader"
    PyObject* reader_var;   // "_AsyncDispatcher__reader_var"
    PyObject* dispatch;     // "_AsyncQueue__dispatch"
    PyObject* zero;         // the int 0
};
extern AsyncNames names;
void init_async_names();

// The module global `asyncio`, looked up at each use so that it can be replaced.
frame::Ref asyncio_module();
// getattr(asyncio, name)
frame::Ref asyncio_attr(PyObject* name);

using frame::call_method;

// A new coroutine object doing `async with cond: cond.<method>()`, awaiting the method's
// result when `await_result`; the block's exception goes to __aexit__ as `async with`
// hands it over. Its result is None.
frame::Ref condition_step(PyObject* cond, PyObject* method, bool await_result);

}  // namespace zorva::quillane
