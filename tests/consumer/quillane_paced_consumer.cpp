// A producer that waits for each record to be delivered before it pushes the next, after
// a random gap: the consumer drains, goes to sleep (or is on its way there) before every
// record, so each push meets the wake-up hand-shake in a different state. A record that
// is not delivered within the bound is a lost wake-up: nothing else would come to wake
// the consumer.
#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <zorva/quillane.hpp>

#include "bridge_object.hpp"
#include "consumer.hpp"

namespace {

namespace ql = zorva::quillane;
namespace q = zorva::spsc_queue;
using Clock = std::chrono::steady_clock;

constexpr const char kCapsule[] = "zorva_test_consumer.paced_run";
constexpr std::size_t kRecordLen = 16;  // the sequence number, then its complement

struct PacedRun {
    std::uint64_t count = 0;
    long max_gap_us = 0;
    double bound_s = 10;
    std::uint64_t seed = 0;
    // Written by the callback with the lock held; read by the producer thread.
    std::atomic<std::uint64_t> delivered{0};
    std::atomic<std::uint64_t> misordered{0};
    // The producer's outcome, written by its thread before `done`.
    std::atomic<bool> done{false};
    std::atomic<bool> stop{false};
    long long stalled_at = -1;  // the record that did not arrive within the bound
    int refused = q::kOk;       // a push refused otherwise than for a full queue
    std::thread thread;
    PyObject* target = nullptr;  // owned while the thread runs
    int (*push)(PyObject*, const char*, std::size_t) = nullptr;

    // Spins a short gap, sleeps a long one: a sleep of a few microseconds lasts far longer.
    static void gap(std::mt19937_64& rng, long max_us) {
        if (max_us <= 0) return;
        const auto kind = rng() % 4;
        if (kind == 0) return;  // at once: the consumer is still on its way to sleep
        if (kind == 1) {
            const auto until = Clock::now() + std::chrono::nanoseconds(rng() % 20'000);
            while (Clock::now() < until) {
            }
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(rng() % (max_us + 1))));
    }

