/*
 * Implements the argument conversions declared in args.hpp. Each integer conversion first gets an
 * int object through as_int_object, then reads it as a long long or unsigned long long and checks
 * it against the target type's range. Range failures raise OverflowError naming the target type.
 * Other failures leave the Python exception set and throw PythonError.
 */
#include "args.hpp"

#include <climits>
#include <limits>

#include "error.hpp"
#include "ref.hpp"

namespace zorva::frame {

namespace {

// The int object for obj: obj itself, or the result of its __int__.
Ref as_int_object(PyObject* obj) {
    // PyLong_Check also accepts int subclasses. Any other object needs nb_int, and its result must
    // itself pass PyLong_Check.
    if (PyLong_Check(obj)) return Ref::borrow(obj);
    PyNumberMethods* number = Py_TYPE(obj)->tp_as_number;
    if (!number || !number->nb_int) raise(PyExc_TypeError, "an integer is required");
    Ref result = check_ref(number->nb_int(obj));
    if (!PyLong_Check(result.get())) {
        raise(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(result.get())->tp_name);
    }
    return result;
}

// Converts to a signed integer type T, naming type_name in the overflow message.
template <class T>
T to_signed(PyObject* obj, const char* type_name) {
    Ref value = as_int_object(obj);
    int overflow = 0;
    // Values outside long long set overflow instead of raising. A -1 answer is only an error when
    // an exception is also set.
    long long v = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw PythonError{};
    // For T = int, 2**31 fits a long long but exceeds INT_MAX, so it raises "value too large to
    // convert to int".
    if (overflow != 0 || v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
        raise(PyExc_OverflowError, "value too large to convert to %s", type_name);
    }
    return static_cast<T>(v);
}

template <class T>
T to_unsigned(PyObject* obj, const char* type_name) {
    Ref value = as_int_object(obj);
    // The sign is checked first so that negatives get their own message rather than the too-large
    // one.
    if (check(PyLong_IsNegative(value.get()))) raise(PyExc_OverflowError, "can't convert negative value to %s", type_name);
    unsigned long long v = PyLong_AsUnsignedLongLong(value.get());
    // ULLONG_MAX is a valid value, so only a set exception marks failure. An OverflowError is
    // replaced by one naming type_name; any other error propagates.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw PythonError{};
        PyErr_Clear();
        raise(PyExc_OverflowError, "value too large to convert to %s", type_name);
    }
    // For uint16_t, 70000 passes the unsigned long long read but exceeds 65535.
    if (v > std::numeric_limits<T>::max()) raise(PyExc_OverflowError, "value too large to convert to %s", type_name);
    return static_cast<T>(v);
}

}  // namespace

void check_arg_type(PyObject* obj, PyTypeObject* type, bool none_allowed, const char* name) {
    if (Py_IS_TYPE(obj, type) || (none_allowed && obj == Py_None)) return;
    raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
          type->tp_name, Py_TYPE(obj)->tp_name);
}

int to_int(PyObject* obj) { return to_signed<int>(obj, "int"); }
int to_int(PyObject* obj, const char* type_name) { return to_signed<int>(obj, type_name); }
long long to_long_long(PyObject* obj) { return to_signed<long long>(obj, "long long"); }
unsigned int to_uint(PyObject* obj) { return to_unsigned<unsigned int>(obj, "unsigned int"); }
std::uint16_t to_uint16(PyObject* obj) { return to_unsigned<std::uint16_t>(obj, "uint16_t"); }
std::uint32_t to_uint32(PyObject* obj) { return to_unsigned<std::uint32_t>(obj, "uint32_t"); }
std::size_t to_size_t(PyObject* obj) { return to_unsigned<std::size_t>(obj, "size_t"); }

bool to_bool(PyObject* obj) { return check(PyObject_IsTrue(obj)) != 0; }

std::string_view to_utf8(PyObject* obj) {
    if (obj == Py_None) raise(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "encode");
    if (!PyUnicode_Check(obj)) {
        raise(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(obj)->tp_name);
    }
    Py_ssize_t size = 0;
    // Fails, with an exception set, on a str that cannot be encoded, such as one holding lone
    // surrogates.
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (!data) throw PythonError{};
    return {data, static_cast<std::size_t>(size)};
}

}  // namespace zorva::frame
