"""Wake-ups of the dispatchers' consumers in socket mode: a producer sends its datagram only
while the dispatcher's own consumer may be asleep, and yet no record ever waits for a
wake-up that does not come. Readers and producers that know nothing of this (a subclass's
reader, an outside thread sending its own datagrams) work as before.

Builds made for the tests pause the consumers at random inside the hand-shake
(ZORVA_TEST_CONSUMER_PAUSE_US), so that records arrive inside each of its windows; other
builds ignore the setting."""
import asyncio
import os
import socket
import threading

import pytest
import zorva_test_consumer as consumer
from zorva.utils.quillane.quillane import AsyncDispatcher, SyncDispatcher

from ..helpers import CLOSED, FULL, OK
from .conftest import wait_until

pytestmark = pytest.mark.usefixtures("silent_logger")

# Each record is pushed only once the one before it was delivered, after a gap of 0 to
# MAX_GAP_US: the consumer is asleep, or on its way there, at every push.
RECORDS = 300
MAX_GAP_US = 3000
BOUND_S = 10.0  # a record not delivered by then was never woken for
DONE = {"delivered": RECORDS, "misordered": 0, "stalled_at": None, "refused": OK}

SYNC_MODES = {(False, True): "socket fixed", (True, True): "socket variable", (False, False): "queue-wait fixed",
              (True, False): "queue-wait variable"}
POLLS = pytest.mark.parametrize("poll_us", [0, 200], ids=["sleep at once", "poll first"])


@pytest.fixture(autouse=True)
def consumer_pauses(monkeypatch):
    monkeypatch.setenv("ZORVA_TEST_CONSUMER_PAUSE_US", "300")


def paced_outcome(handle, timeout=120.0):
    assert wait_until(lambda: consumer.paced_result(handle) is not None, timeout)
    return consumer.paced_result(handle)


async def paced_outcome_async(handle, timeout=120.0):
    # The producer is waited for on another thread: the reader runs on this one.
    return await asyncio.to_thread(paced_outcome, handle, timeout)


@POLLS
@pytest.mark.parametrize("variable, nonblocking", list(SYNC_MODES), ids=list(SYNC_MODES.values()))
def test_sync_dispatcher_wakes_for_every_record(variable, nonblocking, poll_us):
    handle = consumer.paced_run(RECORDS, MAX_GAP_US, 7, BOUND_S)
    d = SyncDispatcher(lambda record: consumer.paced_note(handle, record), capacity=64, slot_size=32,
                       variable_size=variable, nonblocking=nonblocking, detach=False, poll_us=poll_us)
    d.setup()
    try:
        consumer.paced_start(handle, d)
        assert paced_outcome(handle) == DONE
    finally:
        d.close()


@POLLS
@pytest.mark.parametrize("batch", [False, True], ids=["per record", "batch"])
@pytest.mark.parametrize("variable", [False, True], ids=["fixed", "variable"])
def test_async_dispatcher_wakes_for_every_record(run, variable, batch, poll_us):
    async def main():
        handle = consumer.paced_run(RECORDS, MAX_GAP_US, 11, BOUND_S)

        async def on_record(record):
            consumer.paced_note(handle, record)

        async def on_batch(records):
            for record in records:
                consumer.paced_note(handle, record)

        d = AsyncDispatcher(on_batch if batch else on_record, capacity=64, slot_size=32, variable_size=variable,
                            poll_us=poll_us, batch=batch)
        d.setup()
        try:
            consumer.paced_start(handle, d)
            return await paced_outcome_async(handle)
        finally:
            d.close()

    assert run(main()) == DONE


def pending_datagrams(fd):
    """How many datagrams wait on the socket `fd`, taken off it."""
    count = 0
    with socket.socket(fileno=os.dup(fd)) as peek:
        peek.setblocking(False)
        try:
            while peek.recv(16) == b"\x01":
                count += 1
        except BlockingIOError:
            pass
    return count


def async_push(d, records, retry=True):
    """The results of pushing `records` into the AsyncDispatcher d from a native thread."""
    return consumer.async_join(consumer.async_produce(d, records, "push_fn", retry))


