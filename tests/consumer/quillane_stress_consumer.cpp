// Long runs of the message bridge: native producers that make numbered, self-checking
// records from (count, seed) and push them without the interpreter lock, and a native
// callable that checks every record it is given. Neither side keeps a list of records,
// so ten million of them cost Python nothing beyond the bridge's own work.
//
// A record of length 0 carries nothing; every other one is at least kHeader bytes: its
// sequence number, then bytes derived from the number and the length (checked_records.hpp). The
// length of record n is a function of (seed, n), so a checker that sees every record
// knows the length to expect next, empty records included.
#include <Python.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <zorva/quillane.hpp>

#include "bridge_object.hpp"
#include "consumer.hpp"
#include "checked_records.hpp"

namespace {

namespace ql = zorva::quillane;
namespace q = zorva::spsc_queue;

constexpr std::size_t kHeader = 16;
// A producer that cannot store a record for this long gives up: no run waits unbounded.
constexpr auto kStall = std::chrono::seconds(30);

using zorva::test::fill_record;
using zorva::test::intact;
using zorva::test::record_len;
using zorva::test::record_seq;

// Which lengths the records of a run have: mostly spread over [kHeader, max_len], with
// the bounds themselves and (when `empties`) records of length 0 at fixed intervals.
struct Shape {
    std::uint64_t seed = 0;
    std::size_t max_len = kHeader;
    bool empties = true;

    std::size_t length(std::uint64_t seq) const noexcept {
        if (empties && seq % 97 == 13) return 0;
        if (seq % 89 == 7) return max_len;
        if (seq % 83 == 5) return kHeader;
        return record_len(seq, kHeader, max_len, seed);
    }
};

// Record `seq` of the run, into out.
void make_record(const Shape& shape, std::uint64_t seq, std::string& out) {
    out.resize(shape.length(seq));
    if (!out.empty()) fill_record(seq, out.data(), out.size());
}

// Checks the records of one run as they arrive. `lossless`: every record, in order.
// Otherwise (a queue that overwrites) records may be missing, but those that arrive are
// whole and their numbers increase. Not thread-safe: one consumer calls it.
struct Verifier {
    Shape shape;
    bool lossless = true;
    std::uint64_t next = 0;  // the number expected (lossless), or the least acceptable
    std::uint64_t count = 0;
    std::uint64_t empty = 0;
    std::uint64_t bytes = 0;
    std::uint64_t errors = 0;
    std::string first_error;

    void fail(const std::string& what) {
        if (errors++ == 0) first_error = "record " + std::to_string(count) + ": " + what;
    }

    void check(const char* data, std::size_t len) {
        bytes += len;
        if (len == 0) {
            ++empty;
            if (!lossless || shape.length(next) != 0) {
                fail("empty, expected number " + std::to_string(next));
            } else {
                ++next;
            }
            ++count;
            return;
        }
        if (len < kHeader) {
            fail("torn: " + std::to_string(len) + " bytes");
            ++count;
            return;
        }
        const std::uint64_t seq = record_seq(data);
        if (len != shape.length(seq)) {
            fail("number " + std::to_string(seq) + " with " + std::to_string(len) + " bytes, expected " +
                 std::to_string(shape.length(seq)));
        } else if (!intact(data, len, seq)) {
            fail("number " + std::to_string(seq) + ": contents differ");
        } else if (lossless ? seq != next : seq < next) {
            fail("number " + std::to_string(seq) + ", expected " + (lossless ? "" : "at least ") +
                 std::to_string(next));
        }
        next = seq + 1;
        ++count;
    }
};

void pause_for(long delay_ns) {
    if (delay_ns <= 0) return;
    // Short delays are spun: a sleep of a few microseconds lasts far longer.
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(delay_ns);
    if (delay_ns >= 100000) {
        std::this_thread::sleep_until(until);
        return;
    }
    while (std::chrono::steady_clock::now() < until) {
    }
}

// ---- RecordChecker: a callback for the dispatchers ----

struct CheckerObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Verifier* verifier;   // owned
    int awaitable;        // calls answer self, whose await finishes at once
    long delay_ns;        // spent after each record, without the lock
};

PyTypeObject* checker_type = nullptr;  // made at first use, kept for the process

