// zerocopy: building a record in place with reserve/commit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support.hpp"

namespace zorva::ring {
namespace {

// One form's reserve entries.
struct ReserveOps {
    // The form whose try_push and try_pop the tests use alongside these reserve entries.
    const test::FormOps* form;
    // Takes the number of bytes to reserve, and reports through the char** where the caller may
    // write them.
    Result (SpscRing::*reserve)(std::size_t, char**);
    Result (SpscRing::*try_reserve)(std::size_t, char**);
};

// Fixed reserves through reserve/try_reserve and variable through the _var pair; both publish with
// the same commit().
const ReserveOps kFixedReserve{&test::kFixed, &SpscRing::reserve, &SpscRing::try_reserve};
const ReserveOps kVariableReserve{&test::kVariable, &SpscRing::reserve_var, &SpscRing::try_reserve_var};

class Reserve : public ::testing::TestWithParam<const ReserveOps*> {
protected:
    // Returns the popped record as a string, or the Result's name in angle brackets such as
    // "<empty>", so that one EXPECT_EQ can cover both outcomes.
    std::string pop(SpscRing& q) {
        const char* data = nullptr;
        std::size_t len = 0;
        Result r = (q.*GetParam()->form->try_pop)(&data, &len);
        return r == Result::ok ? std::string(data, len) : "<" + std::string(to_string(r)) + ">";
    }
};

// Without zerocopy, both reserve calls are refused and commit finds no reservation.
TEST_P(Reserve, RefusedWithoutZerocopy) {
    const ReserveOps& r = *GetParam();
    SpscRing q(16, 4);
    char* where = nullptr;
    EXPECT_EQ((q.*r.try_reserve)(8, &where), Result::not_zerocopy);
    EXPECT_EQ((q.*r.reserve)(8, &where), Result::not_zerocopy);
    EXPECT_EQ(q.commit(8), Result::no_reservation);
    EXPECT_EQ(pop(q), "<empty>");
}

// Commit may publish fewer bytes than were reserved (14 of 16) but not more. A refused commit
// leaves the reservation pending, and a second commit finds none.
TEST_P(Reserve, CommitPublishesWhatWasWrittenInPlace) {
    const ReserveOps& r = *GetParam();
    SpscRing q(16, 4, {.zerocopy = true});
    char* where = nullptr;
    ASSERT_EQ((q.*r.try_reserve)(16, &where), Result::ok);
    std::memcpy(where, "built in place!!", 16);
    EXPECT_EQ(q.commit(17), Result::too_large_for_reservation);  // still pending
    EXPECT_EQ(pop(q), "<empty>");
    ASSERT_EQ(q.commit(14), Result::ok);
    EXPECT_EQ(q.commit(14), Result::no_reservation);
    ASSERT_EQ((q.*r.reserve)(3, &where), Result::ok);
    std::memcpy(where, "two", 3);
    ASSERT_EQ(q.commit(3), Result::ok);
    EXPECT_EQ(pop(q), "built in place");
    EXPECT_EQ(pop(q), "two");
    EXPECT_EQ(q.pushed(), 2u);
}

// A push made while a reservation is pending drops that reservation: its bytes never appear, and
// commit finds nothing left.
TEST_P(Reserve, PushAbandonsThePendingReservation) {
    const ReserveOps& r = *GetParam();
    SpscRing q(16, 4, {.zerocopy = true});
    char* where = nullptr;
    ASSERT_EQ((q.*r.try_reserve)(8, &where), Result::ok);
    std::memcpy(where, "lost", 4);
    ASSERT_EQ((q.*r.form->try_push)("kept", 4), Result::ok);
    EXPECT_EQ(q.commit(4), Result::no_reservation);
    EXPECT_EQ(pop(q), "kept");
    EXPECT_EQ(pop(q), "<empty>");
}

// Reserve answers as a push of that length would. 9 bytes is too large for the 8-byte slot or
// ring, one empty record fills the queue, and after close the answer is closed rather than full.
TEST_P(Reserve, RefusedLikeAPush) {
    const ReserveOps& r = *GetParam();
    SpscRing q(8, 1, {.zerocopy = true});  // variable: an 8-byte ring, only empty records
    char* where = nullptr;
    EXPECT_EQ((q.*r.try_reserve)(9, &where),
              r.form->form == Form::fixed ? Result::too_large_for_slot : Result::too_large_for_ring);
    ASSERT_EQ((q.*r.try_reserve)(0, &where), Result::ok);
    ASSERT_EQ(q.commit(0), Result::ok);
    EXPECT_EQ((q.*r.try_reserve)(0, &where), Result::full);
    EXPECT_EQ((q.*r.reserve)(0, &where), Result::full);  // no block_on_full
    ASSERT_EQ((q.*r.try_reserve)(0, &where), Result::full);
    q.close();
    EXPECT_EQ((q.*r.try_reserve)(0, &where), Result::closed);
}

// Closing between reserve and commit refuses the commit, so the pending record is never counted
// and never popped.
TEST_P(Reserve, CommitAfterCloseIsRefused) {
    const ReserveOps& r = *GetParam();
    SpscRing q(8, 4, {.zerocopy = true});
    char* where = nullptr;
    ASSERT_EQ((q.*r.try_reserve)(4, &where), Result::ok);
    q.close();
    EXPECT_EQ(q.commit(4), Result::closed);
    EXPECT_EQ(pop(q), "<closed>");
    EXPECT_EQ(q.pushed(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Forms, Reserve, ::testing::Values(&kFixedReserve, &kVariableReserve),
                         [](const auto& info) { return std::string(info.param->form->name); });

}  // namespace
}  // namespace zorva::ring
