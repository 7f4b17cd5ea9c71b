// liblumbrell: the logging core under zorva.lumbrell, built on spdlog's own logger,
// sink and registry classes. Native modules may include this header and link spdlog;
// SpdLogger and MaxSinkLevel::get_sink are inline so that a consumer of the handles
// never needs the library's symbols. Nothing here touches Python: no interpreter lock is
// needed, and a logger may be used from any thread (spdlog's _mt sinks lock themselves).
//
// How handler descriptions become sinks (every console sink is one of spdlog's
// console_mutex variants, so records of all loggers on one stream never interleave):
//   add_stdout_handler        stdout sink (colour variant when `color`) at `level`,
//                             wrapped in a MaxSinkLevel that drops records above `max_level`
//   add_stderr_handler        stderr sink at `level`
//   add_console_handler       records from `min_level` up to `max_stdout_level` go to a
//                             stdout sink (wrapped in a MaxSinkLevel), records above
//                             `max_stdout_level` (and at least `min_level`) to a stderr sink;
//                             two sinks, both colour variants when `color`
//   add_basic_console_handler one stdout sink at `level`
//   add_file_handler          spdlog's basic file sink, truncated first when `overwrite`
//   add_rotating_file_handler spdlog's rotating file sink: at most `max_size` bytes a file,
//                             `max_files` files besides the current one
// Each sink gets `pattern` (spdlog's pattern syntax). Levels are 0 (trace) to 6 (off);
// any other number raises std::invalid_argument. Files that cannot be opened raise
// std::ios_base::failure; a zero `max_size` and a file name with a NUL byte raise
// std::invalid_argument.
//
// set_colors(trace, ..., critical): the colour of each level's name (the %^...%$ range)
// on the colour console sinks added so far; -1 (or anything outside 0..255) keeps
// spdlog's default colour, 0..255 selects that colour of the 256-colour palette.
//
// Registry: build() registers the logger in spdlog's registry under its name, replacing
// an earlier logger of that name, so native code finds it with spdlog::get.
// LoggerRegistry::set_default makes a logger the default; get_logger("") returns it, or,
// when no default was ever set, spdlog's default logger (one colour stdout sink).
// get_logger(name) for another name returns the logger spdlog's registry holds under it,
// else a new logger of that name sharing the default's sinks and level, never null.
// File sinks are not flushed per record (spdlog's default, unless a logger's flush_on level
// asks for it); every logger is flushed when the process exits normally and before it
// forks, file sinks periodically and on a fatal signal (FlushPolicy).
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#define LUMBRELL_API __attribute__((visibility("default")))

namespace lumbrell {

using LoggerPtr = std::shared_ptr<spdlog::logger>;

// A value handle on a logger; an empty handle holds a null pointer. Its only member is
// the shared pointer, so copies share ownership of the logger.
class SpdLogger {
public:
    SpdLogger() noexcept = default;
    explicit SpdLogger(LoggerPtr logger) noexcept : logger(std::move(logger)) {}

    spdlog::logger* get() const noexcept { return logger.get(); }
    spdlog::logger* operator->() const noexcept { return logger.get(); }
    explicit operator bool() const noexcept { return logger != nullptr; }

    LoggerPtr logger;
};

static_assert(sizeof(SpdLogger) == sizeof(LoggerPtr));

namespace spdlog_internal {

// Passes on to the wrapped sink only records at or below max_level; its own level (the
// lower bound) is tested by whoever logs, as for every spdlog sink.
class LUMBRELL_API MaxSinkLevel final : public spdlog::sinks::sink {
public:
    MaxSinkLevel(spdlog::sink_ptr sink, spdlog::level::level_enum max_level);

    void log(const spdlog::details::log_msg& msg) override;
    void flush() override;
    void set_pattern(const std::string& pattern) override;
    void set_formatter(std::unique_ptr<spdlog::formatter> sink_formatter) override;

