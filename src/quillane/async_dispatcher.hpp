// Internals shared by AsyncDispatcher's slots and its reader coroutines.
#pragma once

#include <Python.h>

#include <zorva/quillane.hpp>

namespace zorva::quillane {

// _AsyncDispatcher__reader(loop, sock) and _AsyncDispatcher__reader_var(loop, sock): new
// reader coroutine objects, or null with an exception set. Need the lock.
PyObject* async_dispatcher_reader(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* async_dispatcher_reader_var(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Interns the readers' names. Needs the lock; throws PythonError.
void init_async_dispatcher_readers();

}  // namespace zorva::quillane
