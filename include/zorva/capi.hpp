// How a native module takes what a zorva module publishes: exported functions from the
// module's `__pyx_capi__` dict (one capsule per function, named by its signature text)
// and the native method table of an extension type (a capsule under "__pyx_vtable__"
// in the type's dict). Header-only; every function here needs the interpreter lock and
// returns null with a Python exception set on failure.
#pragma once

#include <Python.h>

namespace zorva::capi {

// Key of a type's dict under which its native method table is published.
inline constexpr const char kVTableKey[] = "__pyx_vtable__";
// Module attribute holding the exported-function capsules.
inline constexpr const char kCapiKey[] = "__pyx_capi__";

// The address exported by `module_name` under `function_name`. The capsule's name must
// equal `signature` byte for byte, otherwise the capsule API refuses it (ValueError).
inline void* import_function(const char* module_name, const char* function_name, const char* signature) {
    PyObject* module = PyImport_ImportModule(module_name);
    if (!module) return nullptr;
    PyObject* table = PyObject_GetAttrString(module, kCapiKey);
    Py_DECREF(module);
    if (!table) return nullptr;
    PyObject* capsule = nullptr;
    void* address = nullptr;
    if (!PyDict_Check(table)) {
        PyErr_Format(PyExc_TypeError, "%.200s.%s is not a dict", module_name, kCapiKey);
    } else if (PyDict_GetItemStringRef(table, function_name, &capsule) == 0) {
        PyErr_Format(PyExc_ImportError, "%.200s does not export expected C function %.200s", module_name,
                     function_name);
    } else if (capsule) {
        address = PyCapsule_GetPointer(capsule, signature);
        Py_DECREF(capsule);
    }
    Py_DECREF(table);
    return address;
}

// Typed form of import_function: Fn is the function-pointer type matching `signature`.
template <class Fn>
Fn import_function_as(const char* module_name, const char* function_name, const char* signature) {
    return reinterpret_cast<Fn>(import_function(module_name, function_name, signature));
}

// The native method table that `type` publishes. A missing key raises the dict's
// KeyError; a capsule that yields null raises RuntimeError.
inline void* type_vtable(PyTypeObject* type) {
    PyObject* key = PyUnicode_FromString(kVTableKey);
    if (!key) return nullptr;
    PyObject* dict = PyType_GetDict(type);
    PyObject* capsule = dict ? PyObject_GetItem(dict, key) : nullptr;
    Py_XDECREF(dict);
    Py_DECREF(key);
    if (!capsule) return nullptr;
    void* table = PyCapsule_GetPointer(capsule, nullptr);
    Py_DECREF(capsule);
    if (!table && !PyErr_Occurred()) {
        PyErr_SetString(PyExc_RuntimeError, "invalid vtable found for imported type");
    }
    return table;
}

// The method table of type `type_name` of module `module_name`, checked as an importer
// must check it: the attribute is a type, its instances are at least min_size bytes
// (0: not checked), and it publishes a table.
inline void* import_type_vtable(const char* module_name, const char* type_name, Py_ssize_t min_size = 0) {
    PyObject* module = PyImport_ImportModule(module_name);
    if (!module) return nullptr;
    PyObject* type = PyObject_GetAttrString(module, type_name);
    Py_DECREF(module);
    if (!type) return nullptr;
    void* table = nullptr;
    if (!PyType_Check(type)) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, type_name);
    } else if (reinterpret_cast<PyTypeObject*>(type)->tp_basicsize < min_size) {
        PyErr_Format(PyExc_ValueError,
                     "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C header, "
                     "got %zd from PyObject",
                     module_name, type_name, min_size, reinterpret_cast<PyTypeObject*>(type)->tp_basicsize);
    } else {
        table = type_vtable(reinterpret_cast<PyTypeObject*>(type));
    }
    Py_DECREF(type);
    return table;
}

}  // namespace zorva::capi
