// SyncDispatcher and AsyncDispatcher under ThreadSanitizer. A native producer thread
// pushes through push_fn without the interpreter lock while the dispatcher's consumer
// delivers to a callback, and close or the dispatcher's destruction arrives while records
// still flow. Every record carries its sequence number, and its length and bytes follow
// from it, so the callback sees at once a record lost, duplicated, reordered or torn.
//
// The program embeds the interpreter and imports the modules of its own sanitizer build
// (ZORVA_PYTHON_TREE first on sys.path); it reaches the dispatchers only through the
// public headers, as an outside module would. The interpreter is not instrumented, but its
// lock handoff goes through pthread mutexes and condition variables, which the sanitizer
// intercepts, so what one thread does under the lock happens before what the next does.
//
// The paced cases push one record at a time and wait for its delivery before the next,
// after a random gap, so that the consumer goes to sleep (or is on its way there) before
// every record; the modules of this build pause their consumers at random inside the
// wake-up hand-shake (ZORVA_TEST_CONSUMER_PAUSE_US, set below), so that records arrive in
// each of its windows. A record not delivered within the bound is a lost wake-up.
//
// ZORVA_STRESS_RECORDS scales the record counts, as it does for the ring's stress runs.
#include <Python.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <zorva/quillane.hpp>

#include "checked_records.hpp"

namespace {

namespace ql = zorva::quillane;
namespace q = zorva::spsc_queue;
using namespace std::chrono_literals;

// Generous: only a lost wake-up or a consumer that never stops takes this long.
constexpr auto kBound = 60s;

// ---- records ----------------------------------------------------------------------------

// Each case runs kRounds dispatchers one after another, so that setup, close and
// destruction meet a pushing producer and a delivering consumer many times. A case pushes
// ZORVA_STRESS_RECORDS / 10 records in all (10^5 at the ring's default of 10^6): a record
// here costs a lock handoff, a bytes object and a call where one of the ring's costs a copy.
constexpr std::uint64_t kDefaultStressRecords = 1'000'000;
constexpr std::uint64_t kDivisor = 10;
constexpr std::uint64_t kRounds = 25;

// Records per round.
std::uint64_t round_records() {
    std::uint64_t n = kDefaultStressRecords;
    if (const char* text = std::getenv("ZORVA_STRESS_RECORDS")) {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(text, &end, 10);
        if (end != text && *end == '\0' && value > 0) n = value;
    }
    return std::max<std::uint64_t>(n / kDivisor / kRounds, 200);
}

// Self-checking records, shared with the ring's tests and the stress consumer.
using zorva::test::fill_record;
using zorva::test::for_each_record_byte;
using zorva::test::kSeqBytes;
using zorva::test::record_seq;

std::size_t record_len(std::uint64_t seq, std::size_t max_len) { return zorva::test::record_len(seq, kSeqBytes, max_len); }

// ---- the interpreter --------------------------------------------------------------------

// Holds the interpreter lock for its scope, on any thread.
struct Gil {
    PyGILState_STATE state = PyGILState_Ensure();
    Gil() = default;
    Gil(const Gil&) = delete;
    Gil& operator=(const Gil&) = delete;
    ~Gil() { PyGILState_Release(state); }
};

// The pending Python exception as text, printed with its traceback. Needs the lock.
std::string python_error() {
    if (!PyErr_Occurred()) return "no Python exception";
    PyObject* error = PyErr_GetRaisedException();
    std::string text = "Python exception";
    if (PyObject* repr = PyObject_Repr(error)) {
        if (const char* utf8 = PyUnicode_AsUTF8(repr)) text = utf8;
        Py_DECREF(repr);
    }
    PyErr_Clear();
    PyErr_SetRaisedException(error);
    PyErr_Print();
    return text;
}

// The function `run` that a scenario's source defines (it keeps its globals alive), or null
// with the Python error set. Needs the lock.
PyObject* scenario_function(const char* source) {
    PyObject* globals = PyDict_New();
    if (!globals) return nullptr;
    PyObject* ran = PyRun_String(source, Py_file_input, globals, globals);
    PyObject* run = nullptr;
    if (ran && PyDict_GetItemStringRef(globals, "run", &run) == 0) {
        PyErr_SetString(PyExc_NameError, "the scenario defines no run");
    }
    Py_XDECREF(ran);
    Py_DECREF(globals);
    return run;
}

const ql::SyncDispatcherVTable* sync_vtable = nullptr;
const ql::AsyncDispatcherVTable* async_vtable = nullptr;
PyObject* sync_type = nullptr;  // strong, for the process

// The interpreter, made once per process; the tests run with its lock released and take
// it where they need it.
class Interpreter : public ::testing::Environment {
public:
    void SetUp() override {
        PyConfig config;
        PyConfig_InitIsolatedConfig(&config);
        const PyStatus status = Py_InitializeFromConfig(&config);
        PyConfig_Clear(&config);
        if (PyStatus_Exception(status)) Py_ExitStatusException(status);
        PyObject* path = PySys_GetObject("path");  // borrowed
        PyObject* tree = PyUnicode_FromString(ZORVA_PYTHON_TREE);
        if (!path || !tree || PyList_Insert(path, 0, tree) < 0) std::abort();
        Py_DECREF(tree);
        sync_vtable = ql::import_sync_dispatcher_vtable();
        async_vtable = ql::import_async_dispatcher_vtable();
        PyObject* module = PyImport_ImportModule(ql::kModule);
        sync_type = module ? PyObject_GetAttrString(module, "SyncDispatcher") : nullptr;
        Py_XDECREF(module);
        if (!sync_vtable || !async_vtable || !sync_type) {
            std::fprintf(stderr, "cannot import %s from %s: %s\n", ql::kModule, ZORVA_PYTHON_TREE,
                         python_error().c_str());
            std::abort();
        }
        main_state_ = PyEval_SaveThread();
    }

