"""Coroutine methods written in C++, driven by asyncio and by hand."""
import asyncio
import gc
import types

import pytest
import zorva_frame_testing as ft


class Yielder:
    """An awaitable that yields "first" to its driver and returns what is sent back."""

    def __init__(self):
        self.closed = False

    def __await__(self):
        try:
            sent = yield "first"
        except GeneratorExit:
            self.closed = True
            raise
        return sent


async def failing(exc):
    raise exc


def test_asyncio_takes_it_for_a_coroutine(run):
    coro = ft.await_and_add(asyncio.sleep(0, 5), 1)
    assert asyncio.iscoroutine(coro)
    assert (coro.__name__, coro.__qualname__) == ("await_and_add", "await_and_add")
    assert run(coro) == 6


def test_awaited_from_python_and_from_a_task(run):
    async def main():
        loop = asyncio.get_running_loop()
        fut = loop.create_future()
        task = asyncio.create_task(ft.await_and_add(fut, 1))
        await asyncio.sleep(0)
        assert task.get_coro().cr_await is not None and not task.done()
        loop.call_soon(fut.set_result, 41)
        return await task, await ft.await_and_add(ft.await_and_add(asyncio.sleep(0, 1), 2), 3)

    assert run(main()) == (42, 6)


@pytest.mark.parametrize("make_awaitable", [
    types.coroutine(lambda: (yield from ())),
    lambda: asyncio.sleep(0),
], ids=["types.coroutine", "async def"])
def test_awaits_coroutines_of_every_kind(run, make_awaitable):
    assert run(ft.swallow(make_awaitable(), KeyError)) is None


def test_exception_of_the_awaited_reaches_the_body(run):
    assert run(ft.swallow(failing(KeyError("k")), KeyError)) == "swallowed"
    with pytest.raises(KeyError):
        run(ft.swallow(failing(KeyError("k")), ValueError))
    with pytest.raises(ValueError):
        run(ft.await_and_add(failing(ValueError("v")), 1))


def test_cancellation_reaches_the_awaited_and_ends_the_task(run):
    async def main():
        fut = asyncio.get_running_loop().create_future()
        task = asyncio.create_task(ft.await_and_add(fut, 1))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return fut.cancelled()

    assert run(main())


def test_send_and_throw_by_hand():
    coro = ft.await_and_add(Yielder(), 1)
    assert coro.send(None) == "first"
    with pytest.raises(StopIteration) as stop:
        coro.send(10)
    assert stop.value.value == 11
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)

    coro = ft.swallow(Yielder(), KeyError)
    assert next(coro) == "first"
    with pytest.raises(StopIteration) as stop:
        coro.throw(KeyError("k"))
    assert stop.value.value == "swallowed"


def test_protocol_errors():
    coro = ft.await_and_add(Yielder(), 1)
    with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
        coro.send(1)
    with pytest.raises(ValueError, match="thrown"):
        coro.throw(ValueError("thrown"))  # into a coroutine that never started: it ends
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)
    with pytest.raises(TypeError, match="object NoneType can't be used in 'await' expression"):
        ft.await_and_add(None, 1).send(None)


def test_close_closes_the_awaited_and_ends_the_coroutine():
    awaitable = Yielder()
    coro = ft.await_and_add(awaitable, 1)
    coro.send(None)
    assert coro.cr_suspended
    coro.close()
    assert awaitable.closed and not coro.cr_suspended
    coro.close()


def test_never_awaited_warns_with_the_qualified_name():
    with pytest.warns(RuntimeWarning, match="coroutine 'swallow' was never awaited"):
        ft.swallow(None, KeyError)
        gc.collect()


def test_reference_cycle_through_its_arguments_is_collected():
    class Marker:
        collected = False

        def __del__(self):
            Marker.collected = True

    holder = [Marker()]
    coro = ft.await_and_add(Yielder(), holder)
    coro.send(None)
    holder.append(coro)
    del coro, holder
    gc.collect()
    assert Marker.collected