    const spdlog::sink_ptr& get_sink() const noexcept { return sink_; }
    spdlog::level::level_enum max_level() const noexcept { return max_level_; }

private:
    spdlog::sink_ptr sink_;
    spdlog::level::level_enum max_level_;
};

}  // namespace spdlog_internal

// True for spdlog's stdout/stderr sinks (plain or colour, console_mutex variants) and
// for a MaxSinkLevel wrapping one, at any depth: the sinks that get coloured text.
LUMBRELL_API bool is_console_sink(const spdlog::sinks::sink& sink) noexcept;

// Collects sinks, then builds one logger from them. Not thread-safe: one owner.
class LUMBRELL_API LoggerFactory {
public:
    LoggerFactory();

    void set_level(int level);
    void add_stdout_handler(bool color, const std::string& pattern, int level, int max_level);
    void add_stderr_handler(bool color, const std::string& pattern, int level);
    void add_console_handler(bool color, const std::string& pattern, int max_stdout_level, int min_level);
    void add_basic_console_handler(bool color, const std::string& pattern, int level);
    void add_file_handler(const std::string& filename, const std::string& pattern, int level, bool overwrite);
    void add_rotating_file_handler(const std::string& filename, std::size_t max_size, std::size_t max_files,
                                   const std::string& pattern, int level);
    void set_colors(int trace, int debug, int info, int warn, int error, int critical);

    // A logger with the collected sinks (in call order) and level, registered in spdlog's
    // registry under `name`; with make_default it also becomes the registry's default.
    LoggerPtr build(const std::string& name, bool make_default) const;

    const std::vector<spdlog::sink_ptr>& sinks() const noexcept { return sinks_; }

private:
    spdlog::sink_ptr add_console_sink(bool color, bool to_stderr, const std::string& pattern, int level);

    spdlog::level::level_enum level_;
    std::vector<spdlog::sink_ptr> sinks_;
    // The colour sinks among sinks_ (unwrapped), which set_colors recolours.
    std::vector<spdlog::sink_ptr> color_sinks_;
};

// The process-wide default logger and lookups by name. Thread-safe.
class LUMBRELL_API LoggerRegistry {
public:
    static void set_default(LoggerPtr logger);
    // Never null. With register_created, a logger made for an unknown name is registered
    // in spdlog's registry so that later lookups of that name return the same logger.
    static LoggerPtr get_logger(const std::string& name, bool register_created);
    // Flushes the default logger, every logger a factory built that is still alive and every
    // logger in spdlog's registry. Also runs when the process exits, so that buffered file
    // output is not lost, and before the process forks, so that it is not written twice.
    static void flush_all() noexcept;
};

// When file sinks reach their files besides exit and fork. Thread-safe; nothing here needs
// the interpreter lock.
//
// Periodic flush: one thread of the library, started when the first logger with a file sink
// is built, flushes the file sinks of every live logger (those a factory built, the default,
// and spdlog's registry) once per interval. It sleeps without a deadline while no live
// logger has a file sink, never runs in parallel with fork() (a child starts its own), and
// stops at exit before static destructors run.
//
// Crash flush: handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT, installed when the
// first logger with a file sink is built, flush every file sink whose lock can be taken
// within a short time (skipping the others: the crashing thread may hold them), then call
// the handler installed before them, or let the default action happen.
class LUMBRELL_API FlushPolicy {
public:
    // Default one second; zero stops the thread (file sinks then reach their files when
    // their buffers fill, at exit and before fork). Negative: std::invalid_argument.
    static void set_interval(std::chrono::nanoseconds interval);
    static std::chrono::nanoseconds interval() noexcept;
    static bool flushing_thread_running() noexcept;
    // Stops the thread for good: later loggers do not start it again. Idempotent.
    static void stop() noexcept;
    // Around a fork: the thread ends (after a flush in progress) and starts again, so that
    // the process forks with no thread of ours. Neither needs the interpreter lock.
    static void pause() noexcept;
    static void resume() noexcept;

    // False before the first file logger: the handlers are never installed. False later:
    // the installed handlers stay (a handler installed after them may call them) and only
    // pass the signal on.
    static void set_crash_flush(bool enable);
    static bool crash_flush() noexcept;
    static bool crash_flush_installed() noexcept;
};

}  // namespace lumbrell
