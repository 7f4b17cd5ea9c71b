// Conversions of Python arguments to native values, with the messages that callers of
// every zorva class see. All of them need the interpreter lock and throw PythonError.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zorva::frame {

// Refuses obj unless it is exactly `type` (or None when none_allowed), with
// TypeError "Argument '<name>' has incorrect type (expected <type>, got <type of obj>)".
void check_arg_type(PyObject* obj, PyTypeObject* type, bool none_allowed, const char* name);

// A native int, directly or through __int__ (a float is truncated).
// TypeError "an integer is required"; OverflowError "value too large to convert to int".
int to_int(PyObject* obj);
// Like to_int, naming type_name (an alias of int such as "PLATFORM_SOCKET") in the
// OverflowError "value too large to convert to <type_name>".
int to_int(PyObject* obj, const char* type_name);
// Like to_int for the other integer types; negative values for unsigned types raise
// OverflowError "can't convert negative value to <type_name>".
long long to_long_long(PyObject* obj);
unsigned int to_uint(PyObject* obj);
std::uint16_t to_uint16(PyObject* obj);
std::uint32_t to_uint32(PyObject* obj);
std::size_t to_size_t(PyObject* obj);

// The truth value of any object.
bool to_bool(PyObject* obj);

// An optional argument (null when not given) converted, or its default.
inline bool flag_or(PyObject* obj, bool fallback) { return obj ? to_bool(obj) : fallback; }
inline std::size_t size_or(PyObject* obj, std::size_t fallback) { return obj ? to_size_t(obj) : fallback; }

// Strict UTF-8 of a str, valid while obj lives. None raises
// AttributeError "'NoneType' object has no attribute 'encode'".
std::string_view to_utf8(PyObject* obj);

}  // namespace zorva::frame
