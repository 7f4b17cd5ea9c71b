// A native path for unchanged calls of the standard logging package while the root
// logger's PyLogHandler receives its records. logging.Logger._log becomes this module's
// function: when nothing could tell the difference, it writes the line PyLogHandler.emit
// would write, without a LogRecord, filters, handler locks or the handler chain; otherwise
// it hands the call, untouched, to the logging package's own _log.
//
// _log is the one routine every Logger method that writes goes through, after the level
// test: replacing it keeps the standard library's own cost for calls below the level,
// keeps every subclass override (an overridden _log is never reached; one that calls the
// base sends it to the standard path), and keeps fork and thread behaviour, since the path
// holds no lock and no state. Every condition is read afresh on every call, so a handler,
// filter, level, record factory or class change made at any time is seen by the next call.
// Everything here runs with the interpreter lock held.
#include <climits>
#include <string>
#include <string_view>

#include "frame/call.hpp"
#include "frame/error.hpp"
#include "frame/native_function.hpp"
#include "lumbrell.hpp"

namespace zorva::lumbrell {

namespace {

using frame::attr;
using frame::intern;
using frame::Ref;

// The Logger methods the standard path runs for a record, and the one this path installs.
constexpr const char* kLoggerMethods[] = {"findCaller", "makeRecord", "handle", "callHandlers", "filter", "_log"};
constexpr int kLogSlot = 5;
// The handler methods Handler.handle runs, and the record methods the standard path runs.
constexpr const char* kHandlerMethods[] = {"handle", "filter", "emit"};
constexpr const char* kRecordMethods[] = {"__init__", "getMessage"};
// _log's parameters after self, in order.
constexpr const char* kParameters[] = {"level", "msg", "args", "exc_info", "extra", "stack_info", "stacklevel"};
constexpr int kFirstKeyword = 3;

// Interned names and what the classes of the logging package resolved to when the path
// was installed; a call takes the native path only while they still do. Strong
// references, kept for the process.
struct Installed {
    PyObject* standard_log = nullptr;  // the logging package's own Logger._log
    PyObject* native_log = nullptr;    // this module's function, now Logger._log
    PyObject* logging_dict = nullptr;  // the logging module's globals
    PyObject* log_record = nullptr;    // logging.LogRecord, the standard record factory
    PyObject* mapping = nullptr;       // collections.abc.Mapping
    PyObject* logger_methods[6] = {};
    PyObject* handler_methods[3] = {};
    PyObject* record_methods[2] = {};
    PyObject* logger_method_names[6] = {};
    PyObject* handler_method_names[3] = {};
    PyObject* record_method_names[2] = {};
    PyObject* parameters[7] = {};
    PyObject* disabled = nullptr;
    PyObject* filters = nullptr;
    PyObject* handlers = nullptr;
    PyObject* propagate = nullptr;
    PyObject* parent = nullptr;
    PyObject* manager = nullptr;
    PyObject* disable = nullptr;
    PyObject* level = nullptr;
    PyObject* record_factory = nullptr;
    PyObject* root = nullptr;
} installed;

// The last type that passed a check, by its version tag. The interpreter gives a type a new
// tag (never one used before) whenever the type or any of its bases changes, and a freed
// type's successor at the same address gets a new one too, so an equal tag means the names
// still resolve as they did: no change can be missed.
struct PassedType {
    PyTypeObject* type = nullptr;
    unsigned int tag = 0;
};

// Whether every name resolves on type to the function recorded for it.
bool resolves_as_installed(PassedType& passed, PyTypeObject* type, PyObject* const* names,
                           PyObject* const* expected, int count) {
    if (type == passed.type && type->tp_version_tag == passed.tag && passed.tag != 0) return true;
    for (int i = 0; i < count; ++i) {
        if (_PyType_Lookup(type, names[i]) != expected[i]) return false;
    }
    // Zero means the type has no valid tag (it is being changed, or tags ran out): nothing kept.
    passed = {type, type->tp_version_tag};
    return true;
}

PassedType passed_logger, passed_handler, passed_record;

// Whether obj is an int (exactly) within the range of a native int, then stored in value.
bool exact_int(PyObject* obj, long& value) {
    if (!PyLong_CheckExact(obj)) return false;
    int overflow = 0;
    value = PyLong_AsLongAndOverflow(obj, &overflow);
    return !overflow && value >= INT_MIN && value <= INT_MAX;
}

// _log's arguments, bound as Python binds them; false for anything unusual, which the
// standard _log then handles (and reports) itself.
struct Call {
    PyObject* bound[8] = {};  // self, then kParameters
    PyObject* self() const { return bound[0]; }
    PyObject* level() const { return bound[1]; }
    PyObject* msg() const { return bound[2]; }
    PyObject* args() const { return bound[3]; }
    PyObject* get(int parameter, PyObject* otherwise) const {
        return bound[1 + parameter] ? bound[1 + parameter] : otherwise;
    }
};

bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Call& call) {
    if (nargs < 4 || nargs > 8) return false;
    for (Py_ssize_t i = 0; i < nargs; ++i) call.bound[i] = args[i];
    const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, k);
        int found = -1;
        for (int p = kFirstKeyword; p < 7 && found < 0; ++p) {
            if (name == installed.parameters[p] || PyUnicode_Compare(name, installed.parameters[p]) == 0) found = p;
        }
        if (found < 0 || call.bound[1 + found]) return false;
        call.bound[1 + found] = args[nargs + k];
    }
    return true;
}

