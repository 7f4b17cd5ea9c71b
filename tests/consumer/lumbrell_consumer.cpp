// zorva.lumbrell.lumbrell's native interface, as an outside module uses it: the three
// lookups from __pyx_capi__, the method tables of Logger and DefaultLogger, and the
// returned spdlog loggers used through spdlog's own API.
#include <Python.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <spdlog/pattern_formatter.h>
#include <spdlog/logger.h>
#include <string>
#include <thread>
#include <vector>
#include <zorva/lumbrell.hpp>

#include "consumer.hpp"

namespace {

namespace zl = zorva::lumbrell;

// (name, address) of a logger, or None for a null pointer.
PyObject* describe(const std::shared_ptr<spdlog::logger>& logger) {
    if (!logger) Py_RETURN_NONE;
    return Py_BuildValue("(s#K)", logger->name().data(), static_cast<Py_ssize_t>(logger->name().size()),
                         static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(logger.get())));
}

// Parses (count, name, flag) into a record; None gives the null record.
template <class Record>
bool parse_record(PyObject* args, Record& record, Record*& pointer) {
    PyObject* name = nullptr;
    int count = 0, flag = 0;
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n == 1 && PyTuple_GET_ITEM(args, 0) == Py_None) {
        pointer = nullptr;
        return true;
    }
    if (!PyArg_ParseTuple(args, "i|Oi", &count, &name, &flag)) return false;
    record = Record{count, name, flag};
    pointer = &record;
    return true;
}

template <class Fn>
bool ensure(Fn& fn, Fn (*import)()) {
    if (!fn) fn = import();
    return fn != nullptr;
}

zl::GetLoggerByNameFn by_name_fn = nullptr;
zl::GetLoggerPtrFn ptr_fn = nullptr;
zl::GetLoggerFn handle_fn = nullptr;

// get_logger_by_name(name: bytes | None) -> (name, address) | None; None passes a null pointer.
PyObject* get_logger_by_name(PyObject*, PyObject* name) {
    if (!ensure(by_name_fn, zl::import_get_logger_by_name)) return nullptr;
    const char* text = nullptr;
    if (name != Py_None && !(text = PyBytes_AsString(name))) return nullptr;
    zl::SpdLogger handle = by_name_fn(text);
    if (PyErr_Occurred()) return nullptr;
    return describe(handle.logger);
}

// get_logger_ptr(None) or get_logger_ptr(count, name=None, flag=0) -> (name, address)
PyObject* get_logger_ptr(PyObject*, PyObject* args) {
    if (!ensure(ptr_fn, zl::import_get_logger_ptr)) return nullptr;
    zl::GetLoggerPtrArgs record{};
    zl::GetLoggerPtrArgs* pointer = nullptr;
    if (!parse_record(args, record, pointer)) return nullptr;
    auto logger = ptr_fn(pointer);
    if (PyErr_Occurred()) {
        if (logger) {
            PyErr_SetString(PyExc_AssertionError, "a logger came back with an exception");
        }
        return nullptr;
    }
    return describe(logger);
}

// get_logger(prefill, None | (count, name=None, flag=0)) -> ((name, address) of out, exception or None).
// `prefill` (a str or None) is looked up first so that out holds a logger before the call.
PyObject* get_logger(PyObject*, PyObject* args) {
    if (!ensure(handle_fn, zl::import_get_logger) || !ensure(ptr_fn, zl::import_get_logger_ptr)) return nullptr;
    PyObject *prefill = nullptr, *rest = nullptr;
    if (!PyArg_ParseTuple(args, "OO", &prefill, &rest)) return nullptr;
    zl::SpdLogger out;
    if (prefill != Py_None) {
        zl::GetLoggerPtrArgs first{1, prefill, 0};
        out.logger = ptr_fn(&first);
        if (PyErr_Occurred()) return nullptr;
    }
    zl::GetLoggerArgs record{};
    zl::GetLoggerArgs* pointer = nullptr;
    PyObject* tuple = rest == Py_None ? PyTuple_Pack(1, Py_None) : Py_NewRef(rest);
    if (!tuple) return nullptr;
    bool ok = PyTuple_Check(tuple) && parse_record(tuple, record, pointer);
    Py_DECREF(tuple);
    if (!ok) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "expected a tuple or None");
        return nullptr;
    }
    handle_fn(out, pointer);
    PyObject* error = PyErr_GetRaisedException();
    PyObject* described = describe(out.logger);
    PyObject* result = described ? Py_BuildValue("(NO)", described, error ? error : Py_None) : nullptr;
    Py_XDECREF(error);
    return result;
}

