// Behaviour shared by both record forms, each case run against the form it names.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "support.hpp"

namespace zorva::ring {
namespace {

using test::FormOps;
using test::kFixed;
using test::kVariable;

// Wraps a pointer and length as a string_view so that EXPECT_EQ compares popped bytes by content
// against a std::string, not by pointer.
std::string_view view(const char* data, std::size_t len) { return {data, len}; }

// ---- record sizes at their limits ------------------------------------------------------

struct SizeCase {
    // The form's entry points this case calls; PrintTo also reads its name.
    const FormOps* ops;
    std::size_t slot_size;
    std::size_t capacity;
    // Record length tried; the cases put it at the largest length that fits and at one byte past
    // that.
    std::size_t len;
    // The answer expected from the first try_push; ok also means the record must pop back
    // unchanged.
    Result expected;
};

// Gives gtest a readable description of each parameter in failure output, e.g. "fixed slot 8 x 2,
// len 9 -> " followed by the Result.
void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.ops->name << " slot " << c.slot_size << " x " << c.capacity << ", len " << c.len << " -> "
        << c.expected;
}

class RecordSize : public ::testing::TestWithParam<SizeCase> {};

// A record is either stored whole and pops back byte for byte, or refused with nothing counted and
// nothing left to pop.
TEST_P(RecordSize, StoredWholeOrRefusedWhole) {
    const SizeCase& c = GetParam();
    SpscRing q(c.slot_size, c.capacity);
    const std::string record = test::filled(c.len, 'r');
    // (q.*ptr)(...) calls the member function that the table names, so one test body covers both
    // forms.
    EXPECT_EQ((q.*c.ops->try_push)(record.data(), record.size()), c.expected);
    const char* data = nullptr;
    std::size_t len = 0;
    if (c.expected == Result::ok) {
        ASSERT_EQ((q.*c.ops->try_pop)(&data, &len), Result::ok);
        EXPECT_EQ(view(data, len), record);
    } else {
        // A refused record must not be counted by pushed(), so a refusal leaves no partial record
        // behind.
        EXPECT_EQ(q.pushed(), 0u);
        EXPECT_EQ((q.*c.ops->try_pop)(&data, &len), Result::empty);
    }
}

// Fixed cases put the limit at slot_size: slot 8 takes 8 bytes and refuses 9, with the slot count
// playing no part. Variable cases put it at the ring's byte size less one 8-byte header: 8 x 4
// gives 32 bytes, so 24 fits and 25 is refused.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, RecordSize,
    ::testing::Values(SizeCase{&kFixed, 8, 2, 0, Result::ok}, SizeCase{&kFixed, 8, 2, 8, Result::ok},
                      SizeCase{&kFixed, 8, 2, 9, Result::too_large_for_slot},
                      SizeCase{&kFixed, 13, 1, 13, Result::ok},
                      SizeCase{&kFixed, 13, 1, 14, Result::too_large_for_slot},
                      SizeCase{&kFixed, 1, 4, 1, Result::ok}, SizeCase{&kFixed, 1, 4, 2, Result::too_large_for_slot},
                      // ring_bytes 32, max record 24 (one header)
                      SizeCase{&kVariable, 8, 4, 0, Result::ok}, SizeCase{&kVariable, 8, 4, 24, Result::ok},
                      SizeCase{&kVariable, 8, 4, 25, Result::too_large_for_ring},
                      // 9 bytes round up to a 16-byte ring: max record 8
                      SizeCase{&kVariable, 3, 3, 8, Result::ok},
                      SizeCase{&kVariable, 3, 3, 9, Result::too_large_for_ring},
                      // larger than a slot is fine for the variable form
                      SizeCase{&kVariable, 16, 4, 40, Result::ok}));

// ---- full and empty ----------------------------------------------------------------------

