// The six log methods shared by Logger and DefaultLogger: the Python-level method (which
// never looks for an override) and the native method-table entry (which calls a Python
// subclass's override instead). `Target` supplies the logger for one call.
#pragma once

#include <array>

#include "frame/error.hpp"
#include "frame/fastcall.hpp"
#include "frame/types.hpp"
#include "lumbrell.hpp"

namespace zorva::lumbrell {

inline constexpr const char* kLevelMethods[] = {"trace", "debug", "info", "warn", "error", "critical"};

// Writes one record at level L through logger (null: see Target). Needs the lock.
template <int L>
void log_at(spdlog::logger& logger, const LogArgs& args) {
    const std::string_view text = message_text(args.msg);
    constexpr auto level = static_cast<spdlog::level::level_enum>(L);
    if (!logger.should_log(level)) return;
    CallerLocation where;
    find_caller(where);
    write_record(logger, level, text, args.fg_color, args.bg_color, args.effect, where);
}

template <class Target>
struct LogMethods {
    using Object = typename Target::Object;

    // Python-level method: (msg, fg_color=-1, bg_color=-1, effect=-1). Needs the lock.
    template <int L>
    static PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return frame::guard<PyObject*>(nullptr, [&] {
            const LogArgs parsed = parse_log_args(kLevelMethods[L], args, nargs, kwnames);
            Target::template log<L>(self, parsed);
            Py_RETURN_NONE;
        });
    }

    // Native entry; reports failures through the error indicator. Needs the lock.
    template <int L>
    static void entry(Object* self, PyObject* msg, int skip_dispatch, LogColorArgs* colors) {
        frame::guard(0, [&] {
            const LogArgs parsed = log_args_from(msg, colors);
            auto* obj = reinterpret_cast<PyObject*>(self);
            if (!skip_dispatch && frame::call_override(obj, Target::type(), state.method_names[L],
                                                       frame::as_method(&method<L>), msg, parsed.fg_color,
                                                       parsed.bg_color, parsed.effect)) {
                return 0;
            }
            Target::template log<L>(obj, parsed);
            return 0;
        });
    }

    template <int L>
    static constexpr PyMethodDef def() {
        return {kLevelMethods[L], frame::as_method(&method<L>),
                METH_FASTCALL | METH_KEYWORDS, Target::kDocs[L]};
    }
};

#define ZORVA_LOG_DOC(cls, name) \
    cls "." name "(self, str msg, int fg_color=-1, int bg_color=-1, int effect=-1) -> void"

}  // namespace zorva::lumbrell