// with_pending(function, *args): calls get_logger_ptr/get_logger with an exception already
// pending and returns (result pointer was null / out unchanged, the exception).
PyObject* lookups_with_pending(PyObject*, PyObject* name) {
    if (!ensure(ptr_fn, zl::import_get_logger_ptr) || !ensure(handle_fn, zl::import_get_logger)) return nullptr;
    zl::GetLoggerPtrArgs ptr_record{1, name, 0};
    PyErr_SetString(PyExc_KeyError, "pending");
    auto logger = ptr_fn(&ptr_record);
    PyObject* first = PyErr_GetRaisedException();
    zl::SpdLogger out;
    zl::GetLoggerArgs record{1, name, 0};
    PyErr_SetString(PyExc_KeyError, "pending");
    handle_fn(out, &record);
    PyObject* second = PyErr_GetRaisedException();
    return Py_BuildValue("(OONN)", logger ? Py_True : Py_False, out ? Py_True : Py_False,
                         first ? first : Py_NewRef(Py_None), second ? second : Py_NewRef(Py_None));
}

// log_through_spdlog(name: str, message: str): logs with spdlog's own API into the logger
// that get_logger_ptr returns, then flushes it.
PyObject* log_through_spdlog(PyObject*, PyObject* args) {
    if (!ensure(ptr_fn, zl::import_get_logger_ptr)) return nullptr;
    PyObject* name = nullptr;
    const char* message = nullptr;
    if (!PyArg_ParseTuple(args, "Us", &name, &message)) return nullptr;
    zl::GetLoggerPtrArgs record{1, name, 0};
    auto logger = ptr_fn(&record);
    if (!logger) return nullptr;
    logger->info("{} from C++", message);
    logger->flush();
    Py_RETURN_NONE;
}

// set_level(name: str, level: int): sets the level of the logger that get_logger_ptr
// gives for name through spdlog's own API, as a native module tuning a shared logger does.
PyObject* set_level(PyObject*, PyObject* args) {
    if (!ensure(ptr_fn, zl::import_get_logger_ptr)) return nullptr;
    PyObject* name = nullptr;
    int level = 0;
    if (!PyArg_ParseTuple(args, "Ui", &name, &level)) return nullptr;
    zl::GetLoggerPtrArgs record{1, name, 0};
    auto logger = ptr_fn(&record);
    if (!logger) return nullptr;
    logger->set_level(static_cast<spdlog::level::level_enum>(level));
    Py_RETURN_NONE;
}

// A logger kept by this module alone, as a native module would keep one.
std::shared_ptr<spdlog::logger> held;

// hold(name: str): keeps the logger that get_logger_ptr gives for name.
PyObject* hold(PyObject*, PyObject* name) {
    if (!ensure(ptr_fn, zl::import_get_logger_ptr)) return nullptr;
    zl::GetLoggerPtrArgs record{1, name, 0};
    auto logger = ptr_fn(&record);
    if (!logger) return nullptr;
    held = std::move(logger);
    Py_RETURN_NONE;
}

// log_held(message: str): logs through the held logger, flushes it and lets it go.
PyObject* log_held(PyObject*, PyObject* args) {
    const char* message = nullptr;
    if (!PyArg_ParseTuple(args, "s", &message)) return nullptr;
    if (!held) {
        PyErr_SetString(PyExc_RuntimeError, "no logger held");
        return nullptr;
    }
    held->warn("{}", message);
    held->flush();
    held.reset();
    Py_RETURN_NONE;
}

// flush(name: bytes): flushes the logger spdlog's registry holds under that name.
PyObject* flush(PyObject*, PyObject* name) {
    if (!ensure(by_name_fn, zl::import_get_logger_by_name)) return nullptr;
    const char* text = PyBytes_AsString(name);
    if (!text) return nullptr;
    zl::SpdLogger handle = by_name_fn(text);
    if (PyErr_Occurred()) return nullptr;
    if (handle) handle->flush();
    Py_RETURN_NONE;
}