    void TearDown() override {
        PyEval_RestoreThread(main_state_);
        Py_CLEAR(sync_type);
        if (Py_FinalizeEx() < 0) ADD_FAILURE() << "Py_FinalizeEx failed";
    }

private:
    PyThreadState* main_state_ = nullptr;
};

// Waits, without the lock, until done() or the bound passes.
template <class Done>
bool wait_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// ---- the consumer's side: a native callback that checks every record -------------------

struct Tally {
    std::size_t max_len = 0;
    // Closes `dispatcher` (borrowed) from within the callback once this record arrived.
    std::uint64_t close_at = std::numeric_limits<std::uint64_t>::max();
    PyObject* dispatcher = nullptr;

    // Written by the callback under the interpreter lock; read by the test after
    // `released`, or of `delivered` at any time.
    std::uint64_t next = 0;
    std::string failure;
    std::atomic<std::uint64_t> delivered{0};
    // The callback object was freed: its dispatcher and consumer are gone.
    std::atomic<bool> released{false};

    void check(const char* data, std::size_t len) {
        std::uint64_t seq = next;
        if (len >= kSeqBytes) seq = record_seq(data);
        if (failure.empty()) {
            if (len < kSeqBytes) {
                failure = "record " + std::to_string(next) + " expected, " + std::to_string(len) + " bytes delivered";
            } else if (seq != next) {
                failure = "record " + std::to_string(next) + " expected, record " + std::to_string(seq) +
                          " delivered (lost, duplicated or reordered)";
            } else if (len != record_len(seq, max_len)) {
                failure = "record " + std::to_string(seq) + " delivered with " + std::to_string(len) + " bytes";
            } else {
                for_each_record_byte(seq, len, [&](std::size_t i, char c) {
                    if (data[i] == c) return true;
                    failure = "record " + std::to_string(seq) + " torn at byte " + std::to_string(i);
                    return false;
                });
            }
        }
        next = seq + 1;
        delivered.fetch_add(1, std::memory_order_release);
    }
};

constexpr const char kTallyCapsule[] = "dispatcher_stress.Tally";

Tally* tally_of(PyObject* capsule) { return static_cast<Tally*>(PyCapsule_GetPointer(capsule, kTallyCapsule)); }

// on_record(record) -> records delivered so far. Runs on the consumer, with the lock.
PyObject* on_record(PyObject* capsule, PyObject* record) {
    Tally* tally = tally_of(capsule);
    char* data;
    Py_ssize_t len;
    if (!tally || PyBytes_AsStringAndSize(record, &data, &len) < 0) return nullptr;
    tally->check(data, static_cast<std::size_t>(len));
    const std::uint64_t delivered = tally->delivered.load(std::memory_order_relaxed);
    if (delivered == tally->close_at + 1) {
        PyObject* result = PyObject_CallMethod(tally->dispatcher, "close", nullptr);
        if (!result) return nullptr;
        Py_DECREF(result);
    }
    return PyLong_FromUnsignedLongLong(delivered);
}

PyMethodDef on_record_def = {"on_record", on_record, METH_O, "on_record(record) -> records delivered so far"};

// A callable checking records into `tally`; `tally->released` is set when it is freed.
// Needs the lock.
PyObject* make_callback(Tally* tally) {
    PyObject* capsule = PyCapsule_New(tally, kTallyCapsule, [](PyObject* self) {
        tally_of(self)->released.store(true, std::memory_order_release);
    });
    if (!capsule) return nullptr;
    PyObject* callback = PyCFunction_New(&on_record_def, capsule);
    Py_DECREF(capsule);
    return callback;
}

// ---- the producer's side ------------------------------------------------------------------

struct Producer {
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<int> refusal{q::kOk};  // the first answer that was neither stored nor full
    std::atomic<bool> done{false};
    std::thread thread;

