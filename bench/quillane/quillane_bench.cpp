// Native side of the message-bridge benchmark: a producer thread that pushes timestamped
// records through a SyncDispatcher's push routine (as another package's module would,
// through <zorva/quillane.hpp> only), a native callback that records delivery times, and
// the three baselines that hand records to Python without the bridge.
//
// A record is `size` bytes: the push time (CLOCK_MONOTONIC ns) and a sequence number,
// then padding.
#include <Python.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>
#include <zorva/quillane.hpp>

namespace {

namespace ql = zorva::quillane;

std::int64_t now_ns() noexcept {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void stamp(char* record, std::uint64_t seq) noexcept {
    const std::int64_t t = now_ns();
    std::memcpy(record, &t, 8);
    std::memcpy(record + 8, &seq, 8);
}

// ---- the receiving side: one run at a time ----
struct Received {
    std::uint64_t count = 0;
    std::uint64_t out_of_order = 0;
    std::int64_t last_ns = 0;
    std::vector<std::int64_t> latencies;  // kept only when asked for
    bool keep_latencies = false;
    // CPU time of the thread that runs the callback, at the first and the last record
    // (read only with keep_latencies: the read is a system call).
    std::int64_t cpu_first = 0, cpu_last = 0, first_ns = 0;
};
Received received;

// record(b): the callback. Called with the interpreter lock.
PyObject* record(PyObject*, PyObject* obj) {
    char* data;
    Py_ssize_t len;
    if (PyBytes_AsStringAndSize(obj, &data, &len) < 0) return nullptr;
    const std::int64_t now = now_ns();
    std::int64_t sent = 0;
    std::uint64_t seq = 0;
    if (len >= 16) {
        std::memcpy(&sent, data, 8);
        std::memcpy(&seq, data + 8, 8);
    }
    if (seq != received.count) ++received.out_of_order;
    if (received.keep_latencies) {
        received.latencies.push_back(now - sent);
        timespec cpu;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
        received.cpu_last = std::int64_t{cpu.tv_sec} * 1'000'000'000 + cpu.tv_nsec;
        if (received.count == 0) {
            received.cpu_first = received.cpu_last;
            received.first_ns = now;
        }
    }
    ++received.count;
    received.last_ns = now;
    Py_RETURN_NONE;
}

// reset(keep_latencies)
PyObject* reset(PyObject*, PyObject* arg) {
    received = Received{};
    received.keep_latencies = PyObject_IsTrue(arg) == 1;
    Py_RETURN_NONE;
}

PyObject* percentile_of(std::vector<std::int64_t>& v, double p) {
    if (v.empty()) Py_RETURN_NONE;
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
    return PyLong_FromLongLong(v[i]);
}

// results() -> (count, out_of_order, last_ns, latency p50, p99, p99.9, consumer CPU
// seconds per second between the first and the last record or None)
PyObject* results(PyObject*, PyObject*) {
    PyObject* cpu = Py_NewRef(Py_None);
    if (received.keep_latencies && received.last_ns > received.first_ns) {
        Py_DECREF(cpu);
        cpu = PyFloat_FromDouble(static_cast<double>(received.cpu_last - received.cpu_first) /
                                 static_cast<double>(received.last_ns - received.first_ns));
    }
    return Py_BuildValue("(KKLNNNN)", static_cast<unsigned long long>(received.count),
                         static_cast<unsigned long long>(received.out_of_order), static_cast<long long>(received.last_ns),
                         percentile_of(received.latencies, 0.5), percentile_of(received.latencies, 0.99),
                         percentile_of(received.latencies, 0.999), cpu);
}

// The cost of reading the clock twice, taken off every timed push.
std::int64_t clock_overhead() {
    std::vector<std::int64_t> d(10001);
    for (auto& x : d) {
        const std::int64_t a = now_ns();
        x = now_ns() - a;
    }
    std::sort(d.begin(), d.end());
    return d[d.size() / 2];
}

// produce(dispatcher, count, size, gap_ns, time_pushes) -> (start_ns, end_ns, median push ns, full retries)
// A native thread pushes `count` records through the push_fn of a SyncDispatcher or an
// AsyncDispatcher, `gap_ns` apart (0: as fast as it can, retrying while full); this thread
// waits for it with the lock released.
PyObject* produce(PyObject*, PyObject* args) {
    PyObject* obj;
    unsigned long long count;
    Py_ssize_t size;
    long long gap_ns;
    int time_pushes;
    if (!PyArg_ParseTuple(args, "OKnLp", &obj, &count, &size, &gap_ns, &time_pushes)) return nullptr;
    if (size < 16) return PyErr_Format(PyExc_ValueError, "records carry 16 bytes at least");
    const ql::SyncDispatcherVTable* sync_table = ql::import_sync_dispatcher_vtable();
    const ql::AsyncDispatcherVTable* async_table = sync_table ? ql::import_async_dispatcher_vtable() : nullptr;
    if (!async_table) return nullptr;
    const void* table = *reinterpret_cast<const void* const*>(reinterpret_cast<char*>(obj) + sizeof(PyObject));
    int (*push)(PyObject*, const char*, std::size_t) = nullptr;
    if (table == sync_table) {
        push = [](PyObject* o, const char* data, std::size_t len) {
            auto* d = reinterpret_cast<ql::SyncDispatcherObject*>(o);
            return d->push_fn(d, data, len);
        };
    } else if (table == async_table) {
        push = [](PyObject* o, const char* data, std::size_t len) {
            auto* d = reinterpret_cast<ql::AsyncDispatcherObject*>(o);
            return d->push_fn(d, data, len);
        };
    } else {
        return PyErr_Format(PyExc_TypeError, "expected a SyncDispatcher or an AsyncDispatcher");
    }
    std::int64_t start = 0, end = 0, median = 0;
    std::uint64_t retries = 0;
    Py_BEGIN_ALLOW_THREADS
    std::thread producer([&] {
        const std::int64_t overhead = time_pushes ? clock_overhead() : 0;
        std::vector<char> buffer(static_cast<std::size_t>(size), 'x');
        std::vector<std::int64_t> costs;
        if (time_pushes) costs.reserve(count);
        start = now_ns();
        std::int64_t next = start;
        for (std::uint64_t seq = 0; seq < count; ++seq) {
            if (gap_ns > 0) {
                next += gap_ns;
                while (now_ns() < next) {
                }
            }
            for (;;) {
                stamp(buffer.data(), seq);
                const std::int64_t before = time_pushes ? now_ns() : 0;
                const int result = push(obj, buffer.data(), buffer.size());
                if (time_pushes) {
                    const std::int64_t cost = now_ns() - before - overhead;
                    if (result > 0) costs.push_back(cost < 0 ? 0 : cost);
                }
                if (result > 0) break;
                ++retries;
                std::this_thread::yield();
            }
        }
        end = now_ns();
        if (!costs.empty()) {
            std::nth_element(costs.begin(), costs.begin() + costs.size() / 2, costs.end());
            median = costs[costs.size() / 2];
        }
    });
    producer.join();
    Py_END_ALLOW_THREADS
    return Py_BuildValue("(LLLK)", static_cast<long long>(start), static_cast<long long>(end),
                         static_cast<long long>(median), static_cast<unsigned long long>(retries));
}

// ---- baselines ----

enum class Handoff { thread_state, gil_state, simple_queue };

// A native thread makes each record a bytes object and hands it to Python: calls
// `target(b)` itself (A: one thread state kept, lock taken per record; B:
// PyGILState_Ensure/Release per record), or puts it into a queue.SimpleQueue (C: `target`
// is its put method; a Python thread reads it). Returns (start_ns, end_ns).
PyObject* baseline(PyObject*, PyObject* args) {
    int which;
    PyObject* target;
    unsigned long long count;
    Py_ssize_t size;
    long long gap_ns;
    if (!PyArg_ParseTuple(args, "iOKnL", &which, &target, &count, &size, &gap_ns)) return nullptr;
    const auto handoff = static_cast<Handoff>(which);
    PyInterpreterState* interp = PyInterpreterState_Get();
    std::int64_t start = 0, end = 0;
    bool failed = false;
    Py_INCREF(target);
    Py_BEGIN_ALLOW_THREADS
    std::thread producer([&] {
        std::vector<char> buffer(static_cast<std::size_t>(size), 'x');
        PyThreadState* ts = handoff == Handoff::gil_state ? nullptr : PyThreadState_New(interp);
        start = now_ns();
        std::int64_t next = start;
        for (std::uint64_t seq = 0; seq < count && !failed; ++seq) {
            if (gap_ns > 0) {
                next += gap_ns;
                while (now_ns() < next) {
                }
            }
            stamp(buffer.data(), seq);
            PyGILState_STATE gil{};
            if (ts) {
                PyEval_RestoreThread(ts);
            } else {
                gil = PyGILState_Ensure();
            }
            PyObject* bytes = PyBytes_FromStringAndSize(buffer.data(), size);
            PyObject* result = bytes ? PyObject_CallOneArg(target, bytes) : nullptr;
            if (!result) {
                PyErr_Print();
                failed = true;
            }
            Py_XDECREF(result);
            Py_XDECREF(bytes);
            if (ts) {
                PyEval_SaveThread();
            } else {
                PyGILState_Release(gil);
            }
        }
        end = now_ns();
        if (ts) {
            PyEval_RestoreThread(ts);
            PyThreadState_Clear(ts);
            PyThreadState_DeleteCurrent();
        }
    });
    producer.join();
    Py_END_ALLOW_THREADS
    Py_DECREF(target);
    if (failed) return PyErr_Format(PyExc_RuntimeError, "the baseline's handoff failed");
    return Py_BuildValue("(LL)", static_cast<long long>(start), static_cast<long long>(end));
}

// bare_sendto(count) -> median ns of one 1-byte sendto from a UDP socket to itself on
// the loopback, the floor of a socket-mode push.
PyObject* bare_sendto(PyObject*, PyObject* arg) {
    const unsigned long long count = PyLong_AsUnsignedLongLong(arg);
    if (PyErr_Occurred()) return nullptr;
    std::int64_t median = 0;
    Py_BEGIN_ALLOW_THREADS
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::int64_t overhead = clock_overhead();
    std::vector<std::int64_t> costs(count);
    const char byte = 1;
    char sink[16];
    for (auto& cost : costs) {
        const std::int64_t before = now_ns();
        (void)::sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        cost = now_ns() - before - overhead;
        // Keep the receive buffer from filling, outside the timed part.
        (void)::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    }
    ::close(fd);
    std::nth_element(costs.begin(), costs.begin() + costs.size() / 2, costs.end());
    median = costs.empty() ? 0 : costs[costs.size() / 2];
    Py_END_ALLOW_THREADS
    return PyLong_FromLongLong(median);
}

PyObject* monotonic_ns(PyObject*, PyObject*) { return PyLong_FromLongLong(now_ns()); }

PyMethodDef methods[] = {
    {"record", record, METH_O, "record(b): the callback; keeps delivery times"},
    {"reset", reset, METH_O, "reset(keep_latencies)"},
    {"results", results, METH_NOARGS, "results() -> (count, out_of_order, last_ns, p50, p99, p999, cpu)"},
    {"produce", produce, METH_VARARGS, "produce(d, count, size, gap_ns, time_pushes) -> (start, end, median, retries)"},
    {"baseline", baseline, METH_VARARGS, "baseline(which, target, count, size, gap_ns) -> (start, end)"},
    {"bare_sendto", bare_sendto, METH_O, "bare_sendto(count) -> median ns"},
    {"monotonic_ns", monotonic_ns, METH_NOARGS, "monotonic_ns() -> the records' clock"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "zorva_quillane_bench", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_zorva_quillane_bench(void) { return PyModule_Create(&definition); }
