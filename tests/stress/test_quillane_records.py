"""Millions of records from a native producer thread through each path of the message
bridge: a SyncDispatcher in each of its four modes, an AsyncDispatcher under each event
loop, and a Flumet between two native threads. Each record carries its number and
bytes derived from it, and its length follows from its number (0 included), so the
receiving side checks that none is lost, doubled, reordered or torn while the queue has
room; and that a queue which overwrites drops only whole records, every one counted.

ZORVA_STRESS_RECORDS sets the records of each path (default 10^6; 10^7 takes a few
minutes in all)."""
import asyncio
import os
import threading
import time

import pytest
import zorva_test_consumer as consumer
from zorva.utils.quillane.quillane import AsyncDispatcher, Flumet, SyncDispatcher

from ..helpers import CLOSED
from ..quillane.conftest import silent_logger  # noqa: F401  (fixture)

pytestmark = pytest.mark.usefixtures("silent_logger")

RECORDS = int(os.environ.get("ZORVA_STRESS_RECORDS", 1_000_000))
SEED = 20261212
# Small rings, so that the producer finds them full, and variable-size records wrap, all
# the time. Fixed-size records fill a slot at most; variable-size ones may be longer.
CAPACITY, SLOT = 256, 256
MAX_LEN = {False: SLOT, True: 600}
ALL = {"stored": RECORDS, "full": 0, "result": 1, "stalled": False}

# (variable_size, nonblocking) of SyncDispatcher, named after the consumer loop each runs.
MODES = {(False, False): "pop", (True, False): "pop_var", (False, True): "try_pop", (True, True): "try_pop_var"}
mode_params = pytest.mark.parametrize("variable, nonblocking", list(MODES), ids=list(MODES.values()))
variable_params = pytest.mark.parametrize("variable", [False, True], ids=["fixed", "variable"])


def progresses_to(counter, target, stall=30.0):
    """Waits until counter() reaches target; False once it has not moved for `stall` s."""
    last, since = counter(), time.monotonic()
    while (now := counter()) < target:
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since > stall:
            return False
        time.sleep(0.01)
    return True


def assert_every_record(checker, count):
    assert checker.first_error is None
    assert (checker.count, checker.next, checker.errors) == (count, count, 0)
    assert checker.empty == len(range(13, count, 97))


@mode_params
def test_sync_dispatcher(variable, nonblocking):
    checker = consumer.record_checker(SEED, MAX_LEN[variable])
    d = SyncDispatcher(checker, capacity=CAPACITY, slot_size=SLOT, variable_size=variable,
                       nonblocking=nonblocking, detach=False)
    d.setup()
    try:
        producer = consumer.stress_produce(d, RECORDS, SEED, MAX_LEN[variable])
        assert progresses_to(lambda: checker.count, RECORDS)
        assert consumer.stress_join(producer) == ALL
    finally:
        d.close()
    assert_every_record(checker, RECORDS)
    q = consumer.dispatcher_fields(d)["q"]
    assert (q.pushed, q.dropped) == (RECORDS, 0)


@variable_params
def test_async_dispatcher(run, variable):
    async def main():
        checker = consumer.record_checker(SEED, MAX_LEN[variable], awaitable=True)
        d = AsyncDispatcher(checker, capacity=CAPACITY, slot_size=SLOT, variable_size=variable)
        d.setup()
        try:
            producer = consumer.stress_produce(d, RECORDS, SEED, MAX_LEN[variable])
            # Waited for on another thread: the reader runs on this one.
            assert await asyncio.to_thread(progresses_to, lambda: checker.count, RECORDS)
            assert await asyncio.to_thread(consumer.stress_join, producer) == ALL
        finally:
            d.close()
        return checker

    assert_every_record(run(main()), RECORDS)


@variable_params
@pytest.mark.parametrize("block_on_full", [False, True], ids=["retry", "block_on_full"])
def test_flumet(variable, block_on_full):
    f = Flumet(capacity=CAPACITY, slot_size=SLOT, variable_size=variable, block_on_full=block_on_full)
    result = consumer.flumet_stress(f, RECORDS, SEED, MAX_LEN[variable])
    assert result.pop("first_error") is None
    # The producer closes the queue after its last record: the consumer's pop then says so.
    assert result == {**ALL, "count": RECORDS, "next": RECORDS, "errors": 0, "empty": len(range(13, RECORDS, 97)),
                      "bytes": result["bytes"], "pop_result": CLOSED}


