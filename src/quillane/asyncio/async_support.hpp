// What AsyncDispatcher and AsyncQueue share: the names they call asyncio and its objects
// by (kept in the module's state), the module's `asyncio` global, and the
// `async with condition:` step of the queue.
// Everything here needs the interpreter lock and throws PythonError.
#pragma once

#include <Python.h>

#include <initializer_list>

#include "frame/call.hpp"
#include "frame/ref.hpp"

namespace zorva::quillane {

// Fills state.names and state.condition_step. Called once, by exec.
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
