// One producer thread, one consumer thread: SpscRing (fixed-size and variable-size
// records) against boost::lockfree::spsc_queue holding the same records by value.
//
//   ring_bench [records [round_trips [repeats]]]
//
// Throughput moves `records` records (default 10^7) of 8, 64 and 512 bytes through a
// ring of 4096 slots; the consumer checks each record's sequence number in place.
// Latency is half the round trip of a 64-byte record over two rings (ping-pong), both
// sides polling. Threads are pinned to the first two CPUs when the process may.
#include <boost/lockfree/spsc_queue.hpp>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "fence.hpp"
#include "spsc_ring.hpp"
#include "wait.hpp"

namespace {

using zorva::ring::cpu_relax;
using zorva::ring::Result;
using zorva::ring::SpscRing;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSlots = 4096;

void pin(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu % std::max(1u, std::thread::hardware_concurrency()), &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);  // best effort
}

[[noreturn]] void broken(const char* what, std::uint64_t expected, std::uint64_t got) {
    std::fprintf(stderr, "%s: expected record %" PRIu64 ", got %" PRIu64 "\n", what, expected, got);
    std::exit(1);
}

// Runs produce(seq) for every record on one thread and consume() until it answers false
// on another; returns records per second.
template <class Produce, class Consume>
double run_pair(std::uint64_t records, Produce produce, Consume consume) {
    std::atomic<int> ready{0};
    Clock::time_point begin;
    std::thread producer([&] {
        pin(0);
        ready.fetch_add(1);
        while (ready.load() < 2) cpu_relax();
        for (std::uint64_t seq = 0; seq < records; ++seq) produce(seq);
    });
    pin(1);
    ready.fetch_add(1);
    while (ready.load() < 2) cpu_relax();
    begin = Clock::now();
    for (std::uint64_t seq = 0; seq < records; ++seq) consume(seq);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    producer.join();
    return static_cast<double>(records) / seconds;
}

template <std::size_t N>
struct Record {
    std::uint32_t len;
    std::array<char, N> bytes;
};

// Our ring with fixed-size (Variable false) or variable-size records.
template <std::size_t N, bool Variable>
double ours(std::uint64_t records) {
    SpscRing q(N, kSlots);
    std::array<char, N> buffer{};
    const char* name = Variable ? "ours variable" : "ours fixed";
    return run_pair(
        records,
        [&](std::uint64_t seq) {
            std::memcpy(buffer.data(), &seq, sizeof seq);
            auto push = [&] { return Variable ? q.try_push_var(buffer.data(), N) : q.try_push(buffer.data(), N); };
            while (push() != Result::ok) cpu_relax();
        },
        [&](std::uint64_t seq) {
            const char* data;
            std::size_t len;
            auto pop = [&] { return Variable ? q.try_pop_var(&data, &len) : q.try_pop(&data, &len); };
            while (pop() != Result::ok) cpu_relax();
            std::uint64_t got;
            std::memcpy(&got, data, sizeof got);
            if (got != seq || len != N) broken(name, seq, got);
        });
}

template <std::size_t N>
double boost_queue(std::uint64_t records) {
    boost::lockfree::spsc_queue<Record<N>> q(kSlots);
    Record<N> record{};
    record.len = N;
    return run_pair(
        records,
        [&](std::uint64_t seq) {
            std::memcpy(record.bytes.data(), &seq, sizeof seq);
            while (!q.push(record)) cpu_relax();
        },
        [&](std::uint64_t seq) {
            std::uint64_t got = 0;
            std::uint32_t len = 0;
            while (!q.consume_one([&](const Record<N>& r) {
                std::memcpy(&got, r.bytes.data(), sizeof got);
                len = r.len;
            })) {
                cpu_relax();
            }
            if (got != seq || len != N) broken("boost", seq, got);
        });
}

struct Latency {
    double median_ns;
    double p99_ns;
};

// Half round trips over two rings; `send(ring, seq)` and `echo()` / `receive()` are the
// ring-specific parts.
template <class Send, class Echo, class Receive>
Latency ping_pong(std::uint64_t rounds, Send send, Echo echo, Receive receive) {
    const std::uint64_t warmup = std::min<std::uint64_t>(rounds / 10 + 1, 10000);
    std::thread echoer([&] {
        pin(1);
        for (std::uint64_t i = 0; i < warmup + rounds; ++i) echo();
    });
    pin(0);
    std::vector<double> samples;
    samples.reserve(rounds);
    for (std::uint64_t i = 0; i < warmup + rounds; ++i) {
        const auto t0 = Clock::now();
        send(i);
        receive(i);
        const auto t1 = Clock::now();
        if (i >= warmup) samples.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / 2);
    }
    echoer.join();
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 99 / 100)]};
}

constexpr std::size_t kPingBytes = 64;

