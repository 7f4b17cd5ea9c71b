#include "call.hpp"

#include <cstddef>

namespace zorva::frame {

namespace {

constexpr std::size_t kMaxArgs = 8;

// Room for the arguments, with slot 0 left for the object of a method call.
struct ArgVector {
    PyObject* items[kMaxArgs + 1] = {};
    std::size_t count = 0;

    ArgVector(PyObject* first, std::initializer_list<PyObject*> args) {
        if (args.size() + (first ? 1 : 0) > kMaxArgs) raise(PyExc_SystemError, "too many arguments for a native call");
        if (first) items[1 + count++] = first;
        for (PyObject* a : args) items[1 + count++] = a;
    }
    // Leaves items[0] free, as PY_VECTORCALL_ARGUMENTS_OFFSET allows the callee to use it.
    PyObject** argv() { return items + 1; }
    std::size_t nargsf() const { return count | PY_VECTORCALL_ARGUMENTS_OFFSET; }
};

}  // namespace

Ref call(PyObject* callable, std::initializer_list<PyObject*> args) {
    ArgVector v(nullptr, args);
    return check_ref(PyObject_Vectorcall(callable, v.argv(), v.nargsf(), nullptr));
}

Ref call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args) {
    ArgVector v(obj, args);
    return check_ref(PyObject_VectorcallMethod(name, v.argv(), v.nargsf(), nullptr));
}

Ref call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> args) {
    Ref method = attr(obj, name);
    return call(method.get(), args);
}

}  // namespace zorva::frame
