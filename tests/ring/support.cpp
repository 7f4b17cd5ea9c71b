#include "support.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mix.hpp"

namespace zorva::ring::test {
namespace {

// Sanitizer builds run an order of magnitude slower.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kDefaultStressRecords = 1'000'000;
#else
constexpr std::uint64_t kDefaultStressRecords = 10'000'000;
#endif

using zorva::test::mix;

}  // namespace

std::uint64_t stress_records() {
    if (const char* text = std::getenv("ZORVA_STRESS_RECORDS")) {
        char* end = nullptr;
        unsigned long long n = std::strtoull(text, &end, 10);
        if (end != text && *end == '\0' && n > 0) return n;
    }
    return kDefaultStressRecords;
}

std::size_t record_len(std::uint64_t seq, std::size_t min_len, std::size_t max_len) {
    return min_len + static_cast<std::size_t>(mix(seq) % (max_len - min_len + 1));
}

void fill_record(std::uint64_t seq, char* out, std::size_t len) {
    std::memcpy(out, &seq, sizeof seq);
    std::uint64_t state = mix(seq + len);
    for (std::size_t i = sizeof seq; i < len; ++i) {
        out[i] = static_cast<char>(state >> ((i & 7) * 8));
        if ((i & 7) == 7) state = mix(state);
    }
}

std::uint64_t record_seq(const char* data) {
    std::uint64_t seq;
    std::memcpy(&seq, data, sizeof seq);
    return seq;
}

bool intact(const char* data, std::size_t len, std::uint64_t seq) {
    if (len < sizeof seq || record_seq(data) != seq) return false;
    std::uint64_t state = mix(seq + len);
    for (std::size_t i = sizeof seq; i < len; ++i) {
        if (data[i] != static_cast<char>(state >> ((i & 7) * 8))) return false;
        if ((i & 7) == 7) state = mix(state);
    }
    return true;
}

std::string filled(std::size_t len, char c) { return std::string(len, c); }

void fail_stuck(const char* what) {
    std::fprintf(stderr, "FATAL: %s did not return within the bound; a wake-up was lost\n", what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace zorva::ring::test
