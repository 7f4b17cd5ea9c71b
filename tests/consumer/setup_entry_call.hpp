// Calls a dispatcher's method-table entry 0 as a native caller would, with the
// optional-argument record built from Python values. Needs the interpreter lock.
#pragma once

#include <Python.h>

#include <zorva/quillane.hpp>

// rest: None for no record, or (count, host, recvbuf) with host and recvbuf optional.
template <class Dispatcher>
PyObject* call_setup_entry(Dispatcher* d, int skip_dispatch, PyObject* rest) {
    zorva::quillane::SetupArgs record{0, nullptr, 0};
    zorva::quillane::SetupArgs* pointer = nullptr;
    if (rest != Py_None) {
        if (!PyArg_ParseTuple(rest, "i|Oi", &record.count, &record.host, &record.recvbuf)) return nullptr;
        pointer = &record;
    }
    d->vtab->setup(d, skip_dispatch, pointer);
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}
