/*
 * Lowers the sleeper flag to 0, then wakes one thread waiting on it.
 */
#include "wait.hpp"

namespace zorva::ring {

void wake(Sleeper& s) noexcept {
    s.word_.store(0, std::memory_order_seq_cst);
    s.word_.notify_one();
}

}  // namespace zorva::ring
