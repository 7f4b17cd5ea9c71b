"""Dispatchers and Flumets made, started and ended thousands of times, in each way they
can end: closed while a native producer pushes, closed from another thread, dropped
without close, after their callback raised, while their callback sleeps. Nothing may
crash or hang, and the process's threads, descriptors and memory must come back to where
they were: consumer threads of detached dispatchers end on their own time, so the counts
are waited for, within bounds.

ZORVA_STRESS_CYCLES sets the SyncDispatcher cycles in all (default 10^4); the
AsyncDispatcher runs make a tenth of that per loop and way of ending, the Flumet runs a
fifth."""
import asyncio
import gc
import os
import queue
import sys
import threading
import time

import pytest
import zorva_test_consumer as consumer
from zorva.utils.quillane.quillane import AsyncDispatcher, Flumet, SyncDispatcher

from ..helpers import CLOSED
from ..quillane.conftest import (  # noqa: F401  (fixtures)
    closed_by_the_loop, lowest_free_descriptor, open_descriptors, silent_logger, threads, wait_until, watched_loop,
)

pytestmark = pytest.mark.usefixtures("silent_logger")

CYCLES = int(os.environ.get("ZORVA_STRESS_CYCLES", 10_000))
# Small queues: the producers find them full, and thousands of them cost little memory.
CAPACITY, SLOT = 64, 64
MAX_LEN = SLOT
# Resident memory may grow this much after the warm-up (a quarter of the cycles): the
# allocators keep some of what they are given back, but nothing may grow per cycle.
RSS_GROWTH = 4 << 20
# AddressSanitizer keeps freed memory in quarantine, so resident memory says nothing there.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
# (variable_size, nonblocking), taken in turn; detach alternates every four cycles.
MODES = [(False, False), (True, False), (False, True), (True, True)]


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def soon(condition, timeout=30.0):
    """wait_until with a short step: most waits here last well under a millisecond."""
    return wait_until(condition, timeout, 0.0002)


class Usage:
    """The process's threads and descriptors before a run, and its resident memory once
    the run has warmed up; check() waits for the first two to come back."""

    def __init__(self):
        gc.collect()
        self.threads, self.fds = threads(), open_descriptors()
        self.rss = None

    def warmed_up(self):
        gc.collect()
        self.rss = rss()

    def check(self, what, cycles, records):
        gc.collect()
        back = wait_until(lambda: threads() <= self.threads and open_descriptors() <= self.fds, 30)
        grown = rss() - self.rss
        print(f"\n{what}: {cycles} cycles, {records} records; threads {self.threads} -> {threads()}, "
              f"descriptors {self.fds} -> {open_descriptors()}, resident memory +{grown / 2**20:.2f} MiB "
              "after the warm-up")
        assert back, (threads(), self.threads, open_descriptors(), self.fds)
        assert grown < RSS_GROWTH or UNDER_ASAN


class Closer:
    """A Python thread that closes the dispatchers handed to it."""

    def __init__(self):
        self.jobs = queue.Queue()
        self.thread = threading.Thread(target=self._work)
        self.thread.start()

    def _work(self):
        while (job := self.jobs.get()) is not None:
            dispatcher, done = job
            dispatcher.close()
            del dispatcher, job
            done.set()

    def close(self, dispatcher):
        done = threading.Event()
        self.jobs.put((dispatcher, done))
        assert done.wait(30)

    def stop(self):
        self.jobs.put(None)
        self.thread.join(30)
        assert not self.thread.is_alive()


class Run:
    """What the cycles of one test share."""

    def __init__(self):
        self.closer = Closer()
        self.reported = 0

    def unraisable(self, report):
        # Only counted: a report holds a traceback, which would hold its frames.
        self.reported += 1


