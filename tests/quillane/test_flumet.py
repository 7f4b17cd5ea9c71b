"""Flumet: a queue and three routines for native producers and consumers."""
import copy
import gc
import pickle
import weakref

import pytest
import zorva_test_consumer as consumer
from zorva.spsc_queue.spsc_queue import SPSCQueue
from zorva.utils.quillane.quillane import Flumet

from ..helpers import CLOSED, FULL, OK, TOO_LARGE_FOR_SLOT


def test_defaults_make_a_fixed_size_pipe():
    push, pop, release, queue = consumer.flumet_routines(Flumet())
    assert (push, pop, release) == ("push", "pop", "release")
    assert isinstance(queue, SPSCQueue)
    assert (queue.capacity, queue.slot_size, queue.overwrite, queue.zerocopy, queue.block_on_full) == (
        16384, 2048, False, False, False)


def test_arguments_reach_the_queue_and_select_the_routines():
    f = Flumet(8, 16, "yes", 1, [0], variable_size=True)
    push, pop, release, queue = consumer.flumet_routines(f)
    assert (push, pop, release) == ("push_var", "pop_var", "release_var")
    assert (queue.capacity, queue.slot_size, queue.zerocopy, queue.overwrite, queue.block_on_full) == (
        8, 16, True, True, True)
    # variable_size is the Flumet's choice, not passed to the queue.
    assert queue.variable_size is False


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((-1,), {}, OverflowError, "can't convert negative value to size_t"),
    (("16",), {}, TypeError, "an integer is required"),
    ((16, None), {}, TypeError, "an integer is required"),
    ((1, 2, 3, 4, 5, 6, 7), {}, TypeError, "at most 6"),
    ((), {"size": 1}, TypeError, "size"),
    ((0,), {}, ValueError, None),  # from the queue
])
def test_construction_errors(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        Flumet(*args, **kwargs)


def test_failed_reinit_keeps_the_queue_and_routines():
    f = Flumet(4, 8, variable_size=True)
    before = consumer.flumet_routines(f)
    with pytest.raises(ValueError):
        Flumet.__init__(f, 0)
    assert consumer.flumet_routines(f) == before
    Flumet.__init__(f, 4, 8)
    assert consumer.flumet_routines(f)[:3] == ("push", "pop", "release")


@pytest.mark.parametrize("variable", [False, True], ids=["fixed", "variable"])
def test_records_cross_threads_in_order(variable):
    f = Flumet(capacity=4, slot_size=64, variable_size=variable)
    records = [bytes([i % 256]) * (i % 65) for i in range(2000)]
    assert consumer.flumet_transfer(f, records) == records


def test_refusals_pass_through():
    f = Flumet(capacity=1, slot_size=4)
    assert consumer.flumet_push(f, b"12345") == TOO_LARGE_FOR_SLOT
    assert consumer.flumet_push(f, b"1234") == OK
    assert consumer.flumet_push(f, b"x") == FULL


def test_pipe_without_init_refuses_instead_of_crashing():
    f = Flumet.__new__(Flumet)
    assert consumer.flumet_routines(f)[3] is None
    assert consumer.flumet_push(f, b"x") == CLOSED


def test_pickling_refused_and_docstring():
    f = Flumet(2, 8)
    for dump in (pickle.dumps, copy.copy):
        with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
            dump(f)

    assert Flumet.__doc__.startswith("Flumet(size_t capacity=16384, size_t slot_size=2048")


def test_collector_sees_the_queue_and_collects_cycles():
    f = Flumet(2, 8)
    # The collector finds the queue through the pipe: a pipe it could not see into would
    # keep alive whatever a cycle through it holds.
    assert consumer.flumet_routines(f)[3] in gc.get_referents(f)

    class Sub(Flumet):
        pass

    s = Sub(2, 8)
    s.me = s
    gone = weakref.ref(s)
    del s
    gc.collect()
    assert gone() is None
