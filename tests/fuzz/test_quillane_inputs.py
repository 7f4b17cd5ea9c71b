"""Arbitrary input to every constructor, method and push of the message bridge: only the
documented exceptions, never a crash, records delivered whole and in order, and every
object still works after a refused call."""
import asyncio
import os
import threading

import pytest
import zorva_test_consumer as consumer
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from zorva.utils.quillane.quillane import (
    AsyncDispatcher, AsyncQueue, CBufferView, Flumet, SyncDispatcher, setup_socket,
)

from ..helpers import CLOSED, FULL, OK, TOO_LARGE_FOR_RING, TOO_LARGE_FOR_SLOT, WRONG_FORM

# Bounded so that the whole module stays within seconds; ZORVA_STRESS_FUZZ_EXAMPLES sets
# the count for a longer search.
quick = settings(max_examples=int(os.environ.get("ZORVA_STRESS_FUZZ_EXAMPLES", 60)), deadline=None, database=None,
                 suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])

PUSH_RESULTS = {OK, FULL, TOO_LARGE_FOR_SLOT, CLOSED, WRONG_FORM, TOO_LARGE_FOR_RING}

# Wrong types and out-of-range values (the conversions), queue sizes the ring refuses
# (ValueError, OverflowError, MemoryError), failed encodings (UnicodeError is a ValueError).
CONVERSION_ERRORS = (TypeError, ValueError, OverflowError, MemoryError)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Int:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class Raises:
    """Every conversion of it fails with an error of its own, which must come out as is."""

    def __index__(self):
        raise LookupError("no index")

    __int__ = __index__

    def __bool__(self):
        raise LookupError("no truth")


# Text with NUL, lone surrogates and everything between.
any_text = st.text(st.characters(exclude_categories=()), max_size=12)
# Sizes: small, negative, past every native width, and what only converts to one.
sizes = st.one_of(
    st.integers(-2, 64), st.sampled_from([2**63, 2**64, -2**63, 2**31 - 1 + 2**31 * 2**31]),
    st.booleans(), st.floats(allow_nan=True), st.builds(Index, st.integers(-2, 64)), st.builds(Int, st.integers(0, 64)),
    st.builds(Raises), st.none(), any_text,
)
any_object = st.one_of(
    st.none(), st.booleans(), st.integers(), st.floats(), any_text, st.binary(max_size=8),
    st.lists(st.integers(-1, 300), max_size=3), st.builds(object), st.builds(bytearray, st.binary(max_size=4)),
    st.builds(Index, st.integers(-2, 3)), st.builds(Raises),
)
flags = st.one_of(st.booleans(), any_object)
# Hosts that fail before any name lookup, or name only this machine.
hosts = st.one_of(
    st.sampled_from(["127.0.0.1", "", "0.0.0.0", "::1", "1.2.3.4", "127.0.0.1\0", "\udcff", "localhost"]),
    st.none(), st.integers(), st.binary(max_size=4), st.builds(object),
    st.builds("{}{}{}".format, any_text, st.sampled_from(["\0", "\ud800", "\udfff"]), any_text),
)
recvbufs = st.one_of(st.integers(-1, 1 << 16), st.sampled_from([2**31 - 1, 2**31, -2**31 - 1]), any_object)
records = st.lists(st.binary(max_size=80), max_size=12)

# Setup and bind errors: the argument check (TypeError), the socket module's (OSError,
# TypeError for a NUL or an unencodable name), and recvbuf's conversion.
SETUP_ERRORS = CONVERSION_ERRORS + (OSError, LookupError)


def call(fn, *args, errors=CONVERSION_ERRORS + (LookupError,), **kwargs):
    """fn's result, or None when it raised one of the documented errors."""
    try:
        return fn(*args, **kwargs)
    except errors:
        return None


# ---- conversions and CBufferView -------------------------------------------------------

