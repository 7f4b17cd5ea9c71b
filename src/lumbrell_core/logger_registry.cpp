#include <zorva/lumbrell/core.hpp>

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <mutex>

namespace lumbrell {

namespace detail {

// Leaked on purpose: loggers may be looked up from native threads and static
// destructors until the very end of the process.
struct State {
    State() {
        // spdlog's registry must be made first: exit handlers and static destructors run
        // in reverse order, so the flush then runs while the registry still exists.
        spdlog::details::registry::instance();
        std::atexit(flush_at_exit);
    }
    static void flush_at_exit() { LoggerRegistry::flush_all(); }

    std::mutex mutex;
    LoggerPtr default_logger;  // set by set_default
    LoggerPtr fallback;        // only when spdlog's own default was cleared
};

State& state() {
    static State* s = new State;
    return *s;
}

void ensure_exit_flush() { state(); }

}  // namespace detail

namespace {

using detail::State;
using detail::state;

// Needs s.mutex held.
LoggerPtr current_default(State& s) {
    if (s.default_logger) return s.default_logger;
    if (LoggerPtr spdlog_default = spdlog::default_logger()) return spdlog_default;
    if (!s.fallback) {
        s.fallback = std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>());
    }
    return s.fallback;
}

}  // namespace

void LoggerRegistry::set_default(LoggerPtr logger) {
    State& s = state();
    LoggerPtr old;
    {
        std::lock_guard lock(s.mutex);
        old = std::exchange(s.default_logger, std::move(logger));
    }
    // `old` may be the last owner: its sinks are closed outside the lock.
}

LoggerPtr LoggerRegistry::get_logger(const std::string& name, bool register_created) {
    State& s = state();
    // Held across lookup and registration so that two threads asking for the same
    // unknown name get the same logger. spdlog's registry lock nests inside ours only.
    std::lock_guard lock(s.mutex);
    if (name.empty()) return current_default(s);
    if (LoggerPtr found = spdlog::get(name)) return found;
    LoggerPtr base = current_default(s);
    auto created = std::make_shared<spdlog::logger>(name, base->sinks().begin(), base->sinks().end());
    created->set_level(base->level());
    if (register_created) spdlog::details::registry::instance().register_or_replace(created);
    return created;
}

void LoggerRegistry::flush_all() noexcept {
    State& s = state();
    LoggerPtr current;
    {
        std::lock_guard lock(s.mutex);
        current = s.default_logger;
    }
    try {
        if (current) current->flush();
        spdlog::apply_all([](const LoggerPtr& logger) { logger->flush(); });
    } catch (...) {
        // Nothing can be reported from here (it also runs at exit).
    }
}

}  // namespace lumbrell