// checker(record): checks one record. Needs the lock (released during the delay).
PyObject* checker_call(PyObject* obj, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    auto* self = reinterpret_cast<CheckerObject*>(obj);
    if (PyVectorcall_NARGS(nargsf) != 1 || (kwnames && PyTuple_GET_SIZE(kwnames) != 0)) {
        PyErr_SetString(PyExc_TypeError, "RecordChecker takes one record");
        return nullptr;
    }
    PyObject* record = args[0];
    if (!PyBytes_CheckExact(record)) {
        PyErr_Format(PyExc_TypeError, "expected bytes, got %.200s", Py_TYPE(record)->tp_name);
        return nullptr;
    }
    self->verifier->check(PyBytes_AS_STRING(record), static_cast<std::size_t>(PyBytes_GET_SIZE(record)));
    if (self->delay_ns > 0) {
        Py_BEGIN_ALLOW_THREADS
        pause_for(self->delay_ns);
        Py_END_ALLOW_THREADS
    }
    return Py_NewRef(self->awaitable ? obj : Py_None);
}

// await checker: done at once, with the result None.
PyObject* checker_await(PyObject*) {
    PyObject* empty = PyTuple_New(0);
    if (!empty) return nullptr;
    PyObject* iterator = PyObject_GetIter(empty);
    Py_DECREF(empty);
    return iterator;
}

void checker_dealloc(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    delete reinterpret_cast<CheckerObject*>(obj)->verifier;
    type->tp_free(obj);
    Py_DECREF(type);
}

template <std::uint64_t Verifier::* Field>
PyObject* get_counter(PyObject* obj, void*) {
    return PyLong_FromUnsignedLongLong(reinterpret_cast<CheckerObject*>(obj)->verifier->*Field);
}

PyObject* get_first_error(PyObject* obj, void*) {
    const Verifier& v = *reinterpret_cast<CheckerObject*>(obj)->verifier;
    if (v.errors == 0) Py_RETURN_NONE;
    return PyUnicode_FromStringAndSize(v.first_error.data(), static_cast<Py_ssize_t>(v.first_error.size()));
}

PyGetSetDef checker_getset[] = {
    {"count", get_counter<&Verifier::count>, nullptr, "records checked", nullptr},
    {"next", get_counter<&Verifier::next>, nullptr, "the number after the last one seen", nullptr},
    {"empty", get_counter<&Verifier::empty>, nullptr, "records of length 0", nullptr},
    {"bytes", get_counter<&Verifier::bytes>, nullptr, "bytes checked", nullptr},
    {"errors", get_counter<&Verifier::errors>, nullptr, "records that failed a check", nullptr},
    {"first_error", get_first_error, nullptr, "what the first failed check found, or None", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef checker_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(CheckerObject, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot checker_slots[] = {
    {Py_tp_doc, const_cast<char*>("RecordChecker: checks the records of a stress run as it is called with them")},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_dealloc, reinterpret_cast<void*>(checker_dealloc)},
    {Py_tp_getset, checker_getset},
    {Py_tp_members, checker_members},
    {Py_am_await, reinterpret_cast<void*>(checker_await)},
    {0, nullptr},
};

PyType_Spec checker_spec = {"zorva_test_consumer.RecordChecker", sizeof(CheckerObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL, checker_slots};

bool valid_shape(const Shape& shape) {
    if (shape.max_len < kHeader) {
        PyErr_Format(PyExc_ValueError, "max_len must be at least %zu", kHeader);
        return false;
    }
    return true;
}

// record_checker(seed, max_len, lossless=True, awaitable=False, delay_ns=0) -> checker.
// Lossless checkers expect the records of stress_produce(..., empties=True), the others
// those of empties=False.
PyObject* record_checker(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"seed", "max_len", "lossless", "awaitable", "delay_ns", nullptr};
    unsigned long long seed;
    Py_ssize_t max_len;
    int lossless = 1, awaitable = 0;
    long delay_ns = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Kn|ppl", const_cast<char**>(keywords), &seed, &max_len,
                                     &lossless, &awaitable, &delay_ns)) {
        return nullptr;
    }
    Shape shape{seed, static_cast<std::size_t>(max_len < 0 ? 0 : max_len), lossless != 0};
    if (!valid_shape(shape)) return nullptr;
    if (!checker_type) {
        checker_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&checker_spec));
        if (!checker_type) return nullptr;
    }
    auto* self = PyObject_New(CheckerObject, checker_type);
    if (!self) return nullptr;
    self->vectorcall = checker_call;
    self->verifier = new Verifier{};
    self->verifier->shape = shape;
    self->verifier->lossless = lossless != 0;
    self->awaitable = awaitable;
    self->delay_ns = delay_ns;
    return reinterpret_cast<PyObject*>(self);
}

// ---- targets: the push routine of a dispatcher or a Flumet ----

