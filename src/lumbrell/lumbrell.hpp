// Internals shared by the parts of zorva.lumbrell.lumbrell. Everything here needs the
// interpreter lock; the module's state lives in process-wide statics (one interpreter).
#pragma once

#include <Python.h>

#include <cstddef>
#include <span>
#include <spdlog/common.h>
#include <spdlog/logger.h>
#include <string>
#include <string_view>
#include <zorva/lumbrell.hpp>

#include "frame/module.hpp"
#include "frame/ref.hpp"

namespace zorva::lumbrell {

inline constexpr const char kHandlerPattern[] = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v";
inline constexpr const char kLoggerPattern[] = "[%d-%m-%Y %H:%M:%S.%f] [%n] [%^%l%$] %v";
// The name under which the core registry hands out the default logger.
inline const std::string kDefaultName;

struct ModuleState {
    PyObject* module = nullptr;  // borrowed: the frame keeps the module for the process
    PyObject* dict = nullptr;    // borrowed likewise
    PyTypeObject* log_handler = nullptr;
    PyTypeObject* stdout_handler = nullptr;
    PyTypeObject* stderr_handler = nullptr;
    PyTypeObject* basic_console_handler = nullptr;
    PyTypeObject* console_handler = nullptr;
    PyTypeObject* file_handler = nullptr;
    PyTypeObject* rotating_file_handler = nullptr;
    PyTypeObject* color_scheme = nullptr;
    PyTypeObject* logger = nullptr;
    PyTypeObject* default_logger = nullptr;
    PyObject* py_log_handler = nullptr;
    PyObject* default_handlers = nullptr;  // the shared empty list of Logger's default
    PyObject* handler_pattern = nullptr;   // str kHandlerPattern
    PyObject* logger_pattern = nullptr;    // str kLoggerPattern
    PyObject* method_names[6] = {};        // interned "trace" .. "critical"
    PyObject* module_code_name = nullptr;  // interned "<module>"
};
// Apart from the two borrowed members above, strong references kept for the life of the
// process.
extern ModuleState state;

// ---- levels (levels.cpp) ----
// Object to level: any object convertible to a 32-bit int, stored unchanged.
int to_level(PyObject* obj);
// Level to object: the member of the module global Level; ValueError "<n> is not a valid Level".
frame::Ref level_object(int level);
void create_level_enum(PyObject* module);

// ---- handler descriptions and colour schemes (handlers.cpp, color_scheme.cpp) ----
struct LogHandlerObject {
    PyObject_HEAD
    int color;
    PyObject* pattern;  // owned: str or None; null (read as None) until set
    int level;
};
struct StdoutHandlerObject {
    LogHandlerObject base;
    int max_level;
};
struct ConsoleHandlerObject {
    LogHandlerObject base;
    int max_stdout_level;
    int min_level;
};
struct FileHandlerObject {
    LogHandlerObject base;
    PyObject* filename;  // owned: str or None; null (read as None) until set
    int overwrite;
};
struct RotatingFileHandlerObject {
    FileHandlerObject base;
    std::size_t max_size;
    std::size_t max_files;
};
struct ColorSchemeObject {
    PyObject_HEAD
    int colors[6];  // trace .. critical
};

void create_handler_types(PyObject* module);
void create_color_scheme_type(PyObject* module);
// The module-level __pyx_unpickle_* functions, in their order.
void create_unpickle_functions(PyObject* module);
// Shared by the plain-data classes: __reduce__ and __setstate__ (handlers.cpp).
extern PyMethodDef plain_pickling_methods[];

// ---- loggers (logger.cpp, default_logger.cpp) ----
void create_logger_type(PyObject* module);
void create_default_logger_type(PyObject* module);
void attach_default_logger_unpickler(PyObject* module);
// Makes the root logger of the standard logging package write to the default logger.
void redirect_pylog();
void create_py_log_handler(PyObject* module);
// What PyLogHandler.emit does with a message and a level, shared with the native path of
// intercepted calls (pylog_handler.cpp): the message's UTF-8 (a str, or what its encode()
// gives) appended to out, and the level chosen by the handler's five thresholds.
void append_encoded(std::string& out, PyObject* text);
spdlog::level::level_enum choose_level(PyObject* handler, PyObject* levelno);
// Puts the native path of intercepted calls in place (stdlib_fast_path.cpp); once per process.
void install_stdlib_fast_path();

// ---- flush settings (flush_settings.cpp) ----
// set_flush_interval and set_crash_flush; the flushing thread ends before finalization.
void create_flush_functions(PyObject* module);

// ---- one log record (log_record.cpp, caller_location.cpp) ----
struct CallerLocation {
    const char* file = "<unknown>";
    int line = 0;
    const char* function = "<module>";
    frame::Ref code;  // keeps file and function alive
};
// The caller of a log method: the nearest calling frame that is not module-level code.
void find_caller(CallerLocation& out);
// The same for the standard-library bridge: frames of the logging package are skipped.
void find_stdlib_caller(CallerLocation& out);
// The same walk for a routine that stands in for the logging package's own frames (it runs
// without a frame of its own): it starts at the current frame instead of its caller. False,
// with `out` untouched, when no frame outside the logging package is left.
bool find_stdlib_caller_from_here(CallerLocation& out);

// The text sent to console sinks; appends nothing and returns false when no code applies.
bool colour_codes(int fg_color, int bg_color, int effect, spdlog::memory_buf_t& codes);

// UTF-8 of msg up to its first NUL; None raises AttributeError, another type TypeError.
std::string_view message_text(PyObject* msg);

// Hands one record to each sink of logger that admits level, the coloured text to console
// sinks. The caller has tested the logger's level.
void write_record(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view text,
                  int fg_color, int bg_color, int effect, const CallerLocation& where);
// Plain text to every admitting sink (the bridge).
void write_plain(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view text,
                 const CallerLocation& where);

// ---- native lookups (lookup_exports.cpp) ----
// get_logger_by_name, get_logger_ptr, get_logger, in publication order.
extern const frame::CapiExport lookup_exports[3];

// Parses the Python-level arguments (msg, fg_color=-1, bg_color=-1, effect=-1) of a log method.
struct LogArgs {
    PyObject* msg;  // borrowed from the caller's arguments
    int fg_color = -1;
    int bg_color = -1;
    int effect = -1;
};
LogArgs parse_log_args(const char* method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// A native entry's optional record as values.
LogArgs log_args_from(PyObject* msg, const LogColorArgs* colors);

}  // namespace zorva::lumbrell
