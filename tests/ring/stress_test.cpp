// Two threads, many records, every one checked: order, length and content.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "fence.hpp"
#include "support.hpp"

namespace zorva::ring {
namespace {

using test::FormOps;
using test::kFixed;
using test::kVariable;

// One row of the stress table; name also serves as the gtest test name.
struct StressCase {
    const char* name;
    const FormOps* ops;
    std::size_t slot_size;
    std::size_t capacity;
    // Largest record length; lengths run from 8, the sequence bytes, up to this value.
    std::size_t max_len;
    bool blocking;      // push/pop with block_on_full, else try_push/try_pop polling
    bool asymmetric;    // sleep hand-shake; the symmetric one is the fallback
    unsigned divisor;   // of the record count, for the slower variants
};

void PrintTo(const StressCase& c, std::ostream* os) { *os << c.name; }

class Stress : public ::testing::TestWithParam<StressCase> {
protected:
    // Each case sets allow_asymmetric for its own run; this puts the setting back to true
    // afterwards, so the next test starts from that value.
    void TearDown() override { fence::allow_asymmetric(true); }
};

TEST_P(Stress, EveryRecordArrivesOnceInOrderAndIntact) {
    const StressCase& c = GetParam();
    const FormOps& f = *c.ops;
    // Divides the configured count for the slow variants but never runs fewer than 1000 records:
    // 10^7 / 20 gives 500000, while a configured 5000 / 20 still runs 1000.
    const std::uint64_t records = std::max<std::uint64_t>(test::stress_records() / c.divisor, 1000);
    fence::allow_asymmetric(c.asymmetric);
    SpscRing q(c.slot_size, c.capacity, {.block_on_full = c.blocking});

    // Returns an empty string on success, or a description of the first bad answer. The producer
    // closes the queue in both cases, so the consumer's loop always ends on closed.
    auto producer = test::start([&] {
        std::vector<char> buffer(c.max_len);
        for (std::uint64_t seq = 0; seq < records; ++seq) {
            const std::size_t len = test::record_len(seq, 8, c.max_len);
            test::fill_record(seq, buffer.data(), len);
            Result r;
            if (c.blocking) {
                r = (q.*f.push)(buffer.data(), len);
            } else {
                unsigned spins = 0;
                while ((r = (q.*f.try_push)(buffer.data(), len)) == Result::full) {
                    // Yields every 64th spin so that a producer polling a full queue leaves CPU
                    // time to the consumer.
                    if (++spins % 64 == 0) std::this_thread::yield();
                    cpu_relax();
                }
            }
            if (r != Result::ok) {
                q.close();
                return "record " + std::to_string(seq) + ": push answered " + to_string(r);
            }
        }
        q.close();
        return std::string();
    });

    std::uint64_t expected = 0;
    std::string failure;
    unsigned spins = 0;
    for (;;) {
        const char* data = nullptr;
        std::size_t len = 0;
        Result r = c.blocking ? (q.*f.pop)(&data, &len) : (q.*f.try_pop)(&data, &len);
        if (r == Result::empty) {
            if (++spins % 64 == 0) std::this_thread::yield();
            cpu_relax();
            continue;
        }
        // The final counts hold only if closed comes after every stored record has been popped.
        if (r == Result::closed) break;
        if (r != Result::ok) {
            failure = std::string("pop answered ") + to_string(r);
            break;
        }
        // Checks length and content against the next expected number, which catches a lost,
        // doubled, torn or reordered record.
        if (len != test::record_len(expected, 8, c.max_len) || !test::intact(data, len, expected)) {
            failure = "record " + std::to_string(expected) + " wrong (seq field " +
                      std::to_string(len >= 8 ? test::record_seq(data) : 0) + ", len " + std::to_string(len) + ")";
            break;
        }
        ++expected;
        // In blocking mode the popped record stays held until release(), so it is released only
        // after the checks have read it.
        if (c.blocking) q.release();
    }
    // Closing on a consumer failure lets a producer waiting on a full queue return instead of
    // waiting forever.
    if (!failure.empty()) q.close();
    // finishes aborts the process if the producer is still stuck after the bound, rather than
    // unwinding while it still uses the queue.
    ASSERT_TRUE(test::finishes(producer, "stress producer"));
    const std::string produced = producer.get();
    ASSERT_EQ(failure, "");
    ASSERT_EQ(produced, "");
    EXPECT_EQ(expected, records);
    EXPECT_EQ(q.pushed(), records);
}

INSTANTIATE_TEST_SUITE_P(
    Threads, Stress,
    ::testing::Values(StressCase{"fixed_blocking", &kFixed, 64, 1024, 64, true, true, 1},
                      StressCase{"fixed_polling", &kFixed, 64, 1024, 64, false, true, 1},
                      StressCase{"variable_blocking", &kVariable, 64, 64, 128, true, true, 1},
                      StressCase{"variable_polling", &kVariable, 64, 64, 128, false, true, 1},
                      // Slots in scattered order, the last row partly used.
                      StressCase{"fixed_scattered_blocking", &kFixed, 500, 67, 500, true, true, 4},
                      StressCase{"fixed_scattered_polling", &kFixed, 500, 67, 500, false, true, 4},
                      // Tiny rings: nearly every call meets full or empty and sleeps.
                      StressCase{"fixed_one_slot", &kFixed, 16, 1, 16, true, true, 20},
                      StressCase{"variable_one_record", &kVariable, 32, 1, 24, true, true, 20},
                      StressCase{"fixed_symmetric_fences", &kFixed, 16, 2, 16, true, false, 20},
                      StressCase{"variable_symmetric_fences", &kVariable, 32, 2, 40, true, false, 20}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorva::ring