using PushFn = int (*)(PyObject* target, const char* data, std::size_t len);

struct Target {
    PushFn push = nullptr;
    q::SPSCQueueObject* queue = nullptr;  // borrowed from the target, which the caller keeps
};


// The push_fn of a SyncDispatcher, an AsyncDispatcher or a Flumet. Needs the lock; false
// with an exception set for anything else, or for one whose __init__ did not run.
bool target_of(PyObject* obj, Target& out) {
    PyObject* queue = nullptr;
    const void* sync = ql::import_sync_dispatcher_vtable();
    const void* async = sync ? ql::import_async_dispatcher_vtable() : nullptr;
    const void* flumet = async ? ql::import_flumet_vtable() : nullptr;
    if (!flumet) return false;
    if (is_bridge_object(obj, "SyncDispatcher", sync) == 1) {
        out.push = [](PyObject* o, const char* d, std::size_t n) {
            auto* self = reinterpret_cast<ql::SyncDispatcherObject*>(o);
            return self->push_fn(self, d, n);
        };
        queue = reinterpret_cast<ql::SyncDispatcherObject*>(obj)->_q;
    } else if (is_bridge_object(obj, "AsyncDispatcher", async) == 1) {
        out.push = [](PyObject* o, const char* d, std::size_t n) {
            auto* self = reinterpret_cast<ql::AsyncDispatcherObject*>(o);
            return self->push_fn(self, d, n);
        };
        queue = reinterpret_cast<ql::AsyncDispatcherObject*>(obj)->_q;
    } else if (is_bridge_object(obj, "Flumet", flumet) == 1) {
        out.push = [](PyObject* o, const char* d, std::size_t n) {
            auto* self = reinterpret_cast<ql::FlumetObject*>(o);
            return self->push_fn(self, d, n);
        };
        queue = reinterpret_cast<ql::FlumetObject*>(obj)->_q;
    } else {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "expected a SyncDispatcher, AsyncDispatcher or Flumet");
        return false;
    }
    if (queue == Py_None) {
        PyErr_SetString(PyExc_ValueError, "the target has no queue: its __init__ did not run");
        return false;
    }
    out.queue = reinterpret_cast<q::SPSCQueueObject*>(queue);
    return true;
}

// ---- producers ----

constexpr const char kProducerCapsule[] = "zorva_test_consumer.stress_producer";

struct Producer {
    Target target;
    PyObject* keep = nullptr;   // owned: the target, alive until the thread is joined
    PyObject* queue = nullptr;  // owned: the target's queue at the start
    Shape shape;
    long long count = 0;        // < 0: until a push is refused
    bool retry = true;          // retry a full queue; otherwise count the refusal and go on
    bool close_when_done = false;
    std::atomic<bool> stop{false};
    std::thread thread;
    std::atomic<std::uint64_t> stored{0};  // written by the thread only
    // Written by the thread before `done`.
    std::uint64_t full = 0;     // refusals of a full queue, without retry
    int last = q::kOk;          // the refusal that ended the run, or kOk
    bool stalled = false;       // gave up on a full queue after kStall
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;