def expected_load(kind, obj):
    """The bytes a load of `kind` gives for obj, or None when it must raise."""
    def as_buffer():
        try:
            return bytes(memoryview(obj))
        except TypeError:
            return None
    if kind == 0:
        return obj if isinstance(obj, bytes) else None
    if kind == 1:
        return call(str.encode, obj, errors=(TypeError, ValueError)) if isinstance(obj, str) else None
    if kind == 2:
        return as_buffer()
    if kind == 3:
        if isinstance(obj, (int, str, Index, Raises)) or obj is None:
            return None  # the interpreter's bytes conversion takes no size and no encoding
        return call(bytes, obj, errors=(TypeError, ValueError, LookupError))
    if isinstance(obj, bytes):
        return obj
    if isinstance(obj, str):
        return expected_load(1, obj)
    return as_buffer() if as_buffer() is not None else expected_load(3, obj)


KINDS = {"bytes_to_cbuf": 0, "str_to_cbuf": 1, "buf_to_cbuf": 2, "obj_to_cbuf": 3}


@pytest.mark.parametrize("name", KINDS)
@quick
@given(obj=any_object)
def test_exported_conversions_take_any_object(name, obj):
    want = expected_load(KINDS[name], obj)
    got = call(consumer.convert, name, obj, errors=CONVERSION_ERRORS + (BufferError, LookupError))
    assert got == want
    assert consumer.convert(name, "ok" if name == "str_to_cbuf" else b"ok") == b"ok"


@quick
@given(kind=st.one_of(st.integers(-3, 6), sizes), loads=st.lists(st.tuples(
    st.sampled_from(["loader", "_load_bytes", "_load_buf", "_load_str", "_load_obj", "_load"]), any_object),
    min_size=1, max_size=6))
def test_cbuffer_view_loads_any_object(kind, loads):
    view = call(CBufferView, kind)
    if view is None:
        view = CBufferView()
    stored = consumer.view_state(view)[0]
    for entry, obj in loads:
        entry_kind = {"loader": stored if stored in (0, 1, 2, 3) else 4, "_load_bytes": 0, "_load_str": 1,
                      "_load_buf": 2, "_load_obj": 3, "_load": 4}[entry]
        got = call(consumer.view_load, view, obj, entry, errors=CONVERSION_ERRORS + (BufferError, LookupError))
        assert got == expected_load(entry_kind, obj)
        # A good load right after a refused one.
        assert consumer.view_load(view, b"ok", "_load") == b"ok"


# ---- Flumet ---------------------------------------------------------------------------

@quick
@given(args=st.lists(st.one_of(sizes, flags), max_size=6), pushes=records)
def test_flumet_from_any_arguments(args, pushes):
    f = call(Flumet, *args)
    if f is None:
        return
    _, _, _, q = consumer.flumet_routines(f)
    if q.block_on_full:
        return  # a push into a full queue would wait for a consumer that is not there
    for record in pushes:
        assert consumer.flumet_push(f, record) in PUSH_RESULTS


@quick
@given(variable=st.booleans(), slot_size=st.integers(1, 32), capacity=st.sampled_from([1, 2, 4, 8]),
       pushes=records, extra=st.integers(1, 3))
def test_flumet_records_go_through_whole(variable, slot_size, capacity, pushes, extra):
    if variable:  # a byte ring with room for every record the transfer leaves in it
        slot_size, capacity = max(slot_size, 16), 16
    f = Flumet(capacity, slot_size, variable_size=variable)
    accepted = []
    for record in pushes:
        result = consumer.flumet_push(f, record)
        assert result in PUSH_RESULTS
        if result == OK:
            accepted.append(record)
        elif result == TOO_LARGE_FOR_SLOT:
            assert not variable and len(record) > slot_size
        else:
            assert result == FULL or variable and result == TOO_LARGE_FOR_RING
    # The refused records changed nothing: a transfer pops what was accepted first. It
    # pops as many records as it pushes, so it leaves as many one-byte ones behind.
    good = [bytes([i]) for i in range(len(accepted) + extra)]
    assert consumer.flumet_transfer(f, good) == (accepted + good)[:len(good)]


