// Native functions that can live in a Python class body: unlike builtin functions they
// bind to instances as methods (the instance arrives as args[0]) and carry a __dict__,
// so that __module__, __qualname__ and __annotations__ can be set as on a Python
// function. Needs the interpreter lock.
#pragma once

#include <Python.h>

#include "ref.hpp"

namespace zorva::frame {

// The implementation, called with args[0] the instance when called as a method.
using NativeFunctionBody = PyObject* (*)(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

struct NativeFunctionDef {
    const char* name;
    const char* qualname;
    const char* doc;  // static
    NativeFunctionBody body;
};

// A new function object for def (which must outlive it), its __module__ set to
// module_name. Throws PythonError.
Ref make_native_function(const NativeFunctionDef& def, const char* module_name);

}  // namespace zorva::frame