# Overwriting: a producer that never waits pushes into a queue of a few records whose
# consumer starts only once the producer is done and then spends this long on each, so
# that most records cannot get through. Which way they fail depends on the path: the
# consumer holds the record it was handed (the oldest) until it gives it back, and the
# queue never discards that one, so while a consumer holds its record every push is
# refused as full instead.
OVERWRITE_PUSHES = max(RECORDS // 10, 10_000)
OVERWRITE_CAPACITY, OVERWRITE_SLOT = 16, 64
OVERWRITE_MAX_LEN = {False: OVERWRITE_SLOT, True: 200}
SLOW_NS = 20_000


def assert_dropped_whole(checker_count, checker_errors, first_error, pushes, produced, q):
    # A push refused as full stores nothing; every stored record either arrived or was
    # dropped, and what arrived is whole and in order.
    print(f"\n{pushes} pushes: {produced['stored']} stored, {produced['full']} refused as full, "
          f"{q.dropped} dropped, {checker_count} delivered")
    assert first_error is None and checker_errors == 0
    assert produced["result"] == 1 and not produced["stalled"]
    assert produced["stored"] + produced["full"] == pushes
    assert q.pushed == produced["stored"]
    assert checker_count + q.dropped == q.pushed
    assert 0 < checker_count < pushes


@mode_params
def test_sync_dispatcher_overwriting(variable, nonblocking):
    checker = consumer.record_checker(SEED, OVERWRITE_MAX_LEN[variable], lossless=False, delay_ns=SLOW_NS)
    produced_all = threading.Event()

    def late(record):
        assert produced_all.wait(60)
        checker(record)

    d = SyncDispatcher(late, capacity=OVERWRITE_CAPACITY, slot_size=OVERWRITE_SLOT, overwrite=True,
                       variable_size=variable, nonblocking=nonblocking, detach=False)
    q = consumer.dispatcher_fields(d)["q"]
    d.setup()
    try:
        producer = consumer.stress_produce(d, OVERWRITE_PUSHES, SEED, OVERWRITE_MAX_LEN[variable], empties=False,
                                           retry=False)
        produced = consumer.stress_join(producer)
        produced_all.set()
        assert progresses_to(lambda: checker.count + q.dropped, q.pushed)
    finally:
        d.close()
    assert_dropped_whole(checker.count, checker.errors, checker.first_error, OVERWRITE_PUSHES, produced, q)


@variable_params
def test_async_dispatcher_overwriting(variable):
    async def main():
        checker = consumer.record_checker(SEED, OVERWRITE_MAX_LEN[variable], lossless=False, awaitable=True,
                                          delay_ns=SLOW_NS)
        produced_all = asyncio.Event()

        async def late(record):
            await produced_all.wait()
            await checker(record)

        d = AsyncDispatcher(late, capacity=OVERWRITE_CAPACITY, slot_size=OVERWRITE_SLOT, overwrite=True,
                            variable_size=variable)
        q = consumer.async_dispatcher_fields(d)["q"]
        d.setup()
        try:
            producer = consumer.stress_produce(d, OVERWRITE_PUSHES, SEED, OVERWRITE_MAX_LEN[variable],
                                               empties=False, retry=False)
            produced = await asyncio.to_thread(consumer.stress_join, producer)
            produced_all.set()
            assert await asyncio.to_thread(progresses_to, lambda: checker.count + q.dropped, q.pushed)
        finally:
            d.close()
        return checker, produced, q

    checker, produced, q = asyncio.run(main())
    assert_dropped_whole(checker.count, checker.errors, checker.first_error, OVERWRITE_PUSHES, produced, q)


@variable_params
def test_flumet_overwriting(variable):
    f = Flumet(capacity=OVERWRITE_CAPACITY, slot_size=OVERWRITE_SLOT, overwrite=True, variable_size=variable)
    q = consumer.flumet_routines(f)[3]
    result = consumer.flumet_stress(f, OVERWRITE_PUSHES, SEED, OVERWRITE_MAX_LEN[variable], lossless=False,
                                    retry=False, delay_ns=SLOW_NS, late=True)
    assert result["pop_result"] == CLOSED  # closed and drained
    assert_dropped_whole(result["count"], result["errors"], result["first_error"], OVERWRITE_PUSHES, result, q)
