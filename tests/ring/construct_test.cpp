/*
 * Checks how SpscRing construction handles sizes and reports its settings. Zero sizes throw
 * std::invalid_argument, and the message must name the bad argument. Sizes whose byte counts
 * cannot be represented throw std::overflow_error. On success the accessors return the flags and
 * sizes as passed, with fresh counters, and the first fixed push latches the form.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "spsc_ring.hpp"

namespace zorva::ring {
namespace {

constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

struct BadSizes {
    std::size_t slot_size;
    std::size_t capacity;
    const char* mentions;  // in the message
};

class InvalidSizes : public ::testing::TestWithParam<BadSizes> {};

// Constructs inside try: reaching FAIL means the constructor accepted the sizes.
TEST_P(InvalidSizes, ThrowInvalidArgumentNamingTheSize) {
    const BadSizes& c = GetParam();
    try {
        SpscRing q(c.slot_size, c.capacity);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        // e.what() is streamed on failure so the actual message appears.
        EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
    }
}

// When both sizes are zero, the message must name slot_size.
INSTANTIATE_TEST_SUITE_P(Construct, InvalidSizes,
                         ::testing::Values(BadSizes{0, 4, "slot_size"}, BadSizes{4, 0, "capacity"},
                                           BadSizes{0, 0, "slot_size"}));

class OverflowingSizes : public ::testing::TestWithParam<std::pair<std::size_t, std::size_t>> {};

TEST_P(OverflowingSizes, ThrowOverflowError) {
    auto [slot_size, capacity] = GetParam();
    EXPECT_THROW({ SpscRing q(slot_size, capacity); }, std::overflow_error);
}

// Each pair's byte count exceeds size_t; for example 2^40 times 2^30 is 2^70.
INSTANTIATE_TEST_SUITE_P(Construct, OverflowingSizes,
                         ::testing::Values(std::pair{kMax, std::size_t{1}},   // slot rounding alone overflows
                                           std::pair{kMax / 2, std::size_t{3}},
                                           std::pair{std::size_t{1} << 40, std::size_t{1} << 30},
                                           std::pair{std::size_t{8}, kMax / 8}));  // lengths overflow

TEST(Construct, ReportsConfigurationAsGiven) {
    SpscRing q(10, 3, {.overwrite = true, .zerocopy = false, .block_on_full = true});
    EXPECT_EQ(q.slot_size(), 10u);
    EXPECT_EQ(q.capacity(), 3u);  // not rounded to a power of two
    EXPECT_EQ(q.ring_bytes(), 32u);  // 30 rounded up to 8
    EXPECT_EQ(q.max_var_record(), 24u);
    EXPECT_TRUE(q.overwrite());
    EXPECT_FALSE(q.zerocopy());
    EXPECT_TRUE(q.block_on_full());
    EXPECT_FALSE(q.closed());
    EXPECT_EQ(q.form(), Form::none);
    EXPECT_EQ(q.pushed(), 0u);
    EXPECT_EQ(q.dropped(), 0u);
}

TEST(Construct, CountsStoredRecords) {
    SpscRing q(8, 2);
    EXPECT_EQ(q.try_push("a", 1), Result::ok);
    EXPECT_EQ(q.try_push("b", 1), Result::ok);
    // No overwrite flag, so a push into a full queue returns full instead of discarding.
    EXPECT_EQ(q.try_push("c", 1), Result::full);
    EXPECT_EQ(q.pushed(), 2u);
    // The first try_push latched the fixed form.
    EXPECT_EQ(q.form(), Form::fixed);
}

}  // namespace
}  // namespace zorva::ring
