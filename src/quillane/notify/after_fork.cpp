// The dispatchers' producer counts in the child of a fork(). fork() copies the process
// with only the thread that called it: a native producer of the parent that was between
// reading `_fd` and sending at that moment leaves the child's copy of `_senders` counting
// a thread the child does not have. The child handler zeroes every count, since no
// producer of the child can have started yet. It also raises every wake-up gate: a gate
// lowered by a consumer thread of the parent would keep the child's producers from waking
// whatever consumes in the child, and a raised gate costs only datagrams.
#include <pthread.h>

#include <mutex>
#include <unordered_map>

#include "quillane/notify/notify.hpp"

namespace zorva::quillane {

namespace {

// Taken briefly by the tracking calls, and across fork() by the handlers below, so that
// the child never finds the set half-changed. Never freed: dispatchers may be destroyed
// while static objects are.
std::mutex& registry_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::unordered_map<std::atomic<int>*, WakeGate*>& registry() {
    static auto* map = new std::unordered_map<std::atomic<int>*, WakeGate*>;
    return *map;
}

void before_fork() noexcept { registry_mutex().lock(); }
void after_fork_in_parent() noexcept { registry_mutex().unlock(); }
void after_fork_in_child() noexcept {
    for (auto [senders, gate] : registry()) {
        senders->store(0, std::memory_order_relaxed);
        gate->state.store(kAlways, std::memory_order_relaxed);
    }
    registry_mutex().unlock();
}

}  // namespace

void track_senders(std::atomic<int>& senders, WakeGate& gate) {
    // Before the first dispatcher exists, there is nothing to mend in a child.
    static const int installed = ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    (void)installed;
    std::lock_guard lock(registry_mutex());
    registry().emplace(&senders, &gate);
}

void untrack_senders(std::atomic<int>& senders) noexcept {
    std::lock_guard lock(registry_mutex());
    registry().erase(&senders);
}

}  // namespace zorva::quillane