struct FullCase {
    const FormOps* ops;
    std::size_t slot_size;
    std::size_t capacity;
    // Length of every record pushed in the case, including the one that must be refused.
    std::size_t len;
    int fits;  // records of len that an empty queue holds
};

void PrintTo(const FullCase& c, std::ostream* os) {
    *os << c.ops->name << " slot " << c.slot_size << " x " << c.capacity << ", len " << c.len;
}

class FullEmpty : public ::testing::TestWithParam<FullCase> {};

// Fills an empty queue with exactly fits records, checks that one more is refused as full, then
// drains them in order and finds the queue empty again.
TEST_P(FullEmpty, AnswersFullAndEmptyAtTheLimits) {
    const FullCase& c = GetParam();
    SpscRing q(c.slot_size, c.capacity);
    const char* data = nullptr;
    std::size_t len = 0;
    EXPECT_EQ((q.*c.ops->try_pop)(&data, &len), Result::empty);
    for (int i = 0; i < c.fits; ++i) {
        // Each record is filled with its own letter ('a' + i), so the drain can tell the records
        // apart and check their order.
        const std::string record = test::filled(c.len, static_cast<char>('a' + i));
        ASSERT_EQ((q.*c.ops->try_push)(record.data(), record.size()), Result::ok) << "record " << i;
    }
    const std::string extra = test::filled(c.len, 'z');
    EXPECT_EQ((q.*c.ops->try_push)(extra.data(), extra.size()), Result::full);
    // Without block_on_full the waiting push answers the same.
    EXPECT_EQ((q.*c.ops->push)(extra.data(), extra.size()), Result::full);
    for (int i = 0; i < c.fits; ++i) {
        ASSERT_EQ((q.*c.ops->try_pop)(&data, &len), Result::ok);
        EXPECT_EQ(view(data, len), test::filled(c.len, static_cast<char>('a' + i)));
    }
    EXPECT_EQ((q.*c.ops->try_pop)(&data, &len), Result::empty);
    // pushed() counts only accepted records, so the two refused pushes must not appear in it.
    EXPECT_EQ(q.pushed(), static_cast<std::uint64_t>(c.fits));
}

// Fixed cases show that a slot holds one record of any size up to slot_size: five slots of 5 bytes
// hold seven 3-byte records, and a single slot holds one empty record. Variable cases on a 64-byte
// ring show that space is rounded: a 1-byte record uses as much as an 8-byte one (4 fit, not 7),
// an empty record uses 8 header bytes (8 fit), and 56 plus its header fills the ring.
INSTANTIATE_TEST_SUITE_P(Limits, FullEmpty,
                         ::testing::Values(FullCase{&kFixed, 16, 4, 16, 4}, FullCase{&kFixed, 16, 1, 0, 1},
                                           FullCase{&kFixed, 5, 7, 3, 7},
                                           // slots in scattered order, the last row partly used
                                           FullCase{&kFixed, 500, 67, 500, 67},
                                           // 64-byte ring: 4 records of 8 + 8 header bytes
                                           FullCase{&kVariable, 16, 4, 8, 4},
                                           FullCase{&kVariable, 16, 4, 1, 4},
                                           FullCase{&kVariable, 16, 4, 0, 8},
                                           FullCase{&kVariable, 16, 4, 56, 1}));

// ---- wrap-around ---------------------------------------------------------------------

struct WrapCase {
    const FormOps* ops;
    std::size_t slot_size;
    std::size_t capacity;
    // Record lengths are drawn from [min_len, max_len] by record_len, so min_len must be at least
    // the 8 sequence bytes.
    std::size_t min_len;
    std::size_t max_len;
    std::size_t lag;  // records kept stored while pushing
};

void PrintTo(const WrapCase& c, std::ostream* os) {
    *os << c.ops->name << " slot " << c.slot_size << " x " << c.capacity << ", len " << c.min_len << ".."
        << c.max_len << ", lag " << c.lag;
}

