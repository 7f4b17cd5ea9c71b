// The flushing thread: at most one per process, started with the first logger that writes
// to a file, writing what every live logger's file sinks hold once per interval. It never
// touches Python; the log call path knows nothing of it.
#include <spdlog/spdlog.h>

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "registry_state.hpp"

namespace lumbrell {

namespace detail {

namespace {

using Clock = std::chrono::steady_clock;

struct Control {
    std::mutex mutex;  // held by the thread while it flushes, so that a fork can wait for it
    std::condition_variable wake;
    std::chrono::nanoseconds interval = std::chrono::seconds(1);
    bool file_loggers = false;  // a logger with a file sink was built
    bool finished = false;      // stopped for good (the process is ending)
    // Each thread runs while the generation it was started with is current.
    std::uint64_t generation = 0;
    std::thread thread;
};

// Leaked: the thread may outlive static destructors' order guarantees, and after a fork the
// child abandons the parent's copy (its thread does not exist there) for a fresh one.
Control* current = new Control;

// Flushes every live logger's file sinks; false when none has one. Needs c.mutex.
bool flush_once() noexcept {
    bool any = false;
    try {
        for (const LoggerPtr& logger : live_loggers()) {
            if (!has_file_sink(*logger)) continue;
            any = true;
            flush_file_sinks(*logger);
        }
        // Loggers made outside the factories, registered with spdlog by native code.
        spdlog::apply_all([](const LoggerPtr& logger) { flush_file_sinks(*logger); });
    } catch (...) {
        // Out of memory for the list: the next round tries again.
        return true;
    }
    return any;
}

void run(Control* c, std::uint64_t generation) {
    std::unique_lock lock(c->mutex);
    auto last = Clock::now();
    while (c->generation == generation) {
        if (!c->file_loggers) {
            // Idle until a file logger is built: no wake-ups at all.
            c->wake.wait(lock);
            last = Clock::now();
            continue;
        }
        const auto deadline = last + c->interval;
        if (c->wake.wait_until(lock, deadline) == std::cv_status::no_timeout && Clock::now() < deadline) {
            continue;  // woken to look at the generation or a new interval
        }
        if (c->generation != generation) break;
        c->file_loggers = flush_once();
        last = Clock::now();
    }
}

// Needs c.mutex.
void start_locked(Control& c) {
    if (c.thread.joinable() || c.finished || c.interval.count() <= 0 || !c.file_loggers) return;
    // Signals meant for the process go to the threads that expect them; faults in this
    // one still reach the crash handlers.
    sigset_t all, previous;
    sigfillset(&all);
    for (int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigdelset(&all, fault);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    try {
        c.thread = std::thread(run, &c, c.generation);
        // Named before anyone can look for it.
        pthread_setname_np(c.thread.native_handle(), "lumbrell-flush");
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// Needs c.mutex; the caller joins the returned thread after letting go of it.
std::thread stop_locked(Control& c) {
    ++c.generation;
    c.wake.notify_all();
    return std::move(c.thread);
}

void join(std::thread thread) {
    if (thread.joinable()) thread.join();
}

}  // namespace

void file_logger_built() {
    Control& c = *current;
    std::lock_guard lock(c.mutex);
    c.file_loggers = true;
    c.wake.notify_all();
    start_locked(c);
}

void periodic_flush_prepare_fork() noexcept { current->mutex.lock(); }

void periodic_flush_parent_after_fork() noexcept { current->mutex.unlock(); }

void periodic_flush_child_after_fork() noexcept {
    // The parent's thread does not exist here, and its lock and condition variable may
    // record it as a waiter: the child starts from fresh ones, with the same settings.
    Control* parent = current;
    Control* fresh = new (std::nothrow) Control;
    if (!fresh) return;  // keep the parent's copy: no periodic flush in this child
    fresh->interval = parent->interval;
    fresh->file_loggers = parent->file_loggers;
    fresh->finished = parent->finished;
    current = fresh;
    std::lock_guard lock(fresh->mutex);
    try {
        start_locked(*fresh);
    } catch (...) {
        // No thread to be had: records are written at exit, as with a zero interval.
    }
}

}  // namespace detail

void FlushPolicy::set_interval(std::chrono::nanoseconds interval) {
    if (interval.count() < 0) throw std::invalid_argument("the flush interval must not be negative");
    detail::Control& c = *detail::current;
    std::thread stopped;
    {
        std::lock_guard lock(c.mutex);
        c.interval = interval;
        if (interval.count() == 0) {
            stopped = detail::stop_locked(c);
        } else {
            c.wake.notify_all();
            detail::start_locked(c);
        }
    }
    detail::join(std::move(stopped));
}

std::chrono::nanoseconds FlushPolicy::interval() noexcept {
    detail::Control& c = *detail::current;
    std::lock_guard lock(c.mutex);
    return c.interval;
}

bool FlushPolicy::flushing_thread_running() noexcept {
    detail::Control& c = *detail::current;
    std::lock_guard lock(c.mutex);
    return c.thread.joinable();
}

void FlushPolicy::stop() noexcept {
    detail::Control& c = *detail::current;
    std::thread stopped;
    {
        std::lock_guard lock(c.mutex);
        c.finished = true;
        stopped = detail::stop_locked(c);
    }
    detail::join(std::move(stopped));
}

void FlushPolicy::pause() noexcept {
    detail::Control& c = *detail::current;
    std::thread stopped;
    {
        std::lock_guard lock(c.mutex);
        stopped = detail::stop_locked(c);
    }
    detail::join(std::move(stopped));
}

void FlushPolicy::resume() noexcept {
    detail::Control& c = *detail::current;
    std::lock_guard lock(c.mutex);
    try {
        detail::start_locked(c);
    } catch (...) {
        // No thread to be had: records are written when buffers fill and at exit.
    }
}

}  // namespace lumbrell
