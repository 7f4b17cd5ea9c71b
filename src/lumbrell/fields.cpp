/*
 * Maps a property to raw storage inside an instance: each Field names a member by its byte offset
 * in the instance struct and by a kind that fixes both the member's C type and its Python form.
 * read_field and write_field switch on that kind to convert between the member and a Python
 * object, and they throw PythonError on failure. get_field and set_field wrap the two as property
 * accessors, receiving the Field through the closure pointer that ZORVA_FIELD_PROPERTY stores. The
 * Field objects defined here are shared by the property tables of the handler classes and
 * ColorScheme.
 */
#include "fields.hpp"

#include <cstddef>

#include "frame/args.hpp"
#include "frame/error.hpp"
#include "frame/ref.hpp"
#include "lumbrell.hpp"

namespace zorva::lumbrell {

namespace {

template <class T>
T& at(PyObject* self, const Field& field) {
    // The caller must pass an object whose struct really contains this offset, and T must match
    // the field's kind; nothing here checks either.
    return *reinterpret_cast<T*>(reinterpret_cast<char*>(self) + field.offset);
}

}  // namespace

namespace fields {
// Each offset is taken in the struct that declares the member, so a property built from it is
// valid only on instances of that struct's class or its subclasses.
const Field color{"color", FieldKind::flag, offsetof(LogHandlerObject, color)};
const Field pattern{"pattern", FieldKind::text, offsetof(LogHandlerObject, pattern)};
const Field level{"level", FieldKind::level, offsetof(LogHandlerObject, level)};
const Field max_level{"max_level", FieldKind::level, offsetof(StdoutHandlerObject, max_level)};
const Field max_stdout_level{"max_stdout_level", FieldKind::level, offsetof(ConsoleHandlerObject, max_stdout_level)};
const Field min_level{"min_level", FieldKind::level, offsetof(ConsoleHandlerObject, min_level)};
const Field filename{"filename", FieldKind::text, offsetof(FileHandlerObject, filename)};
const Field overwrite{"overwrite", FieldKind::flag, offsetof(FileHandlerObject, overwrite)};
const Field max_size{"max_size", FieldKind::size, offsetof(RotatingFileHandlerObject, max_size)};
const Field max_files{"max_files", FieldKind::size, offsetof(RotatingFileHandlerObject, max_files)};
// Each colour is an element of the colors array: with a 4-byte int, info_color lies at
// offsetof(colors) + 8.
const Field trace_color{"trace_color", FieldKind::integer, offsetof(ColorSchemeObject, colors) + 0 * sizeof(int)};
const Field debug_color{"debug_color", FieldKind::integer, offsetof(ColorSchemeObject, colors) + 1 * sizeof(int)};
const Field info_color{"info_color", FieldKind::integer, offsetof(ColorSchemeObject, colors) + 2 * sizeof(int)};
const Field warn_color{"warn_color", FieldKind::integer, offsetof(ColorSchemeObject, colors) + 3 * sizeof(int)};
const Field error_color{"error_color", FieldKind::integer, offsetof(ColorSchemeObject, colors) + 4 * sizeof(int)};
const Field critical_color{"critical_color", FieldKind::integer, offsetof(ColorSchemeObject, colors) + 5 * sizeof(int)};
}  // namespace fields

// Returns an owned Ref, which get_field releases to Python.
frame::Ref read_field(PyObject* self, const Field& field) {
    switch (field.kind) {
        case FieldKind::flag:
            // Any nonzero stored value reads as True.
            return frame::Ref::borrow(at<int>(self, field) ? Py_True : Py_False);
        case FieldKind::text: {
            PyObject* value = at<PyObject*>(self, field);
            // A member never set holds null and reads as None, the same as a stored None.
            return frame::Ref::borrow(value ? value : Py_None);
        }
        case FieldKind::level:
            // level_object raises ValueError for a stored number outside 0 to 6.
            return level_object(at<int>(self, field));
        case FieldKind::size:
            return frame::check_ref(PyLong_FromSize_t(at<std::size_t>(self, field)));
        case FieldKind::integer:
            return frame::check_ref(PyLong_FromLong(at<int>(self, field)));
    }
    // Reached only if kind holds a value outside the five enumerators.
    frame::raise(PyExc_SystemError, "unknown field kind");
}

void write_field(PyObject* self, const Field& field, PyObject* value) {
    switch (field.kind) {
        case FieldKind::flag:
            // Any object's truth value is accepted and stored as 0 or 1.
            at<int>(self, field) = frame::to_bool(value) ? 1 : 0;
            return;
        case FieldKind::text: {
            // Only exact str or None pass; a str subclass is refused. An int, for example, raises
            // "Expected str, got int".
            if (value != Py_None && !PyUnicode_CheckExact(value)) {
                frame::raise(PyExc_TypeError, "Expected %s, got %.200s", "str", Py_TYPE(value)->tp_name);
            }
            // None is stored as the object itself, not as null; both read back as None.
            frame::replace_field(at<PyObject*>(self, field), value);
            return;
        }
        case FieldKind::level:
            // to_level accepts any int, so the 0 to 6 range is checked only when read_field builds
            // a Level.
            at<int>(self, field) = to_level(value);
            return;
        case FieldKind::size:
            at<std::size_t>(self, field) = frame::to_size_t(value);
            return;
        case FieldKind::integer:
            at<int>(self, field) = frame::to_int(value);
            return;
    }
}

// Property getter; needs the lock.
PyObject* get_field(PyObject* self, void* closure) {
    // release() hands the new reference to the caller; on a throw, guard returns nullptr.
    return frame::guard<PyObject*>(nullptr, [&] { return read_field(self, *static_cast<const Field*>(closure)).release(); });
}

// Property setter; needs the lock. Deleting is refused.
int set_field(PyObject* self, PyObject* value, void* closure) {
    return frame::guard(-1, [&] {
        // A null value means the attribute is being deleted.
        if (!value) frame::raise(PyExc_NotImplementedError, "__del__");
        write_field(self, *static_cast<const Field*>(closure), value);
        return 0;
    });
}

}  // namespace zorva::lumbrell
