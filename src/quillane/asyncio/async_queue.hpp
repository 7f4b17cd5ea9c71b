// Internals shared by AsyncQueue's slots and its coroutine methods. All need the
// interpreter lock, on the thread of the queue's loop.
#pragma once

#include <Python.h>

#include <zorva/quillane.hpp>

namespace zorva::quillane {

// The Python-level coroutine methods: each returns a new coroutine object, or null with
// an exception set.
PyObject* async_queue_push_buf(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* async_queue_push_obj(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* async_queue_push_str(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* async_queue_pop(PyObject* self, PyObject* unused);
PyObject* async_queue_dispatch(PyObject* self, PyObject* unused);
PyObject* async_queue_shutdown(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Interns the coroutines' names. Throws PythonError.
void init_async_queue_coroutines();

}  // namespace zorva::quillane
