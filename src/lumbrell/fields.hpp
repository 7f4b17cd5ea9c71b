// The fields of the plain-data classes (handler descriptions, ColorScheme): one table
// entry per field drives its property, its pickled state and its restoration.
#pragma once

#include <Python.h>

#include "frame/ref.hpp"

namespace zorva::lumbrell {

enum class FieldKind {
    flag,     // int 0/1; reads as bool, set from any object's truth value
    text,     // str or None (a null pointer reads as None)
    level,    // int; reads as a Level member
    size,     // size_t
    integer,  // 32-bit int
};

struct Field {
    const char* name;
    FieldKind kind;
    Py_ssize_t offset;
};

// Need the lock; throw PythonError.
frame::Ref read_field(PyObject* self, const Field& field);
void write_field(PyObject* self, const Field& field, PyObject* value);

// Property accessors; closure is the Field.
PyObject* get_field(PyObject* self, void* closure);
int set_field(PyObject* self, PyObject* value, void* closure);

#define ZORVA_FIELD_PROPERTY(field) \
    {(field).name, ::zorva::lumbrell::get_field, ::zorva::lumbrell::set_field, nullptr, const_cast<Field*>(&(field))}

namespace fields {
extern const Field color, pattern, level, max_level, max_stdout_level, min_level, filename, overwrite, max_size,
    max_files;
extern const Field trace_color, debug_color, info_color, warn_color, error_color, critical_color;
}  // namespace fields

}  // namespace zorva::lumbrell
