// Test-only module made with the frame, for what only native code can exercise:
// coroutine bodies written in C++, and exec's version check against other interpreter lines.
#include <cstdlib>
#include <zorva/capi.hpp>

#include "frame/coroutine.hpp"
#include "frame/error.hpp"
#include "frame/module.hpp"

namespace {

namespace f = zorva::frame;

f::StringConstant strings[] = {
    {"await_and_add", true},
    {"await_and_add", false},
    {"swallow", true},
    {"swallow", false},
};

// await_and_add(awaitable, x): (await awaitable) + x.
f::Coroutine await_and_add_body(const f::CoroutineArgs& args) {
    f::Ref value = co_await f::await_on(args[0]);
    co_return f::check_ref(PyNumber_Add(value.get(), args[1]));
}

// swallow(awaitable, exc_type): await awaitable; an exception matching exc_type is
// swallowed and "swallowed" returned, as a body that catches would.
f::Coroutine swallow_body(const f::CoroutineArgs& args) {
    try {
        f::Ref value = co_await f::await_on(args[0]);
        co_return value;
    } catch (const f::PythonError&) {
        if (!PyErr_ExceptionMatches(args[1])) throw;
        PyErr_Clear();
    }
    co_return f::check_ref(PyUnicode_FromString("swallowed"));
}

PyObject* await_and_add(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) return PyErr_Format(PyExc_TypeError, "await_and_add() takes 2 arguments");
    return f::make_coroutine({strings[0].value, strings[1].value}, await_and_add_body, {args[0], args[1]});
}

PyObject* swallow(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) return PyErr_Format(PyExc_TypeError, "swallow() takes 2 arguments");
    return f::make_coroutine({strings[2].value, strings[3].value}, swallow_body, {args[0], args[1]});
}

// import_type(module, name, size): the type-import check, then the type's method table
// as an address.
PyObject* import_type(PyObject*, PyObject* args) {
    const char* module;
    const char* name;
    Py_ssize_t size;
    if (!PyArg_ParseTuple(args, "ssn", &module, &name, &size)) return nullptr;
    PyTypeObject* type = f::import_type(module, name, size);
    if (!type) return nullptr;
    void* table = zorva::capi::type_vtable(type);
    Py_DECREF(type);
    return table ? PyLong_FromVoidPtr(table) : nullptr;
}

// version_check(full_name, hexversion): exec's version check against a running interpreter of
// that version (a sys.hexversion value).
PyObject* version_check(PyObject*, PyObject* args) {
    const char* full_name;
    unsigned long version;
    if (!PyArg_ParseTuple(args, "sk", &full_name, &version)) return nullptr;
    return f::guard<PyObject*>(nullptr, [&] {
        f::warn_on_version_mismatch(full_name, version);
        return Py_NewRef(Py_None);
    });
}

PyMethodDef functions[] = {
    {"version_check", version_check, METH_VARARGS, nullptr},
    {"import_type", import_type, METH_VARARGS, nullptr},
    {"await_and_add", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(await_and_add)), METH_FASTCALL, nullptr},
    {"swallow", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(swallow)), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Fails while ZORVA_FRAME_TESTING_FAIL is set, so that a test can watch a failed exec
// clean up and a later import start again.
int populate(PyObject* module) {
    if (std::getenv("ZORVA_FRAME_TESTING_FAIL")) {
        PyErr_SetString(PyExc_RuntimeError, "exec failed on purpose");
        return -1;
    }
    return PyModule_AddFunctions(module, functions);
}

const f::ModuleInfo info = {
    .short_name = "zorva_frame_testing",
    .full_name = "zorva_frame_testing",
    .strings = strings,
    .exports = {},
    .populate = populate,
};

}  // namespace

ZORVA_MODULE(zorva_frame_testing, info)
