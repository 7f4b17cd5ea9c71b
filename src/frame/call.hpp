// Attribute access and calls by name. A name given as PyObject* is an interned str made
// once with intern(); a const char* name is for paths that run seldom (set-up, fork) and
// is interned at each call: the interpreter's attribute cache keeps the names it has seen,
// so a fresh str per call would park a new object there each time, up to the cache's size.
// All need the interpreter lock and throw PythonError.
#pragma once

#include <Python.h>

#include <initializer_list>

#include "error.hpp"
#include "ref.hpp"

namespace zorva::frame {

// An interned str for a name looked up again and again; the caller keeps the reference
// for the life of the process.
inline PyObject* intern(const char* text) { return check(PyUnicode_InternFromString(text)); }

inline Ref attr(PyObject* obj, PyObject* name) { return check_ref(PyObject_GetAttr(obj, name)); }
inline Ref attr(PyObject* obj, const char* name) {
    Ref interned = Ref::steal(intern(name));
    return attr(obj, interned.get());
}
// obj.name when obj has it: 1 with `out` set, 0 with `out` empty when it has not, -1 with
// the exception set when the lookup failed. Never throws.
inline int optional_attr(PyObject* obj, const char* name, Ref& out) noexcept {
    Ref interned = Ref::steal(PyUnicode_InternFromString(name));
    if (!interned) return -1;
    PyObject* found = nullptr;
    const int rc = PyObject_GetOptionalAttr(obj, interned.get(), &found);
    out = Ref::steal(found);
    return rc;
}

// callable(*args), at most eight arguments.
Ref call(PyObject* callable, std::initializer_list<PyObject*> args = {});
// obj.name(*args), at most seven arguments.
Ref call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args = {});
Ref call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> args = {});

}  // namespace zorva::frame