    // Pushes records 0, 1, ... until `limit` or a refusal, retrying each while the queue is
    // full, without the lock. `owned`, when given, is a reference that the thread drops
    // (with the lock) once it is done, after its last push.
    template <class Dispatcher>
    void start(Dispatcher* d, std::size_t max_len, std::uint64_t limit, PyObject* owned = nullptr) {
        thread = std::thread([this, d, max_len, limit, owned] {
            std::vector<char> buffer(max_len);
            for (std::uint64_t seq = 0; seq < limit; ++seq) {
                const std::size_t len = record_len(seq, max_len);
                fill_record(seq, buffer.data(), len);
                int result;
                while ((result = d->push_fn(d, buffer.data(), len)) == q::kFull) std::this_thread::yield();
                if (result != q::kOk) {
                    refusal.store(result);
                    break;
                }
                accepted.store(seq + 1, std::memory_order_release);
            }
            if (owned) {
                Gil gil;
                Py_DECREF(owned);
            }
            done.store(true, std::memory_order_release);
        });
    }

    // Joins the thread once it is done; a producer stuck in a push stops the process, as
    // nothing else could end it. Call it without the lock.
    void finish() {
        if (!wait_until([this] { return done.load(std::memory_order_acquire); })) {
            std::fprintf(stderr, "the producer has not finished within %lld s\n",
                         static_cast<long long>(kBound.count()));
            std::abort();
        }
        thread.join();
    }
};

// ---- SyncDispatcher -------------------------------------------------------------------

enum class Stop {
    close_from_thread,    // close() from another Python thread while the producer pushes
    close_from_callback,  // close() from the dispatcher's own callback
    drop_while_pushing,   // the last reference dropped without close(), by the producer
};

struct SyncCase {
    const char* name;
    bool variable_size;
    bool nonblocking;
    bool detach;
    bool block_on_full;
    Stop stop;
};

void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.name; }

// Small rings, so that the producer keeps finding them full and the consumer empty.
constexpr std::size_t kFixedSlot = 64;
constexpr std::size_t kFixedCapacity = 64;
constexpr std::size_t kVarSlot = 16;
constexpr std::size_t kVarCapacity = 64;
constexpr std::size_t kVarMaxLen = 100;

