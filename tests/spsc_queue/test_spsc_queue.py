import copy
import pickle
import threading

import pytest
import zorva_test_consumer as consumer
from zorva.spsc_queue.spsc_queue import SPSCQueue

from ..helpers import CLOSED, EMPTY, FULL, OK, TOO_LARGE_FOR_RING, TOO_LARGE_FOR_SLOT, WRONG_FORM


FIXED = ("push", "try_push", "pop", "try_pop")
VARIABLE = ("push_var", "try_push_var", "pop_var", "try_pop_var")


def test_layout_and_method_table():
    assert SPSCQueue.__basicsize__ == 232
    assert type(SPSCQueue.__dict__["__pyx_vtable__"]).__name__ == "PyCapsule"
    # The consumer checks that the instance points at the published table.
    assert consumer.queue_call(SPSCQueue(8, 2), "is_closed") == 0


def test_configuration_and_counters():
    q = SPSCQueue(16, 4)
    assert (q.slot_size, q.capacity, q.overwrite, q.zerocopy, q.block_on_full, q.variable_size) == (
        16, 4, False, False, False, False)
    assert (q.closed, q.pushed, q.dropped) == (False, 0, 0)
    q = SPSCQueue(slot_size=8.9, capacity=2, overwrite=[1], zerocopy="yes", block_on_full=1, variable_size=True)
    assert (q.slot_size, q.overwrite, q.zerocopy, q.block_on_full, q.variable_size) == (8, True, True, True, True)
    with pytest.raises(AttributeError):
        q.capacity = 3


CONSTRUCTION_ERRORS = [
    ((), {}, TypeError, "slot_size"),
    ((8, 4), {"nope": 1}, TypeError, "nope"),
    ((8, 4, 0, 0, 0, 0, 0), {}, TypeError, "at most 6"),
    ((-1, 4), {}, OverflowError, "can't convert negative value to size_t"),
    ((8, -4), {}, OverflowError, "can't convert negative value to size_t"),
    ((2**64, 4), {}, OverflowError, "value too large to convert to size_t"),
    (("8", 4), {}, TypeError, "an integer is required"),
    ((None, 4), {}, TypeError, "an integer is required"),
    ((0, 4), {}, ValueError, None),
    ((8, 0), {}, ValueError, None),
    ((2**40, 2**40), {}, OverflowError, None),
]


@pytest.mark.parametrize("args, kwargs, error, message", CONSTRUCTION_ERRORS)
def test_construction_errors(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        SPSCQueue(*args, **kwargs)


def test_flag_whose_truth_value_raises():
    class NoTruth:
        def __bool__(self):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        SPSCQueue(8, 4, block_on_full=NoTruth())


@pytest.mark.parametrize("dump", [pickle.dumps, copy.copy])
def test_pickling_refused(dump):
    with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
        dump(SPSCQueue(8, 4))


@pytest.mark.parametrize("push, try_push, pop, try_pop", [FIXED, VARIABLE], ids=["fixed", "variable"])
def test_records_in_order_across_wrap_around(push, try_push, pop, try_pop):
    q = SPSCQueue(8, 3)
    records = [bytes([i]) * (i % 9) for i in range(20)]
    for i, record in enumerate(records):
        assert consumer.queue_push(q, push if i % 2 else try_push, record) == OK
        assert consumer.queue_pop(q, pop if i % 3 else try_pop) == (OK, record)
        consumer.queue_call(q, "release")
    assert consumer.queue_pop(q, try_pop) == (EMPTY, None)
    assert q.pushed == len(records)


@pytest.mark.parametrize("entry, size, answer", [
    ("try_push", 8, OK), ("try_push", 9, TOO_LARGE_FOR_SLOT),
    ("try_push_var", 40, TOO_LARGE_FOR_RING), ("try_push_var", 1000, TOO_LARGE_FOR_RING),
])
def test_too_large_refused(entry, size, answer):
    assert consumer.queue_push(SPSCQueue(8, 4), entry, b"x" * size) == answer


@pytest.mark.parametrize("push, try_push, pop, try_pop", [FIXED, VARIABLE], ids=["fixed", "variable"])
def test_full_then_room_again(push, try_push, pop, try_pop):
    q = SPSCQueue(8, 4)
    stored = 0
    while consumer.queue_push(q, try_push, b"12345678") == OK:
        stored += 1
    assert stored >= 2
    assert consumer.queue_push(q, push, b"x") == FULL  # not blocking: push answers like try_push
    assert consumer.queue_pop(q, try_pop) == (OK, b"12345678")
    # The record handed out stays valid, so its room comes back only at the next consumer call.
    assert consumer.queue_push(q, try_push, b"12345678") == FULL
    consumer.queue_call(q, "release")
    assert consumer.queue_push(q, try_push, b"12345678") == OK


def test_forms_do_not_mix():
    q = SPSCQueue(8, 4)
    assert consumer.queue_push(q, "try_push", b"a") == OK
    assert consumer.queue_push(q, "try_push_var", b"b") == WRONG_FORM
    assert consumer.queue_pop(q, "try_pop_var") == (WRONG_FORM, None)
    assert consumer.queue_pop(q, "try_pop") == (OK, b"a")


@pytest.mark.parametrize("push, try_push, pop, try_pop", [FIXED, VARIABLE], ids=["fixed", "variable"])
def test_close_refuses_pushes_and_drains(push, try_push, pop, try_pop):
    q = SPSCQueue(8, 4)
    consumer.queue_push(q, try_push, b"kept")
    q.close()
    assert q.closed and consumer.queue_call(q, "is_closed") == 1
    assert consumer.queue_push(q, push, b"late") == CLOSED
    assert consumer.queue_pop(q, pop) == (OK, b"kept")
    assert consumer.queue_pop(q, pop) == (CLOSED, None)


@pytest.mark.parametrize("entry, data", [("pop", None), ("pop_var", None), ("push", b"x")])
def test_close_wakes_a_waiting_party(entry, data):
    q = SPSCQueue(8, 1, block_on_full=True)
    if data is not None:
        assert consumer.queue_push(q, "push", b"fills") == OK
    results = []
    started = threading.Event()

    def wait():
        started.set()
        if data is None:
            results.append(consumer.queue_pop(q, entry))
        else:
            results.append(consumer.queue_push(q, entry, data))

    waiter = threading.Thread(target=wait)
    waiter.start()
    started.wait(10)
    consumer.queue_call(q, "close")
    waiter.join(30)
    assert not waiter.is_alive()
    assert results == [CLOSED if data is not None else (CLOSED, None)]


def test_overwrite_drops_oldest_whole_records():
    q = SPSCQueue(8, 4, overwrite=True)
    for i in range(7):
        assert consumer.queue_push(q, "try_push", bytes([i])) == OK
    assert (q.pushed, q.dropped) == (7, 3)
    assert [consumer.queue_pop(q, "try_pop")[1] for _ in range(4)] == [bytes([i]) for i in range(3, 7)]


@pytest.mark.parametrize("variable", [False, True], ids=["fixed", "variable"])
def test_native_threads_through_the_table(variable):
    count = 200_000
    q = SPSCQueue(32, 64, block_on_full=True)
    assert consumer.queue_transfer(q, count, variable) == count
    assert q.pushed == count