    void run() noexcept {
        const q::SPSCQueueVTable* queue_table = target.queue->vtab;
        std::string record;
        for (std::uint64_t seq = 0; count < 0 || seq < static_cast<std::uint64_t>(count); ++seq) {
            if (stop.load(std::memory_order_relaxed)) break;
            make_record(shape, seq, record);
            int result;
            auto since = std::chrono::steady_clock::now();
            for (unsigned tries = 1;; ++tries) {
                result = target.push(keep, record.data(), record.size());
                if (result != q::kFull || !retry) break;
                if (tries % 1024 == 0) {
                    if (stop.load(std::memory_order_relaxed)) break;
                    if (std::chrono::steady_clock::now() - since > kStall) {
                        stalled = true;
                        break;
                    }
                }
                std::this_thread::yield();
            }
            if (result == q::kOk) {
                stored.store(stored.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            } else if (result == q::kFull && !retry) {
                ++full;
            } else {
                if (result != q::kFull) last = result;
                break;
            }
        }
        // Lets a consumer waiting in pop drain the queue and return.
        if (close_when_done) queue_table->close(target.queue);
        std::lock_guard lock(mutex);
        done = true;
        cv.notify_all();
    }
};

// Stops the thread, waits for it and drops what it held. Needs the lock (released while
// waiting: the thread never takes it).
void destroy_producer(Producer* p) {
    p->stop.store(true);
    if (p->thread.joinable()) {
        Py_BEGIN_ALLOW_THREADS
        p->thread.join();
        Py_END_ALLOW_THREADS
    }
    Py_XDECREF(p->keep);
    Py_XDECREF(p->queue);
    delete p;
}

void producer_capsule_destructor(PyObject* capsule) {
    auto* p = static_cast<Producer*>(PyCapsule_GetPointer(capsule, kProducerCapsule));
    if (!p) {
        PyErr_Clear();
        return;
    }
    destroy_producer(p);
}

// A producer for `target` with its thread not yet started; null with an exception set.
Producer* new_producer(PyObject* target, long long count, const Shape& shape, bool retry) {
    Target t;
    if (!valid_shape(shape) || !target_of(target, t)) return nullptr;
    auto* p = new Producer;
    p->target = t;
    p->keep = Py_NewRef(target);
    p->queue = Py_NewRef(reinterpret_cast<PyObject*>(t.queue));
    p->shape = shape;
    p->count = count;
    p->retry = retry;
    return p;
}

bool start_thread(Producer* p) {
    try {
        p->thread = std::thread([p] { p->run(); });
        return true;
    } catch (const std::system_error& e) {
        PyErr_Format(PyExc_RuntimeError, "no thread: %s", e.what());
        return false;
    }
}

// stress_produce(target, count, seed, max_len, empties=True, retry=True) -> handle.
// A native thread pushes records 0..count-1 (all of them while count < 0) through the
// target's push_fn without the lock, until one is refused otherwise than for a full
// queue (closed, say); a full queue is retried (for up to 30 s without progress) or,
// without `retry`, counted and skipped. The handle keeps the target alive; dropping it
// stops the thread and waits for it.
PyObject* stress_produce(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"target", "count", "seed", "max_len", "empties", "retry", nullptr};
    PyObject* target;
    long long count;
    unsigned long long seed;
    Py_ssize_t max_len;
    int empties = 1, retry = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OLKn|pp", const_cast<char**>(keywords), &target, &count, &seed,
                                     &max_len, &empties, &retry)) {
        return nullptr;
    }
    Producer* p = new_producer(target, count, Shape{seed, static_cast<std::size_t>(max_len < 0 ? 0 : max_len),
                                                    empties != 0}, retry != 0);
    if (!p) return nullptr;
    if (!start_thread(p)) {
        destroy_producer(p);
        return nullptr;
    }
    PyObject* capsule = PyCapsule_New(p, kProducerCapsule, producer_capsule_destructor);
    if (!capsule) destroy_producer(p);
    return capsule;
}

PyObject* producer_results(Producer* p) {
    return Py_BuildValue("{s:K,s:K,s:i,s:N}", "stored", static_cast<unsigned long long>(p->stored.load()), "full",
                         static_cast<unsigned long long>(p->full), "result", p->last, "stalled",
                         PyBool_FromLong(p->stalled));
}

// Waits up to timeout seconds for the thread to finish, with the lock released.
bool wait_done(Producer* p, double timeout) {
    bool done;
    Py_BEGIN_ALLOW_THREADS
    std::unique_lock lock(p->mutex);
    done = p->cv.wait_for(lock, std::chrono::duration<double>(timeout), [p] { return p->done; });
    Py_END_ALLOW_THREADS
    if (done && p->thread.joinable()) {
        Py_BEGIN_ALLOW_THREADS
        p->thread.join();
        Py_END_ALLOW_THREADS
    }
    return done;
}

// stress_join(handle, timeout=60) -> {stored, full, result, stalled}; TimeoutError when
// the thread is still pushing after `timeout` seconds.
PyObject* stress_join(PyObject*, PyObject* args) {
    PyObject* capsule;
    double timeout = 60;
    if (!PyArg_ParseTuple(args, "O|d", &capsule, &timeout)) return nullptr;
    auto* p = static_cast<Producer*>(PyCapsule_GetPointer(capsule, kProducerCapsule));
    if (!p) return nullptr;
    if (!wait_done(p, timeout)) return PyErr_Format(PyExc_TimeoutError, "the producer is still pushing");
    return producer_results(p);
}

// stress_stored(handle) -> records stored so far (exact once the thread is done).
PyObject* stress_stored(PyObject*, PyObject* capsule) {
    auto* p = static_cast<Producer*>(PyCapsule_GetPointer(capsule, kProducerCapsule));
    if (!p) return nullptr;
    return PyLong_FromUnsignedLongLong(p->stored.load(std::memory_order_relaxed));
}

