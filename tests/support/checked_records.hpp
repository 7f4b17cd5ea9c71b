// Self-checking records for the native tests. A record is its sequence number (8 bytes)
// followed by bytes derived from that number and from the record's length, so that a
// torn, stale, misplaced or doubled record fails intact() given nothing but its bytes and
// the number expected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mix.hpp"

namespace zorva::test {

inline constexpr std::size_t kSeqBytes = sizeof(std::uint64_t);

// A length in [min_len, max_len] (min_len >= kSeqBytes) spread by the number; runs with
// different seeds get different lengths.
inline std::size_t record_len(std::uint64_t seq, std::size_t min_len, std::size_t max_len, std::uint64_t seed = 0) {
    return min_len + static_cast<std::size_t>(mix(seed ^ seq) % (max_len - min_len + 1));
}

// The byte after the number at each position: eight bytes of one mixed word at a time.
template <class Visit>
bool for_each_record_byte(std::uint64_t seq, std::size_t len, Visit&& visit) {
    std::uint64_t state = mix(seq + len);
    for (std::size_t i = kSeqBytes; i < len; ++i) {
        if (!visit(i, static_cast<char>(state >> ((i & 7) * 8)))) return false;
        if ((i & 7) == 7) state = mix(state);
    }
    return true;
}

// Record `seq` of `len` bytes (len >= kSeqBytes) into out.
inline void fill_record(std::uint64_t seq, char* out, std::size_t len) {
    std::memcpy(out, &seq, kSeqBytes);
    for_each_record_byte(seq, len, [out](std::size_t i, char c) {
        out[i] = c;
        return true;
    });
}

// The number a record carries.
inline std::uint64_t record_seq(const char* data) {
    std::uint64_t seq;
    std::memcpy(&seq, data, kSeqBytes);
    return seq;
}

// Whether (data, len) is record `seq` exactly as fill_record made it.
inline bool intact(const char* data, std::size_t len, std::uint64_t seq) {
    if (len < kSeqBytes || record_seq(data) != seq) return false;
    return for_each_record_byte(seq, len, [data](std::size_t i, char c) { return data[i] == c; });
}

}  // namespace zorva::test