// A dispatcher for the case, set up through its method table. Needs the lock; null with
// a failure added.
ql::SyncDispatcherObject* make_sync_dispatcher(const SyncCase& c, PyObject* callback) {
    PyObject* args = PyTuple_Pack(1, callback);
    PyObject* kwargs = Py_BuildValue(
        "{s:n,s:n,s:O,s:O,s:O,s:O}", "capacity", static_cast<Py_ssize_t>(c.variable_size ? kVarCapacity : kFixedCapacity),
        "slot_size", static_cast<Py_ssize_t>(c.variable_size ? kVarSlot : kFixedSlot), "block_on_full",
        c.block_on_full ? Py_True : Py_False, "variable_size", c.variable_size ? Py_True : Py_False, "detach",
        c.detach ? Py_True : Py_False, "nonblocking", c.nonblocking ? Py_True : Py_False);
    PyObject* obj = args && kwargs ? PyObject_Call(sync_type, args, kwargs) : nullptr;
    Py_XDECREF(args);
    Py_XDECREF(kwargs);
    if (!obj) {
        ADD_FAILURE() << "SyncDispatcher(...): " << python_error();
        return nullptr;
    }
    auto* d = reinterpret_cast<ql::SyncDispatcherObject*>(obj);
    if (d->vtab != sync_vtable) {
        ADD_FAILURE() << "the instance's method table is not the published one";
        Py_DECREF(obj);
        return nullptr;
    }
    d->vtab->setup(d, 0, nullptr);
    if (PyErr_Occurred()) {
        ADD_FAILURE() << "setup: " << python_error();
        Py_DECREF(obj);
        return nullptr;
    }
    return d;
}

// close() of `d`, called from a Python thread of its own, waited for. Call it without the
// lock.
void close_from_another_thread(PyObject* d) {
    std::thread closer([d] {
        Gil gil;
        PyObject* result = PyObject_CallMethod(d, "close", nullptr);
        if (!result) ADD_FAILURE() << "close: " << python_error();
        Py_XDECREF(result);
    });
    closer.join();
}

// One dispatcher's life: made, set up, fed `records` and more, stopped as the case says,
// destroyed; then every record delivered is checked. Call it without the lock.
void sync_round(const SyncCase& c, std::uint64_t records) {
    auto tally = std::make_unique<Tally>();
    tally->max_len = c.variable_size ? kVarMaxLen : kFixedSlot;
    Producer producer;
    ql::SyncDispatcherObject* d = nullptr;
    {
        Gil gil;
        PyObject* callback = make_callback(tally.get());
        if (!callback) {
            ADD_FAILURE() << python_error();
            return;
        }
        d = make_sync_dispatcher(c, callback);
        Py_DECREF(callback);  // the dispatcher holds it: it is freed with the dispatcher
        ASSERT_NE(d, nullptr);
        auto* obj = reinterpret_cast<PyObject*>(d);
        if (c.stop == Stop::close_from_callback) {
            tally->close_at = records - 1;
            tally->dispatcher = obj;
        }
        if (c.stop == Stop::drop_while_pushing) {
            producer.start(d, tally->max_len, 2 * records, Py_NewRef(obj));
        } else {
            producer.start(d, tally->max_len, std::numeric_limits<std::uint64_t>::max());
        }
    }
    const auto delivered = [&] { return tally->delivered.load(std::memory_order_acquire); };
    auto* obj = reinterpret_cast<PyObject*>(d);

    switch (c.stop) {
    case Stop::close_from_thread:
        EXPECT_TRUE(wait_until([&] { return delivered() >= records; })) << delivered() << " records delivered";
        close_from_another_thread(obj);
        producer.finish();
        break;
    case Stop::close_from_callback:
        EXPECT_TRUE(wait_until([&] { return delivered() >= records; })) << delivered() << " records delivered";
        producer.finish();
        break;
    case Stop::drop_while_pushing:
        EXPECT_TRUE(wait_until([&] { return delivered() >= records / 2; })) << delivered() << " records delivered";
        {
            Gil gil;
            Py_DECREF(obj);  // the producer's reference, which it drops after its last push, remains
        }
        obj = nullptr;
        producer.finish();
        break;
    }
    if (obj) {
        Gil gil;
        Py_DECREF(obj);
    }
    if (!wait_until([&] { return tally->released.load(std::memory_order_acquire); })) {
        // The consumer may still call into the tally: it must outlive the process.
        ADD_FAILURE() << "the dispatcher and its consumer still hold the callback " << kBound.count()
                      << " s after the last reference was dropped";
        (void)tally.release();
        return;
    }

    EXPECT_EQ(tally->failure, "");
    const std::uint64_t accepted = producer.accepted.load();
    EXPECT_LE(delivered(), accepted);
    switch (c.stop) {
    case Stop::close_from_thread:
        EXPECT_EQ(producer.refusal.load(), q::kClosed);
        EXPECT_GE(delivered(), records);
        break;
    case Stop::close_from_callback:
        EXPECT_EQ(producer.refusal.load(), q::kClosed);
        EXPECT_EQ(delivered(), records) << "records delivered after close() returned in the callback";
        break;
    case Stop::drop_while_pushing:
        EXPECT_EQ(producer.refusal.load(), q::kOk);
        EXPECT_EQ(accepted, 2 * records);
        EXPECT_GE(delivered(), records / 2);
        break;
    }
}

