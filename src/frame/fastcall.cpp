/*
 * Binds fastcall arguments to a Signature's parameters, first by position and then by keyword. A
 * TypeError in the interpreter's wording is raised for too many positionals, for unknown or
 * repeated keywords, and for missing required parameters.
 */
#include "fastcall.hpp"

#include "error.hpp"

namespace zorva::frame {

void bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out) {
    const auto count = static_cast<Py_ssize_t>(sig.names.size());
    if (nargs > count) {
        // Example: names {"a", "b"}, required 1 and three given gives "f() takes at most 2
        // positional arguments (3 given)".
        raise(PyExc_TypeError, "%s() takes %s %zd positional argument%s (%zd given)", sig.function,
              sig.required == count ? "exactly" : "at most", count, count == 1 ? "" : "s", nargs);
    }
    for (Py_ssize_t i = 0; i < count; ++i) out[i] = i < nargs ? args[i] : nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t index = -1;
        for (Py_ssize_t i = 0; i < count && index < 0; ++i) {
            if (PyUnicode_EqualToUTF8(key, sig.names[i])) index = i;
        }
        if (index < 0) raise(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.function, key);
        // Positional slots are filled first, so a keyword naming one of them is caught here.
        if (out[index]) {
            raise(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zd)", sig.function,
                  sig.names[index], index + 1);
        }
        // Keyword values follow the positional ones in args, in kwnames order.
        out[index] = args[nargs + k];
    }
    for (Py_ssize_t i = 0; i < sig.required; ++i) {
        if (!out[i]) raise(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)", sig.function, sig.names[i], i + 1);
    }
}

}  // namespace zorva::frame
