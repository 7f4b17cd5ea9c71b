"""Message bridge on an event loop: AsyncDispatcher and AsyncQueue.

1. RECORDS records of 64 bytes from a native thread to an async callback:
   - AsyncDispatcher: the thread pushes through the dispatcher's push entry (try_push, and
     a wake-up datagram only while the reader may sleep) without the interpreter lock; the
     reader task delivers each record to the callback; also with the latency option
     poll_us=POLL_US;
   - baseline: the thread hands each record to the loop with
     loop.call_soon_threadsafe(queue.put_nowait, record) into an asyncio.Queue read by a
     coroutine that awaits the same callback.
   A timer task that sleeps 1 ms at a time runs meanwhile; its lateness shows whether the
   flood starves the loop (the worst figures also carry whatever else the machine runs).
   Also with batch=True, the callback taking a list of records per pass.
   The contenders take turns in each of ROUNDS rounds; the table gives the median and the
   spread (lowest-highest) over the rounds, and ratios are medians of per-round ratios.
2. Latency: the thread paces its records at 1 000, 20 000 and 100 000 records/s for
   SECONDS each; p50, p99 and p99.9 from push to callback, and the CPU time of the loop's
   thread per second of the run, with and without the latency option.
3. RECORDS messages between two coroutines: AsyncQueue.push_str / pop against
   asyncio.Queue.put / get of the same bytes. Neither put waits, so the producer yields
   to the loop every BATCH messages in both.

All parts run under asyncio's own loop and under uvloop. Against a build without the
latency option or batch delivery their contenders are left out.

    tools/dev bench     (or: tools/dev install && tools/dev run build/venv/bin/python bench/quillane/bench_async.py [records] [rounds])
"""
import asyncio
import pathlib
import statistics
import sys
import time

import uvloop

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "build" / "bench" / "bench-modules"))

import zorva_async_bench as native  # noqa: E402
import zorva_quillane_bench as timing  # noqa: E402
import zorva.lumbrell  # noqa: E402
import zorva.utils.quillane.quillane as quillane  # noqa: E402
from zorva.utils.quillane.quillane import AsyncDispatcher, AsyncQueue  # noqa: E402
from rounds import rotated, spread  # noqa: E402

RECORDS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
RATES = [1_000, 20_000, 100_000]
SECONDS = 2.0
POLL_US = 50
SIZE = 64
BATCH = 1000
TICK = 0.001


class Quiet:
    """Keeps setup's socket lines out of the table."""

    def warn(self, msg):
        pass

    def debug(self, msg):
        pass


class Sink:
    """The async callback: counts records and signals the last one."""

    def __init__(self, count):
        self.count = count
        self.received = 0
        self.done = asyncio.Event()

    async def __call__(self, record):
        self.received += 1
        if self.received == self.count:
            self.done.set()


class BatchSink(Sink):
    """The same for batch delivery: each call brings a list of records."""

    async def __call__(self, records):
        self.received += len(records)
        if self.received >= self.count:
            self.done.set()