    bool wait_delivered(std::uint64_t n) {
        const auto deadline = Clock::now() + std::chrono::duration<double>(bound_s);
        for (unsigned spins = 0; delivered.load(std::memory_order_acquire) < n; ++spins) {
            if (stop.load(std::memory_order_relaxed) || Clock::now() > deadline) return false;
            if (spins < 1000) {
                std::this_thread::yield();
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
        return true;
    }

    void run() noexcept {
        std::mt19937_64 rng(seed);
        char record[kRecordLen];
        for (std::uint64_t seq = 0; seq < count && !stop.load(std::memory_order_relaxed); ++seq) {
            const std::uint64_t check = ~seq;
            std::memcpy(record, &seq, 8);
            std::memcpy(record + 8, &check, 8);
            int result;
            while ((result = push(target, record, kRecordLen)) == q::kFull) std::this_thread::yield();
            if (result != q::kOk) {
                refused = result;
                break;
            }
            if (!wait_delivered(seq + 1)) {
                stalled_at = static_cast<long long>(seq);
                break;
            }
            gap(rng, max_gap_us);
        }
        done.store(true, std::memory_order_release);
    }
};

PacedRun* run_of(PyObject* capsule) { return static_cast<PacedRun*>(PyCapsule_GetPointer(capsule, kCapsule)); }

// Stops and joins the thread (lock released), then drops the target. Needs the lock.
void stop_run(PacedRun* run) {
    run->stop.store(true);
    if (run->thread.joinable()) {
        Py_BEGIN_ALLOW_THREADS
        run->thread.join();
        Py_END_ALLOW_THREADS
    }
    Py_CLEAR(run->target);
}

void destroy(PyObject* capsule) {
    PacedRun* run = run_of(capsule);
    if (!run) {
        PyErr_Clear();
        return;
    }
    stop_run(run);
    delete run;
}

// paced_run(count, max_gap_us, seed, bound=10.0) -> handle, not yet started.
PyObject* paced_run(PyObject*, PyObject* args) {
    unsigned long long count, seed;
    long max_gap_us;
    double bound = 10;
    if (!PyArg_ParseTuple(args, "KlK|d", &count, &max_gap_us, &seed, &bound)) return nullptr;
    auto* run = new PacedRun;
    run->count = count;
    run->max_gap_us = max_gap_us;
    run->seed = seed;
    run->bound_s = bound;
    PyObject* capsule = PyCapsule_New(run, kCapsule, destroy);
    if (!capsule) delete run;
    return capsule;
}

// paced_note(handle, record): the callback's work; counts the record and checks its order.
PyObject* paced_note(PyObject*, PyObject* args) {
    PyObject* capsule;
    PyObject* record;
    if (!PyArg_ParseTuple(args, "OO!", &capsule, &PyBytes_Type, &record)) return nullptr;
    PacedRun* run = run_of(capsule);
    if (!run) return nullptr;
    const std::uint64_t expected = run->delivered.load(std::memory_order_relaxed);
    std::uint64_t seq = ~expected, check = expected;
    if (PyBytes_GET_SIZE(record) == kRecordLen) {
        std::memcpy(&seq, PyBytes_AS_STRING(record), 8);
        std::memcpy(&check, PyBytes_AS_STRING(record) + 8, 8);
    }
    if (seq != expected || check != ~seq) run->misordered.fetch_add(1, std::memory_order_relaxed);
    run->delivered.store(expected + 1, std::memory_order_release);
    Py_RETURN_NONE;
}

// paced_start(handle, target): the thread pushes through the push_fn of target (a
// SyncDispatcher or an AsyncDispatcher), which it keeps alive until joined.
PyObject* paced_start(PyObject*, PyObject* args) {
    PyObject* capsule;
    PyObject* target;
    if (!PyArg_ParseTuple(args, "OO", &capsule, &target)) return nullptr;
    PacedRun* run = run_of(capsule);
    if (!run) return nullptr;
    if (run->target) return PyErr_Format(PyExc_RuntimeError, "the run has started already");
    const void* sync = ql::import_sync_dispatcher_vtable();
    const void* async = sync ? ql::import_async_dispatcher_vtable() : nullptr;
    if (!async) return nullptr;
    if (is_bridge_object(target, "SyncDispatcher", sync) == 1) {
        run->push = [](PyObject* o, const char* d, std::size_t n) {
            auto* self = reinterpret_cast<ql::SyncDispatcherObject*>(o);
            return self->push_fn(self, d, n);
        };
    } else if (is_bridge_object(target, "AsyncDispatcher", async) == 1) {
        run->push = [](PyObject* o, const char* d, std::size_t n) {
            auto* self = reinterpret_cast<ql::AsyncDispatcherObject*>(o);
            return self->push_fn(self, d, n);
        };
    } else {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "expected a SyncDispatcher or an AsyncDispatcher");
        return nullptr;
    }
    run->target = Py_NewRef(target);
    try {
        run->thread = std::thread([run] { run->run(); });
    } catch (const std::system_error& e) {
        Py_CLEAR(run->target);
        return PyErr_Format(PyExc_RuntimeError, "no thread: %s", e.what());
    }
    Py_RETURN_NONE;
}

// paced_result(handle) -> None while the producer runs, else {delivered, misordered,
// stalled_at, refused}; stalled_at is None when every record arrived in time.
PyObject* paced_result(PyObject*, PyObject* capsule) {
    PacedRun* run = run_of(capsule);
    if (!run) return nullptr;
    if (!run->done.load(std::memory_order_acquire)) Py_RETURN_NONE;
    stop_run(run);
    PyObject* stalled = run->stalled_at < 0 ? Py_NewRef(Py_None) : PyLong_FromLongLong(run->stalled_at);
    if (!stalled) return nullptr;
    return Py_BuildValue("{s:K,s:K,s:N,s:i}", "delivered", static_cast<unsigned long long>(run->delivered.load()),
                         "misordered", static_cast<unsigned long long>(run->misordered.load()), "stalled_at",
                         stalled, "refused", run->refused);
}

}  // namespace

PyMethodDef quillane_paced_methods[] = {
    {"paced_run", paced_run, METH_VARARGS, "paced_run(count, max_gap_us, seed, bound=10.0) -> handle"},
    {"paced_note", paced_note, METH_VARARGS, "paced_note(handle, record): counts one delivered record"},
    {"paced_start", paced_start, METH_VARARGS, "paced_start(handle, target): starts the producer"},
    {"paced_result", paced_result, METH_O, "paced_result(handle) -> None while running, else the outcome"},
    {nullptr, nullptr, 0, nullptr},
};