class SyncStress : public ::testing::TestWithParam<SyncCase> {};

TEST_P(SyncStress, RecordsArriveWholeInOrderUntilTheDispatcherStops) {
    for (std::uint64_t round = 0; round < kRounds && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        sync_round(GetParam(), round_records());
    }
}

// The four modes (variable_size x nonblocking), each joined and detached, closed from
// another thread; then each mode once closed from its callback and once dropped while its
// producer pushes; and the queue-wait modes with a producer that waits for room.
INSTANTIATE_TEST_SUITE_P(
    Dispatchers, SyncStress,
    ::testing::Values(SyncCase{"socket_fixed_detached", false, true, true, false, Stop::close_from_thread},
                      SyncCase{"socket_fixed_joined", false, true, false, false, Stop::close_from_thread},
                      SyncCase{"socket_variable_detached", true, true, true, false, Stop::close_from_thread},
                      SyncCase{"socket_variable_joined", true, true, false, false, Stop::close_from_thread},
                      SyncCase{"queue_fixed_detached", false, false, true, false, Stop::close_from_thread},
                      SyncCase{"queue_fixed_joined", false, false, false, false, Stop::close_from_thread},
                      SyncCase{"queue_variable_detached", true, false, true, false, Stop::close_from_thread},
                      SyncCase{"queue_variable_joined", true, false, false, false, Stop::close_from_thread},
                      SyncCase{"queue_fixed_block_on_full", false, false, false, true, Stop::close_from_thread},
                      SyncCase{"queue_variable_block_on_full", true, false, true, true, Stop::close_from_thread},
                      SyncCase{"socket_fixed_closed_by_callback", false, true, false, false, Stop::close_from_callback},
                      SyncCase{"socket_variable_closed_by_callback", true, true, true, false,
                               Stop::close_from_callback},
                      SyncCase{"queue_fixed_closed_by_callback", false, false, true, false, Stop::close_from_callback},
                      SyncCase{"queue_variable_closed_by_callback", true, false, false, false,
                               Stop::close_from_callback},
                      SyncCase{"socket_fixed_dropped", false, true, true, false, Stop::drop_while_pushing},
                      SyncCase{"socket_variable_dropped", true, true, false, false, Stop::drop_while_pushing},
                      SyncCase{"queue_fixed_dropped", false, false, false, false, Stop::drop_while_pushing},
                      SyncCase{"queue_variable_dropped", true, false, true, false, Stop::drop_while_pushing}),
    [](const ::testing::TestParamInfo<SyncCase>& info) { return std::string(info.param.name); });

// ---- AsyncDispatcher ------------------------------------------------------------------

// The event loop's side: the reader task delivers to an async callback on this thread's
// loop while the native producer pushes; close() comes from a worker thread once `target`
// records arrived, and the reader must end.
constexpr const char kAsyncScenario[] = R"py(
import asyncio
from zorva.utils.quillane.quillane import AsyncDispatcher

async def scenario(check, start, join, target, capacity, slot_size, variable_size):
    reached = asyncio.Event()

    async def on_record(record):
        if check(record) >= target:
            reached.set()

    d = AsyncDispatcher(on_record, capacity=capacity, slot_size=slot_size, variable_size=variable_size)
    d.setup()
    reader = next(t for t in asyncio.all_tasks() if t is not asyncio.current_task())
    start(d)
    try:
        await asyncio.wait_for(reached.wait(), 60)
    finally:
        # From another thread, while the producer pushes; the producer ends on the refusal.
        await asyncio.to_thread(d.close)
        await asyncio.to_thread(join)
    done, _ = await asyncio.wait([reader], timeout=60)
    assert reader in done, "the reader task still runs after close()"
    if not reader.cancelled() and reader.exception() is not None:
        raise reader.exception()

