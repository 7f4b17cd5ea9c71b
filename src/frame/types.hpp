// Extension types of a module: creation, native method tables, refusal of pickling,
// and the override check of methods that native code calls. All need the lock.
#pragma once

#include <Python.h>

#include "ref.hpp"

namespace zorva::frame {

// Makes the type from spec (a heap type bound to module, so methods find their module)
// and adds it to module under its short name. Returns a strong reference; throws
// PythonError.
PyTypeObject* create_type(PyObject* module, PyType_Spec& spec, PyObject* bases = nullptr);

// Publishes table, the type's native method table, under "__pyx_vtable__" in its dict
// (a capsule with a null name). Throws PythonError.
void publish_vtable(PyTypeObject* type, const void* table);

// __reduce__ of a class that holds native resources: TypeError
// "no default __reduce__ due to non-trivial __cinit__".
PyObject* refuse_reduce(PyObject* self, PyObject* unused);
#define ZORVA_REFUSE_PICKLING \
    {"__reduce__", ::zorva::frame::refuse_reduce, METH_NOARGS, nullptr}

// For a method that native code calls and Python subclasses may replace: the bound
// Python-level override of `name` on self, or an empty Ref when self's class keeps the
// native method `native` (always so for base itself). Throws PythonError.
Ref find_override(PyObject* self, PyTypeObject* base, PyObject* name, PyCFunction native);

}  // namespace zorva::frame
