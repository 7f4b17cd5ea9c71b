// Argument binding for METH_FASTCALL | METH_KEYWORDS functions, with the interpreter's
// usual messages for a wrong count or keyword. Needs the interpreter lock.
#pragma once

#include <Python.h>

#include <span>

namespace zorva::frame {

struct Signature {
    const char* function;  // as named in messages: "info"
    std::span<const char* const> names;
    Py_ssize_t required;   // the first `required` parameters have no default
};

// Stores the borrowed argument for each parameter of sig into out[i] (size
// sig.names.size()); parameters not given stay null. Throws PythonError.
void bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out);

// A function of another calling convention (METH_FASTCALL, METH_FASTCALL | METH_KEYWORDS)
// as the PyCFunction a PyMethodDef holds; the flags beside it tell the interpreter how to
// call it. Through void (*)(), so that the compiler takes the cast as intended.
template <class F>
PyCFunction as_method(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace zorva::frame
