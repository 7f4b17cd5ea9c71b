// One producer thread, one consumer thread: SpscRing (fixed-size and variable-size
// records) against boost::lockfree::spsc_queue holding the same records by value, and a
// single cache line bounced between the two threads as the floor of any hand-off.
//
//   ring_bench [records [round_trips [rounds]]]
//
// Throughput moves `records` records (default 2*10^6) of 8, 64 and 512 bytes through a
// ring of 4096 slots; the consumer checks each record's sequence number in place.
// Latency is half the round trip of a 64-byte record over two rings (ping-pong), both
// sides polling, `round_trips` (default 20000) per round. The contenders take turns
// (A, B, C, A, B, C, ...) for `rounds` rounds (default 5, at least 5), so that a burst
// of load from elsewhere on the machine hits them alike; every figure is the median of
// its rounds with the lowest and highest round in brackets, every ratio the median of
// the per-round ratios. The two threads are pinned to two distinct CPUs of the
// process's affinity mask when it holds two.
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
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fence.hpp"
#include "layout.hpp"
#include "spsc_ring.hpp"
#include "wait.hpp"

namespace {

using zorva::ring::cpu_relax;
using zorva::ring::Result;
using zorva::ring::SpscRing;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSlots = 4096;
constexpr int kMinRounds = 5;
// A ratio whose highest round exceeds its lowest by more than this factor says more about
// the machine's load than about the contenders.
constexpr double kSpreadLimit = 1.3;

// The CPUs the two threads run on, or -1 each when the process may use fewer than two.
struct Cpus {
    int producer = -1;
    int consumer = -1;
    int allowed = 0;
};

Cpus choose_cpus() {
    Cpus cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    cpus.allowed = CPU_COUNT(&set);
    if (cpus.allowed < 2) return cpus;
    std::vector<int> ids;
    for (int cpu = 0; cpu < CPU_SETSIZE && ids.size() < 2; ++cpu) {
        if (CPU_ISSET(cpu, &set)) ids.push_back(cpu);
    }
    cpus.producer = ids[0];
    cpus.consumer = ids[1];
    return cpus;
}

Cpus g_cpus;

void pin(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

[[noreturn]] void broken(const char* what, std::uint64_t expected, std::uint64_t got) {
    std::fprintf(stderr, "%s: expected record %" PRIu64 ", got %" PRIu64 "\n", what, expected, got);
    std::exit(1);
}

// Runs produce(seq) for every record on one thread and consume(seq) for every record on
// another; returns records per second, timed from the moment both are ready.
template <class Produce, class Consume>
double run_pair(std::uint64_t records, Produce produce, Consume consume) {
    std::atomic<int> ready{0};
    std::thread producer([&] {
        pin(g_cpus.producer);
        ready.fetch_add(1);
        while (ready.load() < 2) cpu_relax();
        for (std::uint64_t seq = 0; seq < records; ++seq) produce(seq);
    });
    pin(g_cpus.consumer);
    ready.fetch_add(1);
    while (ready.load() < 2) cpu_relax();
    const auto begin = Clock::now();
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

// The floor: one atomic counter on a line of its own, bounced between the two threads;
// each thread waits for the other's number and answers with the next. Nanoseconds per
// one-way hand-off.
double bounce_line(std::uint64_t handoffs) {
    struct alignas(zorva::ring::kSeparation) Line {
        std::atomic<std::uint64_t> value{0};
    } line;
    std::atomic<int> ready{0};
    std::thread other([&] {
        pin(g_cpus.producer);
        ready.fetch_add(1);
        while (ready.load() < 2) cpu_relax();
        for (std::uint64_t n = 1; n < handoffs; n += 2) {
            while (line.value.load(std::memory_order_acquire) != n) cpu_relax();
            line.value.store(n + 1, std::memory_order_release);
        }
    });
    pin(g_cpus.consumer);
    ready.fetch_add(1);
    while (ready.load() < 2) cpu_relax();
    const auto begin = Clock::now();
    for (std::uint64_t n = 0; n < handoffs; n += 2) {
        while (line.value.load(std::memory_order_acquire) != n) cpu_relax();
        line.value.store(n + 1, std::memory_order_release);
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - begin).count();
    other.join();
    return ns / static_cast<double>(handoffs);
}

// The floor of one round: load from elsewhere can only slow a hand-off down (a thread
// waiting out a time slice stalls the other), so the fastest of a few bursts counts.
double line_floor() {
    double best = bounce_line(40'000);
    for (int i = 1; i < 5; ++i) best = std::min(best, bounce_line(40'000));
    return best;
}

struct Latency {
    double median_ns;
    double p99_ns;
};

// Half round trips over two rings; `send(seq)`, `echo()` and `receive(seq)` are the
// ring-specific parts.
template <class Send, class Echo, class Receive>
Latency ping_pong(std::uint64_t rounds, Send send, Echo echo, Receive receive) {
    const std::uint64_t warmup = std::min<std::uint64_t>(rounds / 10 + 1, 10000);
    std::thread echoer([&] {
        pin(g_cpus.producer);
        for (std::uint64_t i = 0; i < warmup + rounds; ++i) echo();
    });
    pin(g_cpus.consumer);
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

// The figures of one quantity over the rounds.
struct Rounds {
    std::vector<double> values;

    void add(double v) { values.push_back(v); }
    double median() const {
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    double low() const { return *std::min_element(values.begin(), values.end()); }
    double high() const { return *std::max_element(values.begin(), values.end()); }
    // "median [lowest-highest]", as bench/figures.py reads it.
    std::string cell(const char* fmt) const {
        char m[32], l[32], h[32], out[112];
        std::snprintf(m, sizeof m, fmt, median());
        std::snprintf(l, sizeof l, fmt, low());
        std::snprintf(h, sizeof h, fmt, high());
        std::snprintf(out, sizeof out, "%s [%s-%s]", m, l, h);
        return out;
    }
    bool too_wide() const { return high() > kSpreadLimit * low(); }
};

Rounds ratio(const Rounds& a, const Rounds& b) {
    Rounds r;
    for (std::size_t i = 0; i < a.values.size(); ++i) r.add(a.values[i] / b.values[i]);
    return r;
}

std::vector<std::string> g_too_wide;

void check_spread(const std::string& what, const Rounds& r) {
    if (!r.too_wide()) return;
    char line[160];
    std::snprintf(line, sizeof line, "  %s: spread too wide to conclude, highest/lowest round %.2f", what.c_str(),
                  r.high() / r.low());
    g_too_wide.push_back(line);
}

// Throughput of the three contenders at one size, in million records/s, with the floor
// measured in the same rounds.
struct SizeResult {
    std::size_t bytes;
    Rounds fixed, variable, boost, floor;
};

template <std::size_t N>
SizeResult throughput(std::uint64_t records, int rounds) {
    SizeResult s{N, {}, {}, {}, {}};
    for (int i = 0; i < rounds; ++i) {
        s.fixed.add(ours<N, false>(records) / 1e6);
        s.variable.add(ours<N, true>(records) / 1e6);
        s.boost.add(boost_queue<N>(records) / 1e6);
        s.floor.add(line_floor());
    }
    const Rounds x_fixed = ratio(s.fixed, s.boost);
    const Rounds x_variable = ratio(s.variable, s.boost);
    std::printf("%6zu  %20s  %20s  %20s  %18s  %18s\n", N, s.fixed.cell("%.1f").c_str(),
                s.variable.cell("%.1f").c_str(), s.boost.cell("%.1f").c_str(), x_fixed.cell("%.2f").c_str(),
                x_variable.cell("%.2f").c_str());
    std::fflush(stdout);
    check_spread(std::to_string(N) + " B fixed/boost", x_fixed);
    check_spread(std::to_string(N) + " B variable/boost", x_variable);
    return s;
}

// Records moved per floor hand-off, round by round: above 1, the ring moves more than
// one record in the time the line takes to cross once.
Rounds per_handoff(const Rounds& mrecords, const Rounds& floor_ns) {
    Rounds r;
    for (std::size_t i = 0; i < mrecords.values.size(); ++i) r.add(mrecords.values[i] * floor_ns.values[i] / 1e3);
    return r;
}

// The machine's one-minute load average: above the number of CPUs, other work shares
// them with the two threads and the figures say more about it than about the queues.
double load_average() {
    double load = -1;
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = -1;
        std::fclose(f);
    }
    return load;
}

std::uint64_t arg(int argc, char** argv, int i, std::uint64_t fallback) {
    if (argc <= i) return fallback;
    const std::uint64_t n = std::strtoull(argv[i], nullptr, 10);
    return n > 0 ? n : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t records = arg(argc, argv, 1, 2'000'000);
    const std::uint64_t trips = arg(argc, argv, 2, 20'000);
    const int rounds = std::max(kMinRounds, static_cast<int>(arg(argc, argv, 3, kMinRounds)));
    g_cpus = choose_cpus();

    char pinned[96];
    if (g_cpus.producer >= 0) {
        std::snprintf(pinned, sizeof pinned, "threads pinned to CPUs %d and %d", g_cpus.producer, g_cpus.consumer);
    } else {
        std::snprintf(pinned, sizeof pinned, "threads not pinned (%d CPU allowed)", g_cpus.allowed);
    }
    std::printf("SpscRing vs boost::lockfree::spsc_queue: %" PRIu64 " records, %zu slots, %u CPUs, %s, %s wake-up fences\n",
                records, kSlots, std::thread::hardware_concurrency(), pinned,
                zorva::ring::fence::asymmetric_available() ? "asymmetric" : "symmetric");
    const double load_before = load_average();
    std::printf("load average %.2f at the start\n\n", load_before);
    std::printf("throughput, million records/s, %d interleaved rounds, median [lowest-highest]; ratios per round\n",
                rounds);
    std::printf("%6s  %20s  %20s  %20s  %18s  %18s\n", "bytes", "ours fixed", "ours variable", "boost", "fixed/boost",
                "var/boost");
    std::fflush(stdout);
    const SizeResult s8 = throughput<8>(records, rounds);
    const SizeResult s64 = throughput<64>(records, rounds);
    const SizeResult s512 = throughput<512>(records, rounds);

    std::printf("\none-way latency, %zu-byte records, %" PRIu64 " round trips, %d interleaved rounds, ns, "
                "median [lowest-highest]\n", kPingBytes, trips, rounds);
    Rounds p50[3], p99[3], latency_floor;
    for (int i = 0; i < rounds; ++i) {
        const Latency l[3] = {ours_latency(trips, false), ours_latency(trips, true), boost_latency(trips)};
        for (int c = 0; c < 3; ++c) {
            p50[c].add(l[c].median_ns);
            p99[c].add(l[c].p99_ns);
        }
        latency_floor.add(line_floor());
    }
    std::printf("%-14s  %16s  %16s  %16s\n", "", "p50", "p99", "p50 / boost");
    const char* names[3] = {"ours fixed", "ours variable", "boost"};
    for (int c = 0; c < 3; ++c) {
        const std::string x = c < 2 ? ratio(p50[c], p50[2]).cell("%.2f") : "-";
        std::printf("%-14s  %16s  %16s  %16s\n", names[c], p50[c].cell("%.0f").c_str(), p99[c].cell("%.0f").c_str(),
                    x.c_str());
        if (c < 2) check_spread(std::string(names[c]) + " p50/boost", ratio(p50[c], p50[2]));
    }

    // Every round's floor, measured between the throughput and latency runs.
    Rounds floor = s8.floor;
    for (const Rounds* r : {&s64.floor, &s512.floor, static_cast<const Rounds*>(&latency_floor)}) {
        for (double v : r->values) floor.add(v);
    }
    std::printf("\nring against the cache-line floor: one atomic line bounced between the two threads; "
                "records moved per one-way hand-off of the line\n");
    std::printf("  %-44s  %18s\n", "floor, ns per one-way hand-off", floor.cell("%.1f").c_str());
    const struct {
        const char* name;
        const Rounds& mrecords;
        const Rounds& floor;
    } rows[] = {{"8 B ours fixed", s8.fixed, s8.floor},       {"8 B ours variable", s8.variable, s8.floor},
                {"8 B boost", s8.boost, s8.floor},            {"64 B ours fixed", s64.fixed, s64.floor},
                {"64 B ours variable", s64.variable, s64.floor}, {"64 B boost", s64.boost, s64.floor},
                {"512 B ours fixed", s512.fixed, s512.floor}, {"512 B ours variable", s512.variable, s512.floor},
                {"512 B boost", s512.boost, s512.floor}};
    for (const auto& row : rows) {
        std::printf("  %-44s  %18s\n", (std::string(row.name) + ", records per hand-off").c_str(),
                    per_handoff(row.mrecords, row.floor).cell("%.2f").c_str());
    }
    std::printf("  %-44s  %18s\n", "ours fixed one-way latency p50 / floor",
                ratio(p50[0], latency_floor).cell("%.1f").c_str());
    std::printf("  %-44s  %18s\n", "boost one-way latency p50 / floor", ratio(p50[2], latency_floor).cell("%.1f").c_str());

    std::printf("\nspread: a ratio whose highest round exceeds its lowest by more than %.2fx is too wide to conclude\n",
                kSpreadLimit);
    for (const auto& line : g_too_wide) std::printf("%s\n", line.c_str());
    if (g_too_wide.empty()) std::printf("  every ratio within it\n");
    std::printf("load average %.2f at the start, %.2f at the end (%u CPUs)\n", load_before, load_average(),
                std::thread::hardware_concurrency());
    return 0;
}
