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

#include "checked_records.hpp"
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

// Self-checking records, shared with the other native tests.
using zorva::test::fill_record;
using zorva::test::intact;
using zorva::test::record_len;
using zorva::test::record_seq;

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