def run(*args):
    asyncio.run(scenario(*args))
)py";

struct AsyncCase {
    const char* name;
    bool variable_size;
};

void PrintTo(const AsyncCase& c, std::ostream* os) { *os << c.name; }

struct AsyncRun {
    Producer producer;
    std::size_t max_len = 0;
};

constexpr const char kRunCapsule[] = "dispatcher_stress.AsyncRun";

AsyncRun* run_of(PyObject* capsule) { return static_cast<AsyncRun*>(PyCapsule_GetPointer(capsule, kRunCapsule)); }

// start(dispatcher): the producer pushes into it until refused. The caller keeps the
// dispatcher alive until join() returned. Needs the lock.
PyObject* start_producer(PyObject* capsule, PyObject* obj) {
    AsyncRun* run = run_of(capsule);
    if (!run) return nullptr;
    auto* d = reinterpret_cast<ql::AsyncDispatcherObject*>(obj);
    if (d->vtab != async_vtable) {
        PyErr_SetString(PyExc_TypeError, "expected an AsyncDispatcher");
        return nullptr;
    }
    run->producer.start(d, run->max_len, std::numeric_limits<std::uint64_t>::max());
    Py_RETURN_NONE;
}

// join(): waits for the producer with the lock released.
PyObject* join_producer(PyObject* capsule, PyObject*) {
    AsyncRun* run = run_of(capsule);
    if (!run) return nullptr;
    Py_BEGIN_ALLOW_THREADS
    run->producer.finish();
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyMethodDef start_def = {"start", start_producer, METH_O, "start(dispatcher)"};
PyMethodDef join_def = {"join", join_producer, METH_NOARGS, "join()"};

// One dispatcher's life on a loop of its own, then every record delivered is checked.
// Call it without the lock.
void async_round(const AsyncCase& c, std::uint64_t records) {
    auto tally = std::make_unique<Tally>();
    AsyncRun run;
    run.max_len = tally->max_len = c.variable_size ? kVarMaxLen : kFixedSlot;
    {
        Gil gil;
        PyObject* scenario = scenario_function(kAsyncScenario);
        PyObject* check = make_callback(tally.get());
        PyObject* capsule = PyCapsule_New(&run, kRunCapsule, nullptr);
        PyObject* start = capsule ? PyCFunction_New(&start_def, capsule) : nullptr;
        PyObject* join = capsule ? PyCFunction_New(&join_def, capsule) : nullptr;
        PyObject* result = nullptr;
        if (scenario && check && start && join) {
            result = PyObject_CallFunction(
                scenario, "OOOKnnO", check, start, join, static_cast<unsigned long long>(records),
                static_cast<Py_ssize_t>(c.variable_size ? kVarCapacity : kFixedCapacity),
                static_cast<Py_ssize_t>(c.variable_size ? kVarSlot : kFixedSlot), c.variable_size ? Py_True : Py_False);
        }
        if (!result) ADD_FAILURE() << python_error();
        Py_XDECREF(result);
        Py_XDECREF(join);
        Py_XDECREF(start);
        Py_XDECREF(capsule);
        Py_XDECREF(check);
        Py_XDECREF(scenario);
        // Whatever the scenario left behind (the dispatcher in a traceback) goes now.
        PyGC_Collect();
    }
    if (run.producer.thread.joinable()) run.producer.finish();
    if (!tally->released.load(std::memory_order_acquire)) {
        ADD_FAILURE() << "the callback outlived its dispatcher";
        (void)tally.release();  // whoever holds the callback may still call into the tally
        return;
    }
    EXPECT_EQ(tally->failure, "");
    EXPECT_EQ(run.producer.refusal.load(), q::kClosed);
    EXPECT_GE(tally->delivered.load(), records);
    EXPECT_LE(tally->delivered.load(), run.producer.accepted.load());
}

class AsyncStress : public ::testing::TestWithParam<AsyncCase> {};

TEST_P(AsyncStress, RecordsArriveWholeInOrderUntilClose) {
    for (std::uint64_t round = 0; round < kRounds && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        async_round(GetParam(), round_records());
    }
}

INSTANTIATE_TEST_SUITE_P(Dispatchers, AsyncStress,
                         ::testing::Values(AsyncCase{"fixed", false}, AsyncCase{"variable", true}),
                         [](const ::testing::TestParamInfo<AsyncCase>& info) { return std::string(info.param.name); });

// ---- paced records: the consumer sleeps before each ------------------------------------

struct PacedCase {
    const char* name;
    bool async;
    bool variable_size;
    int poll_us;
};

void PrintTo(const PacedCase& c, std::ostream* os) { *os << c.name; }

constexpr auto kPacedBound = 10s;  // a record not delivered by then was never woken for
constexpr long kMaxGapUs = 300;

// Pushes `count` records into d, each once the one before has been delivered, after a
// random gap. Without the lock. Returns the record that was not delivered in time, or
// `count`.
template <class Dispatcher>
std::uint64_t push_paced(Dispatcher* d, Tally& tally, std::size_t max_len, std::uint64_t count) {
    std::mt19937_64 rng(count);
    std::vector<char> buffer(max_len);
    for (std::uint64_t seq = 0; seq < count; ++seq) {
        const std::size_t len = record_len(seq, max_len);
        fill_record(seq, buffer.data(), len);
        int result;
        while ((result = d->push_fn(d, buffer.data(), len)) == q::kFull) std::this_thread::yield();
        if (result != q::kOk) return seq;
        const auto deadline = std::chrono::steady_clock::now() + kPacedBound;
        while (tally.delivered.load(std::memory_order_acquire) <= seq) {
            if (std::chrono::steady_clock::now() > deadline) return seq;
            std::this_thread::yield();
        }
        switch (rng() % 3) {
        case 0:
            break;  // at once: the consumer is on its way to sleep
        case 1:
            std::this_thread::yield();
            break;
        default:
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % (kMaxGapUs + 1)));
        }
    }
    return count;
}

