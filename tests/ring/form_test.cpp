// One queue carries one form of record: the first form-specific call decides.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "support.hpp"

namespace zorva::ring {
namespace {

using test::FormOps;

struct MixCase {
    const FormOps* first;
    const FormOps* other;
    bool consumer_first;  // the consumer's empty pop latches the form
};

void PrintTo(const MixCase& c, std::ostream* os) {
    *os << c.first->name << (c.consumer_first ? " by the consumer" : " by the producer") << " then "
        << c.other->name;
}

class MixedForms : public ::testing::TestWithParam<MixCase> {};

// After the first form latches, all four calls in the other form are refused, and the stored
// record is unaffected.
TEST_P(MixedForms, OtherFormIsRefusedAndStoredRecordsStayIntact) {
    const MixCase& c = GetParam();
    SpscRing q(16, 4, {.block_on_full = true});
    const char* data = nullptr;
    std::size_t len = 0;
    if (c.consumer_first) {
        // An empty try_pop stores nothing but still latches the first form.
        EXPECT_EQ((q.*c.first->try_pop)(&data, &len), Result::empty);
    }
    ASSERT_EQ((q.*c.first->try_push)("first record", 12), Result::ok);
    EXPECT_EQ(q.form(), c.first->form);

    EXPECT_EQ((q.*c.other->try_push)("other", 5), Result::wrong_form);
    EXPECT_EQ((q.*c.other->push)("other", 5), Result::wrong_form);  // refused, not waiting
    EXPECT_EQ((q.*c.other->try_pop)(&data, &len), Result::wrong_form);
    EXPECT_EQ((q.*c.other->pop)(&data, &len), Result::wrong_form);

    ASSERT_EQ((q.*c.first->try_pop)(&data, &len), Result::ok);
    EXPECT_EQ(std::string(data, len), "first record");
    EXPECT_EQ((q.*c.first->try_pop)(&data, &len), Result::empty);
    // Draining the queue does not reset the latched form.
    EXPECT_EQ(q.form(), c.first->form);
    EXPECT_EQ(q.pushed(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Latch, MixedForms,
                         ::testing::Values(MixCase{&test::kFixed, &test::kVariable, false},
                                           MixCase{&test::kVariable, &test::kFixed, false},
                                           MixCase{&test::kFixed, &test::kVariable, true},
                                           MixCase{&test::kVariable, &test::kFixed, true}));

// Producer and consumer make their first calls at the same moment, in different forms:
// exactly one form wins and the other side is refused.
TEST(MixedFormsRace, BothSidesAgreeOnTheLatchedForm) {
    // Repeated so that both orders of the two first calls are likely to occur.
    for (int round = 0; round < 500; ++round) {
        SpscRing q(16, 4);
        // Each thread increments and then spins until both have arrived, so the two first calls
        // start close together.
        std::atomic<int> ready{0};
        auto producer = test::start([&] {
            ready.fetch_add(1);
            while (ready.load() < 2) test::spin();
            return q.try_push_var("v", 1);
        });
        const char* data = nullptr;
        std::size_t len = 0;
        ready.fetch_add(1);
        while (ready.load() < 2) test::spin();
        // Fixed-form call, racing the producer's variable-form push.
        const Result popped = q.try_pop(&data, &len);
        ASSERT_TRUE(test::finishes(producer, "try_push_var"));
        const Result pushed = producer.get();
        // If variable won, the producer latched first and its record is readable with try_pop_var.
        // Otherwise the consumer's empty pop latched fixed and the push is refused.
        if (q.form() == Form::variable) {
            EXPECT_EQ(pushed, Result::ok);
            EXPECT_EQ(popped, Result::wrong_form);
            EXPECT_EQ(q.try_pop_var(&data, &len), Result::ok);
        } else {
            ASSERT_EQ(q.form(), Form::fixed);
            EXPECT_EQ(pushed, Result::wrong_form);
            EXPECT_EQ(popped, Result::empty);
        }
        // Stops at the first failing round rather than repeating the same failure 500 times.
        if (HasFailure()) return;
    }
}

}  // namespace
}  // namespace zorva::ring