class WrapAround : public ::testing::TestWithParam<WrapCase> {};

// Pushes 5000 self-checking records of varying length while about lag of them stay stored, so
// positions lap the ring many times. Each pop checks the record number, its length and its content
// against the next number expected.
TEST_P(WrapAround, KeepsOrderAndContentOverManyLaps) {
    const WrapCase& c = GetParam();
    SpscRing q(c.slot_size, c.capacity);
    // Sequence numbers the test believes are in the queue, oldest first; its size is what gets
    // compared with lag.
    std::deque<std::uint64_t> stored;
    std::uint64_t expected = 0;
    // Pops and checks the oldest record. An ASSERT inside this lambda only returns from the
    // lambda, which is why the push loop checks HasFailure.
    auto pop_one = [&] {
        const char* data = nullptr;
        std::size_t len = 0;
        ASSERT_EQ((q.*c.ops->try_pop)(&data, &len), Result::ok);
        ASSERT_FALSE(stored.empty());
        EXPECT_TRUE(test::intact(data, len, expected)) << "record " << expected;
        EXPECT_EQ(len, test::record_len(expected, c.min_len, c.max_len));
        stored.pop_front();
        ++expected;
    };
    // One buffer of the largest length serves every record, because fill_record writes only the
    // first len bytes.
    std::vector<char> buffer(c.max_len);
    constexpr std::uint64_t kRecords = 5000;
    for (std::uint64_t seq = 0; seq < kRecords; ++seq) {
        const std::size_t len = test::record_len(seq, c.min_len, c.max_len);
        test::fill_record(seq, buffer.data(), len);
        // Keeps at most lag records stored before each push, so most pushes find room without
        // waiting.
        if (stored.size() >= c.lag) pop_one();
        Result r;
        int idle = 0;
        // A full answer is met by popping stored records first; only when none are stored does the
        // loop fall through to an idle consumer call.
        while ((r = (q.*c.ops->try_push)(buffer.data(), len)) == Result::full) {
            if (!stored.empty()) {
                pop_one();
                continue;
            }
            // Nothing stored: a consumer call gives back the held record and passes a skip marker.
            const char* data = nullptr;
            std::size_t got = 0;
            // With nothing stored, the pop must answer empty. Making that call is still what lets
            // the next push succeed.
            ASSERT_EQ((q.*c.ops->try_pop)(&data, &got), Result::empty);
            // Allows at most two idle consumer calls per record; a third full answer means the
            // queue claims to be full while holding nothing.
            ASSERT_LT(++idle, 3) << "full while empty, record " << seq;
        }
        ASSERT_EQ(r, Result::ok) << "record " << seq;
        stored.push_back(seq);
        // Stops the test once a check in pop_one has failed, because its ASSERTs cannot leave the
        // test body themselves.
        if (HasFailure()) return;
    }
    while (!stored.empty()) pop_one();
    const char* data = nullptr;
    std::size_t len = 0;
    EXPECT_EQ((q.*c.ops->try_pop)(&data, &len), Result::empty);
    // Every number from 0 to 4999 must have been popped, once each and in order.
    EXPECT_EQ(expected, kRecords);
}

// A lag equal to, or one below, the capacity keeps the fixed queues close to full on every push.
// Variable lengths up to 120 bytes against a ring of 128 leave almost no room at the tail.
INSTANTIATE_TEST_SUITE_P(
    Laps, WrapAround,
    ::testing::Values(WrapCase{&kFixed, 16, 1, 8, 16, 1}, WrapCase{&kFixed, 24, 3, 8, 24, 2},
                      WrapCase{&kFixed, 12, 5, 8, 12, 5},
                      // slots in scattered order: a last row partly used, then whole rows at the
                      // largest scattered slot
                      WrapCase{&kFixed, 300, 67, 8, 300, 40}, WrapCase{&kFixed, 1000, 64, 8, 1000, 63},
                      // lengths not multiple of 8 and a ring size rounded up (91 -> 96)
                      WrapCase{&kVariable, 13, 7, 8, 30, 3}, WrapCase{&kVariable, 16, 8, 8, 40, 2},
                      // records nearly as large as the ring: a skip almost every time
                      WrapCase{&kVariable, 16, 8, 60, 120, 1}, WrapCase{&kVariable, 64, 64, 8, 700, 16}));

