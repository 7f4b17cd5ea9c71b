"""Message bridge on an event loop: AsyncDispatcher and AsyncQueue.

1. RECORDS records of 64 bytes from a native thread to an async callback:
   - AsyncDispatcher: the thread pushes through the dispatcher's push entry (try_push and
     one wake-up datagram per record) without the interpreter lock; the reader task
     delivers each record to the callback;
   - baseline: the thread hands each record to the loop with
     loop.call_soon_threadsafe(queue.put_nowait, record) into an asyncio.Queue read by a
     coroutine that awaits the same callback.
   A timer task that sleeps 1 ms at a time runs meanwhile; its lateness shows whether the
   flood starves the loop (the worst figures also carry whatever else the machine runs).
   Each dispatcher record costs its producer one 1-byte sendto, which bounds the rate; the
   reader itself takes well under a microsecond per record.
2. RECORDS messages between two coroutines: AsyncQueue.push_str / pop against
   asyncio.Queue.put / get of the same bytes. Neither put waits, so the producer yields
   to the loop every BATCH messages in both.

Both parts run under asyncio's own loop and under uvloop.

    tools/dev bench     (or: tools/dev install && tools/dev run build/venv/bin/python bench/quillane/bench_async.py)
"""
import asyncio
import pathlib
import sys
import time

import uvloop

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "build" / "bench" / "bench-modules"))

import zorva_async_bench as native  # noqa: E402
import zorva.lumbrell  # noqa: E402
import zorva.utils.quillane.quillane as quillane  # noqa: E402
from zorva.utils.quillane.quillane import AsyncDispatcher, AsyncQueue  # noqa: E402

RECORDS = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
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


async def with_dispatcher():
    sink = Sink(RECORDS)
    d = AsyncDispatcher(sink, capacity=65536, slot_size=SIZE)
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


def main():
    quillane.logger = Quiet()
    loops = [("asyncio", asyncio.new_event_loop), ("uvloop", uvloop.new_event_loop)]
    print(f"asyncio bridge: {RECORDS} records of {SIZE} bytes; timer every {TICK * 1000:.0f} ms during the floods")
    print(f"{'loop':8} {'contender':40} {'records/s':>12} {'ratio':>6}  timer lateness: worst / p99 / median")
    findings = []
    for loop_name, factory in loops:
        dispatcher_s, dispatcher_timer = asyncio.run(with_dispatcher(), loop_factory=factory)
        baseline_s, baseline_timer = asyncio.run(with_call_soon_threadsafe(), loop_factory=factory)
        queue_s = asyncio.run(with_async_queue(), loop_factory=factory)
        asyncio_queue_s = asyncio.run(with_asyncio_queue(), loop_factory=factory)
        rows = [
            ("AsyncDispatcher, native thread", RECORDS / dispatcher_s, baseline_s / dispatcher_s, dispatcher_timer),
            ("call_soon_threadsafe -> asyncio.Queue", RECORDS / baseline_s, 1.0, baseline_timer),
            ("AsyncQueue push_str/pop", RECORDS / queue_s, asyncio_queue_s / queue_s, None),
            ("asyncio.Queue put/get", RECORDS / asyncio_queue_s, 1.0, None),
        ]
        for name, rate, ratio, timer in rows:
            delay = timer.summary() if timer else ""
            print(f"{loop_name:8} {name:40} {rate:12,.0f} {ratio:6.2f}  {delay}")
        findings.append((loop_name, rows))
    print("targets:")
    for loop_name, rows in findings:
        dispatcher_rate, dispatcher_ratio = rows[0][1], rows[0][2]
        queue_ratio = rows[2][2]
        for label, ok, figure in [
            ("AsyncDispatcher >= 3 x baseline", dispatcher_ratio >= 3.0, f"{dispatcher_ratio:.2f}"),
            ("AsyncDispatcher >= 300000 records/s", dispatcher_rate >= 300_000, f"{dispatcher_rate:,.0f}"),
            ("AsyncQueue >= 1 x asyncio.Queue", queue_ratio >= 1.0, f"{queue_ratio:.2f}"),
        ]:
            print(f"  {loop_name:8} {label:38} {figure:>12}  {'met' if ok else 'MISSED'}")


if __name__ == "__main__":
    main()
