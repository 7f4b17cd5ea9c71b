"""SyncDispatcher: records from a native producer thread delivered to a Python callback
on the dispatcher's own native thread."""
import copy
import gc
import pickle
import threading
import weakref

import pytest
import zorva_test_consumer as consumer
from zorva.spsc_queue.spsc_queue import SPSCQueue
from zorva.utils.quillane.quillane import SyncDispatcher

from ..helpers import CLOSED, OK
from .conftest import open_descriptors, threads, wait_until

PREFIX = "zorva.utils.quillane.quillane.SyncDispatcher."

# (variable_size, nonblocking) -> (push_fn, name of the consumer loop)
MODES = {
    (False, False): ("push", "_SyncDispatcher__pop"),
    (True, False): ("push_var", "_SyncDispatcher__pop_var"),
    (False, True): ("notify_push", "_SyncDispatcher__try_pop"),
    (True, True): ("notify_push_var", "_SyncDispatcher__try_pop_var"),
}
mode_params = pytest.mark.parametrize("variable, nonblocking", list(MODES),
                                      ids=[loop.rpartition("__")[2] for _, loop in MODES.values()])


def test_defaults(log, collector):
    d = SyncDispatcher(collector())
    fields = consumer.dispatcher_fields(d)
    assert (fields["detach"], fields["variable_size"], fields["nonblocking"], fields["running"]) == (
        True, False, True, True)
    assert fields["push_fn"] == "notify_push"
    q = fields["q"]
    assert isinstance(q, SPSCQueue)
    assert (q.capacity, q.slot_size, q.zerocopy, q.overwrite, q.block_on_full) == (16384, 2048, False, False, False)
    before = threads()
    d.setup()
    assert threads() == before + 1
    d.close()


@mode_params
def test_records_arrive_in_order_complete_and_exact(log, collector, variable, nonblocking):
    records = [bytes([i % 251]) * (i % 41) for i in range(3000)]  # lengths 0..40
    c = collector(len(records))
    d = SyncDispatcher(c, capacity=16, slot_size=40, variable_size=variable, nonblocking=nonblocking,
                       detach=False)
    entry = MODES[variable, nonblocking][0]
    assert consumer.dispatcher_fields(d)["push_fn"] == entry
    d.setup()
    # Through push_fn, then through the same routine taken from the method table.
    half = len(records) // 2
    assert consumer.dispatcher_push(d, records[:half]) == [OK] * half
    assert consumer.dispatcher_push(d, records[half:], entry) == [OK] * (len(records) - half)
    assert c.done.wait(30)
    d.close()
    assert c.records == records
    assert all(type(r) is bytes for r in c.records)


@mode_params
def test_raising_callback_is_reported_once_and_stops(log, unraisable, variable, nonblocking):
    calls = []

    def callback(record):
        calls.append(record)
        raise ValueError("bad record")

    d = SyncDispatcher(callback, variable_size=variable, nonblocking=nonblocking, detach=False)
    d.setup()
    consumer.dispatcher_push(d, [b"first"])
    assert wait_until(lambda: unraisable)
    consumer.dispatcher_push(d, [b"second", b"third"])
    d.close()  # joins: the thread has ended
    assert calls == [b"first"]
    assert len(unraisable) == 1
    report = unraisable[0]
    assert report.object == PREFIX + MODES[variable, nonblocking][1]
    assert isinstance(report.exc_value, ValueError)


def test_callback_that_is_not_callable_is_reported(log, unraisable):
    d = SyncDispatcher(None, detach=False)
    d.setup()
    consumer.dispatcher_push(d, [b"x"])
    assert wait_until(lambda: unraisable)
    d.close()
    assert isinstance(unraisable[0].exc_value, TypeError)


@pytest.mark.parametrize("nonblocking", [False, True])
def test_close_without_detach_waits_for_the_callback_and_nothing_comes_after(log, nonblocking):
    before = threads()
    entered, release, returned = threading.Event(), threading.Event(), threading.Event()
    calls = []

    def callback(record):
        calls.append((record, returned.is_set()))
        entered.set()
        assert release.wait(30)

    d = SyncDispatcher(callback, detach=False, nonblocking=nonblocking)
    d.setup()
    assert threads() == before + 1
    consumer.dispatcher_push(d, [b"first", b"second", b"third"])
    assert entered.wait(10)

    def close():
        d.close()
        returned.set()

    closer = threading.Thread(target=close)
    closer.start()
    try:
        # close() has stopped the consumer and closed the queue; it must now wait for
        # the callback, which is blocked until released.
        assert wait_until(lambda: consumer.dispatcher_fields(d)["q"].closed)
        assert not returned.wait(0.5)
    finally:
        release.set()
    closer.join(30)
    assert returned.is_set()
    # The consumer saw the stop before the next record, and close() returned after its end.
    assert calls == [(b"first", False)]
    assert consumer.dispatcher_push(d, [b"late"], "push_fn", False) == [CLOSED]
    assert calls == [(b"first", False)]
    # The kernel lists the joined thread's task for a moment longer.
    assert wait_until(lambda: threads() == before)


