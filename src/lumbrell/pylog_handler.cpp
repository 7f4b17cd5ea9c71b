// The bridge from the standard logging package: PyLogHandler writes each record to the
// registry's default logger, and redirect_pylog makes it the root logger's only handler.
// Everything here runs with the interpreter lock held.
#include <string>

#include "frame/args.hpp"
#include "frame/call.hpp"
#include "frame/error.hpp"
#include "frame/fastcall.hpp"
#include "frame/native_function.hpp"
#include "lumbrell.hpp"

namespace zorva::lumbrell {

namespace {

using frame::attr;
using frame::call_method;
using frame::intern;
using frame::Ref;

// Source file name given to frame::add_traceback when emit or redirect_pylog fails.
constexpr const char kFile[] = "zorva/lumbrell/lumbrell";

// Looks a name up in state.dict and returns an owned reference; a missing name raises NameError,
// as an unbound global would, and an error result is left to frame::check.
Ref global(const char* name) {
    PyObject* value = nullptr;
    if (frame::check(PyDict_GetItemStringRef(state.dict, name, &value)) == 0) {
        frame::raise(PyExc_NameError, "name '%s' is not defined", name);
    }
    return Ref::steal(value);
}

// Instance attributes set by handler_init; index i pairs with kLoggingLevels[i] and, in
// choose_level, with spdlog level i + 1.
constexpr const char* kThresholds[] = {"_debug", "_info", "_warn", "_error", "_critical"};

// Attribute names read for every record, made once (interned) and kept for the process.
struct RecordNames {
    PyObject* get_message = nullptr;
    PyObject* levelno = nullptr;
    PyObject* exc_info = nullptr;
    PyObject* stack_info = nullptr;
    // Interned forms of kThresholds, in the same order, so choose_level can read them without
    // making strings.
    PyObject* thresholds[5] = {};
} names;

// Read from the logging module by index, so "_warn" gets logging.WARN and "_critical" gets
// logging.CRITICAL.
constexpr const char* kLoggingLevels[] = {"DEBUG", "INFO", "WARN", "ERROR", "CRITICAL"};

// PyLogHandler.__init__(self, level)
PyObject* handler_init(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return frame::guard<PyObject*>(nullptr, [&] {
        static constexpr const char* names[] = {"self", "level"};
        PyObject* bound[2];
        frame::bind_arguments({"__init__", names, 2}, args, nargs, kwnames, bound);
        PyObject* self = bound[0];
        Ref level = frame::check_ref(PyLong_FromLong(frame::to_int(bound[1])));
        // state.py_log_handler must already hold the class, so create_py_log_handler has to run
        // before any instance is made.
        Ref super = frame::call(reinterpret_cast<PyObject*>(&PySuper_Type), {state.py_log_handler, self});
        call_method(super.get(), "__init__", {level.get()});
        Ref logging = global("py_logging");
        for (int i = 0; i < 5; ++i) {
            Ref value = attr(logging.get(), kLoggingLevels[i]);
            frame::check(PyObject_SetAttrString(self, kThresholds[i], value.get()));
        }
        Py_RETURN_NONE;
    });
}

}  // namespace

// Appends the UTF-8 of a str; anything else through its encode(), which must give bytes.
void append_encoded(std::string& out, PyObject* text) {
    if (PyUnicode_CheckExact(text)) {
        out += frame::to_utf8(text);
        return;
    }
    // Anything that is not exactly str goes through encode() with no arguments; a None result gets
    // its own TypeError message.
    Ref encoded = call_method(text, "encode", {});
    if (encoded.get() == Py_None) frame::raise(PyExc_TypeError, "expected bytes, NoneType found");
    if (!PyBytes_Check(encoded.get())) {
        frame::raise(PyExc_TypeError, "Expected %s, got %.200s", "bytes", Py_TYPE(encoded.get())->tp_name);
    }
    out.append(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
}

// Scans from _critical down to _debug and takes the first threshold levelno reaches. With the
// standard values 10 to 50, levelno 30 fails 50 and 40, meets 30 at i = 2, and gives level 3
// (warn); levelno 5 meets none and gives trace.
spdlog::level::level_enum choose_level(PyObject* self, PyObject* levelno) {
    for (int i = 4; i >= 0; --i) {
        Ref threshold = attr(self, names.thresholds[i]);
        // Two plain ints compare as the interpreter would compare them, without a result object.
        if (PyLong_CheckExact(levelno) && PyLong_CheckExact(threshold.get())) {
            int overflow_a = 0, overflow_b = 0;
            const long a = PyLong_AsLongAndOverflow(levelno, &overflow_a);
            const long b = PyLong_AsLongAndOverflow(threshold.get(), &overflow_b);
            // If either value overflows a long, the comparison falls through to the interpreter's
            // rich compare.
            if (!overflow_a && !overflow_b) {
                if (a >= b) return static_cast<spdlog::level::level_enum>(i + 1);
                continue;
            }
        }
        // Non-int or huge values: the interpreter's >= decides, and its result is tested for
        // truth.
        Ref ge = frame::check_ref(PyObject_RichCompare(levelno, threshold.get(), Py_GE));
        if (frame::to_bool(ge.get())) return static_cast<spdlog::level::level_enum>(i + 1);
    }
    return spdlog::level::trace;
}

namespace {

// PyLogHandler.emit(self, record)
PyObject* handler_emit(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* result = frame::guard<PyObject*>(nullptr, [&] {
        // Called through the vectorcall convention: keywords are refused and exactly self and
        // record are required.
        if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) frame::raise(PyExc_TypeError, "emit() takes no keyword arguments");
        if (nargs != 2) frame::raise(PyExc_TypeError, "emit() takes exactly 2 positional arguments (%zd given)", nargs);
        PyObject* self = args[0];
        PyObject* record = args[1];
        std::string msg;
        {
            // getMessage merges msg with its arguments; a failure here raises even if the record
            // would later be dropped by level.
            Ref message = call_method(record, names.get_message);
            append_encoded(msg, message.get());
        }
        // levelno is converted to a fresh exact int, so choose_level can take its plain-int
        // comparison.
        Ref levelno = frame::check_ref(PyLong_FromLong(frame::to_int(attr(record, names.levelno).get())));
        Ref exc_info = attr(record, names.exc_info);
        Ref stack_info = attr(record, names.stack_info);
        // exc_info is unpacked as traceback.format_exception(*exc_info), and the joined lines
        // follow the message after a newline.
        if (exc_info.get() != Py_None) {
            msg += '\n';
            Ref format = attr(global("traceback").get(), "format_exception");
            Ref items = frame::check_ref(PySequence_Tuple(exc_info.get()));
            Ref lines = frame::check_ref(PyObject_Call(format.get(), items.get(), nullptr));
            Ref empty = frame::check_ref(PyUnicode_FromStringAndSize("", 0));
            Ref text = frame::check_ref(PyUnicode_Join(empty.get(), lines.get()));
            msg += frame::to_utf8(text.get());
        }
        if (stack_info.get() != Py_None) {
            msg += '\n';
            Ref text = frame::check_ref(PyObject_Str(stack_info.get()));
            msg += frame::to_utf8(text.get());
        }
        const auto level = choose_level(self, levelno.get());
        const auto logger = ::lumbrell::LoggerRegistry::get_logger(kDefaultName, true);
        // An embedded NUL ends the message, as for the log methods.
        const std::string_view payload(msg.c_str());
        // The level test comes after the message is built, so errors from getMessage and the
        // formatting above are reported even for dropped records.
        if (!logger->should_log(level)) Py_RETURN_NONE;
        CallerLocation where;
        find_stdlib_caller(where);
        write_plain(*logger, level, payload, where);
        Py_RETURN_NONE;
    });
    // Adds a frame naming emit to the pending error's traceback.
    if (!result) frame::add_traceback("PyLogHandler.emit", kFile);
    return result;
}

const frame::NativeFunctionDef init_def = {"__init__", "PyLogHandler.__init__",
                                          "PyLogHandler.__init__(self, int level) -> None", handler_init};
const frame::NativeFunctionDef emit_def = {"emit", "PyLogHandler.emit", "PyLogHandler.emit(self, record)",
                                          handler_emit};

}  // namespace

// Interns the per-record attribute names, which must exist before any emit, then builds
// PyLogHandler by calling logging.Handler's own metaclass with a namespace holding __module__,
// __qualname__, __init__ and emit, as a class statement would.
void create_py_log_handler(PyObject* module) {
    names.get_message = intern("getMessage");
    names.levelno = intern("levelno");
    names.exc_info = intern("exc_info");
    names.stack_info = intern("stack_info");
    for (int i = 0; i < 5; ++i) names.thresholds[i] = intern(kThresholds[i]);
    // state.dict must already hold py_logging when this runs.
    Ref logging = global("py_logging");
    Ref handler_base = attr(logging.get(), "Handler");
    PyObject* metaclass = reinterpret_cast<PyObject*>(Py_TYPE(handler_base.get()));
    Ref ns = frame::check_ref(PyDict_New());
    Ref module_name = frame::check_ref(PyUnicode_FromString(kModule));
    Ref qualname = frame::check_ref(PyUnicode_FromString("PyLogHandler"));
    frame::check(PyDict_SetItemString(ns.get(), "__module__", module_name.get()));
    frame::check(PyDict_SetItemString(ns.get(), "__qualname__", qualname.get()));
    Ref init = frame::make_native_function(init_def, kModule);
    // Only a return annotation of "None" is given to __init__.
    Ref annotations = frame::check_ref(Py_BuildValue("{ss}", "return", "None"));
    frame::check(PyObject_SetAttrString(init.get(), "__annotations__", annotations.get()));
    frame::check(PyDict_SetItemString(ns.get(), "__init__", init.get()));
    frame::check(PyDict_SetItemString(ns.get(), "emit", frame::make_native_function(emit_def, kModule).get()));
    Ref bases = frame::check_ref(PyTuple_Pack(1, handler_base.get()));
    Ref cls = frame::check_ref(PyObject_CallFunction(metaclass, "sOO", "PyLogHandler", bases.get(), ns.get()));
    frame::check(PyModule_AddObjectRef(module, "PyLogHandler", cls.get()));
    // The module got its own reference above; this one passes to state.py_log_handler.
    state.py_log_handler = cls.release();
}

// Empties the root logger's handlers, sets it to DEBUG and adds one PyLogHandler at DEBUG, which
// leaves the state install_stdlib_fast_path looks for.
void redirect_pylog() {
    try {
        Ref logging = global("py_logging");
        Ref root = call_method(logging.get(), "getLogger", {});
        Ref handlers = attr(root.get(), "handlers");
        call_method(handlers.get(), "clear", {});
        Ref debug = attr(logging.get(), "DEBUG");
        call_method(root.get(), "setLevel", {debug.get()});
        // The class is looked up by name in state.dict, so it must be there as PyLogHandler.
        Ref handler_class = global("PyLogHandler");
        Ref handler = frame::check_ref(PyObject_CallOneArg(handler_class.get(), debug.get()));
        call_method(root.get(), "addHandler", {handler.get()});
        install_stdlib_fast_path();
    } catch (...) {
        frame::translate_current_exception();
        frame::add_traceback("redirect_pylog", kFile);
        throw frame::PythonError{};
    }
}

}  // namespace zorva::lumbrell
