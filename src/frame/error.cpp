/*
 * Implements the throwing side of the error scheme. raise() sets a formatted exception and throws.
 * translate_current_exception() maps a caught C++ exception onto the interpreter's indicator.
 * report_unraisable() and add_traceback() work on a pending exception where it cannot simply
 * propagate.
 */
#include "error.hpp"

#include <frameobject.h>

#include <cstdarg>
#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>

namespace zorva::frame {

void raise(PyObject* exc, const char* format, ...) {
    va_list args;
    va_start(args, format);
    PyErr_FormatV(exc, format, args);
    va_end(args);
    throw PythonError{};
}

void translate_current_exception() noexcept {
    try {
        // The first rethrow only settles whether an exception is already pending: a PythonError
        // without one becomes SystemError, and any other C++ exception thrown while one is pending
        // keeps the Python one.
        throw;
    } catch (const PythonError&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
        return;
    } catch (...) {
        if (PyErr_Occurred()) return;
    }
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::bad_cast& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::bad_typeid& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::domain_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::ios_base::failure& e) {
        PyErr_SetString(PyExc_OSError, e.what());
    } catch (const std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::overflow_error& e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::range_error& e) {
        PyErr_SetString(PyExc_ArithmeticError, e.what());
    } catch (const std::underflow_error& e) {
        PyErr_SetString(PyExc_ArithmeticError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
    }
}

void report_unraisable(const char* qualified_name) noexcept {
    if (!PyErr_Occurred()) return;
    // The exception is set aside while the name string is built; if building it fails, the context
    // falls back to None.
    PyObject* exc = PyErr_GetRaisedException();
    Ref context = Ref::steal(PyUnicode_FromString(qualified_name));
    PyErr_SetRaisedException(exc);
    PyErr_WriteUnraisable(context ? context.get() : Py_None);
}

void add_traceback(const char* function, const char* filename) noexcept {
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    if (!exc) return;
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(filename, function, 0)));
    Ref globals = code ? Ref::steal(PyDict_New()) : Ref();
    Ref frame = globals ? Ref::steal(reinterpret_cast<PyObject*>(PyFrame_New(
                              PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()), globals.get(), nullptr)))
                        : Ref();
    PyErr_Clear();  // a failure to build the entry must not replace the real exception
    PyErr_SetRaisedException(exc.release());
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace zorva::frame
