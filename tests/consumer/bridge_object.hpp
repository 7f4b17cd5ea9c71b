// How the test consumer recognises an object of zorva's message bridge: an instance of the
// bridge's type that carries, right after its object header, the very method table its
// type publishes.
#pragma once

#include <Python.h>

#include <zorva/quillane.hpp>

// 1 when obj is an instance of the bridge's type `type_name` pointing to `table`, 0 when
// it is not, -1 with an exception set when the type cannot be looked up. Needs the lock.
inline int is_bridge_object(PyObject* obj, const char* type_name, const void* table) {
    PyObject* module = PyImport_ImportModule(zorva::quillane::kModule);
    if (!module) return -1;
    PyObject* type = PyObject_GetAttrString(module, type_name);
    Py_DECREF(module);
    if (!type) return -1;
    const int is_instance = PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type));
    Py_DECREF(type);
    if (!is_instance) return 0;
    return *reinterpret_cast<const void* const*>(reinterpret_cast<char*>(obj) + sizeof(PyObject)) == table;
}