// The root logger's PyLogHandler, when it is the only handler the record would meet and
// nothing on the way (a filter, a disabled logger, a stop in propagation) could act on
// the record; empty otherwise. The checks return early rather than throw: a fallback must
// cost next to nothing.
Ref interception_handler(PyObject* logger, long level) {
    Ref current = Ref::borrow(logger);
    // Bounded for a hierarchy whose parents loop, which the standard path would not leave.
    for (int depth = 0; depth < 1024; ++depth) {
        if (attr(current.get(), installed.disabled).get() != Py_False) return {};
        Ref filters = attr(current.get(), installed.filters);
        if (!PyList_CheckExact(filters.get()) || PyList_GET_SIZE(filters.get()) != 0) return {};
        Ref handlers = attr(current.get(), installed.handlers);
        if (!PyList_CheckExact(handlers.get())) return {};
        Ref parent = attr(current.get(), installed.parent);
        if (parent.get() == Py_None) {
            if (PyList_GET_SIZE(handlers.get()) != 1) return {};
            Ref handler = Ref::borrow(PyList_GET_ITEM(handlers.get(), 0));
            if (Py_TYPE(handler.get()) != reinterpret_cast<PyTypeObject*>(state.py_log_handler)) return {};
            if (!resolves_as_installed(passed_handler, Py_TYPE(handler.get()), installed.handler_method_names,
                                       installed.handler_methods, 3)) {
                return {};
            }
            Ref handler_filters = attr(handler.get(), installed.filters);
            if (!PyList_CheckExact(handler_filters.get()) || PyList_GET_SIZE(handler_filters.get()) != 0) return {};
            long handler_level = 0;
            if (!exact_int(attr(handler.get(), installed.level).get(), handler_level) || level < handler_level) {
                return {};
            }
            return handler;
        }
        if (PyList_GET_SIZE(handlers.get()) != 0) return {};
        if (attr(current.get(), installed.propagate).get() != Py_True) return {};
        current = std::move(parent);
    }
    return {};
}

// What LogRecord.getMessage would give: str(msg), merged with the arguments when there
// are any (a lone non-empty mapping standing for them all). `args` is a tuple.
Ref message_of(PyObject* msg, PyObject* args) {
    Ref text = frame::check_ref(PyObject_Str(msg));
    if (PyTuple_GET_SIZE(args) == 0) return text;
    PyObject* merged = args;
    if (PyTuple_GET_SIZE(args) == 1) {
        PyObject* only = PyTuple_GET_ITEM(args, 0);
        const bool plain = PyUnicode_CheckExact(only) || PyLong_CheckExact(only) || PyFloat_CheckExact(only) ||
                           PyBool_Check(only) || only == Py_None || PyTuple_CheckExact(only) ||
                           PyList_CheckExact(only) || PyBytes_CheckExact(only);
        const bool mapping = PyDict_CheckExact(only) || (!plain && frame::check(PyObject_IsInstance(
                                                                        only, installed.mapping)) == 1);
        if (mapping && frame::check(PyObject_IsTrue(only)) == 1) merged = only;
    }
    return frame::check_ref(PyNumber_Remainder(text.get(), merged));
}

