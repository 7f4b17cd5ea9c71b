"""Message bridge: records from a native thread to a Python callback.

A native producer pushes RECORDS records of 64 bytes as fast as it can; the figures are
the delivery rate (records/s reaching the callback), the producer's median cost per
successful push, and, in a second, paced run (one record every 50 us, as on an idle
system), the median and 99th-percentile latency from push to callback. Contenders:

- SyncDispatcher in socket mode (try_push + one datagram per record) and in queue-wait
  mode (the queue's own waiting pop); its producer never takes the interpreter lock;
- baseline A: a native thread that keeps one thread state and calls the callback itself,
  taking the lock per record;
- baseline B: the same with PyGILState_Ensure/Release per record;
- baseline C: a native thread that puts each record into a queue.SimpleQueue (one thread
  state kept), read by a Python thread that calls the callback.

Every contender uses the same callback, a native function that notes the delivery time.

    tools/dev bench     (or: tools/dev install && tools/dev run build/venv/bin/python bench/quillane/bench_quillane.py)
"""
import pathlib
import queue
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "build" / "bench" / "bench-modules"))

import zorva_quillane_bench as native  # noqa: E402
from zorva.utils.quillane.quillane import SyncDispatcher  # noqa: E402

RECORDS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
PACED = 20_000
GAP_NS = 50_000
SIZE = 64


def wait_for(count, timeout=120.0):
    deadline = time.monotonic() + timeout
    while native.results()[0] < count:
        if time.monotonic() > deadline:
            raise RuntimeError(f"only {native.results()[0]} of {count} records arrived")
        time.sleep(0.002)


def check(count):
    received, out_of_order, last_ns, p50, p99 = native.results()
    if received != count or out_of_order:
        raise RuntimeError(f"{received} records, {out_of_order} out of order")
    return last_ns, p50, p99


def dispatcher(nonblocking):
    def run(count, gap_ns, keep_latencies):
        native.reset(keep_latencies)
        d = SyncDispatcher(native.record, capacity=65536, slot_size=SIZE, nonblocking=nonblocking, detach=False)
        d.setup()
        try:
            start, _, push_ns, _ = native.produce(d, count, SIZE, gap_ns, True)
            wait_for(count)
        finally:
            d.close()
        last_ns, p50, p99 = check(count)
        return start, last_ns, push_ns, p50, p99
    return run


def direct(which):
    def run(count, gap_ns, keep_latencies):
        native.reset(keep_latencies)
        start, _ = native.baseline(which, native.record, count, SIZE, gap_ns)
        last_ns, p50, p99 = check(count)
        return start, last_ns, None, p50, p99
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
    last_ns, p50, p99 = check(count)
    return start, last_ns, None, p50, p99


CONTENDERS = [
    ("SyncDispatcher, socket mode", dispatcher(True)),
    ("SyncDispatcher, queue-wait mode", dispatcher(False)),
    ("A: thread state kept, lock per record", direct(0)),
    ("B: PyGILState_Ensure per record", direct(1)),
    ("C: queue.SimpleQueue + Python thread", simple_queue),
]


def main():
    print(f"message bridge: {RECORDS} records of {SIZE} bytes; latency over {PACED} records {GAP_NS // 1000} us apart")
    rows = {}
    for name, run in CONTENDERS:
        start, last, push_ns, _, _ = run(RECORDS, 0, False)
        rate = RECORDS / ((last - start) / 1e9)
        _, _, _, p50, p99 = run(PACED, GAP_NS, True)
        rows[name] = (rate, push_ns, p50, p99)
    sendto_ns = native.bare_sendto(100_000)
    base_a = rows["A: thread state kept, lock per record"][0]
    print(f"{'contender':40} {'records/s':>12} {'x A':>6} {'push ns':>8} {'p50 us':>8} {'p99 us':>8}")
    for name, (rate, push_ns, p50, p99) in rows.items():
        push = f"{push_ns:8d}" if push_ns is not None else f"{'-':>8}"
        print(f"{name:40} {rate:12,.0f} {rate / base_a:6.2f} {push} {p50 / 1000:8.1f} {p99 / 1000:8.1f}")
    print(f"{'one bare 1-byte sendto':40} {'':12} {'':6} {sendto_ns:8d}")

    socket_rate, socket_push, socket_p50, socket_p99 = rows["SyncDispatcher, socket mode"]
    wait_rate, wait_push, wait_p50, wait_p99 = rows["SyncDispatcher, queue-wait mode"]
    targets = [
        ("queue-wait >= 0.7 x A", wait_rate / base_a, 0.7),
        ("queue-wait >= 10 x B", wait_rate / rows["B: PyGILState_Ensure per record"][0], 10.0),
        ("queue-wait >= 5 x C", wait_rate / rows["C: queue.SimpleQueue + Python thread"][0], 5.0),
    ]
    print("targets:")
    for label, ratio, goal in targets:
        print(f"  {label:32} {ratio:6.2f}  {'met' if ratio >= goal else 'MISSED'}")
    flags = [
        ("queue-wait push <= 50 ns", wait_push <= 50, f"{wait_push} ns"),
        ("socket push <= 1.2 x sendto", socket_push <= 1.2 * sendto_ns, f"{socket_push} / {sendto_ns} ns"),
        ("socket mode >= 500000 records/s", socket_rate >= 500_000, f"{socket_rate:,.0f}"),
        ("latency p50 <= 15 us", max(socket_p50, wait_p50) <= 15_000,
         f"socket {socket_p50 / 1000:.1f}, queue-wait {wait_p50 / 1000:.1f} us"),
        ("latency p99 <= 100 us", max(socket_p99, wait_p99) <= 100_000,
         f"socket {socket_p99 / 1000:.1f}, queue-wait {wait_p99 / 1000:.1f} us"),
    ]
    for label, ok, figure in flags:
        print(f"  {label:32} {figure:>28}  {'met' if ok else 'MISSED'}")


if __name__ == "__main__":
    main()