// ---- how long a handed-out record stays valid ------------------------------------------

struct HoldCase {
    const FormOps* ops;
    std::size_t slot_size;
    std::size_t capacity;  // room for exactly one record of kHeld bytes
};

// Prints only the form, matching the names the instantiation gives its tests.
void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.ops->name; }

// Length of each held record. Each case is sized so that one such record fills the queue: a single
// fixed slot of 8 bytes, or a 16-byte variable ring, which is 8 bytes of data plus the 8-byte
// header.
constexpr std::size_t kHeld = 8;

class Holding : public ::testing::TestWithParam<HoldCase> {};

// After try_pop returns a record, its room stays in use: the pointer still reads the record, and a
// push finds the queue full until the next consumer call.
TEST_P(Holding, TryPopFreesTheSlotAtTheNextConsumerCall) {
    const HoldCase& c = GetParam();
    SpscRing q(c.slot_size, c.capacity);
    ASSERT_EQ((q.*c.ops->try_push)("AAAAAAAA", kHeld), Result::ok);
    const char* data = nullptr;
    std::size_t len = 0;
    ASSERT_EQ((q.*c.ops->try_pop)(&data, &len), Result::ok);
    // Full here proves that the popped record still occupies the only room.
    EXPECT_EQ((q.*c.ops->try_push)("BBBBBBBB", kHeld), Result::full);
    // The handed-out bytes are unchanged, since the refused push could not overwrite them.
    EXPECT_EQ(view(data, len), "AAAAAAAA");
    EXPECT_EQ((q.*c.ops->try_pop)(&data, &len), Result::empty);  // gives A back
    EXPECT_EQ((q.*c.ops->try_push)("BBBBBBBB", kHeld), Result::ok);
    ASSERT_EQ((q.*c.ops->try_pop)(&data, &len), Result::ok);
    EXPECT_EQ(view(data, len), "BBBBBBBB");
}

// With the waiting pop, the record stays held until release(), and the next record is then written
// into the same memory.
TEST_P(Holding, PopHoldsTheRecordInPlaceUntilRelease) {
    const HoldCase& c = GetParam();
    SpscRing q(c.slot_size, c.capacity);
    ASSERT_EQ((q.*c.ops->push)("AAAAAAAA", kHeld), Result::ok);
    const char* data = nullptr;
    std::size_t len = 0;
    ASSERT_EQ((q.*c.ops->pop)(&data, &len), Result::ok);
    const char* first = data;
    EXPECT_EQ((q.*c.ops->try_push)("BBBBBBBB", kHeld), Result::full);
    EXPECT_EQ(view(data, len), "AAAAAAAA");
    // Gives the held record's room back to the producer.
    q.release();
    q.release();  // nothing held: no effect
    EXPECT_EQ((q.*c.ops->try_push)("BBBBBBBB", kHeld), Result::ok);
    ASSERT_EQ((q.*c.ops->pop)(&data, &len), Result::ok);
    EXPECT_EQ(data, first);  // same memory, no copy
    EXPECT_EQ(view(data, len), "BBBBBBBB");
}

// The third argument names each test after its form, so the two runs show as fixed and variable.
INSTANTIATE_TEST_SUITE_P(OneRecordRoom, Holding,
                         ::testing::Values(HoldCase{&kFixed, 8, 1}, HoldCase{&kVariable, 16, 1}),
                         [](const auto& info) { return std::string(info.param.ops->name); });

}  // namespace
}  // namespace zorva::ring
