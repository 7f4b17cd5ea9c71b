// Flushing on a fatal signal. The handler writes what the file sinks of the default
// logger and every built logger hold, then hands the signal to the handler installed
// before it, so that faulthandler's traceback, the exit status and core dumps stay as
// they were.
//
// Best effort by nature: a lock the crashing thread holds is never released, so every
// lock is only tried for a short time and what it guards is skipped; stdio's flush is not
// on POSIX's list of async-signal-safe functions, and the process's memory may be
// corrupt. What the handler does: no allocation, no blocking wait, no Python.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <iterator>
#include <mutex>
#include <new>

#include "registry_state.hpp"

namespace lumbrell {

namespace detail {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kSignalCount = std::size(kSignals);

std::mutex install_mutex;  // installing and removing; never taken by the handler
bool installed = false;
std::atomic<bool> enabled{true};
struct sigaction previous[kSignalCount];  // written before the handler can run
std::atomic<bool> flushed{false};         // the first fatal signal flushes, later ones only chain

std::size_t index_of(int signal) noexcept {
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        if (kSignals[i] == signal) return i;
    }
    return 0;
}

// Logger references taken here are never released: the release of a last reference would
// close files and free memory inside the handler.
alignas(LoggerPtr) unsigned char kept[sizeof(LoggerPtr)];

void flush_for_crash() noexcept {
    State& s = state();
    if (!lock_briefly(s.mutex)) return;
    if (s.default_logger) flush_file_sinks_if_free(*s.default_logger);
    for (const auto& weak : s.built) {
        const LoggerPtr* logger = new (kept) LoggerPtr(weak.lock());
        if (*logger) flush_file_sinks_if_free(**logger);
    }
    s.mutex.unlock();
}

void chain(int signal, siginfo_t* info, void* context) noexcept {
    const struct sigaction& before = previous[index_of(signal)];
    if ((before.sa_flags & SA_SIGINFO) && before.sa_sigaction) {
        before.sa_sigaction(signal, info, context);
        return;
    }
    if (!(before.sa_flags & SA_SIGINFO) && before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
        before.sa_handler(signal);
        return;
    }
    // The default action (or ignoring): put it back and send the signal again. It stays
    // pending while this handler runs, and takes effect as the handler returns, with the
    // state of the crash, so the exit status and a core dump are those of the signal.
    sigaction(signal, &before, nullptr);
    if (before.sa_handler == SIG_DFL) raise(signal);
}

void on_fatal_signal(int signal, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    if (enabled.load(std::memory_order_relaxed) && !flushed.exchange(true)) flush_for_crash();
    errno = saved_errno;
    chain(signal, info, context);
}

// Needs install_mutex.
void install_locked() {
    if (installed) return;
    struct sigaction ours{};
    ours.sa_sigaction = on_fatal_signal;
    // On the alternate stack where the thread has one (faulthandler makes one), so that a
    // stack overflow still gets here.
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&ours.sa_mask);
    for (std::size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &ours, &previous[i]);
    installed = true;
}

}  // namespace

void install_crash_flush_once() {
    std::lock_guard lock(install_mutex);
    if (enabled.load(std::memory_order_relaxed)) install_locked();
}

}  // namespace detail

void FlushPolicy::set_crash_flush(bool enable) {
    std::lock_guard lock(detail::install_mutex);
    // Installed handlers stay: one installed later may have saved ours, and removing ours
    // would cut that chain. Disabled, ours only passes the signal on.
    detail::enabled.store(enable, std::memory_order_relaxed);
}

bool FlushPolicy::crash_flush() noexcept { return detail::enabled.load(std::memory_order_relaxed); }

bool FlushPolicy::crash_flush_installed() noexcept {
    std::lock_guard lock(detail::install_mutex);
    return detail::installed;
}

}  // namespace lumbrell
