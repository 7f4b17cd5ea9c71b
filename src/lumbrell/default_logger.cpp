// DefaultLogger: no state; every call writes through the registry's current default.
// Every routine here needs the interpreter lock.
#include <string>

#include "frame/error.hpp"
#include "frame/types.hpp"
#include "log_methods.hpp"
#include "lumbrell.hpp"

namespace zorva::lumbrell {

namespace {

// Plugs into LogMethods: Object and type() let the native entries recognise a Python subclass's
// override, kDocs supplies the docstrings, and log does the actual write.
struct DefaultLoggerTarget {
    using Object = DefaultLoggerObject;
    // Indexed by level number 0 to 5, matching kLevelMethods, so kDocs[3] documents warn.
    static constexpr const char* kDocs[] = {
        ZORVA_LOG_DOC("DefaultLogger", "trace"), ZORVA_LOG_DOC("DefaultLogger", "debug"),
        ZORVA_LOG_DOC("DefaultLogger", "info"),  ZORVA_LOG_DOC("DefaultLogger", "warn"),
        ZORVA_LOG_DOC("DefaultLogger", "error"), ZORVA_LOG_DOC("DefaultLogger", "critical"),
    };
    // entry compares against this type to decide whether a subclass has overridden a method, so it
    // must be set before any entry runs.
    static PyTypeObject* type() { return state.default_logger; }
    template <int L>
    static void log(PyObject*, const LogArgs& args) {
        // Looked up on every call: the default may change between calls.
        const auto logger = ::lumbrell::LoggerRegistry::get_logger(kDefaultName, true);
        // log_at returns before finding the caller when the logger's level filters the record out.
        log_at<L>(*logger, args);
    }
};

using Methods = LogMethods<DefaultLoggerTarget>;

// The six native entries in level order, trace (0) through critical (5); entry<L> falls back to
// the default logger when no override applies.
const DefaultLoggerVTable vtable = {
    Methods::entry<0>, Methods::entry<1>, Methods::entry<2>, Methods::entry<3>, Methods::entry<4>, Methods::entry<5>,
};

// Needs the lock.
PyObject* default_logger_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    // Set in tp_new rather than tp_init, so an object made without calling __init__ still carries
    // the table; on allocation failure the null result is passed through unchanged.
    if (self) reinterpret_cast<DefaultLoggerObject*>(self)->vtab = &vtable;
    return self;
}

// Takes no arguments; needs the lock.
int default_logger_init(PyObject*, PyObject* args, PyObject* kwds) {
    // An empty keyword list together with the ":DefaultLogger" format makes any positional or
    // keyword argument fail with a TypeError that names the class.
    static const char* keywords[] = {nullptr};
    return PyArg_ParseTupleAndKeywords(args, kwds, ":DefaultLogger", const_cast<char**>(keywords)) ? 0 : -1;
}

void default_logger_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// Six log methods in level order, then the first two pickling entries, then the sentinel that ends
// the table.
PyMethodDef methods[] = {
    Methods::def<0>(),         Methods::def<1>(), Methods::def<2>(), Methods::def<3>(), Methods::def<4>(),
    Methods::def<5>(),         plain_pickling_methods[0], plain_pickling_methods[1],
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("DefaultLogger()")},
    {Py_tp_new, reinterpret_cast<void*>(default_logger_new)},
    {Py_tp_init, reinterpret_cast<void*>(default_logger_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(default_logger_dealloc)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {"zorva.lumbrell.lumbrell.DefaultLogger", sizeof(DefaultLoggerObject), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};

}  // namespace

// Needs the lock; throws PythonError.
void create_default_logger_type(PyObject* module) {
    // The type must exist before its vtable can be published on it, hence this order.
    state.default_logger = frame::create_type(module, spec);
    frame::publish_vtable(state.default_logger, &vtable);
}

}  // namespace zorva::lumbrell