// flumet_stress(f, count, seed, max_len, lossless=True, retry=True, delay_ns=0,
// timeout=600, late=False) -> {stored, full, result, stalled, count, empty, bytes,
// errors, first_error}. A native thread pushes `count` records through push_fn (as
// stress_produce does, with empties when lossless) and then closes the queue; this
// thread pops them through pop_fn and release_fn and checks each, until the queue is
// closed and drained. Both run without the lock. `late`: this thread starts popping only
// once the producer is done, so a queue of fewer than `count` records must fall behind.
PyObject* flumet_stress(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"flumet", "count", "seed", "max_len", "lossless", "retry", "delay_ns",
                                     "timeout", "late", nullptr};
    PyObject* obj;
    long long count;
    unsigned long long seed;
    Py_ssize_t max_len;
    int lossless = 1, retry = 1, late = 0;
    long delay_ns = 0;
    double timeout = 600;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OLKn|ppldp", const_cast<char**>(keywords), &obj, &count,
                                     &seed, &max_len, &lossless, &retry, &delay_ns, &timeout, &late)) {
        return nullptr;
    }
    if (count < 0) return PyErr_Format(PyExc_ValueError, "count must not be negative");
    const ql::FlumetVTable* table = ql::import_flumet_vtable();
    if (!table) return nullptr;
    if (is_bridge_object(obj, "Flumet", table) != 1) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "expected a Flumet");
        return nullptr;
    }
    const Shape shape{seed, static_cast<std::size_t>(max_len < 0 ? 0 : max_len), lossless != 0};
    Producer* p = new_producer(obj, count, shape, retry != 0);
    if (!p) return nullptr;
    p->close_when_done = true;
    auto* f = reinterpret_cast<ql::FlumetObject*>(obj);
    Verifier verifier;
    verifier.shape = shape;
    verifier.lossless = lossless != 0;
    int ended = q::kOk;
    if (!start_thread(p)) {
        destroy_producer(p);
        return nullptr;
    }
    Py_BEGIN_ALLOW_THREADS
    if (late) {
        std::unique_lock lock(p->mutex);
        p->cv.wait_for(lock, std::chrono::duration<double>(timeout), [p] { return p->done; });
    }
    for (;;) {
        const char* data = nullptr;
        std::size_t len = 0;
        ended = f->pop_fn(f, &data, &len);
        if (ended != q::kOk) break;
        verifier.check(data, len);
        pause_for(delay_ns);
        f->release_fn(f);
    }
    Py_END_ALLOW_THREADS
    if (!wait_done(p, timeout)) {
        destroy_producer(p);
        return PyErr_Format(PyExc_TimeoutError, "the producer is still pushing");
    }
    PyObject* result = producer_results(p);
    destroy_producer(p);
    if (!result) return nullptr;
    PyObject* first = verifier.errors ? PyUnicode_FromString(verifier.first_error.c_str()) : Py_NewRef(Py_None);
    PyObject* checked = first ? Py_BuildValue("{s:K,s:K,s:K,s:K,s:K,s:i,s:N}", "count",
                                              static_cast<unsigned long long>(verifier.count), "empty",
                                              static_cast<unsigned long long>(verifier.empty), "bytes",
                                              static_cast<unsigned long long>(verifier.bytes), "errors",
                                              static_cast<unsigned long long>(verifier.errors), "next",
                                              static_cast<unsigned long long>(verifier.next), "pop_result", ended,
                                              "first_error", first)
                              : nullptr;
    if (!checked || PyDict_Update(result, checked) < 0) {
        Py_XDECREF(checked);
        Py_DECREF(result);
        return nullptr;
    }
    Py_DECREF(checked);
    return result;
}

}  // namespace

PyMethodDef quillane_stress_methods[] = {
    {"record_checker", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(record_checker)),
     METH_VARARGS | METH_KEYWORDS, "record_checker(seed, max_len, lossless=True, awaitable=False, delay_ns=0)"},
    {"stress_produce", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stress_produce)),
     METH_VARARGS | METH_KEYWORDS, "stress_produce(target, count, seed, max_len, empties=True, retry=True) -> handle"},
    {"stress_join", stress_join, METH_VARARGS, "stress_join(handle, timeout=60) -> results"},
    {"stress_stored", stress_stored, METH_O, "stress_stored(handle) -> records stored so far"},
    {"flumet_stress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(flumet_stress)),
     METH_VARARGS | METH_KEYWORDS,
     "flumet_stress(f, count, seed, max_len, lossless=True, retry=True, delay_ns=0, timeout=600, late=False) "
     "-> results"},
    {nullptr, nullptr, 0, nullptr},
};
