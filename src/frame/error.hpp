// Errors in two layers: inside C++ a failed C-API call throws PythonError (the
// interpreter's error indicator already holds the exception); at every boundary
// that Python calls, guard() turns whatever was thrown into a pending exception.
#pragma once

#include <Python.h>

#include "ref.hpp"

namespace zorva::frame {

// Thrown when a Python exception is pending. Carries nothing: the interpreter holds it.
struct PythonError {};

// Throws PythonError when a C-API call returned its error value.
inline PyObject* check(PyObject* p) {
    if (!p) throw PythonError{};
    return p;
}
inline int check(int rc) {
    if (rc < 0) throw PythonError{};
    return rc;
}
// Steals a new reference, throwing when the call failed.
inline Ref check_ref(PyObject* p) { return Ref::steal(check(p)); }

// Raises exc with a printf-style message and throws PythonError.
[[noreturn]] void raise(PyObject* exc, const char* format, ...);

// Sets the Python exception for the C++ exception being handled, first match wins:
// bad_alloc -> MemoryError; bad_cast, bad_typeid -> TypeError; domain_error,
// invalid_argument -> ValueError; ios_base::failure -> OSError; out_of_range ->
// IndexError; overflow_error -> OverflowError; range_error, underflow_error ->
// ArithmeticError; other std::exception -> RuntimeError with its text; anything else ->
// RuntimeError "Unknown exception". An exception already pending in Python stays.
// Must be called inside a catch block, with the interpreter lock held.
void translate_current_exception() noexcept;

// Runs body and returns its result; when it throws, leaves the translated Python
// exception pending and returns error_value. Used at every function Python calls.
template <class Result, class Body>
Result guard(Result error_value, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        translate_current_exception();
        return error_value;
    }
}

// Reports the pending exception through sys.unraisablehook under the qualified name
// of the routine that could not raise it (a destructor, a native thread). Needs the lock.
void report_unraisable(const char* qualified_name) noexcept;

// Adds a traceback entry naming `function` in `filename` to the pending exception, so
// that a failure of a routine without a Python frame shows where it happened. Needs the lock.
void add_traceback(const char* function, const char* filename) noexcept;

}  // namespace zorva::frame
