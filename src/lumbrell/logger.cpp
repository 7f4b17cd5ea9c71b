// Logger: builds one named spdlog logger from handler descriptions and writes to it.
// Every routine here needs the interpreter lock.
#include <new>
#include <string>

#include "frame/args.hpp"
#include "frame/call.hpp"
#include "frame/error.hpp"
#include "frame/types.hpp"
#include "log_methods.hpp"
#include "lumbrell.hpp"

namespace zorva::lumbrell {

namespace {

using frame::Ref;
using ::lumbrell::LoggerFactory;

// This cast is sound only because the type's basic size, set in spec, is sizeof(LoggerObject).
LoggerObject* as_logger(PyObject* self) { return reinterpret_cast<LoggerObject*>(self); }

// The logger of a Logger whose constructor completed; a Logger made by __new__ alone (or
// kept after a failed construction) has none, and using it is an error, not a crash.
spdlog::logger& built_logger(LoggerObject* self) {
    // handle becomes non-empty only at the end of logger_init, so a Logger made by __new__ alone
    // reaches the raise.
    spdlog::logger* logger = self->handle.get();
    if (!logger) {
        frame::raise(PyExc_RuntimeError, "Logger has no logger: its constructor did not complete");
    }
    return *logger;
}

// LoggerTarget is the adapter LogMethods needs: the type to check self against, one docstring per
// level from trace to critical, and log<L>, which resolves the built logger (raising RuntimeError
// if there is none) before log_at runs.
struct LoggerTarget {
    using Object = LoggerObject;
    static constexpr const char* kDocs[] = {
        ZORVA_LOG_DOC("Logger", "trace"), ZORVA_LOG_DOC("Logger", "debug"), ZORVA_LOG_DOC("Logger", "info"),
        ZORVA_LOG_DOC("Logger", "warn"),  ZORVA_LOG_DOC("Logger", "error"), ZORVA_LOG_DOC("Logger", "critical"),
    };
    static PyTypeObject* type() { return state.logger; }
    template <int L>
    static void log(PyObject* self, const LogArgs& args) {
        log_at<L>(built_logger(as_logger(self)), args);
    }
};

using Methods = LogMethods<LoggerTarget>;

// Method-table entry 0; needs the lock.
SpdLogger get_handle(LoggerObject* self) {
    // This path reports failure as a pending RuntimeError plus an empty SpdLogger instead of
    // throwing, so callers of the table test the result rather than catch.
    if (!self->handle) {
        PyErr_SetString(PyExc_RuntimeError, "Logger has no logger: its constructor did not complete");
        return {};
    }
    return self->handle;
}

// The table order is fixed: the handle getter first, then the six level entries from trace to
// critical, matching kDocs and the method table.
const LoggerVTable vtable = {
    get_handle,
    Methods::entry<0>,
    Methods::entry<1>,
    Methods::entry<2>,
    Methods::entry<3>,
    Methods::entry<4>,
    Methods::entry<5>,
};

// UTF-8 of a pattern or file name read from a handler: a str directly, anything else
// through its encode(), which must give bytes. None raises AttributeError.
std::string encode_text(PyObject* obj) {
    // A str or None goes straight to to_utf8. Any other object must return bytes from encode();
    // those bytes are copied whole, embedded NULs included.
    if (obj == Py_None || PyUnicode_Check(obj)) return std::string(frame::to_utf8(obj));
    Ref encoded = frame::call_method(obj, "encode");
    if (!PyBytes_Check(encoded.get())) {
        frame::raise(PyExc_TypeError, "Expected %s, got %.200s", "bytes", Py_TYPE(encoded.get())->tp_name);
    }
    return std::string(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
}

using frame::attr;
// Each helper fetches the attribute through normal attribute access, converts it, and drops the
// fetched reference before returning.
bool flag_attr(PyObject* obj, const char* name) { return frame::to_bool(attr(obj, name).get()); }
int level_attr(PyObject* obj, const char* name) { return to_level(attr(obj, name).get()); }
std::string text_attr(PyObject* obj, const char* name) { return encode_text(attr(obj, name).get()); }
std::size_t size_attr(PyObject* obj, const char* name) { return frame::to_size_t(attr(obj, name).get()); }

bool is_a(PyObject* obj, PyTypeObject* type) { return PyObject_TypeCheck(obj, type); }

// One factory call for one handler description; properties are read through attribute
// access so that a subclass's properties are honoured. Needs the lock.
void add_handler(LoggerFactory& factory, PyObject* h) {
    // An instance matches the first branch whose type it is or derives from, so the rotating type
    // is tested before the plain file type. Properties are read into locals before each factory
    // call because the evaluation order of call arguments is unspecified; this keeps property side
    // effects and errors in a fixed order.
    if (is_a(h, state.stdout_handler)) {
        const bool color = flag_attr(h, "color");
        const std::string pattern = text_attr(h, "pattern");
        const int level = level_attr(h, "level");
        factory.add_stdout_handler(color, pattern, level, level_attr(h, "max_level"));
    } else if (is_a(h, state.stderr_handler)) {
        const bool color = flag_attr(h, "color");
        const std::string pattern = text_attr(h, "pattern");
        factory.add_stderr_handler(color, pattern, level_attr(h, "level"));
    } else if (is_a(h, state.console_handler)) {
        const bool color = flag_attr(h, "color");
        const std::string pattern = text_attr(h, "pattern");
        const int max_stdout_level = level_attr(h, "max_stdout_level");
        factory.add_console_handler(color, pattern, max_stdout_level, level_attr(h, "min_level"));
    } else if (is_a(h, state.basic_console_handler)) {
        const bool color = flag_attr(h, "color");
        const std::string pattern = text_attr(h, "pattern");
        factory.add_basic_console_handler(color, pattern, level_attr(h, "level"));
    } else if (is_a(h, state.rotating_file_handler)) {
        const std::string filename = text_attr(h, "filename");
        const std::size_t max_size = size_attr(h, "max_size");
        const std::size_t max_files = size_attr(h, "max_files");
        const std::string pattern = text_attr(h, "pattern");
        factory.add_rotating_file_handler(filename, max_size, max_files, pattern, level_attr(h, "level"));
    } else if (is_a(h, state.file_handler)) {
        const std::string filename = text_attr(h, "filename");
        const std::string pattern = text_attr(h, "pattern");
        const int level = level_attr(h, "level");
        factory.add_file_handler(filename, pattern, level, flag_attr(h, "overwrite"));
    } else {
        // Handlers added before the unknown one stay in the factory, but the next __init__
        // replaces the factory entirely.
        frame::raise(PyExc_TypeError, "Unknown handler type");
    }
}

void check_color_scheme(PyObject* obj) {
    // None means no colour scheme; any other object must be an instance, or subclass instance, of
    // the module's ColorScheme type.
    if (obj == Py_None || PyObject_TypeCheck(obj, state.color_scheme)) return;
    frame::raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", "color_scheme",
                 state.color_scheme->tp_name, Py_TYPE(obj)->tp_name);
}

// Needs the lock.
int logger_init(PyObject* self, PyObject* args, PyObject* kwds) {
    // guard turns a thrown PythonError into the -1 return that tp_init expects, with the Python
    // exception left set.
    return frame::guard(-1, [&] {
        static const char* keywords[] = {"name",        "level",
                                         "pattern",     "handlers",
                                         "color_scheme", "set_default",
                                         "intercept_stdlib_logging", "flush_level",
                                         nullptr};
        PyObject *name = nullptr, *level_arg = nullptr, *pattern = nullptr, *handlers = nullptr,
                 *color_scheme = nullptr, *set_default_arg = nullptr, *intercept_arg = nullptr,
                 *flush_level_arg = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OOOOOOO:Logger", const_cast<char**>(keywords), &name,
                                         &level_arg, &pattern, &handlers, &color_scheme, &set_default_arg,
                                         &intercept_arg, &flush_level_arg)) {
            throw frame::PythonError{};
        }
        // Defaults when an argument is absent: level 0 (documented as Level.TRACE), set_default
        // off, interception on, flush level off.
        const int level = level_arg ? to_level(level_arg) : 0;
        const bool set_default = set_default_arg ? frame::to_bool(set_default_arg) : false;
        const bool intercept = intercept_arg ? frame::to_bool(intercept_arg) : true;
        const int flush_level = flush_level_arg ? to_level(flush_level_arg) : spdlog::level::off;
        // Refused before anything is built, with the message of a stored level out of range.
        if (flush_level_arg) level_object(flush_level);
        if (!pattern) pattern = state.logger_pattern;
        if (!handlers) handlers = state.default_handlers;
        if (!color_scheme) color_scheme = Py_None;
        // name and pattern must be str, handlers a list, and color_scheme is checked last; all of
        // these checks run before the factory is touched.
        frame::check_arg_type(name, &PyUnicode_Type, true, "name");
        frame::check_arg_type(pattern, &PyUnicode_Type, true, "pattern");
        frame::check_arg_type(handlers, &PyList_Type, true, "handlers");
        check_color_scheme(color_scheme);

        LoggerObject* o = as_logger(self);
        // A second __init__ starts from nothing: the sinks of an earlier build must not
        // leak into this one.
        o->factory = LoggerFactory();
        LoggerFactory& factory = o->factory;
        factory.set_level(level);
        // With None or an empty list, including the shared default empty list, one coloured basic
        // console handler is added, using the logger's own pattern and level.
        if (handlers == Py_None || PyList_GET_SIZE(handlers) == 0) {
            factory.add_basic_console_handler(true, std::string(frame::to_utf8(pattern)), level);
        } else {
            // Properties may run Python code that changes the list: index it afresh.
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(handlers); ++i) {
                Ref handler = Ref::borrow(PyList_GET_ITEM(handlers, i));
                add_handler(factory, handler.get());
            }
        }
        if (color_scheme != Py_None) {
            // The colours are read in trace-to-critical order, the same order set_colors takes
            // them.
            int colors[6];
            const char* names[] = {"trace_color", "debug_color", "info_color", "warn_color", "error_color", "critical_color"};
            for (int i = 0; i < 6; ++i) colors[i] = frame::to_int(attr(color_scheme, names[i]).get());
            factory.set_colors(colors[0], colors[1], colors[2], colors[3], colors[4], colors[5]);
        }
        // handle is assigned only after the build, the flush setting and any default registration
        // have succeeded. Until then, log calls on a fresh Logger keep raising RuntimeError.
        o->logger_ptr = factory.build(std::string(frame::to_utf8(name)), false);
        o->logger_ptr->flush_on(static_cast<spdlog::level::level_enum>(flush_level));
        if (set_default) ::lumbrell::LoggerRegistry::set_default(o->logger_ptr);
        o->handle = SpdLogger(o->logger_ptr);
        // The standard logging package is redirected only when this logger has just become the
        // default.
        if (set_default && intercept) redirect_pylog();
        return 0;
    });
}

