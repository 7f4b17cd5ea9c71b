// close() and the waiting calls: who waits, who is woken, what stays poppable.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "support.hpp"

namespace zorva::ring {
namespace {

using test::FormOps;
using test::kFixed;
using test::kVariable;

// ---- close wakes a waiting call --------------------------------------------------------

struct WaitingCase {
    // Shown by PrintTo and used as the test name once its spaces become underscores.
    const char* name;
    Flags flags;
    std::function<void(SpscRing&)> prepare;  // brings the queue to where the call waits
    // Run on a second thread, where it must block until close() and then return closed.
    std::function<Result(SpscRing&)> call;
};

// Lets gtest print a parameter by its name instead of dumping the struct's bytes.
void PrintTo(const WaitingCase& c, std::ostream* os) { *os << c.name; }

class CloseWakes : public ::testing::TestWithParam<WaitingCase> {};

TEST_P(CloseWakes, WaitingCallReturnsClosed) {
    const WaitingCase& c = GetParam();
    // Capacity 1, so the single record written by prepare leaves a blocking push or reserve no
    // room.
    SpscRing q(8, 1, c.flags);
    c.prepare(q);
    auto waiter = test::start([&] { return c.call(q); });
    // Not a timing assertion: only gives the call the chance to reach its sleep.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // Called from the test thread while the waiter may be asleep; the wake-up must come from close
    // itself.
    q.close();
    // Bounded wait, so a waiter that close never wakes fails the test instead of hanging it.
    ASSERT_TRUE(test::finishes(waiter, c.name));
    EXPECT_EQ(waiter.get(), Result::closed);
}

// Globals receive pop's out-parameters, so the parameter lambdas need no captures.
const char* g_data;
std::size_t g_len;

INSTANTIATE_TEST_SUITE_P(
    Calls, CloseWakes,
    ::testing::Values(
        WaitingCase{"pop", {}, [](SpscRing&) {}, [](SpscRing& q) { return q.pop(&g_data, &g_len); }},
        WaitingCase{"pop_var", {}, [](SpscRing&) {}, [](SpscRing& q) { return q.pop_var(&g_data, &g_len); }},
        WaitingCase{"push",
                    {.block_on_full = true},
                    [](SpscRing& q) { ASSERT_EQ(q.push("a", 1), Result::ok); },
                    [](SpscRing& q) { return q.push("b", 1); }},
        WaitingCase{"push_var",
                    {.block_on_full = true},
                    [](SpscRing& q) { ASSERT_EQ(q.push_var("a", 0), Result::ok); },
                    [](SpscRing& q) { return q.push_var("b", 0); }},
        WaitingCase{"reserve",
                    {.zerocopy = true, .block_on_full = true},
                    [](SpscRing& q) { ASSERT_EQ(q.push("a", 1), Result::ok); },
                    [](SpscRing& q) {
                        // Out-parameter for the reserved space; the test only looks at the
                        // returned Result.
                        char* where;
                        return q.reserve(1, &where);
                    }},
        // Overwrite cannot discard the record the consumer holds: the push waits for it.
        WaitingCase{"push overwrite held",
                    {.overwrite = true, .block_on_full = true},
                    [](SpscRing& q) {
                        ASSERT_EQ(q.push("a", 1), Result::ok);
                        // Popped without release, so record a stays held and its slot cannot be
                        // reused by the overwriting push.
                        ASSERT_EQ(q.pop(&g_data, &g_len), Result::ok);
                    },
                    [](SpscRing& q) { return q.push("b", 1); }}),
    [](const auto& info) {
        // gtest parameter names may hold only letters, digits and underscores, so spaces are
        // replaced.
        std::string name = info.param.name;
        for (char& ch : name) {
            if (ch == ' ') ch = '_';
        }
        return name;
    });

// ---- per form: what close leaves and what the waiting calls wait for --------------------

class CloseByForm : public ::testing::TestWithParam<const FormOps*> {};

TEST_P(CloseByForm, RefusesPushesButStoredRecordsDrain) {
    const FormOps& f = *GetParam();
    SpscRing q(8, 8, {.block_on_full = true});  // variable: 4 short records
    // Three one-byte records, pushed before close, that must survive it.
    for (char c : std::string("xyz")) ASSERT_EQ((q.*f.try_push)(&c, 1), Result::ok);
    q.close();
    EXPECT_TRUE(q.closed());
    EXPECT_EQ((q.*f.try_push)("w", 1), Result::closed);
    EXPECT_EQ((q.*f.push)("w", 1), Result::closed);
    const char* data = nullptr;
    std::size_t len = 0;
    for (char c : std::string("xyz")) {
        ASSERT_EQ((q.*f.pop)(&data, &len), Result::ok);
        EXPECT_EQ(std::string(data, len), std::string(1, c));
    }
    EXPECT_EQ((q.*f.pop)(&data, &len), Result::closed);  // drained: no wait
    EXPECT_EQ((q.*f.try_pop)(&data, &len), Result::closed);
    // Counts only accepted records: the two refused pushes after close are not included.
    EXPECT_EQ(q.pushed(), 3u);
}

TEST_P(CloseByForm, WaitingPopGetsTheNextRecord) {
    const FormOps& f = *GetParam();
    // Default flags; the pop below waits on an empty queue, not on a full one.
    SpscRing q(8, 4);
    auto consumer = test::start([&] {
        const char* data = nullptr;
        std::size_t len = 0;
        Result r = (q.*f.pop)(&data, &len);
        // On failure the Result's name is returned, so the mismatch message shows what pop
        // answered.
        return r == Result::ok ? std::string(data, len) : std::string(to_string(r));
    });
    // Gives the consumer time to start waiting before the push arrives.
    EXPECT_EQ(consumer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    ASSERT_EQ((q.*f.push)("hello", 5), Result::ok);
    ASSERT_TRUE(test::finishes(consumer, "pop"));
    EXPECT_EQ(consumer.get(), "hello");
}

TEST_P(CloseByForm, BlockingPushWaitsForRoom) {
    const FormOps& f = *GetParam();
    SpscRing q(8, 2, {.block_on_full = true});  // variable: 16 bytes, one record of 8
    const char* data = nullptr;
    std::size_t len = 0;
    ASSERT_EQ((q.*f.push)("first", 5), Result::ok);
    ASSERT_EQ((q.*f.try_pop)(&data, &len), Result::ok);  // held
    // Starts at 1 to count the held "first" record; the loop adds each fill record until the ring
    // refuses.
    std::size_t fits = 1;
    while ((q.*f.try_push)("fill", 4) == Result::ok) ++fits;
    auto producer = test::start([&] { return (q.*f.push)("last", 4); });
    EXPECT_EQ(producer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    for (std::size_t i = 1; i < fits; ++i) {
        ASSERT_EQ((q.*f.pop)(&data, &len), Result::ok);
        EXPECT_EQ(std::string(data, len), "fill");
    }
    // Once the fill records are popped and the last popped record is released, room exists and the
    // waiting push must finish.
    q.release();
    ASSERT_TRUE(test::finishes(producer, "push"));
    EXPECT_EQ(producer.get(), Result::ok);
    ASSERT_EQ((q.*f.pop)(&data, &len), Result::ok);
    EXPECT_EQ(std::string(data, len), "last");
}

INSTANTIATE_TEST_SUITE_P(Forms, CloseByForm, ::testing::Values(&kFixed, &kVariable),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace
}  // namespace zorva::ring
