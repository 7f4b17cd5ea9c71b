/*
 * Out-of-line helpers for a module's types: creating and registering a type, publishing its method
 * table, refusing __reduce__ and finding Python-level overrides.
 */
#include "types.hpp"

#include "error.hpp"

namespace zorva::frame {

PyTypeObject* create_type(PyObject* module, PyType_Spec& spec, PyObject* bases) {
    auto* type = reinterpret_cast<PyTypeObject*>(check(PyType_FromModuleAndSpec(module, &spec, bases)));
    // PyModule_AddType takes its own reference, so the creation reference is held here and
    // returned only once the add succeeds; on failure the Ref drops it.
    Ref owned = Ref::steal(reinterpret_cast<PyObject*>(type));
    check(PyModule_AddType(module, type));
    return reinterpret_cast<PyTypeObject*>(owned.release());
}

void publish_vtable(PyTypeObject* type, const void* table) {
    Ref capsule = check_ref(PyCapsule_New(const_cast<void*>(table), nullptr, nullptr));
    Ref dict = check_ref(PyType_GetDict(type));
    check(PyDict_SetItemString(dict.get(), "__pyx_vtable__", capsule.get()));
    // The dict was written directly, so the type's attribute cache must be invalidated.
    PyType_Modified(type);
}

PyObject* refuse_reduce(PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    return nullptr;
}

Ref find_override(PyObject* self, PyTypeObject* base, PyObject* name, PyCFunction native) {
    if (Py_IS_TYPE(self, base)) return {};
    Ref method = check_ref(PyObject_GetAttr(self, name));
    // Without an override, the lookup yields the builtin method wrapping native, so comparing the
    // C function pointer tells inheritance from replacement.
    if (PyCFunction_Check(method.get()) && PyCFunction_GET_FUNCTION(method.get()) == native) return {};
    return method;
}

}  // namespace zorva::frame
