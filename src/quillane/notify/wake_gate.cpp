// The hand-shake's choice of barrier, and the consumer pauses of test builds.
#include "quillane/notify/wake_gate.hpp"

#ifdef ZORVA_CONSUMER_PAUSES
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#endif

namespace zorva::quillane {

void choose_wake_protocol() noexcept {
    bool asymmetric = ring::fence::asymmetric_available();
#ifdef ZORVA_CONSUMER_PAUSES
    if (const char* text = std::getenv("ZORVA_TEST_WAKE_SYMMETRIC"); text && std::strcmp(text, "1") == 0) {
        asymmetric = false;
    }
#endif
    state.wake_asymmetric = asymmetric;
}

#ifdef ZORVA_CONSUMER_PAUSES
namespace {

// ZORVA_TEST_CONSUMER_PAUSE_US: the longest pause; none when unset or 0. Read at each
// pause, so that a test may set it for itself.
long max_pause_us() noexcept {
    const char* text = std::getenv("ZORVA_TEST_CONSUMER_PAUSE_US");
    return text ? std::strtol(text, nullptr, 10) : 0L;
}

}  // namespace

void consumer_pause() noexcept {
    const long longest = max_pause_us();
    if (longest <= 0) return;
    thread_local std::uint64_t x = reinterpret_cast<std::uintptr_t>(&x) | 1;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Half the steps go by without a pause, a quarter yield, the rest sleep up to the longest.
    switch (x & 3) {
    case 0:
    case 1:
        return;
    case 2:
        std::this_thread::yield();
        return;
    default:
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>((x >> 8) % (longest + 1))));
    }
}
#endif

}  // namespace zorva::quillane
