// Asymmetric barriers for the sleep/wake hand-shake.
//
// A side that goes to sleep stores its "sleeping" flag and then re-reads the other
// side's index; the other side stores its index and then reads the flag. Both orders
// must hold (store then load, on two threads), which normally needs a full fence on
// each side, i.e. one on every push and every pop. Sleeping is rare and publishing is
// not, so the full barrier is moved to the sleeper: membarrier(PRIVATE_EXPEDITED)
// makes every running thread of the process pass a full barrier, and the publisher
// only has to keep the compiler from reordering its store and its load.
//
// Where membarrier is unavailable, queues fall back to sequentially consistent
// stores and loads on both sides.
#pragma once

#include <atomic>

namespace zorva::ring::fence {

// True when heavy() is usable in this process; registers with the kernel on the first
// call. Queues read it once, at construction.
bool asymmetric_available() noexcept;

// Lets queues constructed afterwards use the asymmetric protocol (the default) or not;
// the symmetric protocol is otherwise only taken on kernels without membarrier.
void allow_asymmetric(bool allowed) noexcept;

// Full barrier on every thread of the process. False when the kernel refused it (not
// expected once registered); the caller must then not sleep on the flag.
bool heavy() noexcept;

// The publisher's half: orders its preceding store before its following load as far as
// the compiler is concerned; the CPU side is heavy()'s job.
inline void light() noexcept { std::atomic_signal_fence(std::memory_order_seq_cst); }

}  // namespace zorva::ring::fence