// Writes the record of `call` as PyLogHandler.emit would and returns true, or returns false
// before anything is written when the standard path must run instead. Throws PythonError
// (before writing) when the message cannot be made, which the standard path then reports.
bool write_natively(const Call& call) {
    if (call.get(3, Py_None) != Py_None || call.get(4, Py_None) != Py_None) return false;  // exc_info, extra
    PyObject* stack_info = call.get(5, Py_False);
    if (stack_info != Py_False && stack_info != Py_None) return false;
    if (call.bound[7] && !PyLong_CheckExact(call.bound[7])) return false;  // stacklevel
    long level = 0;
    if (!exact_int(call.level(), level) || !PyTuple_CheckExact(call.args())) return false;
    // Once interception is given up, the root logger no longer holds the handler: that is
    // seen first, so that calls then cost next to nothing more than the standard path. The
    // walk below finds the root logger itself.
    PyObject* root = PyDict_GetItemWithError(installed.logging_dict, installed.root);  // borrowed
    if (!root) return false;
    {
        Ref handlers = attr(root, installed.handlers);
        if (!PyList_CheckExact(handlers.get()) || PyList_GET_SIZE(handlers.get()) != 1 ||
            Py_TYPE(PyList_GET_ITEM(handlers.get(), 0)) != reinterpret_cast<PyTypeObject*>(state.py_log_handler)) {
            return false;
        }
    }

    PyTypeObject* type = Py_TYPE(call.self());
    if (type->tp_getattro != PyObject_GenericGetAttr ||
        !resolves_as_installed(passed_logger, type, installed.logger_method_names, installed.logger_methods, 6)) {
        return false;
    }
    PyObject* factory = PyDict_GetItemWithError(installed.logging_dict, installed.record_factory);  // borrowed
    if (factory != installed.log_record ||
        !resolves_as_installed(passed_record, reinterpret_cast<PyTypeObject*>(installed.log_record),
                               installed.record_method_names, installed.record_methods, 2)) {
        return false;
    }
    Ref manager = attr(call.self(), installed.manager);
    long disable = 0;
    if (!exact_int(attr(manager.get(), installed.disable).get(), disable) || disable >= level) return false;
    Ref handler = interception_handler(call.self(), level);
    if (!handler) return false;

    std::string text;
    {
        Ref message = message_of(call.msg(), call.args());
        append_encoded(text, message.get());
    }
    const auto chosen = choose_level(handler.get(), call.level());
    const auto logger = ::lumbrell::LoggerRegistry::get_logger(kDefaultName, true);
    // An embedded NUL ends the message, as for the log methods.
    const std::string_view payload(text.c_str());
    if (!logger->should_log(chosen)) return true;
    CallerLocation where;
    if (!find_stdlib_caller_from_here(where)) return false;
    write_plain(*logger, chosen, payload, where);
    return true;
}

// Logger._log(self, level, msg, args, exc_info=None, extra=None, stack_info=False, stacklevel=1)
PyObject* native_log(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Call call;
    if (bind(args, nargs, kwnames, call)) {
        bool written = false;
        const bool ok = frame::guard(false, [&] {
            try {
                written = write_natively(call);
                // Only a failed look-up in the logging module's globals can leave one here.
                if (!written && PyErr_Occurred()) PyErr_Clear();
            } catch (const frame::PythonError&) {
                // The standard path runs below and, where this one failed, fails the same way.
                PyErr_Clear();
            }
            return true;
        });
        if (!ok) return nullptr;
        if (written) Py_RETURN_NONE;
    }
    return PyObject_Vectorcall(installed.standard_log, args, static_cast<std::size_t>(nargs), kwnames);
}

