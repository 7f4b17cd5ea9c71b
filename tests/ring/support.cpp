/*
 * Defines the out-of-line ring test helpers: the stress record count, read from
 * ZORVA_STRESS_RECORDS with a smaller default in sanitizer builds, a string of repeated bytes, and
 * the abort path taken when a thread stays stuck in a call past the bound.
 */
#include "support.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zorva::ring::test {
namespace {

// Sanitizer builds run an order of magnitude slower.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kDefaultStressRecords = 1'000'000;
#else
constexpr std::uint64_t kDefaultStressRecords = 10'000'000;
#endif

}  // namespace

std::uint64_t stress_records() {
    if (const char* text = std::getenv("ZORVA_STRESS_RECORDS")) {
        char* end = nullptr;
        unsigned long long n = std::strtoull(text, &end, 10);
        // The variable is used only if all of it parses as a decimal number above zero; text such
        // as "10k", "0" or an empty value leaves the default in place.
        if (end != text && *end == '\0' && n > 0) return n;
    }
    return kDefaultStressRecords;
}

std::string filled(std::size_t len, char c) { return std::string(len, c); }

void fail_stuck(const char* what) {
    std::fprintf(stderr, "FATAL: %s did not return within the bound; a wake-up was lost\n", what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace zorva::ring::test
