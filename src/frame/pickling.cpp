/*
 * Builds and applies the (unpickler, (type, state)) reduce value. reduce_plain appends a non-empty
 * instance __dict__ to the field tuple, set_state_plain accepts either length, and unpickle_plain
 * creates the instance through the base tp_new before applying the state.
 */
#include "pickling.hpp"

#include "call.hpp"
#include "error.hpp"

namespace zorva::frame {

PyObject* reduce_plain(PyObject* self, PyObject* unpickler, Ref fields) {
    Ref state = std::move(fields);
    Ref owned_dict;
    check(optional_attr(self, "__dict__", owned_dict));
    PyObject* dict = owned_dict.get();
    // An empty or absent dict adds nothing. For example, 3 fields pickle as a 3-tuple, and a
    // non-empty dict makes it a 4-tuple with the dict last.
    if (dict && PyDict_Check(dict) && PyDict_GET_SIZE(dict) > 0) {
        Ref extra = check_ref(PyTuple_Pack(1, dict));
        state = check_ref(PySequence_Concat(state.get(), extra.get()));
    }
    Ref args = check_ref(PyTuple_Pack(2, reinterpret_cast<PyObject*>(Py_TYPE(self)), state.get()));
    return check(PyTuple_Pack(2, unpickler, args.get()));
}

void set_state_plain(PyObject* self, PyObject* state, Py_ssize_t fields, SetState set_state) {
    // A length of fields + 1 means a trailing dict. With fields = 2, sizes 2 and 3 pass and any
    // other size raises TypeError.
    if (!PyTuple_Check(state) || (PyTuple_GET_SIZE(state) != fields && PyTuple_GET_SIZE(state) != fields + 1)) {
        raise(PyExc_TypeError, "%.200s state must be a tuple of %zd field values, got %.200s", Py_TYPE(self)->tp_name,
              fields, Py_TYPE(state)->tp_name);
    }
    set_state(self, &PyTuple_GET_ITEM(state, 0));
    if (PyTuple_GET_SIZE(state) == fields + 1) {
        PyObject* extra = PyTuple_GET_ITEM(state, fields);
        Ref dict = attr(self, "__dict__");
        // Merges the saved dict into the instance's own dict, which attr fetches.
        check(PyDict_Update(dict.get(), extra));
    }
}

PyObject* unpickle_plain(PyTypeObject* base, PyObject* cls, PyObject* state, Py_ssize_t fields, SetState set_state) {
    if (!PyType_Check(cls) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls), base)) {
        raise(PyExc_TypeError, "%.200s is not a subtype of %.200s", PyType_Check(cls) ? reinterpret_cast<PyTypeObject*>(cls)->tp_name : Py_TYPE(cls)->tp_name,
              base->tp_name);
    }
    Ref empty = check_ref(PyTuple_New(0));
    // Calling base->tp_new with cls, rather than calling cls, skips __init__ and any Python-level
    // __new__ of the subclass.
    Ref self = check_ref(base->tp_new(reinterpret_cast<PyTypeObject*>(cls), empty.get(), nullptr));
    set_state_plain(self.get(), state, fields, set_state);
    return self.release();
}

}  // namespace zorva::frame
