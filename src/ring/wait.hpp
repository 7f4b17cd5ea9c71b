// Spin-then-sleep waiting of one queue side for the other.
//
// The waiting side spins a little (records usually follow each other closely), then
// yields, then raises its sleeper flag and sleeps on it as a futex. The other side
// looks at the flag after each publish and makes the wake-up system call only when the
// flag is up, so a queue nobody sleeps on never leaves user space.
//
// Hand-shake (no lost wake-up): the sleeper stores flag = 1, passes a full barrier,
// re-checks its condition and only then sleeps while flag == 1. The publisher stores
// its index, passes its half of the barrier and reads the flag. Either the sleeper sees
// the new index, or the publisher sees the flag, resets it to 0 and wakes the futex;
// in the latter case the sleeper's wait returns at once if it had not started yet,
// since the word is no longer 1.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "fence.hpp"
#include "layout.hpp"

namespace zorva::ring {

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// One side's sleeper flag, which is also the futex word it sleeps on. It has a cache
// line (pair) of its own: the other side reads it after every publish and it is written only
// around a sleep, so the line stays shared and the read is a cache hit.
struct alignas(kSeparation) Sleeper {
    std::atomic<std::uint32_t> word_{0};
};
static_assert(alignof(Sleeper) == kSeparation && sizeof(Sleeper) == kSeparation);

inline constexpr int kSpinRounds = 512;
inline constexpr int kYieldRounds = 8;

// The publisher's check, right after the store that may satisfy the sleeper. With the
// symmetric protocol that store must have been seq_cst.
inline bool has_sleeper(const Sleeper& s, bool asymmetric) noexcept {
    if (asymmetric) {
        fence::light();
        return s.word_.load(std::memory_order_relaxed) != 0;
    }
    return s.word_.load(std::memory_order_seq_cst) != 0;
}

// Lowers the flag and wakes the sleeper, if any.
void wake(Sleeper& s) noexcept;

inline void wake_if_sleeping(Sleeper& s, bool asymmetric) noexcept {
    if (has_sleeper(s, asymmetric)) [[unlikely]] wake(s);
}

// Returns once ready() holds. ready() must read what the other side publishes with
// seq_cst loads (it runs after the flag store on the sleeping path).
template <class Ready>
void wait_until(Sleeper& s, bool asymmetric, Ready&& ready) {
    for (int i = 0; i < kSpinRounds; ++i) {
        if (ready()) return;
        cpu_relax();
    }
    for (int i = 0; i < kYieldRounds; ++i) {
        if (ready()) return;
        std::this_thread::yield();
    }
    for (;;) {
        s.word_.store(1, std::memory_order_seq_cst);
        if (asymmetric && !fence::heavy()) {
            // Without the barrier a publish could slip by unseen: poll instead of sleeping.
            s.word_.store(0, std::memory_order_relaxed);
            while (!ready()) std::this_thread::yield();
            return;
        }
        if (ready()) {
            s.word_.store(0, std::memory_order_relaxed);
            return;
        }
        s.word_.wait(1, std::memory_order_acquire);
        if (ready()) return;
    }
}

}  // namespace zorva::ring
