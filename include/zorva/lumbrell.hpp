// The native interface of zorva.lumbrell.lumbrell: the functions it publishes in
// `__pyx_capi__` (with their signature texts and argument records), and the layouts and
// method tables of its `Logger` and `DefaultLogger` objects. Native callers hold the
// interpreter lock for every call below and test PyErr_Occurred() afterwards: failures
// leave a Python exception pending and return an empty value.
#pragma once

#include <Python.h>

#include <cstddef>
#include <memory>
#include <spdlog/logger.h>
#include <zorva/lumbrell/core.hpp>

#include "capi.hpp"

namespace zorva::lumbrell {

inline constexpr const char kModule[] = "zorva.lumbrell.lumbrell";

using ::lumbrell::SpdLogger;

// ---- exported functions ---------------------------------------------------------------

// Optional arguments of get_logger_ptr and get_logger; a null record pointer means none.
// `name` (borrowed) is read when count >= 1, otherwise the name is ""; `flag` is read when
// count >= 2 and has no effect, it is kept so that callers built against this layout stay
// valid.
struct GetLoggerPtrArgs {
    int count;
    PyObject* name;
    int flag;
};
struct GetLoggerArgs {
    int count;
    PyObject* name;
    int flag;
};
static_assert(offsetof(GetLoggerPtrArgs, name) == 8);
static_assert(offsetof(GetLoggerPtrArgs, flag) == 16);
static_assert(sizeof(GetLoggerPtrArgs) == 24);
static_assert(offsetof(GetLoggerArgs, name) == 8);
static_assert(offsetof(GetLoggerArgs, flag) == 16);
static_assert(sizeof(GetLoggerArgs) == 24);

// The logger spdlog's registry holds under `name`, or an empty handle (no exception).
using GetLoggerByNameFn = SpdLogger (*)(const char* name);
// The registry's logger for the name (a str as UTF-8, or bytes/bytearray byte for byte;
// "" is the default logger), never null unless a Python exception is pending.
using GetLoggerPtrFn = std::shared_ptr<spdlog::logger> (*)(GetLoggerPtrArgs* optional_args);
// Like get_logger_ptr for a str name, stored into `out`; `out` is unchanged on failure.
using GetLoggerFn = void (*)(SpdLogger& out, GetLoggerArgs* optional_args);

inline constexpr const char kGetLoggerByNameSignature[] = "SpdLogger (char const *)";
inline constexpr const char kGetLoggerPtrSignature[] =
    "std::shared_ptr<spdlog::logger>  &(struct __pyx_opt_args_5zorva_8lumbrell_8lumbrell_get_logger_ptr "
    "*__pyx_optional_args)";
inline constexpr const char kGetLoggerSignature[] =
    "void (SpdLogger &, struct __pyx_opt_args_5zorva_8lumbrell_8lumbrell_get_logger *__pyx_optional_args)";

inline GetLoggerByNameFn import_get_logger_by_name() {
    return capi::import_function_as<GetLoggerByNameFn>(kModule, "get_logger_by_name", kGetLoggerByNameSignature);
}
inline GetLoggerPtrFn import_get_logger_ptr() {
    return capi::import_function_as<GetLoggerPtrFn>(kModule, "get_logger_ptr", kGetLoggerPtrSignature);
}
inline GetLoggerFn import_get_logger() {
    return capi::import_function_as<GetLoggerFn>(kModule, "get_logger", kGetLoggerSignature);
}

// ---- Logger and DefaultLogger -------------------------------------------------------

// Optional colours of a native log call: `count` says how many of the three that follow
// were given (0..3); the others count as -1 (none). A null pointer gives none.
struct LogColorArgs {
    int count;
    int fg_color;
    int bg_color;
    int effect;
};
static_assert(offsetof(LogColorArgs, fg_color) == 4);
static_assert(offsetof(LogColorArgs, bg_color) == 8);
static_assert(offsetof(LogColorArgs, effect) == 12);
static_assert(sizeof(LogColorArgs) == 16);

struct LoggerObject;
struct DefaultLoggerObject;

// A native log entry: msg is a str (or None, which raises AttributeError); with
// skip_dispatch 0 a Python subclass's override of the method is called instead.
using LoggerLogFn = void (*)(LoggerObject* self, PyObject* msg, int skip_dispatch, LogColorArgs* colors);
using DefaultLoggerLogFn = void (*)(DefaultLoggerObject* self, PyObject* msg, int skip_dispatch,
                                    LogColorArgs* colors);

// Entry order is part of the interface: the numbers below are fixed.
struct LoggerVTable {
    // 0: a copy of the logger's handle. RuntimeError (and an empty handle) for a Logger
    // whose constructor did not complete.
    SpdLogger (*get_handle)(LoggerObject* self);
    LoggerLogFn trace;     // 1
    LoggerLogFn debug;     // 2
    LoggerLogFn info;      // 3
    LoggerLogFn warn;      // 4
    LoggerLogFn error;     // 5
    LoggerLogFn critical;  // 6
};

struct DefaultLoggerVTable {
    DefaultLoggerLogFn trace;     // 0
    DefaultLoggerLogFn debug;     // 1
    DefaultLoggerLogFn info;      // 2
    DefaultLoggerLogFn warn;      // 3
    DefaultLoggerLogFn error;     // 4
    DefaultLoggerLogFn critical;  // 5
};

static_assert(offsetof(LoggerVTable, get_handle) == 0 * sizeof(void*));
static_assert(offsetof(LoggerVTable, trace) == 1 * sizeof(void*));
static_assert(offsetof(LoggerVTable, debug) == 2 * sizeof(void*));
static_assert(offsetof(LoggerVTable, info) == 3 * sizeof(void*));
static_assert(offsetof(LoggerVTable, warn) == 4 * sizeof(void*));
static_assert(offsetof(LoggerVTable, error) == 5 * sizeof(void*));
static_assert(offsetof(LoggerVTable, critical) == 6 * sizeof(void*));
static_assert(sizeof(LoggerVTable) == 7 * sizeof(void*));
static_assert(offsetof(DefaultLoggerVTable, trace) == 0 * sizeof(void*));
static_assert(offsetof(DefaultLoggerVTable, debug) == 1 * sizeof(void*));
static_assert(offsetof(DefaultLoggerVTable, info) == 2 * sizeof(void*));
static_assert(offsetof(DefaultLoggerVTable, warn) == 3 * sizeof(void*));
static_assert(offsetof(DefaultLoggerVTable, error) == 4 * sizeof(void*));
static_assert(offsetof(DefaultLoggerVTable, critical) == 5 * sizeof(void*));
static_assert(sizeof(DefaultLoggerVTable) == 6 * sizeof(void*));

struct LoggerObject {
    PyObject_HEAD
    const LoggerVTable* vtab;
    ::lumbrell::LoggerFactory factory;
    SpdLogger handle;
    std::shared_ptr<spdlog::logger> logger_ptr;
};

struct DefaultLoggerObject {
    PyObject_HEAD
    const DefaultLoggerVTable* vtab;
};

static_assert(offsetof(LoggerObject, vtab) == sizeof(PyObject));
static_assert(offsetof(LoggerObject, factory) == 24);
static_assert(offsetof(LoggerObject, handle) == 80);
static_assert(offsetof(LoggerObject, logger_ptr) == 96);
static_assert(sizeof(LoggerObject) == 112);
static_assert(offsetof(DefaultLoggerObject, vtab) == sizeof(PyObject));
static_assert(sizeof(DefaultLoggerObject) == 24);

// The method table of `type` (Logger, DefaultLogger or a subclass), or null with an
// exception set. The table of an instance is also its `vtab` member.
template <class Table>
Table* import_vtable(const char* type_name) {
    return static_cast<Table*>(capi::import_type_vtable(kModule, type_name));
}

// The same, typed and with the instance size checked against the layouts above, so that a
// module built against other headers fails with ValueError instead of reading wrong fields.
inline const LoggerVTable* import_logger_vtable() {
    return static_cast<const LoggerVTable*>(capi::import_type_vtable(kModule, "Logger", sizeof(LoggerObject)));
}
inline const DefaultLoggerVTable* import_default_logger_vtable() {
    return static_cast<const DefaultLoggerVTable*>(
        capi::import_type_vtable(kModule, "DefaultLogger", sizeof(DefaultLoggerObject)));
}

}  // namespace zorva::lumbrell
