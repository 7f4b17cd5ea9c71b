// Extension types of a module: creation, native method tables, refusal of pickling,
// and the override check of methods that native code calls. All need the lock.
#pragma once

#include <Python.h>

#include <cstddef>

#include "error.hpp"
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

// The owned object fields of an extension type, listed once: traverse visits them (and
// the heap type), clear sets each to None, so that the two never disagree. Need the lock.
template <class Object, PyObject* Object::*... Fields>
struct OwnedFields {
    static int traverse(PyObject* obj, visitproc visit, void* arg) {
        Py_VISIT(Py_TYPE(obj));
        Object* self = reinterpret_cast<Object*>(obj);
        for (PyObject* Object::*field : {Fields...}) Py_VISIT(self->*field);
        return 0;
    }
    static int clear(PyObject* obj) {
        Object* self = reinterpret_cast<Object*>(obj);
        for (PyObject* Object::*field : {Fields...}) replace_field(self->*field, Py_None);
        return 0;
    }
};

namespace detail {
inline Ref override_arg(PyObject* value) { return Ref::borrow(value); }
inline Ref override_arg(int value) { return check_ref(PyLong_FromLong(value)); }
}  // namespace detail

// The one dispatch of a native method-table entry: when self's class replaces `name`
// (see find_override), calls the replacement with args (objects, or ints passed as Python
// ints, built only then) and returns its result; an empty Ref tells the caller to run its
// native body. Throws PythonError.
template <class... Args>
Ref call_override(PyObject* self, PyTypeObject* base, PyObject* name, PyCFunction native, Args... args) {
    Ref override = find_override(self, base, name, native);
    if (!override) return {};
    if constexpr (sizeof...(Args) == 0) {
        return check_ref(PyObject_CallNoArgs(override.get()));
    } else {
        const Ref owned[] = {detail::override_arg(args)...};
        PyObject* argv[sizeof...(Args)];
        for (std::size_t i = 0; i < sizeof...(Args); ++i) argv[i] = owned[i].get();
        return check_ref(PyObject_Vectorcall(override.get(), argv, sizeof...(Args), nullptr));
    }
}

}  // namespace zorva::frame
