"""Message bridge: records from a native thread to a Python callback.

Throughput: a native producer pushes RECORDS records of 64 bytes as fast as it can; the
figures are the delivery rate (records/s reaching the callback) and the producer's median
cost per successful push while the consumer is busy. Latency: the producer paces its
records at 1 000, 20 000 and 100 000 records/s for SECONDS each; the figures are p50, p99
and p99.9 of the time from push to callback, and the CPU time that the consumer thread
spends per second of the run. Contenders:

- SyncDispatcher in socket mode (the default: try_push, and a wake-up datagram only while
  the consumer may sleep), the same with the latency option poll_us=POLL_US, and in
  queue-wait mode (the queue's own waiting pop); its producer never takes the interpreter
  lock;
- baseline A: a native thread that keeps one thread state and calls the callback itself,
  taking the lock per record;
- baseline B: the same with PyGILState_Ensure/Release per record;
- baseline C: a native thread that puts each record into a queue.SimpleQueue (one thread
  state kept), read by a Python thread that calls the callback.

Every contender uses the same callback, a native function that notes the delivery time.
The contenders take turns in each of ROUNDS rounds (the order rotating); the tables give
the median over the rounds and the spread (lowest-highest), and ratios are medians of the
per-round ratios. Against a build without the latency option its contender is left out.

    tools/dev bench     (or: tools/dev install && tools/dev run build/venv/bin/python bench/quillane/bench_quillane.py [records] [rounds])
"""
import pathlib
import queue
import statistics
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "build" / "bench" / "bench-modules"))

import zorva_quillane_bench as native  # noqa: E402
from zorva.utils.quillane.quillane import SyncDispatcher  # noqa: E402
from rounds import rotated, spread  # noqa: E402

RECORDS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
RATES = [1_000, 20_000, 100_000]
SECONDS = 2.0
POLL_US = 50
SIZE = 64


def has_poll_option():
    try:
        SyncDispatcher(print, poll_us=0)
    except TypeError:
        return False
    return True


def wait_for(count, timeout=120.0):
    deadline = time.monotonic() + timeout
    while native.results()[0] < count:
        if time.monotonic() > deadline:
            raise RuntimeError(f"only {native.results()[0]} of {count} records arrived")
        time.sleep(0.002)


def check(count):
    received, out_of_order, last_ns, p50, p99, p999, cpu = native.results()
    if received != count or out_of_order:
        raise RuntimeError(f"{received} records, {out_of_order} out of order")
    return last_ns, (p50, p99, p999, cpu)


def dispatcher(nonblocking, **options):
    def run(count, gap_ns, keep_latencies):
        native.reset(keep_latencies)
        d = SyncDispatcher(native.record, capacity=65536, slot_size=SIZE, nonblocking=nonblocking, detach=False,
                           **options)
        d.setup()
        try:
            start, _, push_ns, _ = native.produce(d, count, SIZE, gap_ns, True)
            wait_for(count)
        finally:
            d.close()
        last_ns, latency = check(count)
        return start, last_ns, push_ns, latency
    return run


def direct(which):
    def run(count, gap_ns, keep_latencies):
        native.reset(keep_latencies)
        start, _ = native.baseline(which, native.record, count, SIZE, gap_ns)
        last_ns, latency = check(count)
        return start, last_ns, None, latency
    return run


def simple_queue(count, gap_ns, keep_latencies):
    native.reset(keep_latencies)
    q = queue.SimpleQueue()

    def reader():
        get, record = q.get, native.record
        while (item := get()) is not None:
            record(item)

    thread = threading.Thread(target=reader)
    thread.start()
    start, _ = native.baseline(2, q.put, count, SIZE, gap_ns)
    q.put(None)
    thread.join()
    last_ns, latency = check(count)
    return start, last_ns, None, latency


SOCKET = "SyncDispatcher, socket mode"
SOCKET_POLL = f"SyncDispatcher, socket, poll_us={POLL_US}"
QUEUE_WAIT = "SyncDispatcher, queue-wait mode"
QUEUE_WAIT_POLL = f"SyncDispatcher, queue-wait, poll_us={POLL_US}"
BASE_A = "A: thread state kept, lock per record"
BASE_B = "B: PyGILState_Ensure per record"
BASE_C = "C: queue.SimpleQueue + Python thread"


def contenders():
    rows = [(SOCKET, dispatcher(True))]
    if has_poll_option():
        rows.append((SOCKET_POLL, dispatcher(True, poll_us=POLL_US)))
    rows.append((QUEUE_WAIT, dispatcher(False)))
    if has_poll_option():
        rows.append((QUEUE_WAIT_POLL, dispatcher(False, poll_us=POLL_US)))
    rows += [(BASE_A, direct(0)), (BASE_B, direct(1)), (BASE_C, simple_queue)]
    return rows