// The typed imports, which also check the instance size against the header's layout.
const void* typed_import(const zl::LoggerVTable*) { return zl::import_logger_vtable(); }
const void* typed_import(const zl::DefaultLoggerVTable*) { return zl::import_default_logger_vtable(); }

// The tables as published under "__pyx_vtable__" must be the ones the instances carry, and
// the ones the typed imports find.
template <class Object, class Table>
Table* table_of(PyObject* obj, const char* type_name) {
    Table* published = zl::import_vtable<Table>(type_name);
    if (!published) return nullptr;
    const void* typed = typed_import(published);
    if (!typed) return nullptr;
    if (typed != published) {
        PyErr_SetString(PyExc_AssertionError, "the typed import found another method table");
        return nullptr;
    }
    Table* carried = const_cast<Table*>(reinterpret_cast<Object*>(obj)->vtab);
    if (carried != published) {
        PyErr_SetString(PyExc_AssertionError, "instance method table differs from the published one");
        return nullptr;
    }
    return published;
}

// Parses (obj, index, msg, count=0, fg=-1, bg=-1, effect=-1, skip_dispatch=0).
struct LogCall {
    PyObject* obj = nullptr;
    int index = 0;
    PyObject* msg = nullptr;
    zl::LogColorArgs colors{0, -1, -1, -1};
    int skip = 0;
};

bool parse_log_call(PyObject* args, LogCall& call) {
    if (!PyArg_ParseTuple(args, "OiO|iiiii", &call.obj, &call.index, &call.msg, &call.colors.count,
                          &call.colors.fg_color, &call.colors.bg_color, &call.colors.effect, &call.skip)) {
        return false;
    }
    if (call.index < 0 || call.index > 5) {
        PyErr_SetString(PyExc_ValueError, "index must be 0 (trace) to 5 (critical)");
        return false;
    }
    return true;
}

// logger_log(logger, index, msg, ...): entry index + 1 of Logger's method table.
PyObject* logger_log(PyObject*, PyObject* args) {
    LogCall call;
    if (!parse_log_call(args, call)) return nullptr;
    auto* table = table_of<zl::LoggerObject, zl::LoggerVTable>(call.obj, "Logger");
    if (!table) return nullptr;
    zl::LoggerLogFn entries[] = {table->trace, table->debug, table->info, table->warn, table->error, table->critical};
    entries[call.index](reinterpret_cast<zl::LoggerObject*>(call.obj), call.msg, call.skip,
                        call.colors.count < 0 ? nullptr : &call.colors);
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

// default_logger_log(default_logger, index, msg, ...): entry index of DefaultLogger's table.
PyObject* default_logger_log(PyObject*, PyObject* args) {
    LogCall call;
    if (!parse_log_call(args, call)) return nullptr;
    auto* table = table_of<zl::DefaultLoggerObject, zl::DefaultLoggerVTable>(call.obj, "DefaultLogger");
    if (!table) return nullptr;
    zl::DefaultLoggerLogFn entries[] = {table->trace, table->debug, table->info,
                                        table->warn,  table->error, table->critical};
    entries[call.index](reinterpret_cast<zl::DefaultLoggerObject*>(call.obj), call.msg, call.skip,
                        call.colors.count < 0 ? nullptr : &call.colors);
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

// logger_handle(logger) -> (name, address, use count) through entry 0 of Logger's table.
PyObject* logger_handle(PyObject*, PyObject* obj) {
    auto* table = table_of<zl::LoggerObject, zl::LoggerVTable>(obj, "Logger");
    if (!table) return nullptr;
    zl::SpdLogger handle = table->get_handle(reinterpret_cast<zl::LoggerObject*>(obj));
    if (PyErr_Occurred()) return nullptr;
    PyObject* described = describe(handle.logger);
    return described ? Py_BuildValue("(Nl)", described, static_cast<long>(handle.logger.use_count())) : nullptr;
}

// zlib's CRC-32, so that Python can check a line with zlib.crc32.
std::uint32_t crc32(const std::string& text) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : text) {
        crc ^= c;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// log_from_threads(name: str, first: int, threads: int, records: int): `threads` native
// threads, numbered from `first`, each log `records` lines
// "native <thread> <seq> <crc32 of payload> <payload>" at info level through the logger
// get_logger_ptr gives for name, without the interpreter lock; the payload is
// (thread * 131 + seq * 7) % 400 times "x".
PyObject* log_from_threads(PyObject*, PyObject* args) {
    if (!ensure(ptr_fn, zl::import_get_logger_ptr)) return nullptr;
    PyObject* name = nullptr;
    int first = 0, threads = 0, records = 0;
    if (!PyArg_ParseTuple(args, "Uiii", &name, &first, &threads, &records)) return nullptr;
    zl::GetLoggerPtrArgs record{1, name, 0};
    std::shared_ptr<spdlog::logger> logger = ptr_fn(&record);
    if (!logger) return nullptr;
    Py_BEGIN_ALLOW_THREADS
    std::vector<std::thread> workers;
    for (int t = first; t < first + threads; ++t) {
        workers.emplace_back([&logger, t, records] {
            for (int seq = 0; seq < records; ++seq) {
                const std::string payload(static_cast<std::size_t>((t * 131 + seq * 7) % 400), 'x');
                logger->info("native {} {} {:08x} {}", t, seq, crc32(payload), payload);
            }
        });
    }
    for (auto& worker : workers) worker.join();
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

// abort_now(): a C++ extension ending the process the way std::terminate does.
[[noreturn]] PyObject* abort_now(PyObject*, PyObject*) { std::abort(); }

// A pattern flag that aborts while its sink formats a record, that is with the sink's lock
// held by the aborting thread.
class AbortingFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t&) override { std::abort(); }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<AbortingFlag>(); }
};

