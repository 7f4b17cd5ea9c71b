// The native lookups published in __pyx_capi__: other extension modules get the very
// loggers that Python code builds. Callers hold the interpreter lock; failures leave a
// Python exception pending and return an empty value.
#include <spdlog/spdlog.h>

#include <stdexcept>
#include <string>

#include "frame/args.hpp"
#include "frame/error.hpp"
#include "lumbrell.hpp"

namespace zorva::lumbrell {

namespace {

constexpr const char kFile[] = "zorva/lumbrell/lumbrell";

SpdLogger get_logger_by_name(const char* name) {
    SpdLogger result;
    try {
        if (!name) throw std::logic_error("basic_string: construction from null is not valid");
        result = SpdLogger(spdlog::get(std::string(name)));
    } catch (...) {
        frame::translate_current_exception();
        frame::add_traceback("get_logger_by_name", kFile);
    }
    return result;
}

// The record's name (borrowed; null when count < 1).
template <class Args>
PyObject* name_of(const Args* args) {
    return args && args->count >= 1 ? args->name : nullptr;
}

// A record that claims a name but holds a null reference is refused, not dereferenced.
std::shared_ptr<spdlog::logger> get_logger_ptr(GetLoggerPtrArgs* args) {
    std::string name;
    if (PyObject* given = name_of(args)) {
        if (PyUnicode_Check(given)) {
            Py_ssize_t size = 0;
            if (const char* data = PyUnicode_AsUTF8AndSize(given, &size)) name.assign(data, static_cast<std::size_t>(size));
        } else if (PyBytes_Check(given)) {
            name.assign(PyBytes_AS_STRING(given), static_cast<std::size_t>(PyBytes_GET_SIZE(given)));
        } else if (PyByteArray_Check(given)) {
            name.assign(PyByteArray_AS_STRING(given), static_cast<std::size_t>(PyByteArray_GET_SIZE(given)));
        } else {
            PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(given)->tp_name);
        }
    } else if (args && args->count >= 1) {
        PyErr_SetString(PyExc_TypeError, "expected bytes, NULL found");
    }
    if (PyErr_Occurred()) {
        frame::add_traceback("get_logger_ptr", kFile);
        return nullptr;
    }
    return ::lumbrell::LoggerRegistry::get_logger(name, true);
}

void get_logger(SpdLogger& out, GetLoggerArgs* args) {
    std::string name;
    if (PyObject* given = name_of(args)) {
        try {
            name = frame::to_utf8(given);
        } catch (const frame::PythonError&) {
        }
    } else if (args && args->count >= 1) {
        PyErr_SetString(PyExc_TypeError, "expected str, NULL found");
    }
    if (PyErr_Occurred()) {
        frame::add_traceback("get_logger", kFile);
        return;
    }
    out.logger = ::lumbrell::LoggerRegistry::get_logger(name, true);
}

// The addresses must have exactly the types the signature texts name.
constexpr GetLoggerByNameFn by_name = &get_logger_by_name;
constexpr GetLoggerPtrFn by_ptr = &get_logger_ptr;
constexpr GetLoggerFn by_handle = &get_logger;

}  // namespace

const frame::CapiExport lookup_exports[3] = {
    {"get_logger_by_name", reinterpret_cast<void*>(by_name), kGetLoggerByNameSignature},
    {"get_logger_ptr", reinterpret_cast<void*>(by_ptr), kGetLoggerPtrSignature},
    {"get_logger", reinterpret_cast<void*>(by_handle), kGetLoggerSignature},
};

}  // namespace zorva::lumbrell
