// Test-only module made with the frame, for what only native code can exercise:
// coroutine bodies written in C++.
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

PyMethodDef functions[] = {
    {"await_and_add", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(await_and_add)), METH_FASTCALL, nullptr},
    {"swallow", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(swallow)), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int populate(PyObject* module) { return PyModule_AddFunctions(module, functions); }

const f::ModuleInfo info = {
    .short_name = "zorva_frame_testing",
    .full_name = "zorva_frame_testing",
    .strings = strings,
    .exports = {},
    .populate = populate,
};

}  // namespace

ZORVA_MODULE(zorva_frame_testing, info)
