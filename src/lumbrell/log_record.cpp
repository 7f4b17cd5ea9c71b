// One log call: the message text, the coloured variant for console sinks, and one spdlog
// record per admitting sink. Everything here needs the interpreter lock (callers hold it
// for the whole call); sinks serialise their own output.
#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>

#include <cstring>
#include <iterator>

#include "frame/error.hpp"
#include "frame/fastcall.hpp"
#include "frame/args.hpp"
#include "lumbrell.hpp"

namespace zorva::lumbrell {

// Returns a view into the UTF-8 buffer that CPython keeps on the str object, so the view is valid
// only while msg stays alive. None is refused with the AttributeError that calling encode() on
// None would raise; the header says any other non-str type gives TypeError.
std::string_view message_text(PyObject* msg) {
    if (msg == Py_None) frame::raise(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "encode");
    if (!PyUnicode_Check(msg)) frame::check_arg_type(msg, &PyUnicode_Type, true, "msg");
    Py_ssize_t size = 0;
    // The str keeps its UTF-8 form: ASCII text is used in place, other text is encoded once.
    const char* data = PyUnicode_AsUTF8AndSize(msg, &size);
    if (!data) throw frame::PythonError{};
    // The text ends at the first NUL: for "ab\0cd", size goes from 5 to 2 and the sinks see "ab".
    if (const void* nul = std::memchr(data, 0, static_cast<std::size_t>(size))) {
        size = static_cast<const char*>(nul) - data;
    }
    return {data, static_cast<std::size_t>(size)};
}

namespace {

// The logger's flush level (off unless set): records at or above it are in their files
// when the call returns.
void flush_if_asked(spdlog::logger& logger, spdlog::level::level_enum level) {
    // Uses spdlog's level order, with trace lowest and off highest, so a record is flushed only
    // when its level reaches the logger's flush level.
    if (level >= logger.flush_level()) logger.flush();
}

}  // namespace

// Builds the parameters of one ANSI SGR sequence, joined by ';'. Example: effect 1, fg 31, bg -1
// gives "1;31". fg 200 gives "38;5;200" (a 256-colour index). bg 44 stays "44".
bool colour_codes(int fg_color, int bg_color, int effect, spdlog::memory_buf_t& codes) {
    auto out = std::back_inserter(codes);
    bool any = false;
    auto separate = [&] {
        if (any) codes.push_back(';');
        any = true;
    };
    // The cast to unsigned turns the default -1 into 4294967295, so it fails every range test and
    // adds no code; the same holds for fg and bg.
    const auto e = static_cast<std::uint32_t>(effect);
    if ((e >= 1 && e <= 7) || e == 9) {
        separate();
        fmt::format_to(out, "{}", e);
    }
    const auto fg = static_cast<std::uint32_t>(fg_color);
    if (fg <= 255) {
        separate();
        if ((fg >= 30 && fg <= 37) || (fg >= 90 && fg <= 97)) {
            fmt::format_to(out, "{}", fg);
        } else {
            fmt::format_to(out, "38;5;{}", fg);
        }
    }
    const auto bg = static_cast<std::uint32_t>(bg_color);
    if (bg <= 255) {
        separate();
        if ((bg >= 40 && bg <= 47) || (bg >= 100 && bg <= 107)) {
            fmt::format_to(out, "{}", bg);
        } else {
            fmt::format_to(out, "48;5;{}", bg);
        }
    }
    return any;
}

// One log_msg is shared by every sink, and only its payload is switched per sink. The coloured
// text is built lazily and at most once, only when an admitting console sink exists. It lives in
// `coloured`, which must outlive the loop because the payload points into it.
void write_record(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view text, int fg_color,
                  int bg_color, int effect, const CallerLocation& where) {
    spdlog::details::log_msg record(spdlog::log_clock::now(), spdlog::source_loc{where.file, where.line, where.function},
                                    logger.name(), level, spdlog::string_view_t(text.data(), text.size()));
    const spdlog::string_view_t plain = record.payload;
    spdlog::memory_buf_t coloured;
    bool coloured_made = false;
    spdlog::string_view_t console = plain;
    for (const auto& sink : logger.sinks()) {
        if (!sink->should_log(level)) continue;
        if (::lumbrell::is_console_sink(*sink)) {
            if (!coloured_made) {
                coloured_made = true;
                spdlog::memory_buf_t codes;
                if (colour_codes(fg_color, bg_color, effect, codes)) {
                    // Codes "1;31" and text "hi" give "\033[1;31mhi\033[0m"; when colour_codes
                    // yields nothing, console sinks keep the plain text.
                    fmt::format_to(std::back_inserter(coloured), "\033[{}m{}\033[0m",
                                   fmt::string_view(codes.data(), codes.size()), plain);
                    console = spdlog::string_view_t(coloured.data(), coloured.size());
                }
            }
            record.payload = console;
        } else {
            // The payload is reset here because an earlier console sink in this loop may have left
            // it pointing at the coloured text.
            record.payload = plain;
        }
        sink->log(record);
    }
    flush_if_asked(logger, level);
}

void write_plain(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view text,
                 const CallerLocation& where) {
    const spdlog::details::log_msg record(spdlog::log_clock::now(),
                                          spdlog::source_loc{where.file, where.line, where.function}, logger.name(),
                                          level, spdlog::string_view_t(text.data(), text.size()));
    for (const auto& sink : logger.sinks()) {
        if (sink->should_log(level)) sink->log(record);
    }
    flush_if_asked(logger, level);
}

namespace {
constexpr const char* kLogParameters[] = {"msg", "fg_color", "bg_color", "effect"};
}  // namespace

// A call with exactly one positional argument and no keywords skips binding. Otherwise
// bind_arguments fills `bound` by the names in kLogParameters. Colours that were not given keep
// the -1 defaults, which colour_codes ignores. msg is type-checked on both paths.
LogArgs parse_log_args(const char* method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    LogArgs result;
    if (nargs == 1 && !kwnames) {
        result.msg = args[0];
    } else {
        PyObject* bound[4];
        frame::bind_arguments({method, kLogParameters, 1}, args, nargs, kwnames, bound);
        result.msg = bound[0];
        if (bound[1]) result.fg_color = frame::to_int(bound[1]);
        if (bound[2]) result.bg_color = frame::to_int(bound[2]);
        if (bound[3]) result.effect = frame::to_int(bound[3]);
    }
    frame::check_arg_type(result.msg, &PyUnicode_Type, true, "msg");
    return result;
}

// count says how many leading colour fields the native caller filled: count 2 sets fg_color and
// bg_color, and effect stays -1.
LogArgs log_args_from(PyObject* msg, const LogColorArgs* colors) {
    LogArgs result;
    result.msg = msg;
    if (colors) {
        if (colors->count >= 1) result.fg_color = colors->fg_color;
        if (colors->count >= 2) result.bg_color = colors->bg_color;
        if (colors->count >= 3) result.effect = colors->effect;
    }
    return result;
}

}  // namespace zorva::lumbrell
