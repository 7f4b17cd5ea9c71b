/*
 * Names each Result for logs and streams; operator<< prints the name followed by its number, so
 * closed appears as "closed(-2)".
 */
#include "result.hpp"

#include <ostream>

namespace zorva::ring {

const char* to_string(Result r) noexcept {
    switch (r) {
        case Result::ok: return "ok";
        case Result::full: return "full";
        case Result::too_large_for_slot: return "too_large_for_slot";
        case Result::closed: return "closed";
        case Result::wrong_form: return "wrong_form";
        case Result::too_large_for_ring: return "too_large_for_ring";
        case Result::empty: return "empty";
        case Result::not_zerocopy: return "not_zerocopy";
        case Result::no_reservation: return "no_reservation";
        case Result::too_large_for_reservation: return "too_large_for_reservation";
    }
    // Reached only by a value outside the enumerators, such as one cast from an int, which then
    // prints as "unknown(n)".
    return "unknown";
}

std::ostream& operator<<(std::ostream& os, Result r) {
    return os << to_string(r) << '(' << static_cast<int>(r) << ')';
}

}  // namespace zorva::ring
