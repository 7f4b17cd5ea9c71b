// The core's process-wide state, shared by the registry, the periodic flush and the crash
// flush. Internal to liblumbrell.
#pragma once

#include <zorva/lumbrell/core.hpp>

#include <memory>
#include <mutex>
#include <vector>

namespace lumbrell::detail {

// Leaked on purpose: loggers may be looked up from native threads and static destructors
// until the very end of the process.
struct State {
    State();

    std::mutex mutex;
    LoggerPtr default_logger;  // set by set_default
    LoggerPtr fallback;        // only when spdlog's own default was cleared
    // Every logger a factory built: one replaced in spdlog's registry by another of the
    // same name may still be in use, and buffer.
    std::vector<std::weak_ptr<spdlog::logger>> built;
};

State& state();

// Arranges for logger to be flushed when the process exits or forks, while it lives, and,
// when it writes to files, periodically and when the process crashes.
void remember_built(const LoggerPtr& logger);

// The default logger and every built logger still alive, taken under the state's lock.
std::vector<LoggerPtr> live_loggers();

// ---- file sinks (file_sinks.cpp) ----
// spdlog's basic and rotating file sinks, directly or inside a MaxSinkLevel: the sinks
// that buffer.
bool has_file_sink(const spdlog::logger& logger) noexcept;
// Flushes the file sinks of logger under their locks; failures are dropped.
void flush_file_sinks(const spdlog::logger& logger) noexcept;
// For a crashing process: flushes each file sink whose lock can be taken within a short
// bounded wait and skips the others (their holder may be the crashing thread itself).
void flush_file_sinks_if_free(const spdlog::logger& logger) noexcept;

// Tries to take mutex for a short bounded time without blocking (usable in a signal
// handler); true when taken.
bool lock_briefly(std::mutex& mutex) noexcept;

// ---- periodic flush (periodic_flush.cpp) ----
// A logger with a file sink was built: start the flushing thread if the interval asks
// for one. Must not be called with the state's lock held.
void file_logger_built();
// Around fork: the flushing thread is paused in the parent and restarted in the child.
void periodic_flush_prepare_fork() noexcept;
void periodic_flush_parent_after_fork() noexcept;
void periodic_flush_child_after_fork() noexcept;

// ---- crash flush (crash_flush.cpp) ----
// A logger with a file sink was built: install the crash handlers unless opted out.
void install_crash_flush_once();

}  // namespace lumbrell::detail
