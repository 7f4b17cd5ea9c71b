// ColorScheme: six colour numbers, handed unchanged to the core's set_colors. Every
// routine here needs the interpreter lock.
#include "fields.hpp"
#include "frame/args.hpp"
#include "frame/error.hpp"
#include "frame/types.hpp"
#include "lumbrell.hpp"

namespace zorva::lumbrell {

namespace {

// Needs the lock.
int color_scheme_init(PyObject* self, PyObject* args, PyObject* kwds) {
    // frame::guard returns its first argument, -1 (tp_init's failure value), when the body throws,
    // so the parser's failure is turned into an exception on the next lines rather than returned
    // directly.
    return frame::guard(-1, [&] {
        static const char* keywords[] = {"trace_color", "debug_color", "info_color", "warn_color",
                                         "error_color", "critical_color", nullptr};
        // Zero-filled so a colour left out stays null, which the loop below maps to -1.
        PyObject* given[6] = {};
        // All six are optional and may be given by position or keyword in the order of keywords,
        // so ColorScheme(1, 2) sets only trace and debug.
        if (!PyArg_ParseTupleAndKeywords(args, kwds, "|OOOOOO:ColorScheme", const_cast<char**>(keywords), &given[0],
                                         &given[1], &given[2], &given[3], &given[4], &given[5])) {
            throw frame::PythonError{};
        }
        // Converted into a local array first, so a to_int failure on, say, the fourth argument
        // leaves every stored colour unchanged.
        int colors[6];
        // ColorScheme(info_color=3) gives {-1, -1, 3, -1, -1, -1}.
        for (int i = 0; i < 6; ++i) colors[i] = given[i] ? frame::to_int(given[i]) : -1;
        auto* o = reinterpret_cast<ColorSchemeObject*>(self);
        for (int i = 0; i < 6; ++i) o->colors[i] = colors[i];
        return 0;
    });
}

// A scheme made without its constructor (unpickling) starts at the defaults too.
PyObject* color_scheme_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    // tp_alloc's zeroed memory would read as colour 0 in every slot, so each slot is set to -1
    // explicitly.
    for (int& c : reinterpret_cast<ColorSchemeObject*>(self)->colors) c = -1;
    return self;
}

void color_scheme_dealloc(PyObject* self) {
    // Read before tp_free, because self is gone afterwards; the instance's reference to its heap
    // type is dropped last.
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// Each property's closure is a Field whose offset selects colors[0] to colors[5], in the same
// order as the constructor keywords.
PyGetSetDef properties[] = {
    ZORVA_FIELD_PROPERTY(fields::trace_color), ZORVA_FIELD_PROPERTY(fields::debug_color),
    ZORVA_FIELD_PROPERTY(fields::info_color),  ZORVA_FIELD_PROPERTY(fields::warn_color),
    ZORVA_FIELD_PROPERTY(fields::error_color), ZORVA_FIELD_PROPERTY(fields::critical_color),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("ColorScheme(int trace_color=-1, int debug_color=-1, int info_color=-1, "
                                  "int warn_color=-1, int error_color=-1, int critical_color=-1)")},
    {Py_tp_init, reinterpret_cast<void*>(color_scheme_init)},
    {Py_tp_new, reinterpret_cast<void*>(color_scheme_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(color_scheme_dealloc)},
    {Py_tp_getset, properties},
    {Py_tp_methods, plain_pickling_methods},
    {0, nullptr},
};

// Py_TPFLAGS_BASETYPE lets Python code subclass ColorScheme.
PyType_Spec spec = {"zorva.lumbrell.lumbrell.ColorScheme", sizeof(ColorSchemeObject), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};

}  // namespace

void create_color_scheme_type(PyObject* module) { state.color_scheme = frame::create_type(module, spec); }

}  // namespace zorva::lumbrell
