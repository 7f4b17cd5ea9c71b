// Variable-size records around the end of the byte ring.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support.hpp"

namespace zorva::ring {
namespace {

std::string_view view(const char* data, std::size_t len) { return {data, len}; }

// 8 x 8 bytes: a 64-byte ring; a 16-byte record takes 24 bytes with its header.
class VariableTail : public ::testing::Test {
protected:
    Result push(char c, std::size_t len = 16) {
        const std::string r = test::filled(len, c);
        return q_.try_push_var(r.data(), r.size());
    }
    std::string pop() {
        const char* data = nullptr;
        std::size_t len = 0;
        Result r = q_.try_pop_var(&data, &len);
        if (r != Result::ok) return "<" + std::string(to_string(r)) + ">";
        last_ = data;
        return std::string(data, len);
    }

    SpscRing q_{8, 8};
    const char* last_ = nullptr;
};

TEST_F(VariableTail, RecordThatDoesNotFitTheTailStartsAtTheFront) {
    ASSERT_EQ(push('a'), Result::ok);  // bytes 0..24
    ASSERT_EQ(push('b'), Result::ok);  // bytes 24..48
    EXPECT_EQ(pop(), test::filled(16, 'a'));
    const char* front = last_;
    EXPECT_EQ(pop(), test::filled(16, 'b'));
    q_.release();
    ASSERT_EQ(push('c'), Result::ok);  // 16 bytes left at the tail: skipped
    EXPECT_EQ(pop(), test::filled(16, 'c'));
    EXPECT_EQ(last_, front);
}

TEST_F(VariableTail, SkipMarkerBetweenStoredRecordsKeepsOrder) {
    ASSERT_EQ(push('a'), Result::ok);
    ASSERT_EQ(push('b'), Result::ok);
    EXPECT_EQ(pop(), test::filled(16, 'a'));
    const char* front = last_;
    EXPECT_EQ(pop(), test::filled(16, 'b'));
    q_.release();
    ASSERT_EQ(push('c'), Result::ok);  // front, 0..24
    EXPECT_EQ(pop(), test::filled(16, 'c'));
    q_.release();
    ASSERT_EQ(push('d'), Result::ok);  // 24..48
    ASSERT_EQ(push('e'), Result::ok);  // skip at 48, then the front again
    EXPECT_EQ(push('f'), Result::full);
    EXPECT_EQ(pop(), test::filled(16, 'd'));
    EXPECT_EQ(last_, front + 24);
    EXPECT_EQ(pop(), test::filled(16, 'e'));
    EXPECT_EQ(last_, front);
    EXPECT_EQ(pop(), "<empty>");
}

TEST_F(VariableTail, LargestRecordFromMidRingGoesInOnceTheConsumerPassesTheSkip) {
    ASSERT_EQ(push('a', 8), Result::ok);  // 0..16
    EXPECT_EQ(pop(), test::filled(8, 'a'));
    q_.release();
    // 56 bytes need the whole ring: the tail is skipped first, then the record waits
    // for the consumer to give the tail back.
    EXPECT_EQ(push('z', 56), Result::full);
    EXPECT_EQ(pop(), "<empty>");
    EXPECT_EQ(push('z', 56), Result::ok);
    EXPECT_EQ(pop(), test::filled(56, 'z'));
}

TEST(VariableTailBlocking, WaitingPushIsWokenWhenTheConsumerPassesTheSkip) {
    SpscRing q(8, 8, {.block_on_full = true});
    ASSERT_EQ(q.push_var("aaaaaaaa", 8), Result::ok);
    const char* data = nullptr;
    std::size_t len = 0;
    ASSERT_EQ(q.pop_var(&data, &len), Result::ok);
    q.release();
    const std::string big = test::filled(56, 'z');
    auto producer = test::start([&] { return q.push_var(big.data(), big.size()); });
    ASSERT_EQ(q.pop_var(&data, &len), Result::ok);
    EXPECT_EQ(view(data, len), big);
    ASSERT_TRUE(test::finishes(producer, "push_var"));
    EXPECT_EQ(producer.get(), Result::ok);
}

}  // namespace
}  // namespace zorva::ring
