/*
 * Defines the object type behind make_native_function: a garbage-collected heap type, built from
 * spec on first use, whose instances hold a vectorcall pointer, a pointer to their
 * NativeFunctionDef and a __dict__ made on demand. Calls go through vectorcall straight to
 * def->body. Name, qualname and doc are read from def on each access, while __module__ lives in
 * the dict.
 */
#include "native_function.hpp"

#include <cstddef>

#include "error.hpp"

namespace zorva::frame {

namespace {

// The __vectorcalloffset__ and __dictoffset__ members point into this layout, so vectorcall and
// dict must stay where those offsets say.
struct NativeFunction {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const NativeFunctionDef* def;
    PyObject* dict;
};

NativeFunction* as_function(PyObject* self) { return reinterpret_cast<NativeFunction*>(self); }

PyObject* call(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    // PyVectorcall_NARGS strips the arguments-offset flag from nargsf, so body gets the plain
    // positional count; args and kwnames pass through unchanged.
    return as_function(self)->def->body(args, PyVectorcall_NARGS(nargsf), kwnames);
}

// Binds like a Python function: to an instance, not when looked up on the class.
PyObject* descr_get(PyObject* self, PyObject* obj, PyObject*) {
    // Lookup on the class passes a null obj and gets the function itself; on an instance,
    // PyMethod_New makes a bound method that puts the instance first, as args[0].
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_function(self)->dict);
    // An instance of a heap type holds a reference to its type, so the type is visited as well.
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int clear(PyObject* self) {
    Py_CLEAR(as_function(self)->dict);
    return 0;
}

void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Untracking before clear keeps the collector from reaching an object that is being torn down.
    PyObject_GC_UnTrack(self);
    clear(self);
    type->tp_free(self);
    // The type reference is dropped only after tp_free, which is read from the type.
    Py_DECREF(type);
}

PyObject* get_name(PyObject* self, void*) { return PyUnicode_FromString(as_function(self)->def->name); }
PyObject* get_qualname(PyObject* self, void*) { return PyUnicode_FromString(as_function(self)->def->qualname); }
PyObject* get_doc(PyObject* self, void*) {
    const char* doc = as_function(self)->def->doc;
    return doc ? PyUnicode_FromString(doc) : Py_NewRef(Py_None);
}

PyObject* repr(PyObject* self) {
    return PyUnicode_FromFormat("<native function %s at %p>", as_function(self)->def->qualname, self);
}

PyGetSetDef getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(NativeFunction, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(NativeFunction, dict), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(descr_get)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_tp_getset, getset},
    {Py_tp_members, members},
    {0, nullptr},
};

PyType_Spec spec = {
    "zorva.native_function", sizeof(NativeFunction), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

// One type per module's shared object, kept for the life of the process.
PyTypeObject* function_type = nullptr;

}  // namespace

Ref make_native_function(const NativeFunctionDef& def, const char* module_name) {
    // Built on the first call and never released, so every later function shares this type.
    if (!function_type) function_type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&spec)));
    Ref self = check_ref(reinterpret_cast<PyObject*>(PyObject_GC_New(NativeFunction, function_type)));
    NativeFunction* f = as_function(self.get());
    f->vectorcall = call;
    f->def = &def;
    // dict stays null until __dict__ is first used; setting __module__ below creates it.
    f->dict = nullptr;
    // Tracked only after every field is set, so traverse never reads an uninitialised dict.
    PyObject_GC_Track(self.get());
    Ref module = check_ref(PyUnicode_FromString(module_name));
    // Generic setattr stores __module__ in the instance dict through __dictoffset__. On failure
    // the Ref releases self and the error propagates.
    check(PyObject_SetAttrString(self.get(), "__module__", module.get()));
    return self;
}

}  // namespace zorva::frame