def sync_dispatcher(callback, cycle):
    variable, nonblocking = MODES[cycle % 4]
    return SyncDispatcher(callback, capacity=CAPACITY, slot_size=SLOT, variable_size=variable,
                          nonblocking=nonblocking, detach=(cycle // 4) % 2 == 0)


def produce(d, count, seed):
    """Pushes count records from a native thread and waits for it; the records stored."""
    produced = consumer.stress_join(consumer.stress_produce(d, count, seed, MAX_LEN), 30)
    assert produced["stored"] == count
    return count


def closed_under_producer(cycle, close):
    """A dispatcher closed by `close` while a native producer pushes into it: whatever
    arrived before the stop is the start of the run, whole and in order."""
    checker = consumer.record_checker(cycle, MAX_LEN)
    d = sync_dispatcher(checker, cycle)
    d.setup()
    producer = consumer.stress_produce(d, -1, cycle, MAX_LEN)
    assert soon(lambda: checker.count > 0)
    close(d)
    produced = consumer.stress_join(producer, 30)
    assert produced["result"] == CLOSED and not produced["stalled"]
    assert checker.errors == 0, checker.first_error
    return produced["stored"]


def close_under_producer(cycle, run):
    return closed_under_producer(cycle, SyncDispatcher.close)


def close_from_another_thread(cycle, run):
    return closed_under_producer(cycle, run.closer.close)


def dropped_without_close(cycle, run):
    checker = consumer.record_checker(cycle, MAX_LEN)
    d = sync_dispatcher(checker, cycle)
    d.setup()
    stored = produce(d, 8, cycle)
    del d  # the last reference: destruction closes it and stops its thread
    return stored


def raising_callback(cycle, run):
    def callback(record):
        raise ValueError("refused")

    d = sync_dispatcher(callback, cycle)
    expected = run.reported + 1
    d.setup()
    stored = produce(d, 4, cycle)
    assert soon(lambda: run.reported == expected)  # the first record ends the thread
    d.close()
    return stored


def sleeping_callback(cycle, run):
    def callback(record):
        time.sleep(0.001)

    d = sync_dispatcher(callback, cycle)
    d.setup()
    stored = produce(d, 3, cycle)
    d.close()  # as a rule while the callback sleeps
    return stored


SYNC_SCENARIOS = [close_under_producer, close_from_another_thread, dropped_without_close, raising_callback,
                  sleeping_callback]


@pytest.mark.parametrize("scenario", SYNC_SCENARIOS, ids=[s.__name__ for s in SYNC_SCENARIOS])
def test_sync_dispatcher_churn(monkeypatch, scenario):
    cycles = CYCLES // len(SYNC_SCENARIOS)
    usage = Usage()
    run = Run()
    monkeypatch.setattr(sys, "unraisablehook", run.unraisable)
    records = 0
    try:
        for cycle in range(cycles):
            if cycle == cycles // 4:
                usage.warmed_up()
            records += scenario(cycle, run)
    finally:
        run.closer.stop()
    if scenario is raising_callback:
        assert run.reported == cycles
    else:
        assert run.reported == 0
    usage.check(f"SyncDispatcher {scenario.__name__}", cycles, records)


# ---- AsyncDispatcher: set up on a running loop, then closed on it, closed from another
# thread, or dropped ----

async def async_cycle(cycle, ending):
    checker = consumer.record_checker(cycle, MAX_LEN, awaitable=True)
    d = AsyncDispatcher(checker, capacity=CAPACITY, slot_size=SLOT, variable_size=cycle % 2 == 1)
    d.setup()
    producer = consumer.stress_produce(d, -1 if ending != "dropped" else 8, cycle, MAX_LEN)
    deadline = time.monotonic() + 30
    while checker.count == 0:
        assert time.monotonic() < deadline
        await asyncio.sleep(0)
    if ending == "dropped":
        produced = consumer.stress_join(producer, 30)
        del d, producer  # the last references
        return produced["stored"]
    if ending == "closed":
        d.close()
    else:
        await asyncio.to_thread(d.close)
    produced = await asyncio.to_thread(consumer.stress_join, producer, 30)
    assert produced["result"] == CLOSED
    assert checker.errors == 0, checker.first_error
    # The next cycle's socket may take this one's number while the loop still winds the
    # reader down.
    return produced["stored"]


async def settled(tasks, fds, stall=2.0):
    """Whether the loop's tasks and the process's descriptors come back to these counts:
    False once they have stopped going down for `stall` s (or after 30 s in all)."""
    deadline = time.monotonic() + 30
    last, since = None, time.monotonic()
    while True:
        now = len(asyncio.all_tasks()), open_descriptors()
        if now[0] <= tasks and now[1] <= fds:
            return True
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since > stall or time.monotonic() > deadline:
            return False
        gc.collect()
        await asyncio.sleep(0.01)


@pytest.mark.parametrize("ending", ["closed", "closed_from_another_thread", "dropped"])
def test_async_dispatcher_churn(monkeypatch, run, ending):
    cycles = CYCLES // 10
    run(asyncio.sleep(0))  # what the loop's library sets up once per process
    usage = Usage()
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)

    async def main():
        # The loop's own descriptors and its executor's threads are there until it ends.
        tasks, fds = len(asyncio.all_tasks()), open_descriptors()
        records = 0
        for cycle in range(cycles):
            if cycle == cycles // 4:
                usage.warmed_up()
            records += await async_cycle(cycle, ending)
        assert await settled(tasks, fds)
        return records

    if ending == "dropped":
        # A dropped dispatcher lives on while its reader task runs, as anything a running
        # task holds does; the end of the loop cancels the reader, which frees it. So
        # each cycle has a loop of its own. A thousand loops made and ended leave the
        # allocators holding more than one loop does, so the warm-up is longer.
        records = 0
        for cycle in range(cycles):
            if cycle == cycles // 2:
                usage.warmed_up()
            records += run(async_cycle(cycle, ending))
    else:
        records = run(main())
    gc.collect()
    assert reports == []
    usage.check(f"AsyncDispatcher {ending}", cycles, records)


@pytest.mark.parametrize("second_set_up", ["while_the_first_reader_ends", "after_the_first_reader_ended"])
def test_async_dispatcher_set_up_right_after_another_closed(run, watched_loop, second_set_up):
    """A socket made now takes the lowest free descriptor number, which may be the one of
    the socket just closed; the loop may still watch that number for the first reader,
    and the second dispatcher must wake all the same."""
    async def main():
        loop = watched_loop()
        first = AsyncDispatcher(consumer.record_checker(0, MAX_LEN, awaitable=True), capacity=CAPACITY,
                                slot_size=SLOT)
        first.setup()
        f = consumer.async_dispatcher_fields(first)
        await asyncio.wait_for(loop.receiving.wait(), 10)  # the first reader waits in its receive
        loop.receiving.clear()
        first.close()
        if second_set_up == "after_the_first_reader_ended":
            await asyncio.wait([f["task"].task], timeout=10)
            assert await closed_by_the_loop(f["sock"])
        checker = consumer.record_checker(1, MAX_LEN, awaitable=True)
        second = AsyncDispatcher(checker, capacity=CAPACITY, slot_size=SLOT)
        first_closed = f["sock"]._closed
        with lowest_free_descriptor(f["fd"]):
            second.setup()
        reused = consumer.async_dispatcher_fields(second)["fd"] == f["fd"]
        await asyncio.wait_for(loop.receiving.wait(), 10)  # the second reader waits in its receive
        produced = await asyncio.to_thread(consumer.stress_join, consumer.stress_produce(second, 1, 1, MAX_LEN))
        assert produced["stored"] == 1
        async with asyncio.timeout(10):
            while checker.count == 0:
                await asyncio.sleep(0.001)
        second.close()
        return reused, first_closed

    reused, first_closed = run(main())
    # The number is handed out again exactly when the first socket is closed by then.
    assert reused == first_closed
    if second_set_up == "after_the_first_reader_ended":
        assert reused


# ---- Flumet: made, fed by a native producer and dropped ----

def flumet_cycle(cycle):
    """Even cycles: a run of records between two native threads. Odd ones: a producer
    pushing into a Flumet that nobody reads until its queue is closed under it."""
    variable = cycle % 4 >= 2
    f = Flumet(capacity=CAPACITY, slot_size=SLOT, variable_size=variable, block_on_full=cycle % 8 >= 4)
    if cycle % 2 == 0:
        result = consumer.flumet_stress(f, 100, cycle, MAX_LEN, timeout=30)
        assert (result["count"], result["errors"]) == (100, 0), result["first_error"]
        return 100
    q = consumer.flumet_routines(f)[3]
    producer = consumer.stress_produce(f, -1, cycle, MAX_LEN)
    # Full at capacity records (fixed) or somewhere short of the ring's bytes (variable).
    assert soon(lambda: consumer.stress_stored(producer) >= (CAPACITY if not variable else 32))
    q.close()
    produced = consumer.stress_join(producer, 30)
    assert produced["result"] == CLOSED and not produced["stalled"]
    return produced["stored"]


def test_flumet_churn():
    cycles = CYCLES // 5
    usage = Usage()
    records = 0
    for cycle in range(cycles):
        if cycle == cycles // 4:
            usage.warmed_up()
        records += flumet_cycle(cycle)
    usage.check("Flumet", cycles, records)
