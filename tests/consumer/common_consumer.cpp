// zorva.common's export, as an outside module takes it.
#include <Python.h>

#include <cstdint>
#include <zorva/capi.hpp>
#include <zorva/common.hpp>

#include "consumer.hpp"

namespace {

// is_power_of_two(x) through the function exported by zorva.common.
PyObject* call_is_power_of_two(PyObject*, PyObject* arg) {
    static zorva::common::IsPowerOfTwoFn fn = nullptr;
    if (!fn && !(fn = zorva::common::import_is_power_of_two())) return nullptr;
    unsigned long x = PyLong_AsUnsignedLong(arg);
    if (PyErr_Occurred()) return nullptr;
    if (x > UINT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "x does not fit in uint32_t");
        return nullptr;
    }
    return PyLong_FromLong(fn(static_cast<std::uint32_t>(x)));
}

// import_function(module, name, signature) -> address as int; the capsule API refuses a
// signature that differs from the capsule's name.
PyObject* import_function(PyObject*, PyObject* args) {
    const char* module = nullptr;
    const char* name = nullptr;
    const char* signature = nullptr;
    if (!PyArg_ParseTuple(args, "sss", &module, &name, &signature)) return nullptr;
    void* address = zorva::capi::import_function(module, name, signature);
    return address ? PyLong_FromVoidPtr(address) : nullptr;
}

// exec_on_new_module(module): runs the exec step of module's definition on a new module
// object, as a second initialisation attempt would.
PyObject* exec_on_new_module(PyObject*, PyObject* module) {
    PyModuleDef* def = PyModule_GetDef(module);
    if (!def) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "module has no definition");
        return nullptr;
    }
    PyObject* fresh = PyModule_New("zorva_test_consumer.fresh");
    if (!fresh) return nullptr;
    int rc = PyModule_ExecDef(fresh, def);
    Py_DECREF(fresh);
    if (rc < 0) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

PyMethodDef common_methods[] = {
    {"is_power_of_two", call_is_power_of_two, METH_O, "is_power_of_two(x) through zorva.common's export"},
    {"import_function", import_function, METH_VARARGS, "import_function(module, name, signature) -> address"},
    {"exec_on_new_module", exec_on_new_module, METH_O, "exec_on_new_module(module)"},
    {nullptr, nullptr, 0, nullptr},
};
