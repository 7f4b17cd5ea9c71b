"""AsyncQueue and AsyncDispatcher, repeated on one event loop: neither references nor memory
blocks nor descriptors may grow with the number of calls, on success or error paths."""
import asyncio
import pickle

import pytest
import zorva_test_consumer as consumer
from zorva.utils.quillane.quillane import AsyncDispatcher, AsyncQueue

from ..helpers import refused_await as expect
from ..quillane.conftest import silent_logger  # noqa: F401  (fixture)

pytestmark = pytest.mark.usefixtures("silent_logger")


@pytest.fixture(scope="module")
def loop():
    loop = asyncio.new_event_loop()
    yield loop
    loop.close()


async def pushes_and_pops():
    q = AsyncQueue(None, 16, 2)
    await q.push_str("\u00e9")
    await q.push_obj(bytearray(b"ab"))
    await q.push_buf(b"dropped: the queue is full")
    assert [await q.pop(), await q.pop()] == [b"\xc3\xa9", b"ab"]
    await expect(TypeError, q.push_obj(3))
    await expect(TypeError, q.push_buf("text"))
    await expect(UnicodeEncodeError, q.push_str("\ud800"))


async def pop_waits():
    q = AsyncQueue()
    waiter = asyncio.ensure_future(q.pop())
    await asyncio.sleep(0)
    await q.push_str("woken")
    assert await waiter == b"woken"
    cancelled = asyncio.ensure_future(q.pop())
    await asyncio.sleep(0)
    cancelled.cancel()
    await expect(asyncio.CancelledError, cancelled)


async def dispatching():
    q = AsyncQueue()
    got = []

    async def callback(msg):
        got.append(msg)
        raise ValueError(msg)

    q.start_dispatcher(callback)
    await q.push_str("one")
    await asyncio.sleep(0)
    await expect(ValueError, q.shutdown())
    assert got == [b"one"]


async def dispatcher_cancelled():
    q = AsyncQueue()

    async def callback(msg):
        pass

    q.start_dispatcher(callback)
    await asyncio.sleep(0)
    await q.shutdown(None, None, None)
    await q.shutdown()


async def pickled():
    q = AsyncQueue()
    q.__reduce__()
    bare = AsyncQueue.__new__(AsyncQueue)
    copied = pickle.loads(pickle.dumps(bare))
    try:
        copied.__setstate__((None, None, None, None, 3, 0, None))
    except TypeError:
        pass


def outside_a_loop():
    try:
        AsyncQueue()
    except RuntimeError as e:
        assert e.__context__ is not None


def warmed(loop, body, calls):
    """body run on loop, after `calls` runs: asyncio's own caches around cancelled waits and
    failed tasks settle only after some hundred of them, slower than the check's warm-up."""
    operation = lambda: loop.run_until_complete(body())  # noqa: E731
    for _ in range(calls):
        operation()
    return operation


@pytest.mark.parametrize("body", [pushes_and_pops, pop_waits, dispatching, dispatcher_cancelled, pickled],
                         ids=lambda body: body.__name__)
def test_async_queue(leakcheck, loop, body):
    leakcheck(warmed(loop, body, 300), runs=50)


def test_async_queue_outside_a_loop(leakcheck):
    leakcheck(outside_a_loop)


async def delivered():
    got = []
    done = asyncio.Event()

    async def callback(record):
        got.append(record)
        if len(got) == 20:
            done.set()

    d = AsyncDispatcher(callback, 64, 16)
    d.setup()
    consumer.async_join(consumer.async_produce(d, [b"%d" % i for i in range(20)]))
    await asyncio.wait_for(done.wait(), 10)
    task = consumer.async_dispatcher_fields(d)["task"]
    d.close()
    try:
        await task
    except asyncio.CancelledError:
        pass


async def reader_fails():
    d = AsyncDispatcher(lambda record: None, variable_size=True)
    d.setup()
    consumer.async_join(consumer.async_produce(d, [b"x"]))
    await expect(TypeError, consumer.async_dispatcher_fields(d)["task"])
    try:
        d.setup()  # allowed: the reader is done
    finally:
        d.close()
    await asyncio.sleep(0)


async def setup_errors():
    d = AsyncDispatcher(None)
    try:
        d.setup(b"127.0.0.1")
    except TypeError:
        pass
    try:
        d.setup(None)
    except TypeError:
        pass
    d.close()
    d.close()


def built_and_dropped():
    d = AsyncDispatcher(None, 8, 8)
    try:
        pickle.dumps(d)
    except TypeError:
        pass


@pytest.mark.parametrize("body", [delivered, reader_fails, setup_errors], ids=lambda body: body.__name__)
def test_async_dispatcher(leakcheck, loop, body):
    leakcheck(warmed(loop, body, 200), runs=30)


def test_async_dispatcher_built_and_dropped(leakcheck):
    leakcheck(built_and_dropped)