def test_a_subclass_reader_is_woken_for_every_record(run):
    """A reader that replaces the dispatcher's own knows nothing of its gate: each record
    still sends its datagram, however many are pushed and however fast."""

    class CountingReader(AsyncDispatcher):
        wakes = 0

        async def _AsyncDispatcher__reader(self, loop, sock):
            while True:
                await loop.sock_recv(sock, 1)
                self.wakes += 1

    async def main():
        d = CountingReader(None, capacity=256, slot_size=16)
        d.setup()
        try:
            # One at a time, each once the one before has woken the reader...
            for i in range(20):
                assert await asyncio.to_thread(async_push, d, [b"one"]) == [OK]
                assert await asyncio.to_thread(wait_until, lambda: d.wakes == i + 1)
            # ...then a burst, and a refusal once the queue is full, which sends nothing.
            results = await asyncio.to_thread(async_push, d, [b"burst"] * 240, False)
            assert results == [OK] * 236 + [0] * 4
            assert await asyncio.to_thread(wait_until, lambda: d.wakes == 256)
            await asyncio.sleep(0.05)
            assert d.wakes == 256
        finally:
            d.close()

    run(main())


def test_an_async_reader_that_ended_leaves_every_record_waking(run):
    """Once the dispatcher's own reader has ended (here its callback raised), each record
    sends its datagram again, for whoever waits on the socket next."""

    async def fail(record):
        raise RuntimeError("the callback failed")

    async def main():
        d = AsyncDispatcher(fail, capacity=64, slot_size=16)
        d.setup()
        try:
            assert await asyncio.to_thread(async_push, d, [b"first"]) == [OK]
            task = consumer.async_dispatcher_fields(d)["task"]
            with pytest.raises(RuntimeError, match="the callback failed"):
                await asyncio.wait_for(task, 10)
            fd = consumer.async_dispatcher_fields(d)["fd"]
            pending_datagrams(fd)  # the first record's, when the reader found it before its wake-up
            assert await asyncio.to_thread(async_push, d, [b"a", b"b", b"c"]) == [OK] * 3
            return pending_datagrams(fd)
        finally:
            d.close()

    assert run(main()) == 3


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_a_sync_consumer_that_ended_leaves_every_record_waking():
    """The same for SyncDispatcher's consumer thread."""
    raised = threading.Event()

    def fail(record):
        raised.set()
        raise RuntimeError("the callback failed")

    d = SyncDispatcher(fail, capacity=64, slot_size=16, detach=False)
    d.setup()
    try:
        assert consumer.dispatcher_push(d, [b"first"]) == [OK]
        assert raised.wait(10)
        fd = consumer.dispatcher_fields(d)["fd"]
        # The consumer raises the gate as it leaves, just after the callback failed.
        assert wait_until(lambda: consumer.dispatcher_push(d, [b"probe"]) == [OK] and pending_datagrams(fd) == 1)
        assert consumer.dispatcher_push(d, [b"a", b"b", b"c"]) == [OK] * 3
        assert pending_datagrams(fd) == 3
    finally:
        d.close()


class OutsideProducer:
    """Stores records with the queue's own try_push and sends its own datagram after each,
    as a producer that predates the gate would."""

    def __init__(self, fields):
        self.queue = fields["q"]
        self.addr = fields["addr"]
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

    def push(self, record):
        assert consumer.queue_push(self.queue, "try_push", record) == OK
        self.sock.sendto(b"\x01", self.addr)

    def close(self):
        self.sock.close()


@POLLS
def test_an_outside_producer_sending_its_own_datagrams_sync(collector, poll_us):
    got = collector(50)
    d = SyncDispatcher(got, capacity=64, slot_size=16, detach=False, poll_us=poll_us)
    d.setup()
    producer = OutsideProducer(consumer.dispatcher_fields(d))
    try:
        for i in range(50):
            producer.push(b"r%d" % i)
            assert wait_until(lambda: len(got.records) == i + 1)
    finally:
        producer.close()
        d.close()
    assert got.records == [b"r%d" % i for i in range(50)]


@POLLS
def test_an_outside_producer_sending_its_own_datagrams_async(run, poll_us):
    async def main():
        records = []

        async def on_record(record):
            records.append(record)

        d = AsyncDispatcher(on_record, capacity=64, slot_size=16, poll_us=poll_us)
        d.setup()
        producer = OutsideProducer(consumer.async_dispatcher_fields(d))
        try:
            for i in range(50):
                await asyncio.to_thread(producer.push, b"r%d" % i)
                assert await asyncio.to_thread(wait_until, lambda: len(records) == i + 1)
        finally:
            producer.close()
            d.close()
        return records

    assert run(main()) == [b"r%d" % i for i in range(50)]