class Timer:
    """Sleeps TICK at a time until stopped and keeps how late each wake-up was."""

    def __init__(self):
        self.delays = []
        self.running = True

    async def run(self):
        while self.running:
            start = time.perf_counter()
            await asyncio.sleep(TICK)
            self.delays.append(time.perf_counter() - start - TICK)

    def summary(self):
        delays = sorted(self.delays)
        p99 = delays[min(len(delays) - 1, int(len(delays) * 0.99))]
        median = delays[len(delays) // 2]
        return f"{delays[-1] * 1000:6.2f} / {p99 * 1000:5.2f} / {median * 1000:4.2f} ms, {len(delays):5d} ticks"


async def timed(body):
    timer = Timer()
    ticking = asyncio.create_task(timer.run())
    await asyncio.sleep(0.01)
    start = time.perf_counter()
    await body()
    elapsed = time.perf_counter() - start
    timer.running = False
    await ticking
    return elapsed, timer


def has_option(name):
    try:
        AsyncDispatcher(None, **{name: 0})
    except TypeError:
        return False
    return True


async def with_dispatcher(**options):
    sink = (BatchSink if options.get("batch") else Sink)(RECORDS)
    d = AsyncDispatcher(sink, capacity=65536, slot_size=SIZE, **options)
    d.setup()

    async def body():
        producer = native.flood(d, RECORDS, SIZE)
        await sink.done.wait()
        native.join(producer)

    try:
        return await timed(body)
    finally:
        d.close()


async def with_call_soon_threadsafe():
    sink = Sink(RECORDS)
    queue = asyncio.Queue()

    async def reader():
        get = queue.get
        for _ in range(RECORDS):
            await sink(await get())

    async def body():
        reading = asyncio.create_task(reader())
        producer = native.threadsafe_flood(asyncio.get_running_loop(), queue.put_nowait, RECORDS, SIZE)
        await reading
        await asyncio.to_thread(native.join, producer)

    return await timed(body)


async def time_pair(push, pop, message):
    """Seconds for RECORDS messages from a producer coroutine to a consumer coroutine."""

    async def producer():
        for i in range(RECORDS):
            await push(message)
            if i % BATCH == BATCH - 1:
                await asyncio.sleep(0)

    async def consumer():
        for _ in range(RECORDS):
            await pop()

    start = time.perf_counter()
    await asyncio.gather(producer(), consumer())
    return time.perf_counter() - start


async def with_async_queue():
    q = AsyncQueue(capacity=65536, slot_size=SIZE)
    return await time_pair(q.push_str, q.pop, "x" * SIZE)


async def with_asyncio_queue():
    q = asyncio.Queue()
    return await time_pair(q.put, q.get, b"x" * SIZE)


async def paced(rate, **options):
    """(p50, p99, p99.9 ns, loop thread CPU per second) of records paced at `rate`/s."""
    count = int(rate * SECONDS)
    timing.reset(True)
    record = timing.record

    async def on_record(b):
        record(b)

    d = AsyncDispatcher(on_record, capacity=65536, slot_size=SIZE, **options)
    d.setup()
    try:
        await asyncio.to_thread(timing.produce, d, count, SIZE, 1_000_000_000 // rate, False)
        while timing.results()[0] < count:
            await asyncio.sleep(0.002)
    finally:
        d.close()
    received, out_of_order, _, p50, p99, p999, cpu = timing.results()
    if received != count or out_of_order:
        raise RuntimeError(f"{received} records, {out_of_order} out of order")
    return p50, p99, p999, cpu


DISPATCHER = "AsyncDispatcher, native thread"
DISPATCHER_POLL = f"AsyncDispatcher, poll_us={POLL_US}"
DISPATCHER_BATCH = "AsyncDispatcher, batch=True"
BASELINE = "call_soon_threadsafe -> asyncio.Queue"


def main():
    quillane.logger = Quiet()
    loops = [("asyncio", asyncio.new_event_loop), ("uvloop", uvloop.new_event_loop)]
    flood = [(DISPATCHER, lambda: with_dispatcher())]
    if has_option("poll_us"):
        flood.append((DISPATCHER_POLL, lambda: with_dispatcher(poll_us=POLL_US)))
    if has_option("batch"):
        flood.append((DISPATCHER_BATCH, lambda: with_dispatcher(batch=True)))
    flood.append((BASELINE, with_call_soon_threadsafe))
    print(f"asyncio bridge: {RECORDS} records of {SIZE} bytes, {ROUNDS} interleaved rounds, median [lowest-highest]; "
          f"timer every {TICK * 1000:.0f} ms during the floods")
    print(f"{'loop':8} {'contender':40} {'M records/s':>22} {'x baseline':>18}  timer lateness: worst / p99 / median")
    findings = {}
    for loop_name, factory in loops:
        rates = {name: [] for name, _ in flood}
        timers = {}
        for r in range(ROUNDS):
            for name, body in rotated(flood, r):
                seconds, timer = asyncio.run(body(), loop_factory=factory)
                rates[name].append(RECORDS / seconds)
                timers[name] = timer
        for name, _ in flood:
            ratios = [a / b for a, b in zip(rates[name], rates[BASELINE])]
            print(f"{loop_name:8} {name:40} {spread(rates[name], 1e6, '{:.2f}'):>22} "
                  f"{spread(ratios, fmt='{:.2f}'):>18}  {timers[name].summary()}")
        findings[loop_name] = rates

    print(f"latency, push to callback, records paced for {SECONDS:.0f} s; median [lowest-highest] of {ROUNDS} rounds")
    print(f"{'loop':8} {'contender':40} {'rate/s':>7} {'p50 us':>18} {'p99 us':>20} {'p99.9 us':>22} {'loop CPU %':>18}")
    paced_runs = [(DISPATCHER, {})] + ([(DISPATCHER_POLL, {"poll_us": POLL_US})] if has_option("poll_us") else [])
    latencies = {}
    for loop_name, factory in loops:
        table = {(name, rate): [] for name, _ in paced_runs for rate in RATES}
        for r in range(ROUNDS):
            for rate in RATES:
                for name, options in rotated(paced_runs, r):
                    table[name, rate].append(asyncio.run(paced(rate, **options), loop_factory=factory))
        for name, _ in paced_runs:
            for rate in RATES:
                figures = table[name, rate]
                print(f"{loop_name:8} {name:40} {rate:7d} {spread([f[0] for f in figures], 1e3):>18} "
                      f"{spread([f[1] for f in figures], 1e3):>20} {spread([f[2] for f in figures], 1e3):>22} "
                      f"{spread([f[3] for f in figures], 0.01):>18}")
        latencies[loop_name] = table

    print(f"{'loop':8} {'contender':40} {'records/s':>12} {'ratio':>6}")
    queue_ratios = {}
    for loop_name, factory in loops:
        queue_s = asyncio.run(with_async_queue(), loop_factory=factory)
        asyncio_queue_s = asyncio.run(with_asyncio_queue(), loop_factory=factory)
        queue_ratios[loop_name] = asyncio_queue_s / queue_s
        print(f"{loop_name:8} {'AsyncQueue push_str/pop':40} {RECORDS / queue_s:12,.0f} {asyncio_queue_s / queue_s:6.2f}")
        print(f"{loop_name:8} {'asyncio.Queue put/get':40} {RECORDS / asyncio_queue_s:12,.0f} {1.0:6.2f}")

    print("targets:")
    for loop_name, rates in findings.items():
        rate = statistics.median(rates[DISPATCHER])
        ratio = statistics.median(a / b for a, b in zip(rates[DISPATCHER], rates[BASELINE]))
        table = latencies[loop_name]
        p50 = statistics.median(f[0] for f in table[DISPATCHER, 20_000])
        p99 = statistics.median(f[1] for f in table[DISPATCHER, 20_000])
        for label, ok, figure in [
            ("AsyncDispatcher >= 4 x baseline", ratio >= 4.0, f"{ratio:.2f}"),
            ("AsyncDispatcher >= 2.5 M records/s", rate >= 2_500_000, f"{rate / 1e6:.2f} M"),
            ("p50 <= 15 us at 20000/s", p50 <= 15_000, f"{p50 / 1e3:.1f} us"),
            ("p99 <= 100 us at 20000/s", p99 <= 100_000, f"{p99 / 1e3:.1f} us"),
            ("AsyncQueue >= 1 x asyncio.Queue", queue_ratios[loop_name] >= 1.0, f"{queue_ratios[loop_name]:.2f}"),
        ]:
            print(f"  {loop_name:8} {label:38} {figure:>12}  {'met' if ok else 'MISSED'}")


if __name__ == "__main__":
    main()
