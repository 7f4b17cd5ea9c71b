#include <zorva/lumbrell/core.hpp>

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <array>
#include <cstddef>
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

namespace {

enum class SinkKind { console, wrapper, other };

SinkKind classify(const std::type_info& type) noexcept {
    // Exact types: a sink derived from a console sink may write anywhere.
    if (type == typeid(spdlog::sinks::ansicolor_stdout_sink_mt) || type == typeid(spdlog::sinks::stdout_sink_mt) ||
        type == typeid(spdlog::sinks::ansicolor_stderr_sink_mt) || type == typeid(spdlog::sinks::stderr_sink_mt)) {
        return SinkKind::console;
    }
    return type == typeid(spdlog_internal::MaxSinkLevel) ? SinkKind::wrapper : SinkKind::other;
}

// Comparing type_info objects of different types compares their names, which is most of
// the cost of a log call's sink loop; a type_info's address is stable, so the answer is
// kept per address (per thread, so that no lock is needed).
SinkKind kind_of(const std::type_info& type) noexcept {
    struct Entry {
        const std::type_info* type = nullptr;
        SinkKind kind = SinkKind::other;
    };
    thread_local std::array<Entry, 8> cache;
    thread_local std::size_t next = 0;
    for (const Entry& e : cache) {
        if (e.type == &type) return e.kind;
    }
    const SinkKind kind = classify(type);
    cache[next++ % cache.size()] = {&type, kind};
    return kind;
}

}  // namespace

bool is_console_sink(const spdlog::sinks::sink& sink) noexcept {
    switch (kind_of(typeid(sink))) {
        case SinkKind::console:
            return true;
        case SinkKind::wrapper: {
            const auto& inner = static_cast<const spdlog_internal::MaxSinkLevel&>(sink).get_sink();
            return inner && is_console_sink(*inner);
        }
        case SinkKind::other:
            break;
    }
    return false;
}

}  // namespace lumbrell
