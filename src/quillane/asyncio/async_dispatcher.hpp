// Internals shared by AsyncDispatcher's slots, its close and its reader coroutines.
#pragma once

#include <Python.h>

#include <zorva/quillane.hpp>

namespace zorva::quillane {

// _AsyncDispatcher__reader(loop, sock) and _AsyncDispatcher__reader_var(loop, sock): new
// reader coroutine objects, or null with an exception set. Need the lock.
PyObject* async_dispatcher_reader(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* async_dispatcher_reader_var(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// close(): stops the reader and closes the queue, wakes the reader, and has the reader's
// loop cancel it (unless it has ended) and close the socket once it has. May run on any
// thread. Needs the lock; throws PythonError.
void close_dispatcher(AsyncDispatcherObject* self);
// Imports close's hand-over to the loop into state.close_finalizer. Needs the lock;
// throws PythonError.
void import_close_finalizer();

// Interns the readers' names. Needs the lock; throws PythonError.
void init_async_dispatcher_readers();

}  // namespace zorva::quillane
