// Pickling of the plain-data classes: handler descriptions, ColorScheme and
// DefaultLogger pickle as their field values, in a fixed order, and are restored by the
// module-level __pyx_unpickle_* functions without running their constructors.
#include <span>

#include "fields.hpp"
#include "frame/error.hpp"
#include "frame/fastcall.hpp"
#include "frame/pickling.hpp"
#include "lumbrell.hpp"

namespace zorva::lumbrell {

namespace {

using frame::Ref;

// type is a member pointer into ModuleState rather than a type pointer, because the types are
// created at import, after this table is initialised. state gives the order of fields both in the
// pickled tuple and when the tuple is restored.
struct PlainClass {
    PyTypeObject* ModuleState::*type;
    const char* unpickler;
    std::span<const Field* const> state;  // saved order
};

// Each list is sorted by field name, and that order is the pickled format: reordering a list makes
// existing pickles restore values into the wrong fields.
const Field* const handler_state[] = {&fields::color, &fields::level, &fields::pattern};
const Field* const stdout_state[] = {&fields::color, &fields::level, &fields::max_level, &fields::pattern};
const Field* const console_state[] = {&fields::color, &fields::level, &fields::max_stdout_level, &fields::min_level,
                                      &fields::pattern};
const Field* const file_state[] = {&fields::color, &fields::filename, &fields::level, &fields::overwrite,
                                   &fields::pattern};
const Field* const rotating_state[] = {&fields::color,     &fields::filename,  &fields::level,  &fields::max_files,
                                       &fields::max_size,  &fields::overwrite, &fields::pattern};
const Field* const color_scheme_state[] = {&fields::critical_color, &fields::debug_color, &fields::error_color,
                                           &fields::info_color,     &fields::trace_color, &fields::warn_color};

// In the order in which the unpickle functions are created.
const PlainClass plain_classes[] = {
    {&ModuleState::log_handler, "__pyx_unpickle_LogHandler", handler_state},
    {&ModuleState::stdout_handler, "__pyx_unpickle_StdoutHandler", stdout_state},
    {&ModuleState::stderr_handler, "__pyx_unpickle_StderrHandler", handler_state},
    {&ModuleState::basic_console_handler, "__pyx_unpickle_BasicConsoleHandler", handler_state},
    {&ModuleState::console_handler, "__pyx_unpickle_ConsoleHandler", console_state},
    {&ModuleState::file_handler, "__pyx_unpickle_FileHandler", file_state},
    {&ModuleState::rotating_file_handler, "__pyx_unpickle_RotatingFileHandler", rotating_state},
    {&ModuleState::color_scheme, "__pyx_unpickle_ColorScheme", color_scheme_state},
    {&ModuleState::default_logger, "__pyx_unpickle_DefaultLogger", {}},
};
constexpr std::size_t kClasses = std::size(plain_classes);

// defining_class is the class that owns the called method (METH_METHOD), not type(self), so a
// Python subclass instance uses its base's field list.
const PlainClass& class_of(PyTypeObject* defining_class) {
    for (const PlainClass& c : plain_classes) {
        if (state.*c.type == defining_class) return c;
    }
    frame::raise(PyExc_SystemError, "%.200s is not a plain-data class", defining_class->tp_name);
}

template <std::size_t I>
void set_fields(PyObject* self, PyObject* const* values) {
    const PlainClass& c = plain_classes[I];
    // values holds one item per field in saved order; set_state_plain and unpickle_plain are given
    // c.state.size() as the expected count.
    for (std::size_t i = 0; i < c.state.size(); ++i) write_field(self, *c.state[i], values[i]);
}

template <std::size_t... I>
constexpr auto make_setters(std::index_sequence<I...>) {
    return std::array<frame::SetState, sizeof...(I)>{&set_fields<I>...};
}
// The setters are built at compile time, one per plain class, indexed like plain_classes.
constexpr auto setters = make_setters(std::make_index_sequence<kClasses>{});

// The position is recovered by pointer difference, so c must be an element of plain_classes
// itself, as class_of returns.
std::size_t index_of(const PlainClass& c) { return static_cast<std::size_t>(&c - plain_classes); }

// __reduce__(self); needs the lock.
PyObject* reduce(PyObject* self, PyTypeObject* defining_class, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    return frame::guard<PyObject*>(nullptr, [&] {
        if (nargs != 0 || (kwnames && PyTuple_GET_SIZE(kwnames) != 0)) {
            frame::raise(PyExc_TypeError, "__reduce__() takes no arguments");
        }
        const PlainClass& c = class_of(defining_class);
        // Each field value becomes one tuple item in saved order. ColorScheme, for example, gives
        // six ints, starting with critical_color and ending with warn_color.
        Ref values = frame::check_ref(PyTuple_New(static_cast<Py_ssize_t>(c.state.size())));
        for (std::size_t i = 0; i < c.state.size(); ++i) {
            PyTuple_SET_ITEM(values.get(), static_cast<Py_ssize_t>(i), read_field(self, *c.state[i]).release());
        }
        PyObject* unpickler = nullptr;
        // The unpickler is looked up in the module dict on every call, so a deleted name raises
        // NameError. The strong reference returned is held by `owned` until reduce_plain has used
        // it.
        if (frame::check(PyDict_GetItemStringRef(state.dict, c.unpickler, &unpickler)) == 0) {
            frame::raise(PyExc_NameError, "name '%s' is not defined", c.unpickler);
        }
        Ref owned = Ref::steal(unpickler);
        return frame::reduce_plain(self, unpickler, std::move(values));
    });
}

// __setstate__(self, state); needs the lock.
PyObject* setstate(PyObject* self, PyTypeObject* defining_class, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
    return frame::guard<PyObject*>(nullptr, [&] {
        if (nargs != 1 || (kwnames && PyTuple_GET_SIZE(kwnames) != 0)) {
            frame::raise(PyExc_TypeError, "__setstate__() takes exactly one argument (%zd given)", nargs);
        }
        const PlainClass& c = class_of(defining_class);
        // args[0] is the tuple made by reduce, checked against the field count before this class's
        // setter writes it.
        frame::set_state_plain(self, args[0], static_cast<Py_ssize_t>(c.state.size()), setters[index_of(c)]);
        Py_RETURN_NONE;
    });
}

// __pyx_unpickle_<Class>(cls, state); needs the lock.
template <std::size_t I>
PyObject* unpickle(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return frame::guard<PyObject*>(nullptr, [&] {
        const PlainClass& c = plain_classes[I];
        if (nargs != 2) {
            frame::raise(PyExc_TypeError, "%s() takes exactly 2 arguments (%zd given)", c.unpickler, nargs);
        }
        // args[0] is the class to instantiate and args[1] the saved tuple. The instance is made
        // without calling __init__.
        return frame::unpickle_plain(state.*c.type, args[0], args[1], static_cast<Py_ssize_t>(c.state.size()),
                                     setters[I]);
    });
}

template <std::size_t... I>
auto make_unpickle_defs(std::index_sequence<I...>) {
    return std::array<PyMethodDef, sizeof...(I)>{
        PyMethodDef{plain_classes[I].unpickler, frame::as_method(&unpickle<I>),
                    METH_FASTCALL, "Recreates a pickled instance without running its constructor."}...};
}
// This array lives for the whole process because each function created from it keeps a pointer to
// its PyMethodDef.
auto unpickle_defs = make_unpickle_defs(std::make_index_sequence<kClasses>{});

}  // namespace

PyMethodDef plain_pickling_methods[] = {
    {"__reduce__", frame::as_method(reduce),
     METH_METHOD | METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"__setstate__", frame::as_method(setstate),
     METH_METHOD | METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Needs the lock; throws PythonError.
void create_unpickle_functions(PyObject* module) {
    // The same module name object is given to every function created here.
    Ref name = frame::check_ref(PyUnicode_FromString(kModule));
    for (PyMethodDef& def : unpickle_defs) {
        Ref function = frame::check_ref(PyCFunction_NewEx(&def, nullptr, name.get()));
        frame::check(PyModule_AddObjectRef(module, def.ml_name, function.get()));
    }
}

}  // namespace zorva::lumbrell