# ---- SyncDispatcher ---------------------------------------------------------------------

@quick
@given(args=st.lists(st.one_of(sizes, flags), max_size=8), kwargs=st.dictionaries(
    st.sampled_from(["capacity", "slot_size", "zerocopy", "overwrite", "block_on_full", "variable_size", "detach",
                     "nonblocking", "nope"]), st.one_of(sizes, flags), max_size=2))
def test_sync_dispatcher_from_any_arguments(args, kwargs):
    d = call(SyncDispatcher, print, *args, **kwargs)
    if d is not None:
        d.close()


@pytest.fixture(scope="module")
def sync_dispatchers():
    """One dispatcher per mode, kept across examples: each example checks that its own
    refused calls left it working."""
    made = {}
    yield made
    for d, _ in made.values():
        d.close()


class Delivered:
    def __init__(self):
        self.records = []
        self.changed = threading.Condition()

    def __call__(self, record):
        with self.changed:
            self.records.append(record)
            self.changed.notify_all()

    def wait_for(self, count):
        with self.changed:
            return self.changed.wait_for(lambda: len(self.records) >= count, 30)


@pytest.mark.parametrize("variable", [False, True], ids=["fixed", "variable"])
@pytest.mark.parametrize("nonblocking", [True, False], ids=["socket", "queue-wait"])
@quick
@given(host=hosts, recvbuf=recvbufs, pushes=st.lists(st.tuples(st.sampled_from(["push_fn", "own", "other"]),
                                                              st.binary(max_size=80)), max_size=12))
def test_sync_dispatcher_takes_any_setup_and_records(sync_dispatchers, variable, nonblocking, host, recvbuf, pushes):
    key = (variable, nonblocking)
    if key not in sync_dispatchers:
        delivered = Delivered()
        d = SyncDispatcher(delivered, capacity=8, slot_size=32, variable_size=variable, nonblocking=nonblocking)
        d.setup()
        # The first record fixes the queue's form to the dispatcher's own.
        assert consumer.dispatcher_push(d, [b"first"]) == [OK]
        assert delivered.wait_for(1)
        sync_dispatchers[key] = (d, delivered)
    d, delivered = sync_dispatchers[key]
    # A second setup is refused while the consumer runs, whatever its arguments.
    with pytest.raises(SETUP_ERRORS + (RuntimeError,)):
        d.setup(host, recvbuf)
    own, other = ("notify_push_var", "push") if variable else ("notify_push", "push_var")
    before = len(delivered.records)
    accepted = []
    for entry, record in pushes:
        name = {"push_fn": "push_fn", "own": own, "other": other}[entry]
        [result] = consumer.dispatcher_push(d, [record], name, False)
        assert result in PUSH_RESULTS
        if entry == "other":
            assert result == WRONG_FORM
        elif result == OK:
            accepted.append(record)
        elif result == TOO_LARGE_FOR_SLOT:
            assert not variable and len(record) > 32
        else:
            assert result == FULL
    # A good record after them, through the producer routine, which also wakes the consumer.
    assert consumer.dispatcher_push(d, [b"good"]) == [OK]
    assert delivered.wait_for(before + len(accepted) + 1)
    assert delivered.records[before:] == accepted + [b"good"]


@quick
@given(host=hosts, recvbuf=recvbufs)
def test_sync_dispatcher_setup_refused_then_good(host, recvbuf):
    delivered = Delivered()
    d = SyncDispatcher(delivered, capacity=4, slot_size=8)
    try:
        d.setup(host, recvbuf)
    except SETUP_ERRORS:
        d.setup()
    assert consumer.dispatcher_push(d, [b"x"]) == [OK]
    assert delivered.wait_for(1)
    d.close()


# ---- setup_socket ------------------------------------------------------------------------

