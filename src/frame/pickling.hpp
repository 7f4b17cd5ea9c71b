// Pickling of plain-data extension types: an instance pickles as
// (unpickler, (type(self), state)), where state is the tuple of its field values, plus
// the instance __dict__ when a Python subclass gave it a non-empty one; the unpickler
// recreates the instance without running its constructor. Needs the interpreter lock.
#pragma once

#include <Python.h>

#include "ref.hpp"

namespace zorva::frame {

// Stores the field values of `state` (exactly `fields` items) into self; throws PythonError.
using SetState = void (*)(PyObject* self, PyObject* const* values);

// The __reduce__ result. `fields` is the tuple of field values (stolen).
PyObject* reduce_plain(PyObject* self, PyObject* unpickler, Ref fields);

// Applies a state made by reduce_plain to self: the fields, then a trailing __dict__.
// TypeError when state is not a tuple of `fields` or `fields` + 1 items.
void set_state_plain(PyObject* self, PyObject* state, Py_ssize_t fields, SetState set_state);

// The unpickler's work: cls must be `base` or a subclass; the instance is made by base's
// tp_new alone, then set_state_plain. Returns a new reference; throws PythonError.
PyObject* unpickle_plain(PyTypeObject* base, PyObject* cls, PyObject* state, Py_ssize_t fields, SetState set_state);

}  // namespace zorva::frame