// abort_in_sink_write(name: str): the first sink of the logger get_logger_ptr gives for
// name gets a pattern that aborts, then one record is logged through it.
PyObject* abort_in_sink_write(PyObject*, PyObject* name) {
    if (!ensure(ptr_fn, zl::import_get_logger_ptr)) return nullptr;
    zl::GetLoggerPtrArgs record{1, name, 0};
    std::shared_ptr<spdlog::logger> logger = ptr_fn(&record);
    if (!logger) return nullptr;
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<AbortingFlag>('*').set_pattern("%* %v");
    logger->sinks().at(0)->set_formatter(std::move(formatter));
    logger->info("never written");
    Py_RETURN_NONE;
}

}  // namespace

PyMethodDef lumbrell_methods[] = {
    {"get_logger_by_name", get_logger_by_name, METH_O, "get_logger_by_name(name: bytes | None)"},
    {"get_logger_ptr", get_logger_ptr, METH_VARARGS, "get_logger_ptr(None | count, name=None, flag=0)"},
    {"get_logger", get_logger, METH_VARARGS, "get_logger(prefill, None | (count, name, flag))"},
    {"lookups_with_pending", lookups_with_pending, METH_O, "lookups_with_pending(name)"},
    {"log_through_spdlog", log_through_spdlog, METH_VARARGS, "log_through_spdlog(name, message)"},
    {"flush", flush, METH_O, "flush(name: bytes)"},
    {"set_level", set_level, METH_VARARGS, "set_level(name: str, level: int)"},
    {"hold", hold, METH_O, "hold(name: str)"},
    {"log_held", log_held, METH_VARARGS, "log_held(message: str)"},
    {"logger_log", logger_log, METH_VARARGS, "logger_log(logger, index, msg, count, fg, bg, effect, skip)"},
    {"default_logger_log", default_logger_log, METH_VARARGS, "default_logger_log(d, index, msg, ...)"},
    {"logger_handle", logger_handle, METH_O, "logger_handle(logger) -> (name, address, use_count)"},
    {"abort_now", abort_now, METH_NOARGS, "abort_now() -> NoReturn"},
    {"abort_in_sink_write", abort_in_sink_write, METH_O, "abort_in_sink_write(name: str) -> NoReturn"},
    {"log_from_threads", log_from_threads, METH_VARARGS, "log_from_threads(name, first, threads, records)"},
    {nullptr, nullptr, 0, nullptr},
};