Latency ours_latency(std::uint64_t rounds, bool variable) {
    SpscRing there(kPingBytes, kSlots);
    SpscRing back(kPingBytes, kSlots);
    auto push = [variable](SpscRing& q, const char* data, std::size_t len) {
        return variable ? q.try_push_var(data, len) : q.try_push(data, len);
    };
    auto pop = [variable](SpscRing& q, const char** data, std::size_t* len) {
        return variable ? q.try_pop_var(data, len) : q.try_pop(data, len);
    };
    std::array<char, kPingBytes> buffer{};
    return ping_pong(
        rounds,
        [&](std::uint64_t seq) {
            std::memcpy(buffer.data(), &seq, sizeof seq);
            while (push(there, buffer.data(), buffer.size()) != Result::ok) cpu_relax();
        },
        [&] {
            const char* data;
            std::size_t len;
            while (pop(there, &data, &len) != Result::ok) cpu_relax();
            while (push(back, data, len) != Result::ok) cpu_relax();
        },
        [&](std::uint64_t seq) {
            const char* data;
            std::size_t len;
            while (pop(back, &data, &len) != Result::ok) cpu_relax();
            std::uint64_t got;
            std::memcpy(&got, data, sizeof got);
            if (got != seq) broken("ours ping-pong", seq, got);
        });
}

Latency boost_latency(std::uint64_t rounds) {
    boost::lockfree::spsc_queue<Record<kPingBytes>> there(kSlots);
    boost::lockfree::spsc_queue<Record<kPingBytes>> back(kSlots);
    Record<kPingBytes> record{};
    record.len = kPingBytes;
    return ping_pong(
        rounds,
        [&](std::uint64_t seq) {
            std::memcpy(record.bytes.data(), &seq, sizeof seq);
            while (!there.push(record)) cpu_relax();
        },
        [&] {
            while (!there.consume_one([&](const Record<kPingBytes>& r) {
                while (!back.push(r)) cpu_relax();
            })) {
                cpu_relax();
            }
        },
        [&](std::uint64_t seq) {
            std::uint64_t got = 0;
            while (!back.consume_one([&](const Record<kPingBytes>& r) { std::memcpy(&got, r.bytes.data(), sizeof got); })) {
                cpu_relax();
            }
            if (got != seq) broken("boost ping-pong", seq, got);
        });
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Each queue runs `repeats` times, interleaved so that a burst of load from elsewhere on
// the machine hits all three alike; the median run counts.
template <std::size_t N>
void throughput_row(std::uint64_t records, int repeats) {
    std::vector<double> fixed_runs, variable_runs, boost_runs;
    for (int i = 0; i < repeats; ++i) {
        fixed_runs.push_back(ours<N, false>(records));
        variable_runs.push_back(ours<N, true>(records));
        boost_runs.push_back(boost_queue<N>(records));
    }
    const double fixed = median(fixed_runs);
    const double variable = median(variable_runs);
    const double boost = median(boost_runs);
    std::printf("%6zu  %14.1f  %14.1f  %14.1f  %11.2f  %11.2f\n", N, fixed / 1e6, variable / 1e6, boost / 1e6,
                fixed / boost, variable / boost);
}

std::uint64_t arg(int argc, char** argv, int i, std::uint64_t fallback) {
    if (argc <= i) return fallback;
    const std::uint64_t n = std::strtoull(argv[i], nullptr, 10);
    return n > 0 ? n : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t records = arg(argc, argv, 1, 10'000'000);
    const std::uint64_t rounds = arg(argc, argv, 2, std::max<std::uint64_t>(records / 50, 1000));
    const int repeats = static_cast<int>(arg(argc, argv, 3, 3));

    std::printf("SpscRing vs boost::lockfree::spsc_queue: %" PRIu64 " records, %zu slots, %u CPUs, %s wake-up fences\n\n",
                records, kSlots, std::thread::hardware_concurrency(),
                zorva::ring::fence::asymmetric_available() ? "asymmetric" : "symmetric");
    std::printf("throughput, million records/s, median of %d runs\n", repeats);
    std::printf("%6s  %14s  %14s  %14s  %11s  %11s\n", "bytes", "ours fixed", "ours variable", "boost",
                "fixed/boost", "var/boost");
    throughput_row<8>(records, repeats);
    throughput_row<64>(records, repeats);
    throughput_row<512>(records, repeats);

    std::printf("\none-way latency, %zu-byte records, %" PRIu64 " round trips, ns\n", kPingBytes, rounds);
    std::printf("%-14s  %8s  %8s\n", "", "median", "p99");
    const Latency fixed = ours_latency(rounds, false);
    std::printf("%-14s  %8.0f  %8.0f\n", "ours fixed", fixed.median_ns, fixed.p99_ns);
    const Latency variable = ours_latency(rounds, true);
    std::printf("%-14s  %8.0f  %8.0f\n", "ours variable", variable.median_ns, variable.p99_ns);
    const Latency boost = boost_latency(rounds);
    std::printf("%-14s  %8.0f  %8.0f\n", "boost", boost.median_ns, boost.p99_ns);
    return 0;
}
