// Shared helpers of the ring tests: both record forms behind one table, verifiable
// record contents, and bounded waiting for threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "spsc_ring.hpp"

namespace zorva::ring::test {

using namespace std::chrono_literals;

// Generous: only a broken wake-up takes this long.
inline constexpr auto kBound = 20s;

// One record form's entry points, so that a case table can cover both.
struct FormOps {
    const char* name;
    Form form;
    Result (SpscRing::*push)(const void*, std::size_t);
    Result (SpscRing::*try_push)(const void*, std::size_t);
    Result (SpscRing::*pop)(const char**, std::size_t*);
    Result (SpscRing::*try_pop)(const char**, std::size_t*);
};

inline const FormOps kFixed{"fixed", Form::fixed, &SpscRing::push, &SpscRing::try_push, &SpscRing::pop,
                            &SpscRing::try_pop};
inline const FormOps kVariable{"variable", Form::variable, &SpscRing::push_var, &SpscRing::try_push_var,
                               &SpscRing::pop_var, &SpscRing::try_pop_var};

// Records per two-thread stress run: ZORVA_STRESS_RECORDS, else 10^7 (10^6 in sanitizer
// builds).
std::uint64_t stress_records();

// A record's length and bytes are functions of its sequence number, which it carries in
// its first 8 bytes (len >= 8), so a torn, stale or misplaced record fails intact().
std::size_t record_len(std::uint64_t seq, std::size_t min_len, std::size_t max_len);
void fill_record(std::uint64_t seq, char* out, std::size_t len);
std::uint64_t record_seq(const char* data);
bool intact(const char* data, std::size_t len, std::uint64_t seq);

// A short record made of `len` copies of `c`.
std::string filled(std::size_t len, char c);

// Busy-wait step for threads lining up.
inline void spin() { std::this_thread::yield(); }

// Runs f on its own thread.
template <class F>
auto start(F&& f) {
    return std::async(std::launch::async, std::forward<F>(f));
}

// Reports a thread stuck in a call and stops the process.
[[noreturn]] void fail_stuck(const char* what);

// True once the future is ready. A call stuck past the bound cannot be unwound safely
// (its thread still uses the queue), so the process stops with a message instead.
template <class T>
bool finishes(std::future<T>& f, const char* what) {
    if (f.wait_for(kBound) == std::future_status::ready) return true;
    fail_stuck(what);
    return false;
}
}  // namespace zorva::ring::test