const frame::NativeFunctionDef native_log_def = {
    "_log", "Logger._log",
    "Logger._log(self, level, msg, args, exc_info=None, extra=None, stack_info=False, stacklevel=1)", native_log};

void intern_names() {
    if (installed.disabled) return;
    for (int i = 0; i < 7; ++i) installed.parameters[i] = intern(kParameters[i]);
    for (int i = 0; i < 6; ++i) installed.logger_method_names[i] = intern(kLoggerMethods[i]);
    for (int i = 0; i < 3; ++i) installed.handler_method_names[i] = intern(kHandlerMethods[i]);
    for (int i = 0; i < 2; ++i) installed.record_method_names[i] = intern(kRecordMethods[i]);
    installed.filters = intern("filters");
    installed.handlers = intern("handlers");
    installed.propagate = intern("propagate");
    installed.parent = intern("parent");
    installed.manager = intern("manager");
    installed.disable = intern("disable");
    installed.level = intern("level");
    installed.record_factory = intern("_logRecordFactory");
    installed.root = intern("root");
    installed.disabled = intern("disabled");  // last: marks the names as made
}

// The function `name` resolves to on type when it is the logging package's own; borrowed.
PyObject* standard_method(PyObject* type, PyObject* name) {
    PyObject* found = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(type), name);
    if (!found || !PyFunction_Check(found)) return nullptr;
    PyObject* module = PyFunction_GetModule(found);  // borrowed
    if (!module || !PyUnicode_Check(module) || PyUnicode_CompareWithASCIIString(module, "logging") != 0) {
        return nullptr;
    }
    return found;
}

// Borrowed references to what the classes resolve to now; false when any of them is not
// the logging package's own, which leaves every call to the standard path.
bool find_standard_methods(PyObject* logger_class, PyObject* record_class, PyObject* (&logger)[6],
                           PyObject* (&record)[2], PyObject* (&handler)[3]) {
    for (int i = 0; i < 6; ++i) {
        if (!(logger[i] = standard_method(logger_class, installed.logger_method_names[i]))) return false;
    }
    for (int i = 0; i < 2; ++i) {
        if (!(record[i] = standard_method(record_class, installed.record_method_names[i]))) return false;
    }
    for (int i = 0; i < 3; ++i) {
        handler[i] = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(state.py_log_handler),
                                    installed.handler_method_names[i]);
        if (!handler[i]) return false;
    }
    return true;
}

}  // namespace

void install_stdlib_fast_path() {
    if (installed.native_log) return;
    intern_names();
    Ref logging = frame::check_ref(PyImport_ImportModule("logging"));
    Ref logger_class = attr(logging.get(), "Logger");
    Ref record_class = attr(logging.get(), "LogRecord");
    Ref factory = attr(logging.get(), "_logRecordFactory");
    PyObject *logger[6], *record[2], *handler[3];
    if (!find_standard_methods(logger_class.get(), record_class.get(), logger, record, handler)) return;
    if (factory.get() != record_class.get()) return;
    Ref abc = frame::check_ref(PyImport_ImportModule("collections.abc"));
    Ref mapping = attr(abc.get(), "Mapping");
    Ref native = frame::make_native_function(native_log_def, kModule);

    installed.standard_log = Py_NewRef(logger[kLogSlot]);
    logger[kLogSlot] = native.get();
    for (int i = 0; i < 6; ++i) installed.logger_methods[i] = Py_NewRef(logger[i]);
    for (int i = 0; i < 2; ++i) installed.record_methods[i] = Py_NewRef(record[i]);
    for (int i = 0; i < 3; ++i) installed.handler_methods[i] = Py_NewRef(handler[i]);
    installed.mapping = mapping.release();
    installed.logging_dict = Py_NewRef(PyModule_GetDict(logging.get()));
    installed.log_record = record_class.release();
    installed.native_log = native.new_ref();
    frame::check(PyObject_SetAttr(logger_class.get(), installed.logger_method_names[kLogSlot], native.get()));
}

}  // namespace zorva::lumbrell
