/*
 * LoggerFactory collects sinks from the add_* calls into sinks_ and turns them into spdlog loggers
 * with build. Integer levels from callers are checked by to_level, and file sinks are opened
 * through open_file_sink, which turns spdlog's errors into the exceptions callers expect. Every
 * colored console sink is also kept in color_sinks_, so set_colors recolors it even after a built
 * logger holds it. build hands each logger the same sink objects, registers it with spdlog and
 * remembers it for flushing.
 */
#include "registry_state.hpp"

#include <fmt/format.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <ios>
#include <stdexcept>

namespace lumbrell {

namespace {

using spdlog::level::level_enum;

// Accepts only 0 (trace) through 6 (off); for example, -1 or 7 throws invalid_argument.
level_enum to_level(int level) {
    if (level < spdlog::level::trace || level > spdlog::level::off) {
        throw std::invalid_argument(fmt::format("{} is not a valid level (0 trace to 6 off)", level));
    }
    return static_cast<level_enum>(level);
}

// spdlog reports an unopenable file as spdlog_ex; callers expect an I/O error.
template <class Sink, class... Args>
spdlog::sink_ptr open_file_sink(const std::string& filename, Args&&... args) {
    // The system would take the name only up to the NUL and write to another file.
    if (filename.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
    // The embedded-NUL check comes first, so such a name never reaches the file system.
    try {
        return std::make_shared<Sink>(filename, std::forward<Args>(args)...);
    } catch (const spdlog::spdlog_ex& e) {
        throw std::ios_base::failure(e.what());
    }
}

}  // namespace

// At trace, the logger passes every record and each sink's own level does the filtering.
LoggerFactory::LoggerFactory() : level_(spdlog::level::trace) {}

void LoggerFactory::set_level(int level) { level_ = to_level(level); }

spdlog::sink_ptr LoggerFactory::add_console_sink(bool color, bool to_stderr, const std::string& pattern, int level) {
    spdlog::sink_ptr sink;
    if (color) {
        if (to_stderr) {
            sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>();
        } else {
            sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>();
        }
        // Kept so that set_colors can change this sink's colors later.
        color_sinks_.push_back(sink);
    } else if (to_stderr) {
        sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    } else {
        sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    }
    sink->set_pattern(pattern);
    sink->set_level(to_level(level));
    return sink;
}

void LoggerFactory::add_stdout_handler(bool color, const std::string& pattern, int level, int max_level) {
    const level_enum low = to_level(level);
    const level_enum high = to_level(max_level);
    // The inner sink takes everything; the wrapper's own level filters from below, and
    // MaxSinkLevel drops records above high.
    auto inner = add_console_sink(color, false, pattern, spdlog::level::trace);
    auto sink = std::make_shared<spdlog_internal::MaxSinkLevel>(std::move(inner), high);
    sink->set_level(low);
    sinks_.push_back(std::move(sink));
}

void LoggerFactory::add_stderr_handler(bool color, const std::string& pattern, int level) {
    sinks_.push_back(add_console_sink(color, true, pattern, level));
}

void LoggerFactory::add_console_handler(bool color, const std::string& pattern, int max_stdout_level, int min_level) {
    const level_enum split = to_level(max_stdout_level);
    const level_enum low = to_level(min_level);
    auto inner = add_console_sink(color, false, pattern, spdlog::level::trace);
    auto out = std::make_shared<spdlog_internal::MaxSinkLevel>(std::move(inner), split);
    out->set_level(low);
    // Records above the stdout range, and never below min_level, go to stderr.
    const int err_low = std::max(static_cast<int>(split) + 1, static_cast<int>(low));
    auto err = add_console_sink(color, true, pattern, std::min(err_low, static_cast<int>(spdlog::level::off)));
    sinks_.push_back(std::move(out));
    sinks_.push_back(std::move(err));
}

void LoggerFactory::add_basic_console_handler(bool color, const std::string& pattern, int level) {
    sinks_.push_back(add_console_sink(color, false, pattern, level));
}

void LoggerFactory::add_file_handler(const std::string& filename, const std::string& pattern, int level,
                                     bool overwrite) {
    const level_enum lvl = to_level(level);
    auto sink = open_file_sink<spdlog::sinks::basic_file_sink_mt>(filename, overwrite);
    sink->set_pattern(pattern);
    sink->set_level(lvl);
    sinks_.push_back(std::move(sink));
}

void LoggerFactory::add_rotating_file_handler(const std::string& filename, std::size_t max_size,
                                              std::size_t max_files, const std::string& pattern, int level) {
    const level_enum lvl = to_level(level);
    // A zero size is refused here, before spdlog opens the file.
    if (max_size == 0) throw std::invalid_argument("max_size must be at least 1 byte");
    if (max_files > 200000) throw std::invalid_argument("max_files must not exceed 200000");
    auto sink = open_file_sink<spdlog::sinks::rotating_file_sink_mt>(filename, max_size, max_files);
    sink->set_pattern(pattern);
    sink->set_level(lvl);
    sinks_.push_back(std::move(sink));
}

void LoggerFactory::set_colors(int trace, int debug, int info, int warn, int error, int critical) {
    const std::array<int, 6> colors{trace, debug, info, warn, error, critical};
    for (const auto& sink : color_sinks_) {
        for (std::size_t i = 0; i < colors.size(); ++i) {
            const int c = colors[i];
            // A value outside 0..255 leaves that level's current color unchanged; index i is the
            // level, from trace (0) to critical (5).
            if (c < 0 || c > 255) continue;
            // 256-color foreground escape sequence for palette entry c.
            const std::string code = fmt::format("\033[38;5;{}m", c);
            const auto lvl = static_cast<level_enum>(i);
            // Only the two exact ansicolor sink types have set_color; any other entry is skipped.
            if (auto* out = dynamic_cast<spdlog::sinks::ansicolor_stdout_sink_mt*>(sink.get())) {
                out->set_color(lvl, code);
            } else if (auto* err = dynamic_cast<spdlog::sinks::ansicolor_stderr_sink_mt*>(sink.get())) {
                err->set_color(lvl, code);
            }
        }
    }
}

LoggerPtr LoggerFactory::build(const std::string& name, bool make_default) const {
    // The logger shares the factory's current sinks; sinks added after this call do not reach it.
    auto logger = std::make_shared<spdlog::logger>(name, sinks_.begin(), sinks_.end());
    // Kept as a weak reference so that it is flushed at exit and fork even if spdlog's registry
    // later replaces it. When it has a file sink, this also starts the crash flush and periodic
    // flushing.
    detail::remember_built(logger);
    logger->set_level(level_);
    // A logger already registered under the same name is replaced.
    spdlog::details::registry::instance().register_or_replace(logger);
    if (make_default) LoggerRegistry::set_default(logger);
    return logger;
}

}  // namespace lumbrell