@pytest.mark.parametrize("detach", [True, False])
@pytest.mark.parametrize("nonblocking", [False, True])
def test_nothing_left_after_close(log, collector, detach, nonblocking):
    gc.collect()
    fds, tasks = open_descriptors(), threads()
    c = collector()
    d = SyncDispatcher(c, detach=detach, nonblocking=nonblocking)
    d.setup()
    consumer.dispatcher_push(d, [b"x"])
    assert c.done.wait(10)
    d.close()
    del d
    assert wait_until(lambda: threads() == tasks and open_descriptors() == fds)


class Released:
    """A callback that signals when its last reference is gone."""

    def __init__(self, gone):
        self.gone = gone
        self.got = threading.Event()

    def __call__(self, record):
        self.got.set()

    def __del__(self):
        self.gone.set()


class SkipsClose(SyncDispatcher):
    def close(self):
        pass  # never stops the consumer: destruction must do it


@pytest.mark.parametrize("cls", [SyncDispatcher, SkipsClose])
@pytest.mark.parametrize("detach", [True, False])
@pytest.mark.parametrize("nonblocking", [False, True])
def test_dropped_without_close_stops_its_thread(log, cls, detach, nonblocking):
    gc.collect()
    fds, tasks = open_descriptors(), threads()
    gone = threading.Event()
    callback = Released(gone)
    d = cls(callback, detach=detach, nonblocking=nonblocking)
    d.setup()
    consumer.dispatcher_push(d, [b"x"])
    assert callback.got.wait(10)
    del d, callback
    # The consumer drops the callback when it leaves its loop, the dispatcher when freed.
    assert gone.wait(10)
    assert wait_until(lambda: threads() == tasks and open_descriptors() == fds)


def test_close_before_setup_only_stops(log, collector):
    d = SyncDispatcher(collector())
    d.close()
    fields = consumer.dispatcher_fields(d)
    assert fields["running"] is False and fields["q"].closed
    assert (fields["fd"], fields["sock"]) == (-1, None)
    d.close()  # again: nothing more to do


def test_closed_dispatcher_delivers_nothing(log, collector):
    c = collector()
    d = SyncDispatcher(c, detach=False)
    d.close()
    d.setup()  # the consumer sees the stop at once
    d.close()
    assert c.records == []


def test_callback_closing_its_own_dispatcher(log):
    done = threading.Event()
    holder = []

    def callback(record):
        holder[0].close()  # on the consumer thread, which must not wait for itself
        done.set()

    d = SyncDispatcher(callback, detach=False)
    holder.append(d)
    d.setup()
    consumer.dispatcher_push(d, [b"x"])
    assert done.wait(10)
    assert wait_until(lambda: consumer.dispatcher_fields(d)["sock"] is None)
    d.close()


def test_second_setup_while_running_is_refused(log, collector):
    d = SyncDispatcher(collector())
    d.setup()
    with pytest.raises(RuntimeError, match="already running"):
        d.setup()
    with pytest.raises(RuntimeError, match="re-initialised"):
        d.__init__(collector())
    d.close()


def test_setup_after_the_thread_ended_starts_a_new_one(log, unraisable, collector):
    def broken(record):
        raise ValueError

    d = SyncDispatcher(broken, detach=False)
    d.setup()
    consumer.dispatcher_push(d, [b"x"])
    assert wait_until(lambda: unraisable)
    c = collector()
    # Refused until the ended thread has left its loop.
    assert wait_until(lambda: _reinit(d, c))
    d.setup()
    consumer.dispatcher_push(d, [b"y"])
    assert c.done.wait(10)
    d.close()
    assert c.records == [b"y"]


