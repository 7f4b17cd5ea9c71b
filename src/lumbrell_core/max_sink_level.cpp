#include <zorva/lumbrell/core.hpp>

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <typeinfo>

namespace lumbrell {

namespace spdlog_internal {

MaxSinkLevel::MaxSinkLevel(spdlog::sink_ptr sink, spdlog::level::level_enum max_level)
    : sink_(std::move(sink)), max_level_(max_level) {}

void MaxSinkLevel::log(const spdlog::details::log_msg& msg) {
    if (msg.level <= max_level_) sink_->log(msg);
}

void MaxSinkLevel::flush() { sink_->flush(); }

void MaxSinkLevel::set_pattern(const std::string& pattern) { sink_->set_pattern(pattern); }

void MaxSinkLevel::set_formatter(std::unique_ptr<spdlog::formatter> sink_formatter) {
    sink_->set_formatter(std::move(sink_formatter));
}

}  // namespace spdlog_internal

bool is_console_sink(const spdlog::sinks::sink& sink) noexcept {
    // Exact types: a sink derived from a console sink may write anywhere.
    const std::type_info& type = typeid(sink);
    if (type == typeid(spdlog::sinks::ansicolor_stdout_sink_mt) || type == typeid(spdlog::sinks::stdout_sink_mt) ||
        type == typeid(spdlog::sinks::ansicolor_stderr_sink_mt) || type == typeid(spdlog::sinks::stderr_sink_mt)) {
        return true;
    }
    if (type == typeid(spdlog_internal::MaxSinkLevel)) {
        const auto& inner = static_cast<const spdlog_internal::MaxSinkLevel&>(sink).get_sink();
        return inner && is_console_sink(*inner);
    }
    return false;
}

}  // namespace lumbrell