// Allocation makes the factory and the empty handle; needs the lock.
PyObject* logger_new(PyTypeObject* type, PyObject*, PyObject*) {
    // tp_alloc returns raw memory, so each C++ member is constructed in place. logger_dealloc runs
    // their destructors, so every member must be constructed here before any later deallocation.
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    LoggerObject* o = as_logger(self);
    o->vtab = &vtable;
    new (&o->handle) SpdLogger();
    new (&o->logger_ptr) std::shared_ptr<spdlog::logger>();
    new (&o->factory) LoggerFactory();
    return self;
}

// Needs the lock: releasing the last reference to a logger closes its files.
void logger_dealloc(PyObject* self) {
    // The type is read before tp_free and released afterwards, because each instance of this heap
    // type holds a reference to its type.
    PyTypeObject* type = Py_TYPE(self);
    LoggerObject* o = as_logger(self);
    // When logger_ptr and handle are destroyed, the last reference to the spdlog logger may go,
    // and its file sinks close with it.
    o->logger_ptr.~shared_ptr();
    o->handle.~SpdLogger();
    o->factory.~LoggerFactory();
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* refuse_setstate(PyObject* self, PyObject*) { return frame::refuse_reduce(self, nullptr); }

// The six log methods come in level order, then the pickling refusals, so instances cannot be
// pickled or restored.
PyMethodDef methods[] = {
    Methods::def<0>(), Methods::def<1>(), Methods::def<2>(), Methods::def<3>(), Methods::def<4>(), Methods::def<5>(),
    ZORVA_REFUSE_PICKLING,
    {"__setstate__", refuse_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("Logger(str name, Level level=Level.TRACE, str pattern='[%d-%m-%Y %H:%M:%S.%f] [%n] "
                                  "[%^%l%$] %v', list handlers=[], ColorScheme color_scheme=None, bool set_default=False, "
                                  "bool intercept_stdlib_logging=True, Level flush_level=Level.OFF)")},
    {Py_tp_new, reinterpret_cast<void*>(logger_new)},
    {Py_tp_init, reinterpret_cast<void*>(logger_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(logger_dealloc)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// Py_TPFLAGS_BASETYPE lets Python code subclass Logger; logger_new and logger_init still run for
// subclasses.
PyType_Spec spec = {"zorva.lumbrell.lumbrell.Logger", sizeof(LoggerObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                    slots};

}  // namespace

// Needs the lock; throws PythonError.
void create_logger_type(PyObject* module) {
    // The type is stored in state before the vtable is published, so LoggerTarget::type() can
    // resolve it.
    state.logger = frame::create_type(module, spec);
    frame::publish_vtable(state.logger, &vtable);
}

}  // namespace zorva::lumbrell