def _reinit(d, callback):
    try:
        d.__init__(callback, detach=False)
        return True
    except RuntimeError:
        return False


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((), {}, TypeError, "callback"),
    ((print, -1), {}, OverflowError, "can't convert negative value to size_t"),
    ((print, 16, "8"), {}, TypeError, "an integer is required"),
    ((print,) + (0,) * 10, {}, TypeError, "at most 10"),
    ((print,), {"threads": 2}, TypeError, "threads"),
])
def test_construction_errors(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        SyncDispatcher(*args, **kwargs)


@pytest.mark.parametrize("args, error, message", [
    ((5,), TypeError, r"Argument 'host' has incorrect type \(expected str, got int\)"),
    (("127.0.0.1", "big"), TypeError, "an integer is required"),
    (("127.0.0.1", 2**31), OverflowError, "value too large to convert to int"),
    (("no.such.host.invalid", 0), OSError, None),
])
def test_setup_errors_start_no_thread(log, collector, args, error, message):
    before = threads()
    d = SyncDispatcher(collector())
    with pytest.raises(error, match=message):
        d.setup(*args)
    assert threads() == before
    d.close()


def test_queue_wait_mode_makes_no_socket(log, collector):
    d = SyncDispatcher(collector(), nonblocking=False)
    d.setup("ignored", -5)
    fields = consumer.dispatcher_fields(d)
    assert (fields["fd"], fields["sock"], fields["push_fn"]) == (-1, None, "push")
    d.close()


def test_without_init(log):
    d = SyncDispatcher.__new__(SyncDispatcher)
    assert consumer.dispatcher_push(d, [b"x"], "push_fn", False) == [CLOSED]
    with pytest.raises(RuntimeError, match="__init__ did not run"):
        d.setup()
    d.close()


def test_pickling_refused_and_docstrings(log):
    d = SyncDispatcher(print)
    for dump in (pickle.dumps, copy.copy):
        with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
            dump(d)
    assert SyncDispatcher.setup.__doc__ == "SyncDispatcher.setup(self, str host='127.0.0.1', int recvbuf=16777216) -> void"
    assert SyncDispatcher.close.__doc__ == "SyncDispatcher.close(self) -> void"


class Recording(SyncDispatcher):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.calls = []

    def setup(self, host="127.0.0.1", recvbuf=16777216):
        self.calls.append(("setup", host, recvbuf))
        super().setup(host, recvbuf)

    def close(self):
        self.calls.append(("close",))
        super().close()


def test_overrides_are_called_from_native_code(log, collector):
    d = Recording(collector())
    consumer.dispatcher_setup(d, 0, (1, "localhost"))
    consumer.dispatcher_close(d, 0)
    assert d.calls == [("setup", "localhost", 16777216), ("close",)]
    # With the flag set, the native bodies run.
    e = Recording(collector())
    consumer.dispatcher_setup(e, 1, None)
    consumer.dispatcher_close(e, 1)
    assert e.calls == []


def test_subclass_close_called_at_destruction(log, collector):
    calls = []

    class Sub(SyncDispatcher):
        def close(self):
            calls.append("close")
            super().close()

    d = Sub(collector(), detach=False)
    d.setup()
    d.close()
    del d
    gc.collect()
    assert calls == ["close", "close"]


def test_close_raising_at_destruction_is_reported(log, unraisable):
    class Failing(SyncDispatcher):
        def close(self):
            super().close()
            raise KeyError("gone")

    d = Failing(print)
    del d
    gc.collect()
    assert len(unraisable) == 1
    assert unraisable[0].object == PREFIX + "__dealloc__"
    assert isinstance(unraisable[0].exc_value, KeyError)


@pytest.mark.parametrize("started", [False, True], ids=["new", "set_up_and_closed"])
def test_cycle_through_the_callback_is_collected(log, started):
    class Owner:
        def __init__(self):
            self.d = SyncDispatcher(self.on_record, detach=False)

        def on_record(self, record):
            pass

    owner = Owner()
    if started:
        owner.d.setup()
        owner.d.close()
    gone = weakref.ref(owner)
    del owner
    gc.collect()
    assert gone() is None


@pytest.mark.parametrize("loop, variable", [("pop", False), ("pop_var", True)])
def test_loop_entries_run_on_a_foreign_thread(log, collector, loop, variable):
    c = collector(3)
    d = SyncDispatcher(c, variable_size=variable, nonblocking=False)
    handle = consumer.dispatcher_run_loop(d, loop)
    consumer.dispatcher_push(d, [b"a", b"b", b"c"])
    assert c.done.wait(10)
    d.close()
    consumer.join_loop(handle, d)


def test_socket_loop_entry_without_endpoint_returns(log, collector):
    d = SyncDispatcher(collector())
    consumer.join_loop(consumer.dispatcher_run_loop(d, "try_pop"), d)
    d.close()


@pytest.mark.parametrize("nonblocking", [False, True])
def test_close_while_a_producer_pushes(log, collector, nonblocking):
    c = collector(100)
    d = SyncDispatcher(c, capacity=64, slot_size=8, nonblocking=nonblocking, detach=False)
    d.setup()
    results = []
    producer = threading.Thread(
        target=lambda: results.extend(consumer.dispatcher_push(d, [b"r"] * 1000000)))
    producer.start()
    assert c.done.wait(10)
    d.close()  # the socket goes while datagrams are being sent on it
    producer.join()
    # Every push was stored, until close refused them all.
    assert set(results) == {OK, CLOSED}
    assert results.index(CLOSED) == results.count(OK)
    assert results[-1] == CLOSED