def throughput(runs):
    rates = {name: [] for name, _ in runs}
    pushes = {name: [] for name, _ in runs}
    for r in range(ROUNDS):
        for name, run in rotated(runs, r):
            start, last, push_ns, _ = run(RECORDS, 0, False)
            rates[name].append(RECORDS / ((last - start) / 1e9))
            pushes[name].append(push_ns)
    print(f"throughput: {RECORDS} records of {SIZE} bytes, {ROUNDS} interleaved rounds; median [lowest-highest]")
    print(f"{'contender':40} {'M records/s':>22} {'x A':>18} {'x queue-wait':>18} {'push ns':>16}")
    for name, _ in runs:
        x_a = [a / b for a, b in zip(rates[name], rates[BASE_A])]
        x_q = [a / b for a, b in zip(rates[name], rates[QUEUE_WAIT])]
        push = spread(pushes[name], fmt="{:.0f}") if pushes[name][0] is not None else "-"
        print(f"{name:40} {spread(rates[name], 1e6, '{:.2f}'):>22} {spread(x_a, fmt='{:.2f}'):>18} "
              f"{spread(x_q, fmt='{:.2f}'):>18} {push:>16}")
    print(f"{'one bare 1-byte sendto':40} {'':22} {'':18} {'':18} {native.bare_sendto(100_000):16d}")
    return rates, pushes


def latency(runs):
    table = {(name, rate): [] for name, _ in runs for rate in RATES}
    for r in range(ROUNDS):
        for rate in RATES:
            count = int(rate * SECONDS)
            for name, run in rotated(runs, r):
                _, _, _, figures = run(count, 1_000_000_000 // rate, True)
                table[name, rate].append(figures)
    print(f"latency, push to callback, records paced for {SECONDS:.0f} s; median [lowest-highest] of {ROUNDS} rounds")
    print(f"{'contender':40} {'rate/s':>7} {'p50 us':>18} {'p99 us':>20} {'p99.9 us':>22} {'consumer CPU %':>18}")
    for name, _ in runs:
        for rate in RATES:
            figures = table[name, rate]
            print(f"{name:40} {rate:7d} {spread([f[0] for f in figures], 1e3):>18} "
                  f"{spread([f[1] for f in figures], 1e3):>20} {spread([f[2] for f in figures], 1e3):>22} "
                  f"{spread([f[3] for f in figures], 0.01):>18}")
    return table


def main():
    runs = contenders()
    rates, pushes = throughput(runs)
    timed = [(name, run) for name, run in runs if name in (SOCKET, SOCKET_POLL, QUEUE_WAIT, QUEUE_WAIT_POLL, BASE_A)]
    table = latency(timed)

    def ratio(name, base):
        return statistics.median(a / b for a, b in zip(rates[name], rates[base]))

    def median_of(name, rate, i):
        return statistics.median(f[i] for f in table[name, rate])

    print("targets:")
    for label, ok, figure in [
        ("socket >= 0.7 x queue-wait", ratio(SOCKET, QUEUE_WAIT) >= 0.7, f"{ratio(SOCKET, QUEUE_WAIT):.2f}"),
        ("socket >= 0.6 x A", ratio(SOCKET, BASE_A) >= 0.6, f"{ratio(SOCKET, BASE_A):.2f}"),
        ("socket push <= 50 ns", statistics.median(pushes[SOCKET]) <= 50, f"{statistics.median(pushes[SOCKET]):.0f} ns"),
        ("socket p50 <= 15 us at 20000/s", median_of(SOCKET, 20_000, 0) <= 15_000,
         f"{median_of(SOCKET, 20_000, 0) / 1e3:.1f} us"),
        ("socket p99 <= 100 us at 20000/s", median_of(SOCKET, 20_000, 1) <= 100_000,
         f"{median_of(SOCKET, 20_000, 1) / 1e3:.1f} us"),
    ] + ([
        (f"poll_us={POLL_US}: p50 <= 3 us at 20000/s", median_of(SOCKET_POLL, 20_000, 0) <= 3_000,
         f"{median_of(SOCKET_POLL, 20_000, 0) / 1e3:.1f} us"),
        (f"poll_us={POLL_US}: p99 <= 30 us at 20000/s", median_of(SOCKET_POLL, 20_000, 1) <= 30_000,
         f"{median_of(SOCKET_POLL, 20_000, 1) / 1e3:.1f} us"),
    ] if SOCKET_POLL in rates else []):
        print(f"  {label:40} {figure:>12}  {'met' if ok else 'MISSED'}")


if __name__ == "__main__":
    main()