@POLLS
@pytest.mark.parametrize("overwrite", [False, True], ids=["lossless", "overwrite"])
def test_sync_close_under_a_flood(poll_us, overwrite):
    checker = consumer.record_checker(5, 64, lossless=not overwrite, delay_ns=2000)
    d = SyncDispatcher(checker, capacity=64, slot_size=64, overwrite=overwrite, detach=False, poll_us=poll_us)
    d.setup()
    producer = consumer.stress_produce(d, -1, 5, 64, empties=not overwrite)
    assert wait_until(lambda: checker.count >= 500)
    d.close()  # joins the consumer: it must wake and leave while records still pour in
    outcome = consumer.stress_join(producer)
    assert outcome["result"] == CLOSED and not outcome["stalled"]
    assert checker.errors == 0, checker.first_error


@POLLS
@pytest.mark.parametrize("overwrite", [False, True], ids=["lossless", "overwrite"])
def test_async_close_under_a_flood(run, poll_us, overwrite):
    async def main():
        checker = consumer.record_checker(5, 64, lossless=not overwrite, awaitable=True)
        d = AsyncDispatcher(checker, capacity=64, slot_size=64, overwrite=overwrite, poll_us=poll_us)
        d.setup()
        task = consumer.async_dispatcher_fields(d)["task"]
        producer = consumer.stress_produce(d, -1, 5, 64, empties=not overwrite)
        assert await asyncio.to_thread(wait_until, lambda: checker.count >= 500)
        await asyncio.to_thread(d.close)
        await asyncio.wait_for(asyncio.wait([task]), 10)
        outcome = await asyncio.to_thread(consumer.stress_join, producer)
        assert outcome["result"] == CLOSED and not outcome["stalled"]
        return checker

    checker = run(main())
    assert checker.errors == 0, checker.first_error


FORK_SCRIPT = """
import os, socket, sys, threading
import zorva_test_consumer as consumer
from zorva.utils.quillane.quillane import SyncDispatcher

entered, leave = threading.Event(), threading.Event()
def hold(record):
    entered.set()
    leave.wait(30)

d = SyncDispatcher(hold, capacity=64, slot_size=16, detach=False)
d.setup()
consumer.dispatcher_push(d, [b"first"])
assert entered.wait(30)
# The parent's consumer is in its callback, draining: its pushes send nothing now.
pid = os.fork()
if pid == 0:
    # The child has no consumer thread; whoever waits on its socket must hear each record.
    fd = consumer.dispatcher_fields(d)["fd"]
    with socket.socket(fileno=os.dup(fd)) as peek:
        peek.settimeout(10)
        consumer.dispatcher_push(d, [b"child"])
        os._exit(0 if peek.recv(16) == b"\\x01" else 1)
_, status = os.waitpid(pid, 0)
leave.set()
d.close()
sys.exit(os.waitstatus_to_exitcode(status))
"""


def test_the_child_of_a_fork_wakes_for_every_record(run_python):
    result = run_python(FORK_SCRIPT, "-W", "ignore::DeprecationWarning")
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("variable", [False, True], ids=["fixed", "variable"])
def test_batch_delivery_hands_over_lists_in_order(run, variable):
    """With batch=True the callback gets, per pass, a list of the records stored by then
    (at most 1024), in order; the reader still yields to the loop while a flood lasts."""
    count = 5000

    async def main():
        lists = []
        ticks = 0

        async def on_batch(records):
            assert type(records) is list and all(type(r) is bytes for r in records)
            lists.append(records)

        async def ticker():
            nonlocal ticks
            while True:
                await asyncio.sleep(0)
                ticks += 1

        d = AsyncDispatcher(on_batch, capacity=4096, slot_size=16, variable_size=variable, batch=True)
        d.setup()
        ticking = asyncio.create_task(ticker())
        try:
            pushed = await asyncio.to_thread(async_push, d, [b"%d" % i for i in range(count)])
            assert pushed == [OK] * count
            assert await asyncio.to_thread(wait_until, lambda: sum(map(len, lists)) == count)
        finally:
            d.close()
            ticking.cancel()
        return lists, ticks

    lists, ticks = run(main())
    assert [r for records in lists for r in records] == [b"%d" % i for i in range(count)]
    assert all(1 <= len(records) <= 1024 for records in lists)
    assert ticks > 0
