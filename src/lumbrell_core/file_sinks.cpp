// The sinks that buffer (spdlog's file sinks), and the two ways of flushing them: under
// their locks for the living process, and with a bounded try for a crashing one.
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <time.h>

#include <typeinfo>

#include "registry_state.hpp"

namespace lumbrell::detail {

namespace {

using LockedSink = spdlog::sinks::base_sink<std::mutex>;

// Exact types: typeid comparison reads only the objects themselves, which a signal
// handler may do.
const LockedSink* as_file_sink(const spdlog::sinks::sink& sink) noexcept {
    const std::type_info& type = typeid(sink);
    if (type == typeid(spdlog::sinks::basic_file_sink_mt)) {
        return static_cast<const spdlog::sinks::basic_file_sink_mt*>(&sink);
    }
    if (type == typeid(spdlog::sinks::rotating_file_sink_mt)) {
        return static_cast<const spdlog::sinks::rotating_file_sink_mt*>(&sink);
    }
    return nullptr;
}

// Visits every file sink of logger, looking inside MaxSinkLevel wrappers.
template <class F>
void for_each_file_sink(const spdlog::sinks::sink& sink, F&& visit) {
    if (const LockedSink* file = as_file_sink(sink)) {
        visit(const_cast<LockedSink&>(*file));
    } else if (typeid(sink) == typeid(spdlog_internal::MaxSinkLevel)) {
        const auto& inner = static_cast<const spdlog_internal::MaxSinkLevel&>(sink).get_sink();
        if (inner) for_each_file_sink(*inner, visit);
    }
}

template <class F>
void for_each_file_sink(const spdlog::logger& logger, F&& visit) {
    for (const auto& sink : logger.sinks()) {
        if (sink) for_each_file_sink(*sink, visit);
    }
}

// The lock and the unlocked flush of a base_sink, which spdlog keeps protected: a member
// pointer named through a derived class reaches them without copying spdlog's layout.
struct SinkInternals : LockedSink {
    static std::mutex& mutex_of(LockedSink& sink) noexcept { return sink.*(&SinkInternals::mutex_); }
    static void flush_unlocked(LockedSink& sink) { (sink.*(&SinkInternals::flush_))(); }
};

}  // namespace

// Another thread in the middle of a write lets go within microseconds; the crashing
// thread itself never does. 50 tries 1 ms apart bound the wait per sink.
bool lock_briefly(std::mutex& mutex) noexcept {
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (mutex.try_lock()) return true;
        const timespec pause{0, 1'000'000};
        nanosleep(&pause, nullptr);  // async-signal-safe
    }
    return false;
}

bool has_file_sink(const spdlog::logger& logger) noexcept {
    bool found = false;
    for_each_file_sink(logger, [&](LockedSink&) { found = true; });
    return found;
}

void flush_file_sinks(const spdlog::logger& logger) noexcept {
    for_each_file_sink(logger, [](LockedSink& sink) {
        try {
            sink.flush();
        } catch (...) {
            // A full disk must not end the flushing thread; the next flush tries again.
        }
    });
}

void flush_file_sinks_if_free(const spdlog::logger& logger) noexcept {
    for_each_file_sink(logger, [](LockedSink& sink) {
        std::mutex& mutex = SinkInternals::mutex_of(sink);
        if (!lock_briefly(mutex)) return;
        try {
            SinkInternals::flush_unlocked(sink);
        } catch (...) {
        }
        mutex.unlock();
    });
}

}  // namespace lumbrell::detail
