// The handler descriptions: data only, read by Logger's constructor. Every routine here
// needs the interpreter lock.
#include <initializer_list>

#include "fields.hpp"
#include "frame/args.hpp"
#include "frame/call.hpp"
#include "frame/error.hpp"
#include "frame/init_args.hpp"
#include "frame/types.hpp"
#include "lumbrell.hpp"

namespace zorva::lumbrell {

namespace {

using frame::Ref;

// Spliced only into the docstrings below; the default pattern actually used is
// state.handler_pattern.
#define ZORVA_HANDLER_PATTERN_DOC "'[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v'"

// Every constructor argument of the handler classes; each class takes some of them.
struct HandlerArgs {
    // Every member stays null unless its argument was passed, and the *_or helpers treat null as
    // "use the default".
    PyObject* filename = nullptr;
    PyObject* color = nullptr;
    PyObject* pattern = nullptr;
    PyObject* level = nullptr;
    PyObject* max_level = nullptr;
    PyObject* max_stdout_level = nullptr;
    PyObject* min_level = nullptr;
    PyObject* overwrite = nullptr;
    PyObject* max_size = nullptr;
    PyObject* max_files = nullptr;
};
using Keyword = frame::Keyword<HandlerArgs>;
// Each Keyword pairs a keyword name with the member it fills; the list passed to parse_init_args
// follows the format string's order.
constexpr Keyword kFilename{"filename", &HandlerArgs::filename};
constexpr Keyword kColor{"color", &HandlerArgs::color};
constexpr Keyword kPattern{"pattern", &HandlerArgs::pattern};
constexpr Keyword kLevel{"level", &HandlerArgs::level};
constexpr Keyword kMaxLevel{"max_level", &HandlerArgs::max_level};
constexpr Keyword kMaxStdoutLevel{"max_stdout_level", &HandlerArgs::max_stdout_level};
constexpr Keyword kMinLevel{"min_level", &HandlerArgs::min_level};
constexpr Keyword kOverwrite{"overwrite", &HandlerArgs::overwrite};
constexpr Keyword kMaxSize{"max_size", &HandlerArgs::max_size};
constexpr Keyword kMaxFiles{"max_files", &HandlerArgs::max_files};

using frame::flag_or;
// level_or(nullptr, 3) gives 3, WARN; a given object goes through to_level without a range check.
int level_or(PyObject* obj, int fallback) { return obj ? to_level(obj) : fallback; }
// Returns a borrowed pointer to the module-wide default when no pattern was given.
PyObject* pattern_or_default(PyObject* obj) { return obj ? obj : state.handler_pattern; }

// super(cls, self).__init__(*args), so that the method resolution order applies.
void super_init(PyTypeObject* cls, PyObject* self, std::initializer_list<PyObject*> args) {
    // super(cls, self) continues along the instance's method resolution order after cls, so a
    // Python subclass that places a class in between still runs it.
    Ref super = frame::call(reinterpret_cast<PyObject*>(&PySuper_Type), {reinterpret_cast<PyObject*>(cls), self});
    // The result is unused; holding it in a Ref releases it when the scope ends.
    Ref result = frame::call_method(super.get(), "__init__", args);
}

PyObject* as_bool(bool b) { return b ? Py_True : Py_False; }

template <class T>
T* as(PyObject* self) {
    return reinterpret_cast<T*>(self);
}

// tp_init of each class; all need the lock.

int log_handler_init(PyObject* self, PyObject* args, PyObject* kwds) {
    return frame::guard(-1, [&] {
        // All optional, in the order color, pattern, level.
        const HandlerArgs a = frame::parse_init_args(args, kwds, "|OOO:LogHandler", {kColor, kPattern, kLevel});
        const bool c = flag_or(a.color, true);
        const int lvl = level_or(a.level, 0);
        PyObject* pattern = pattern_or_default(a.pattern);
        // Checked before anything is stored, so a bad pattern leaves the object untouched.
        frame::check_arg_type(pattern, &PyUnicode_Type, true, "pattern");
        auto* o = as<LogHandlerObject>(self);
        o->color = c;
        frame::replace_field(o->pattern, pattern);
        // Stored as a raw number here; the subclasses pass their level through level_object, which
        // rejects numbers outside 0 to 6 before the base init runs.
        o->level = lvl;
        return 0;
    });
}

int stdout_handler_init(PyObject* self, PyObject* args, PyObject* kwds) {
    return frame::guard(-1, [&] {
        const HandlerArgs a =
            frame::parse_init_args(args, kwds, "|OOOO:StdoutHandler", {kColor, kPattern, kLevel, kMaxLevel});
        const bool c = flag_or(a.color, false);
        const int lvl = level_or(a.level, 0);
        // The default max_level 2 is INFO.
        const int high = level_or(a.max_level, 2);
        PyObject* pattern = pattern_or_default(a.pattern);
        frame::check_arg_type(pattern, &PyUnicode_Type, true, "pattern");
        // LogHandler's three positional arguments are colour, pattern and level; max_level is
        // written only after the base init has succeeded.
        super_init(state.stdout_handler, self, {as_bool(c), pattern, level_object(lvl).get()});
        as<StdoutHandlerObject>(self)->max_level = high;
        return 0;
    });
}

// StderrHandler and BasicConsoleHandler differ only in their default level; Format names
// the class in the parser's messages.
constexpr char kStderrFormat[] = "|OOO:StderrHandler";
// Named constexpr arrays, because a string literal cannot be a template argument.
constexpr char kBasicConsoleFormat[] = "|OOO:BasicConsoleHandler";

// Type picks the class passed to super(). StderrHandler uses DefaultLevel 3 (WARN) and
// BasicConsoleHandler uses 0 (TRACE).
template <PyTypeObject* ModuleState::*Type, int DefaultLevel, const char* Format>
int console_like_init(PyObject* self, PyObject* args, PyObject* kwds) {
    return frame::guard(-1, [&] {
        const HandlerArgs a = frame::parse_init_args(args, kwds, Format, {kColor, kPattern, kLevel});
        const bool c = flag_or(a.color, false);
        const int lvl = level_or(a.level, DefaultLevel);
        PyObject* pattern = pattern_or_default(a.pattern);
        frame::check_arg_type(pattern, &PyUnicode_Type, true, "pattern");
        super_init(state.*Type, self, {as_bool(c), pattern, level_object(lvl).get()});
        return 0;
    });
}

int console_handler_init(PyObject* self, PyObject* args, PyObject* kwds) {
    return frame::guard(-1, [&] {
        const HandlerArgs a = frame::parse_init_args(args, kwds, "|OOOO:ConsoleHandler",
                                                     {kColor, kPattern, kMaxStdoutLevel, kMinLevel});
        const bool c = flag_or(a.color, true);
        // Both default to numbers the docstring gives: 2 is INFO for max_stdout_level and 0 is
        // TRACE for min_level.
        const int split = level_or(a.max_stdout_level, 2);
        const int low = level_or(a.min_level, 0);
        PyObject* pattern = pattern_or_default(a.pattern);
        frame::check_arg_type(pattern, &PyUnicode_Type, true, "pattern");
        // A console handler's own level is always TRACE: its two levels do the routing.
        super_init(state.console_handler, self, {as_bool(c), pattern, level_object(0).get()});
        auto* o = as<ConsoleHandlerObject>(self);
        o->max_stdout_level = split;
        o->min_level = low;
        return 0;
    });
}

int file_handler_init(PyObject* self, PyObject* args, PyObject* kwds) {
    return frame::guard(-1, [&] {
        // "O|" makes filename the one required argument, positional or keyword.
        const HandlerArgs a = frame::parse_init_args(args, kwds, "O|OOOO:FileHandler",
                                                     {kFilename, kColor, kPattern, kLevel, kOverwrite});
        const bool c = flag_or(a.color, false);
        const int lvl = level_or(a.level, 0);
        const bool ow = flag_or(a.overwrite, false);
        PyObject* pattern = pattern_or_default(a.pattern);
        // Checked before the base init, so the pattern and colour are never stored for a bad
        // filename.
        frame::check_arg_type(a.filename, &PyUnicode_Type, true, "filename");
        frame::check_arg_type(pattern, &PyUnicode_Type, true, "pattern");
        super_init(state.file_handler, self, {as_bool(c), pattern, level_object(lvl).get()});
        auto* o = as<FileHandlerObject>(self);
        // Written only after the whole base chain succeeded.
        frame::replace_field(o->filename, a.filename);
        o->overwrite = ow;
        return 0;
    });
}

int rotating_file_handler_init(PyObject* self, PyObject* args, PyObject* kwds) {
    return frame::guard(-1, [&] {
        // There is no color keyword; the five arguments passed upward follow FileHandler's own
        // order: filename, color, pattern, level, overwrite.
        const HandlerArgs a = frame::parse_init_args(args, kwds, "O|OOOO:RotatingFileHandler",
                                                     {kFilename, kPattern, kLevel, kMaxSize, kMaxFiles});
        const int lvl = level_or(a.level, 0);
        // The defaults are 1048576 bytes and 3 files, matching the docstring.
        const std::size_t size = a.max_size ? frame::to_size_t(a.max_size) : 1048576;
        const std::size_t files = a.max_files ? frame::to_size_t(a.max_files) : 3;
        PyObject* pattern = pattern_or_default(a.pattern);
        frame::check_arg_type(a.filename, &PyUnicode_Type, true, "filename");
        frame::check_arg_type(pattern, &PyUnicode_Type, true, "pattern");
        // Rotating files are never coloured nor truncated when opened.
        super_init(state.rotating_file_handler, self, {a.filename, Py_False, pattern, level_object(lvl).get(), Py_False});
        auto* o = as<RotatingFileHandlerObject>(self);
        o->max_size = size;
        o->max_files = files;
        return 0;
    });
}

// Shared by every handler class; needs the lock.
void handler_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Only FileHandler's struct and those built on it have a filename member, so it is cleared
    // just for those types; every class in the table descends from LogHandler, so every one has a
    // pattern member.
    if (PyType_IsSubtype(type, state.file_handler)) Py_CLEAR(as<FileHandlerObject>(self)->filename);
    Py_CLEAR(as<LogHandlerObject>(self)->pattern);
    // The type pointer is taken first because self is freed before the instance's reference to its
    // heap type is dropped.
    type->tp_free(self);
    Py_DECREF(type);
}

// Each class lists only the properties its own struct adds; subclasses inherit the rest.
PyGetSetDef log_handler_properties[] = {
    ZORVA_FIELD_PROPERTY(fields::color),
    ZORVA_FIELD_PROPERTY(fields::pattern),
    ZORVA_FIELD_PROPERTY(fields::level),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyGetSetDef stdout_handler_properties[] = {
    ZORVA_FIELD_PROPERTY(fields::max_level),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyGetSetDef console_handler_properties[] = {
    ZORVA_FIELD_PROPERTY(fields::max_stdout_level),
    ZORVA_FIELD_PROPERTY(fields::min_level),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyGetSetDef file_handler_properties[] = {
    ZORVA_FIELD_PROPERTY(fields::filename),
    ZORVA_FIELD_PROPERTY(fields::overwrite),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyGetSetDef rotating_file_handler_properties[] = {
    ZORVA_FIELD_PROPERTY(fields::max_size),
    ZORVA_FIELD_PROPERTY(fields::max_files),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// StderrHandler and BasicConsoleHandler add no fields.
PyGetSetDef no_properties[] = {{nullptr, nullptr, nullptr, nullptr, nullptr}};

// type names the ModuleState slot that receives the created class, and base names the parent's
// slot, or is null for the root.
struct HandlerClass {
    const char* name;
    const char* doc;
    int basicsize;
    initproc init;
    PyGetSetDef* properties;
    PyTypeObject* ModuleState::*type;
    PyTypeObject* ModuleState::*base;
};

// The order matters: each base's slot must be filled by an earlier entry, so LogHandler comes
// first and FileHandler comes before RotatingFileHandler.
const HandlerClass handler_classes[] = {
    {"zorva.lumbrell.lumbrell.LogHandler",
     "LogHandler(bool color=True, str pattern=" ZORVA_HANDLER_PATTERN_DOC ", Level level=Level.TRACE)",
     sizeof(LogHandlerObject), log_handler_init, log_handler_properties, &ModuleState::log_handler, nullptr},
    {"zorva.lumbrell.lumbrell.StdoutHandler",
     "StdoutHandler(bool color=False, str pattern=" ZORVA_HANDLER_PATTERN_DOC
     ", Level level=Level.TRACE, Level max_level=Level.INFO)",
     sizeof(StdoutHandlerObject), stdout_handler_init, stdout_handler_properties, &ModuleState::stdout_handler,
     &ModuleState::log_handler},
    {"zorva.lumbrell.lumbrell.StderrHandler",
     "StderrHandler(bool color=False, str pattern=" ZORVA_HANDLER_PATTERN_DOC ", Level level=Level.WARN)",
     sizeof(LogHandlerObject), console_like_init<&ModuleState::stderr_handler, 3, kStderrFormat>, no_properties,
     &ModuleState::stderr_handler, &ModuleState::log_handler},
    {"zorva.lumbrell.lumbrell.BasicConsoleHandler",
     "BasicConsoleHandler(bool color=False, str pattern=" ZORVA_HANDLER_PATTERN_DOC ", Level level=Level.TRACE)",
     sizeof(LogHandlerObject), console_like_init<&ModuleState::basic_console_handler, 0, kBasicConsoleFormat>, no_properties,
     &ModuleState::basic_console_handler, &ModuleState::log_handler},
    {"zorva.lumbrell.lumbrell.ConsoleHandler",
     "ConsoleHandler(bool color=True, str pattern=" ZORVA_HANDLER_PATTERN_DOC
     ", Level max_stdout_level=Level.INFO, Level min_level=Level.TRACE)",
     sizeof(ConsoleHandlerObject), console_handler_init, console_handler_properties, &ModuleState::console_handler,
     &ModuleState::log_handler},
    {"zorva.lumbrell.lumbrell.FileHandler",
     "FileHandler(str filename, bool color=False, str pattern=" ZORVA_HANDLER_PATTERN_DOC
     ", Level level=Level.TRACE, bool overwrite=False)",
     sizeof(FileHandlerObject), file_handler_init, file_handler_properties, &ModuleState::file_handler,
     &ModuleState::log_handler},
    {"zorva.lumbrell.lumbrell.RotatingFileHandler",
     "RotatingFileHandler(str filename, str pattern=" ZORVA_HANDLER_PATTERN_DOC
     ", Level level=Level.TRACE, size_t max_size=1048576, size_t max_files=3)",
     sizeof(RotatingFileHandlerObject), rotating_file_handler_init, rotating_file_handler_properties,
     &ModuleState::rotating_file_handler, &ModuleState::file_handler},
};

}  // namespace

// Needs the lock; throws PythonError.
void create_handler_types(PyObject* module) {
    for (const HandlerClass& c : handler_classes) {
        // Rebuilt for each class; only the doc, the init function and the properties differ
        // between classes.
        PyType_Slot slots[] = {
            {Py_tp_doc, const_cast<char*>(c.doc)},
            {Py_tp_init, reinterpret_cast<void*>(c.init)},
            {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
            {Py_tp_dealloc, reinterpret_cast<void*>(handler_dealloc)},
            {Py_tp_getset, c.properties},
            {Py_tp_methods, plain_pickling_methods},
            {0, nullptr},
        };
        PyType_Spec spec = {c.name, c.basicsize, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
        // A null base lets create_type use its default for the root class.
        PyObject* base = c.base ? reinterpret_cast<PyObject*>(state.*c.base) : nullptr;
        state.*c.type = frame::create_type(module, spec, base);
    }
}

}  // namespace zorva::lumbrell