@quick
@given(blocking=flags, recvbuf=recvbufs)
def test_setup_socket_takes_any_arguments(blocking, recvbuf):
    sock = call(setup_socket, blocking, recvbuf)
    if sock is not None:
        sock.close()
    setup_socket(True, 1024).close()


# ---- AsyncDispatcher ---------------------------------------------------------------------

@quick
@given(args=st.lists(st.one_of(sizes, flags), max_size=6), host=hosts, recvbuf=recvbufs,
       pushes=st.lists(st.tuples(st.sampled_from(["push_fn", "notify_push", "notify_push_var"]),
                                 st.binary(max_size=80)), max_size=8))
def test_async_dispatcher_takes_any_arguments_and_records(args, host, recvbuf, pushes):
    async def main():
        delivered = []
        got = asyncio.Event()

        async def on_record(record):
            delivered.append(record)
            if record == b"good":
                got.set()

        d = call(AsyncDispatcher, on_record, *args)
        if d is None:
            d = AsyncDispatcher(on_record, capacity=8, slot_size=32)
        try:
            d.setup(host, recvbuf)
        except SETUP_ERRORS:
            d.setup()
        fields = consumer.async_dispatcher_fields(d)
        variable, overwrite = fields["variable_size"], fields["q"].overwrite
        own = "notify_push_var" if variable else "notify_push"
        records = [record for _, record in pushes] + [b"good"]
        names = [own if entry == "push_fn" else entry for entry, _ in pushes]
        results = []
        for name, record in zip(names + ["push_fn"], records):
            handle = consumer.async_produce(d, [record], name, False)
            results += await asyncio.to_thread(consumer.async_join, handle)
        assert set(results) <= PUSH_RESULTS
        # Once the good record is stored, the reader delivers what its own form stored.
        if results[-1] == OK:
            await asyncio.wait_for(got.wait(), 30)
            stored = [r for r, res in zip(records, results) if res == OK]
            if overwrite:  # the oldest make room for the newest, whole and in order
                rest = iter(stored)
                assert all(record in rest for record in delivered) and delivered[-1] == b"good"
            else:
                assert delivered == stored
        d.close()

    asyncio.run(main())


# ---- AsyncQueue ------------------------------------------------------------------------------

@quick
@given(args=st.lists(st.one_of(sizes, flags), max_size=5))
def test_async_queue_from_any_arguments(args):
    loop = asyncio.new_event_loop()
    try:
        q = call(AsyncQueue, loop, *args)
        if q is not None:
            loop.run_until_complete(q.push_str("ok"))
    finally:
        loop.close()


PUSHES = {"push_buf": 2, "push_obj": 3, "push_str": 1}


@quick
@given(slot_size=st.integers(1, 16), capacity=st.sampled_from([1, 2, 4]), steps=st.lists(st.one_of(
    st.tuples(st.sampled_from(sorted(PUSHES)), st.one_of(any_object, st.binary(max_size=24))), st.just("pop")),
    max_size=20))
def test_async_queue_takes_any_message(slot_size, capacity, steps):
    """Against a plain list: a message is stored when it converts, fits a slot and finds
    room; a full queue and an oversized message drop it quietly."""
    async def main():
        q = AsyncQueue(slot_size=slot_size, capacity=capacity)
        model = []
        for step in steps:
            if step == "pop":
                if model:
                    assert await q.pop() == model.pop(0)
                continue
            method, msg = step
            want = expected_load(PUSHES[method], msg)
            try:
                assert await getattr(q, method)(msg) is None
            except CONVERSION_ERRORS + (BufferError, LookupError):
                assert want is None
                continue
            assert want is not None
            if len(want) <= slot_size and len(model) < capacity:
                model.append(want)
        await q.push_str("")  # a good push after all of them, when there is room
        if len(model) < capacity:
            model.append(b"")
        while model:
            assert await q.pop() == model.pop(0)
        await q.shutdown()

    asyncio.run(main())
