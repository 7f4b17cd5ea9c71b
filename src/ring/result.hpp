// What a queue operation answers. Pushes answer ok (> 0) when the record is stored;
// pops answer ok (1) when a record is handed out. Every other answer is <= 0 and has
// its own value, so a caller can tell a transient refusal (full, empty) from a final
// one (closed, too large, wrong form).
#pragma once

#include <iosfwd>

namespace zorva::ring {

enum class Result : int {
    ok = 1,
    // Pushes: no room now.
    full = 0,
    // Fixed-size record longer than slot_size.
    too_large_for_slot = -1,
    // Pushes refused once the queue is closed; pops answer it once closed and drained.
    closed = -2,
    // The queue already carries records of the other form.
    wrong_form = -3,
    // Variable-size record that even an empty ring could not hold.
    too_large_for_ring = -4,
    // Pops: nothing stored now.
    empty = -5,
    // reserve on a queue made without zerocopy.
    not_zerocopy = -6,
    // commit without a pending reservation.
    no_reservation = -7,
    // commit of more bytes than were reserved.
    too_large_for_reservation = -8,
};

const char* to_string(Result r) noexcept;
std::ostream& operator<<(std::ostream& os, Result r);

}  // namespace zorva::ring
