// Extension types of a module: creation, native method tables, refusal of pickling,
// and the override check of methods that native code calls. All need the lock.
#pragma once

#include <Python.h>

#include <algorithm>
#include <array>
#include <cstddef>

#include "error.hpp"
#include "ref.hpp"

namespace zorva::frame {

// Makes the type from spec (a heap type bound to module, so methods find their module)
// and adds it to module under its short name. Returns a strong reference; throws
// PythonError.
PyTypeObject* create_type(PyObject* module, PyType_Spec& spec, PyObject* bases = nullptr);

// Publishes table, the type's native method table, under "__pyx_vtable__" in its dict
// (a capsule with a null name). Throws PythonError.
void publish_vtable(PyTypeObject* type, const void* table);

// __reduce__ of a class that holds native resources: TypeError
// "no default __reduce__ due to non-trivial __cinit__".
PyObject* refuse_reduce(PyObject* self, PyObject* unused);
#define ZORVA_REFUSE_PICKLING \
    {"__reduce__", ::zorva::frame::refuse_reduce, METH_NOARGS, nullptr}

// For a method that native code calls and Python subclasses may replace: the bound
// Python-level override of `name` on self, or an empty Ref when self's class keeps the
// native method `native` (always so for base itself). Throws PythonError.
Ref find_override(PyObject* self, PyTypeObject* base, PyObject* name, PyCFunction native);

// The skeleton of an extension type whose instances own object fields: the fields are
// listed once, and its tp_new, tp_dealloc, tp_traverse and tp_clear all follow the list,
// so that they never disagree. Every slot needs the lock.
template <class Object, PyObject* Object::*... Fields>
struct OwnedFields {
    // tp_new: every field None, and the method table `Table` (when given) in `vtab`, set
    // even before __init__ so that a premature native call finds its entries. Prepare
    // then sets what else the type needs; on failure it returns -1 with an exception set,
    // and the instance is destroyed through tp_dealloc.
    template <auto Table = nullptr, int (*Prepare)(Object*) = nullptr>
    static PyObject* tp_new(PyTypeObject* type, PyObject*, PyObject*) {
        PyObject* obj = type->tp_alloc(type, 0);
        if (!obj) return nullptr;
        Object* self = reinterpret_cast<Object*>(obj);
        if constexpr (Table != nullptr) self->vtab = Table;
        for (PyObject* Object::*field : {Fields...}) self->*field = Py_NewRef(Py_None);
        if constexpr (Prepare != nullptr) {
            if (Prepare(self) < 0) {
                Py_DECREF(obj);
                return nullptr;
            }
        }
        return obj;
    }
    // tp_dealloc. With Finalize, the type's tp_finalize runs first, and an instance it
    // resurrects stays. Release then gives back what the fields do not hold (threads,
    // native members), before the fields go.
    template <bool Finalize = false, void (*Release)(Object*) = nullptr>
    static void dealloc(PyObject* obj) {
        if constexpr (Finalize) {
            if (PyObject_CallFinalizerFromDealloc(obj) < 0) return;  // resurrected
        }
        PyTypeObject* type = Py_TYPE(obj);
        PyObject_GC_UnTrack(obj);
        Object* self = reinterpret_cast<Object*>(obj);
        if constexpr (Release != nullptr) Release(self);
        for (PyObject* Object::*field : {Fields...}) Py_CLEAR(self->*field);
        type->tp_free(obj);
        Py_DECREF(type);
    }
    static int traverse(PyObject* obj, visitproc visit, void* arg) {
        Py_VISIT(Py_TYPE(obj));
        Object* self = reinterpret_cast<Object*>(obj);
        for (PyObject* Object::*field : {Fields...}) Py_VISIT(self->*field);
        return 0;
    }
    static int clear(PyObject* obj) {
        Object* self = reinterpret_cast<Object*>(obj);
        for (PyObject* Object::*field : {Fields...}) replace_field(self->*field, Py_None);
        return 0;
    }
    // The four slots, with tp_new's and tp_dealloc's choices, for slot_table.
    template <auto Table = nullptr, int (*Prepare)(Object*) = nullptr, bool Finalize = false,
              void (*Release)(Object*) = nullptr>
    static std::array<PyType_Slot, 4> slots() {
        return {{
            {Py_tp_new, reinterpret_cast<void*>(tp_new<Table, Prepare>)},
            {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<Finalize, Release>)},
            {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
            {Py_tp_clear, reinterpret_cast<void*>(clear)},
        }};
    }
};

// A type's slot table: its own slots, those of its skeleton (OwnedFields::slots), and
// the end mark.
template <std::size_t N, std::size_t M>
std::array<PyType_Slot, N + M + 1> slot_table(const PyType_Slot (&own)[N], const std::array<PyType_Slot, M>& skeleton) {
    std::array<PyType_Slot, N + M + 1> table{};
    std::copy_n(own, N, table.begin());
    std::copy_n(skeleton.begin(), M, table.begin() + N);
    table[N + M] = {0, nullptr};
    return table;
}

namespace detail {
inline Ref override_arg(PyObject* value) { return Ref::borrow(value); }
inline Ref override_arg(int value) { return check_ref(PyLong_FromLong(value)); }
}  // namespace detail

// The one dispatch of a native method-table entry: when self's class replaces `name`
// (see find_override), calls the replacement with args (objects, or ints passed as Python
// ints, built only then) and returns its result; an empty Ref tells the caller to run its
// native body. Throws PythonError.
template <class... Args>
Ref call_override(PyObject* self, PyTypeObject* base, PyObject* name, PyCFunction native, Args... args) {
    Ref override = find_override(self, base, name, native);
    if (!override) return {};
    if constexpr (sizeof...(Args) == 0) {
        return check_ref(PyObject_CallNoArgs(override.get()));
    } else {
        const Ref owned[] = {detail::override_arg(args)...};
        PyObject* argv[sizeof...(Args)];
        for (std::size_t i = 0; i < sizeof...(Args); ++i) argv[i] = owned[i].get();
        return check_ref(PyObject_Vectorcall(override.get(), argv, sizeof...(Args), nullptr));
    }
}

}  // namespace zorva::frame
