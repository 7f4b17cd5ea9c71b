/*
 * Wraps the membarrier system call: asymmetric_available registers the process once for private
 * expedited barriers, allow_asymmetric sets a process-wide switch, and heavy issues the barrier
 * itself.
 */
#include "fence.hpp"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zorva::ring::fence {
namespace {

long membarrier(int cmd) noexcept { return ::syscall(__NR_membarrier, cmd, 0u, 0); }

bool register_expedited() noexcept {
    long cmds = membarrier(MEMBARRIER_CMD_QUERY);
    if (cmds < 0) return false;
    if (!(cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) || !(cmds & MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED)) {
        return false;
    }
    return membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
}

std::atomic<bool> g_allowed{true};

}  // namespace

bool asymmetric_available() noexcept {
    // The static runs the query and registration at most once, thread-safely; the switch is reread
    // on every call.
    static const bool registered = register_expedited();
    return registered && g_allowed.load(std::memory_order_relaxed);
}

void allow_asymmetric(bool allowed) noexcept { g_allowed.store(allowed, std::memory_order_relaxed); }

bool heavy() noexcept { return membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0; }

}  // namespace zorva::ring::fence
