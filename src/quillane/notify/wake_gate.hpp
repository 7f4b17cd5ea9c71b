// Whether a producer must send a wake-up datagram after storing a record.
//
// A datagram costs the producer a system call, and it is needed only when the consumer may
// be asleep in its receive, or about to be. The dispatcher's own consumers say so in the
// gate: they lower it while they drain the queue and raise it again before they sleep. The
// gate is up by default, so that a consumer that does not take part (a subclass's reader,
// or an outside thread waiting on the socket) is woken for every record as before.
//
// Hand-shake (no lost wake-up), the eventcount pattern of the ring's own futex wait:
// the consumer raises the gate, passes a full barrier, looks at the queue once more and
// sleeps only if it is still empty. The producer stores its record, passes its half of the
// barrier and reads the gate. Either the consumer's last look finds the record, or the
// producer finds the gate up and sends; that datagram waits in the socket for the
// receive, so the sleep returns at once. The producer that sends lowers the gate again
// (later pushes find it down and skip), as does a consumer that woke for another reason:
// either way the consumer drains everything stored and looks again before it sleeps.
//
// The barrier is split as the ring splits it (ring/fence.hpp): where the kernel offers
// membarrier, the sleeper pays for the whole barrier and the producer's half is free;
// otherwise both sides use read-modify-writes of the gate itself, which order the record
// and the gate on both sides.
#pragma once

#include <atomic>
#include <chrono>

#include "fence.hpp"
#include "quillane/quillane.hpp"

namespace zorva::quillane {

// The gate's states.
enum WakeState : int {
    kDraining = 0,  // the dispatcher's own consumer drains and looks again before it sleeps
    kAsleep = 1,    // it may be asleep: the first push claims the wake-up and sends it
    kAlways = 2,    // no consumer of ours takes part: every push sends (the default)
};

struct WakeGate {
    alignas(64) std::atomic<int> state{kAlways};
};

// Chooses the hand-shake's barrier (state.wake_asymmetric, fixed before any dispatcher
// exists): membarrier when the kernel offers it, unless a test build asks for the
// symmetric protocol. Called once, by the module's exec.
void choose_wake_protocol() noexcept;

// Producer side, right after the record was stored: true when a datagram is needed. Of the
// pushes that find the consumer asleep, only the first sends: it lowers the gate for the
// others, and the consumer drains everything once awake. One producer at a time.
inline bool needs_wake(WakeGate& gate) noexcept {
    int seen;
    if (state.wake_asymmetric) {
        ring::fence::light();
        seen = gate.state.load(std::memory_order_relaxed);
    } else {
        seen = gate.state.fetch_or(0, std::memory_order_seq_cst);
    }
    while (seen == kAsleep) {
        if (gate.state.compare_exchange_weak(seen, kDraining, std::memory_order_relaxed)) return true;
    }
    return seen == kAlways;
}

// Consumer side, before its last look at the queue: raises the gate. False when the
// barrier failed (not expected once membarrier is registered): a record may then slip by
// unseen, and the caller must not sleep for long without looking again.
inline bool announce_sleep(WakeGate& gate) noexcept {
    if (state.wake_asymmetric) {
        gate.state.store(kAsleep, std::memory_order_seq_cst);
        return ring::fence::heavy();
    }
    gate.state.exchange(kAsleep, std::memory_order_seq_cst);
    return true;
}

// Consumer side, once awake or when its last look found a record: producers skip their
// datagrams while it drains.
inline void begin_drain(WakeGate& gate) noexcept { gate.state.store(kDraining, std::memory_order_relaxed); }

// Consumer side, when it leaves for good: whoever consumes next is woken for every record.
inline void end_consuming(WakeGate& gate) noexcept { gate.state.store(kAlways, std::memory_order_seq_cst); }

// The longest sleep of a consumer whose barrier failed before it looks again.
inline constexpr std::chrono::milliseconds kUnsafeSleep{1};

// Test builds only: a random pause of the consumer at each step of the hand-shake, so
// that records arrive inside every window of it. No-op in other builds.
#ifdef ZORVA_CONSUMER_PAUSES
void consumer_pause() noexcept;
#else
inline void consumer_pause() noexcept {}
#endif

}  // namespace zorva::quillane
