// overwrite: pushes discard the oldest records, never the one the consumer holds.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace zorva::ring {
namespace {

using test::FormOps;
using test::kFixed;
using test::kVariable;

std::string pop_string(SpscRing& q, const FormOps& f) {
    const char* data = nullptr;
    std::size_t len = 0;
    Result r = (q.*f.try_pop)(&data, &len);
    return r == Result::ok ? std::string(data, len) : "<" + std::string(to_string(r)) + ">";
}

struct FixedDropCase {
    std::size_t slot_size;
    std::size_t capacity;
};

void PrintTo(const FixedDropCase& c, std::ostream* os) { *os << "slot " << c.slot_size << " x " << c.capacity; }

class FixedOverwrite : public ::testing::TestWithParam<FixedDropCase> {};

TEST_P(FixedOverwrite, DiscardsTheOldestRecords) {
    const FixedDropCase& c = GetParam();
    SpscRing q(c.slot_size, c.capacity, {.overwrite = true});
    const std::size_t records = c.capacity + 2;
    for (std::size_t i = 0; i < records; ++i) {
        const std::string r = test::filled(c.slot_size, static_cast<char>('a' + i % 26));
        ASSERT_EQ(q.try_push(r.data(), r.size()), Result::ok);
    }
    EXPECT_EQ(q.pushed(), records);
    EXPECT_EQ(q.dropped(), 2u);
    for (std::size_t i = 2; i < records; ++i) {
        EXPECT_EQ(pop_string(q, kFixed), test::filled(c.slot_size, static_cast<char>('a' + i % 26))) << i;
    }
    EXPECT_EQ(pop_string(q, kFixed), "<empty>");
}

INSTANTIATE_TEST_SUITE_P(Rings, FixedOverwrite,
                         // the second takes its slots in scattered order, the last row partly used
                         ::testing::Values(FixedDropCase{4, 4}, FixedDropCase{500, 67}));

TEST(Overwrite, VariableDiscardsAsManyRecordsAsTheNewOneNeeds) {
    SpscRing q(8, 8, {.overwrite = true});  // 64-byte ring
    for (char c : std::string("abcd")) {
        const std::string r = test::filled(8, c);  // 16 bytes each: the ring is full
        ASSERT_EQ(q.try_push_var(r.data(), r.size()), Result::ok);
    }
    const std::string big = test::filled(40, 'Z');  // 48 bytes: three records go
    ASSERT_EQ(q.try_push_var(big.data(), big.size()), Result::ok);
    EXPECT_EQ(q.dropped(), 3u);
    EXPECT_EQ(pop_string(q, kVariable), test::filled(8, 'd'));
    EXPECT_EQ(pop_string(q, kVariable), big);
    EXPECT_EQ(pop_string(q, kVariable), "<empty>");
}

class OverwriteHeld : public ::testing::TestWithParam<const FormOps*> {};

// The consumer holds the oldest record, whose room the next push needs.
TEST_P(OverwriteHeld, PushIsRefusedUntilTheHeldRecordGoesBack) {
    const FormOps& f = *GetParam();
    SpscRing q(8, 2, {.overwrite = true});  // two fixed slots / a 16-byte ring
    const std::size_t len = f.form == Form::fixed ? 8 : 0;  // fills a slot / half the ring
    ASSERT_EQ((q.*f.try_push)("AAAAAAAA", len), Result::ok);
    ASSERT_EQ((q.*f.try_push)("BBBBBBBB", len), Result::ok);
    const char* data = nullptr;
    std::size_t got = 0;
    ASSERT_EQ((q.*f.pop)(&data, &got), Result::ok);
    const std::string held(data, got);
    EXPECT_EQ((q.*f.try_push)("CCCCCCCC", len), Result::full);
    EXPECT_EQ((q.*f.push)("CCCCCCCC", len), Result::full);
    EXPECT_EQ(std::string(data, got), held);
    EXPECT_EQ(q.dropped(), 0u);
    q.release();
    EXPECT_EQ((q.*f.try_push)("CCCCCCCC", len), Result::ok);
    EXPECT_EQ(pop_string(q, f), std::string("BBBBBBBB", len));
    EXPECT_EQ(pop_string(q, f), std::string("CCCCCCCC", len));
}

TEST_P(OverwriteHeld, TryPopHoldsUntilTheNextConsumerCall) {
    const FormOps& f = *GetParam();
    SpscRing q(8, 2, {.overwrite = true});
    const std::size_t len = f.form == Form::fixed ? 8 : 0;
    ASSERT_EQ((q.*f.try_push)("AAAAAAAA", len), Result::ok);
    ASSERT_EQ((q.*f.try_push)("BBBBBBBB", len), Result::ok);
    EXPECT_EQ(pop_string(q, f), std::string("AAAAAAAA", len));  // held
    EXPECT_EQ((q.*f.try_push)("CCCCCCCC", len), Result::full);
    EXPECT_EQ(pop_string(q, f), std::string("BBBBBBBB", len));  // A back, B held
    EXPECT_EQ((q.*f.try_push)("CCCCCCCC", len), Result::ok);
    EXPECT_EQ((q.*f.try_push)("DDDDDDDD", len), Result::full);  // needs B's room
    EXPECT_EQ(pop_string(q, f), std::string("CCCCCCCC", len));
    EXPECT_EQ((q.*f.try_push)("DDDDDDDD", len), Result::ok);
    EXPECT_EQ((q.*f.try_push)("EEEEEEEE", len), Result::full);  // C held
    q.release();
    EXPECT_EQ((q.*f.try_push)("EEEEEEEE", len), Result::ok);  // into C's room
    EXPECT_EQ(q.dropped(), 0u);
    EXPECT_EQ((q.*f.try_push)("FFFFFFFF", len), Result::ok);  // D discarded
    EXPECT_EQ(q.dropped(), 1u);
    EXPECT_EQ(pop_string(q, f), std::string("EEEEEEEE", len));
    EXPECT_EQ(pop_string(q, f), std::string("FFFFFFFF", len));
}

INSTANTIATE_TEST_SUITE_P(Forms, OverwriteHeld, ::testing::Values(&kFixed, &kVariable),
                         [](const auto& info) { return std::string(info.param->name); });

// ---- two threads --------------------------------------------------------------------------

struct StressCase {
    const FormOps* ops;
    std::size_t slot_size;
    std::size_t capacity;
    std::size_t max_len;
    bool pop_and_release;  // else try_pop, freed at the next call
};

void PrintTo(const StressCase& c, std::ostream* os) {
    *os << c.ops->name << (c.pop_and_release ? " pop/release" : " try_pop");
}

class OverwriteStress : public ::testing::TestWithParam<StressCase> {};

// The producer never waits; the consumer holds each record for a while and checks it
// twice, so a record discarded or rewritten under it would show up as torn. Every
// record is either received once, in order, or counted as dropped.
TEST_P(OverwriteStress, NoTornDuplicatedOrReorderedRecord) {
    const StressCase& c = GetParam();
    const FormOps& f = *c.ops;
    const std::uint64_t records = std::max<std::uint64_t>(test::stress_records() / 10, 1000);
    SpscRing q(c.slot_size, c.capacity, {.overwrite = true});
    std::atomic<bool> saw_full{false};
    std::atomic<bool> holding_first{false};
    // The two sides wait for each other once, so that however the threads are scheduled
    // the producer first discards records nobody holds, then wraps round onto the record
    // the consumer holds; neither waits unbounded.
    const auto wait_for = [](const std::atomic<bool>& flag) {
        const auto deadline = std::chrono::steady_clock::now() + test::kBound;
        while (!flag.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    };
    const auto wait_for_drop = [](const SpscRing& ring) {
        const auto deadline = std::chrono::steady_clock::now() + test::kBound;
        while (ring.dropped() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    };

    auto producer = test::start([&] {
        std::vector<char> buffer(c.max_len);
        for (std::uint64_t seq = 0; seq < records; ++seq) {
            const std::size_t len = test::record_len(seq, 8, c.max_len);
            test::fill_record(seq, buffer.data(), len);
            Result r;
            while ((r = (q.*f.try_push)(buffer.data(), len)) == Result::full) {
                // Only the record the consumer holds can block an overwriting push.
                saw_full.store(true);
                std::this_thread::yield();
            }
            if (r != Result::ok) {
                q.close();
                return std::string("push answered ") + to_string(r);
            }
            if (!holding_first.load() && q.dropped() > 0) wait_for(holding_first);
        }
        q.close();
        return std::string();
    });

    std::uint64_t received = 0;
    std::uint64_t last = 0;
    std::string failure;
    wait_for_drop(q);
    for (;;) {
        const char* data = nullptr;
        std::size_t len = 0;
        Result r = c.pop_and_release ? (q.*f.pop)(&data, &len) : (q.*f.try_pop)(&data, &len);
        if (r == Result::closed) break;
        if (r == Result::empty) {
            std::this_thread::yield();
            continue;
        }
        if (r != Result::ok) {
            failure = std::string("pop answered ") + to_string(r);
            break;
        }
        const std::uint64_t seq = len >= 8 ? test::record_seq(data) : ~0ull;
        if (!test::intact(data, len, seq)) {
            failure = "torn record " + std::to_string(seq);
            break;
        }
        if (received > 0 && seq <= last) {
            failure = "record " + std::to_string(seq) + " after " + std::to_string(last);
            break;
        }
        if (received == 0) {
            // Hold the first record until the producer has wrapped round to it: this
            // guarantees both discards and the held-record refusal.
            holding_first.store(true);
            wait_for(saw_full);
        } else {
            for (int i = 0; i < 64; ++i) cpu_relax();
        }
        if (!test::intact(data, len, seq)) {
            failure = "record " + std::to_string(seq) + " changed while held";
            break;
        }
        last = seq;
        ++received;
        if (c.pop_and_release) q.release();
    }
    if (!failure.empty()) q.close();  // lets a producer stuck on full see closed
    ASSERT_TRUE(test::finishes(producer, "overwrite producer"));
    const std::string produced = producer.get();
    ASSERT_EQ(failure, "");
    ASSERT_EQ(produced, "");
    EXPECT_TRUE(saw_full.load());
    EXPECT_GT(q.dropped(), 0u);
    EXPECT_EQ(q.pushed(), records);
    EXPECT_EQ(received + q.dropped(), q.pushed());
    EXPECT_EQ(last, records - 1);  // the newest record is never discarded
}

INSTANTIATE_TEST_SUITE_P(Threads, OverwriteStress,
                         ::testing::Values(StressCase{&kFixed, 64, 64, 64, true},
                                           StressCase{&kFixed, 64, 64, 64, false},
                                           // slots in scattered order
                                           StressCase{&kFixed, 500, 67, 500, true},
                                           StressCase{&kFixed, 500, 67, 500, false},
                                           StressCase{&kVariable, 64, 16, 200, true},
                                           StressCase{&kVariable, 64, 16, 200, false}),
                         [](const auto& info) {
                             return std::string(info.param.ops->name) + "_" + std::to_string(info.param.slot_size) +
                                    (info.param.pop_and_release ? "_pop_release" : "_try_pop");
                         });

}  // namespace
}  // namespace zorva::ring
