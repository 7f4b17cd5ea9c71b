#include "registry_state.hpp"

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>

#include <pthread.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace lumbrell {

namespace detail {

namespace {

void at_exit() {
    // The flushing thread must be gone before static destructors take spdlog's registry.
    FlushPolicy::stop();
    LoggerRegistry::flush_all();
}

void before_fork() {
    // Paused first, so that the child never inherits a lock the thread held.
    periodic_flush_prepare_fork();
    LoggerRegistry::flush_all();
}

}  // namespace

State::State() {
    // spdlog's registry must be made first: exit handlers and static destructors run in
    // reverse order, so the flush then runs while the registry still exists.
    spdlog::details::registry::instance();
    std::atexit(at_exit);
    // A child gets a copy of every buffer: what the parent had not yet written would be
    // written twice, once by each process.
    pthread_atfork(before_fork, periodic_flush_parent_after_fork, periodic_flush_child_after_fork);
}

State& state() {
    static State* s = new State;
    return *s;
}

void remember_built(const LoggerPtr& logger) {
    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        std::erase_if(s.built, [](const std::weak_ptr<spdlog::logger>& w) { return w.expired(); });
        s.built.emplace_back(logger);
    }
    if (has_file_sink(*logger)) {
        install_crash_flush_once();
        file_logger_built();
    }
}

std::vector<LoggerPtr> live_loggers() {
    State& s = state();
    std::vector<LoggerPtr> loggers;
    std::lock_guard lock(s.mutex);
    loggers.reserve(s.built.size() + 1);
    if (s.default_logger) loggers.push_back(s.default_logger);
    for (const auto& weak : s.built) {
        if (LoggerPtr logger = weak.lock()) loggers.push_back(std::move(logger));
    }
    return loggers;
}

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
    try {
        const std::vector<LoggerPtr> loggers = detail::live_loggers();
        for (const auto& logger : loggers) logger->flush();
        spdlog::apply_all([](const LoggerPtr& logger) { logger->flush(); });
    } catch (...) {
        // Nothing can be reported from here (it also runs at exit).
    }
}

}  // namespace lumbrell