constexpr const char kPacedAsyncScenario[] = R"py(
import asyncio
from zorva.utils.quillane.quillane import AsyncDispatcher

async def scenario(check, push, capacity, slot_size, variable_size, poll_us):
    async def on_record(record):
        check(record)

    d = AsyncDispatcher(on_record, capacity=capacity, slot_size=slot_size, variable_size=variable_size,
                        poll_us=poll_us)
    d.setup()
    try:
        await asyncio.to_thread(push, d)
    finally:
        d.close()

def run(*args):
    asyncio.run(scenario(*args))
)py";

struct PacedRun {
    Tally* tally = nullptr;
    std::size_t max_len = 0;
    std::uint64_t count = 0;
    std::uint64_t reached = 0;
};

constexpr const char kPacedCapsule[] = "dispatcher_stress.PacedRun";

// push(dispatcher): the paced pushes into an AsyncDispatcher, on a worker thread of the loop.
PyObject* paced_push(PyObject* capsule, PyObject* obj) {
    auto* run = static_cast<PacedRun*>(PyCapsule_GetPointer(capsule, kPacedCapsule));
    if (!run) return nullptr;
    auto* d = reinterpret_cast<ql::AsyncDispatcherObject*>(obj);
    if (d->vtab != async_vtable) {
        PyErr_SetString(PyExc_TypeError, "expected an AsyncDispatcher");
        return nullptr;
    }
    Py_BEGIN_ALLOW_THREADS
    run->reached = push_paced(d, *run->tally, run->max_len, run->count);
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyMethodDef paced_push_def = {"push", paced_push, METH_O, "push(dispatcher)"};

// One dispatcher fed paced records; true when every one arrived whole and in time.
void paced_round(const PacedCase& c, std::uint64_t count) {
    auto tally = std::make_unique<Tally>();
    tally->max_len = c.variable_size ? kVarMaxLen : kFixedSlot;
    const Py_ssize_t capacity = static_cast<Py_ssize_t>(c.variable_size ? kVarCapacity : kFixedCapacity);
    const Py_ssize_t slot = static_cast<Py_ssize_t>(c.variable_size ? kVarSlot : kFixedSlot);
    std::uint64_t reached = 0;
    if (!c.async) {
        ql::SyncDispatcherObject* d = nullptr;
        {
            Gil gil;
            PyObject* callback = make_callback(tally.get());
            PyObject* args = callback ? PyTuple_Pack(1, callback) : nullptr;
            PyObject* kwargs = Py_BuildValue("{s:n,s:n,s:O,s:O,s:i}", "capacity", capacity, "slot_size", slot,
                                             "variable_size", c.variable_size ? Py_True : Py_False, "detach", Py_False,
                                             "poll_us", c.poll_us);
            PyObject* obj = args && kwargs ? PyObject_Call(sync_type, args, kwargs) : nullptr;
            Py_XDECREF(args);
            Py_XDECREF(kwargs);
            Py_XDECREF(callback);
            ASSERT_NE(obj, nullptr) << python_error();
            d = reinterpret_cast<ql::SyncDispatcherObject*>(obj);
            d->vtab->setup(d, 0, nullptr);
            if (PyErr_Occurred()) {
                ADD_FAILURE() << "setup: " << python_error();
                Py_DECREF(obj);
                return;
            }
        }
        reached = push_paced(d, *tally, tally->max_len, count);
        close_from_another_thread(reinterpret_cast<PyObject*>(d));
        Gil gil;
        Py_DECREF(reinterpret_cast<PyObject*>(d));
    } else {
        PacedRun run{tally.get(), tally->max_len, count, 0};
        Gil gil;
        PyObject* scenario = scenario_function(kPacedAsyncScenario);
        PyObject* check = make_callback(tally.get());
        PyObject* capsule = PyCapsule_New(&run, kPacedCapsule, nullptr);
        PyObject* push = capsule ? PyCFunction_New(&paced_push_def, capsule) : nullptr;
        PyObject* result = nullptr;
        if (scenario && check && push) {
            result = PyObject_CallFunction(scenario, "OOnnOi", check, push, capacity, slot,
                                           c.variable_size ? Py_True : Py_False, c.poll_us);
        }
        if (!result) ADD_FAILURE() << python_error();
        Py_XDECREF(result);
        Py_XDECREF(push);
        Py_XDECREF(capsule);
        Py_XDECREF(check);
        Py_XDECREF(scenario);
        PyGC_Collect();
        reached = run.reached;
    }
    if (!wait_until([&] { return tally->released.load(std::memory_order_acquire); })) {
        ADD_FAILURE() << "the dispatcher still holds the callback after it was dropped";
        (void)tally.release();
        return;
    }
    EXPECT_EQ(reached, count) << "record " << reached << " was not delivered within " << kPacedBound.count() << " s";
    EXPECT_EQ(tally->failure, "");
    EXPECT_EQ(tally->delivered.load(), reached);
}

class PacedStress : public ::testing::TestWithParam<PacedCase> {};

TEST_P(PacedStress, EveryRecordWakesTheSleepingConsumer) {
    // A tenth of a flood round's records: each costs a sleep and a wake-up here.
    const std::uint64_t count = std::max<std::uint64_t>(round_records() / 10, 100);
    for (std::uint64_t round = 0; round < kRounds / 5 && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        paced_round(GetParam(), count);
    }
}

INSTANTIATE_TEST_SUITE_P(Dispatchers, PacedStress,
                         ::testing::Values(PacedCase{"sync_fixed", false, false, 0},
                                           PacedCase{"sync_variable", false, true, 0},
                                           PacedCase{"sync_fixed_polling", false, false, 100},
                                           PacedCase{"async_fixed", true, false, 0},
                                           PacedCase{"async_variable_polling", true, true, 100}),
                         [](const ::testing::TestParamInfo<PacedCase>& info) { return std::string(info.param.name); });

}  // namespace

int main(int argc, char** argv) {
    // Before the modules are loaded: they read it when their consumers first pause.
    setenv("ZORVA_TEST_CONSUMER_PAUSE_US", "200", 0);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new Interpreter);
    return RUN_ALL_TESTS();
}
