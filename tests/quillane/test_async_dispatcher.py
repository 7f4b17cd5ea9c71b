"""AsyncDispatcher: records from a native producer thread delivered to an async callback
by a reader task on the event loop."""
import asyncio
import gc
import pickle
import socket
import weakref

import pytest
import zorva_test_consumer as consumer
import zorva.utils.quillane.quillane as quillane
from zorva.utils.quillane.quillane import AsyncDispatcher

from ..helpers import CLOSED
from .conftest import closed_by_the_loop, lowest_free_descriptor

DEALLOC = "zorva.utils.quillane.quillane.AsyncDispatcher.__dealloc__"


class Collector:
    """An async callback that keeps what it receives; `wait(n)` returns once n arrived."""

    def __init__(self):
        self.records = []
        self.changed = None

    async def __call__(self, record):
        self.records.append(record)
        if self.changed:
            self.changed.set()

    async def wait(self, n, timeout=10):
        self.changed = self.changed or asyncio.Event()
        async with asyncio.timeout(timeout):
            while len(self.records) < n:
                self.changed.clear()
                await self.changed.wait()
        return self.records


async def reader_end(task):
    """'none' when the reader finished normally, 'cancelled' when it was cancelled."""
    try:
        assert await asyncio.wait_for(asyncio.shield(task), 10) is None
        return "none"
    except asyncio.CancelledError:
        assert task.cancelled()
        return "cancelled"


@pytest.fixture
def quiet(log):
    """The module's logger replaced, so setup's socket lines stay out of the output."""
    return log


class TestConstruction:
    @pytest.mark.parametrize("variable, push_fn", [(False, "notify_push"), (True, "notify_push_var")])
    def test_fields(self, variable, push_fn):
        callback = object()
        d = AsyncDispatcher(callback, 8, 16, variable_size=variable)
        f = consumer.async_dispatcher_fields(d)
        assert (f["push_fn"], f["variable_size"], f["running"], f["fd"]) == (push_fn, variable, 1, -1)
        assert (f["callback"], f["sock"], f["task"]) == (callback, None, None)
        assert (f["q"].capacity, f["q"].slot_size, f["q"].overwrite, f["q"].block_on_full) == (8, 16, False, False)

    def test_before_init(self):
        f = consumer.async_dispatcher_fields(AsyncDispatcher.__new__(AsyncDispatcher))
        assert (f["q"], f["callback"], f["running"], f["fd"]) == (None, None, 1, -1)

    @pytest.mark.parametrize("args, kwargs, error, message", [
        ((), {}, TypeError, "callback"),
        ((None, -1), {}, OverflowError, "can't convert negative value to size_t"),
        ((None, 8, "x"), {}, TypeError, "an integer is required"),
        ((None,), {"block_on_full": True}, TypeError, "block_on_full"),
    ])
    def test_argument_errors(self, args, kwargs, error, message):
        with pytest.raises(error, match=message):
            AsyncDispatcher(*args, **kwargs)

    def test_docstrings_and_pickling(self):
        assert AsyncDispatcher.__doc__ == (
            "AsyncDispatcher(callback, size_t capacity=16384, size_t slot_size=2048, bool overwrite=False, "
            "bool zerocopy=False, bool variable_size=False, size_t poll_us=0, bool batch=False)")
        assert AsyncDispatcher.setup.__doc__ == (
            "AsyncDispatcher.setup(self, str host='127.0.0.1', int recvbuf=16777216) -> void")
        assert AsyncDispatcher.close.__doc__ == "AsyncDispatcher.close(self) -> None"
        d = AsyncDispatcher(None)
        with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
            pickle.dumps(d)


class TestDelivery:
    @pytest.mark.parametrize("variable", [False, True], ids=["fixed", "variable"])
    def test_in_order_from_a_native_thread(self, run, quiet, variable):
        records = [b"%05d" % i * (1 + i % 7) for i in range(2000)]

        async def main():
            collector = Collector()
            d = AsyncDispatcher(collector, 256, 64, variable_size=variable)
            d.setup()
            f = consumer.async_dispatcher_fields(d)
            reader = f["task"].get_coro().__qualname__
            producer = consumer.async_produce(d, records)
            got = await collector.wait(len(records))
            results = consumer.async_join(producer)
            d.close()
            return reader, f["addr"][0], got, set(results)

        reader, host, got, results = run(main())
        assert reader == ("AsyncDispatcher.__reader_var" if variable else "AsyncDispatcher.__reader")
        assert (host, got, results) == ("127.0.0.1", records, {1})

    def test_records_pushed_before_setup_wait_for_the_first_pass(self, run, quiet):
        async def main():
            collector = Collector()
            d = AsyncDispatcher(collector)
            assert consumer.async_join(consumer.async_produce(d, [b"early", b"too"])) == [1, 1]
            d.setup()
            got = await collector.wait(2)
            d.close()
            return got
        assert run(main()) == [b"early", b"too"]

    def test_full_queue_refuses_without_retry(self, run, quiet):
        async def main():
            d = AsyncDispatcher(Collector(), 2, 8)
            results = consumer.async_join(consumer.async_produce(d, [b"a", b"b", b"c", b"toolongforaslot"],
                                                                 "notify_push", False))
            d.close()
            return results
        results = run(main())
        assert results[:2] == [1, 1] and all(r <= 0 for r in results[2:])

    def test_plain_function_callback_ends_the_reader(self, run, quiet):
        async def main():
            d = AsyncDispatcher(lambda record: None)
            consumer.async_join(consumer.async_produce(d, [b"first", b"second"]))
            d.setup()
            task = consumer.async_dispatcher_fields(d)["task"]
            with pytest.raises(TypeError, match=r"^object NoneType can't be used in 'await' expression$"):
                await asyncio.wait_for(task, 10)
            # The failed record was consumed: a fresh reader gets only the next one.
            collector = Collector()
            d.__init__(collector)
            consumer.async_join(consumer.async_produce(d, [b"third"]))
            d.setup()
            got = await collector.wait(1)
            d.close()
            return got
        assert run(main()) == [b"third"]

    def test_callback_error_ends_the_reader(self, run, quiet):
        async def failing(record):
            raise KeyError(record)

        async def main():
            d = AsyncDispatcher(failing)
            d.setup()
            consumer.async_join(consumer.async_produce(d, [b"x"]))
            with pytest.raises(KeyError):
                await asyncio.wait_for(consumer.async_dispatcher_fields(d)["task"], 10)
            d.close()
        run(main())

    def test_yields_after_every_128th_delivery(self, run, quiet, monkeypatch):
        collector = Collector()
        sleeps = []

        class CountingAsyncio:
            def __getattr__(self, name):
                return getattr(asyncio, name)

            def sleep(self, delay):
                sleeps.append((delay, len(collector.records)))
                return asyncio.sleep(delay)

        monkeypatch.setattr(quillane, "asyncio", CountingAsyncio())

        async def main():
            d = AsyncDispatcher(collector, 1024, 16)
            consumer.async_join(consumer.async_produce(d, [b"%d" % i for i in range(200)]))
            d.setup()  # a full queue: 200 deliveries in one pass
            await collector.wait(200)
            first = list(sleeps)
            # The counter runs on across wake-ups: the next yield comes at delivery 256.
            for start in (200, 230):
                consumer.async_join(consumer.async_produce(d, [b"%d" % i for i in range(start, start + 30)]))
                await collector.wait(start + 30)
            d.close()
            return first, list(sleeps)

        first, after = run(main())
        assert first == [(0, 128)]
        assert after == [(0, 128), (0, 256)]


class TestSetup:
    def test_needs_a_running_loop_and_keeps_the_socket(self, quiet):
        d = AsyncDispatcher(Collector())
        with pytest.raises(RuntimeError, match="no running event loop"):
            d.setup()
        f = consumer.async_dispatcher_fields(d)
        assert isinstance(f["sock"], socket.socket) and f["fd"] == f["sock"].fileno() and f["task"] is None
        d.close()
        assert consumer.async_dispatcher_fields(d)["sock"] is None

    def test_host_none_fails_after_the_socket_was_replaced(self, run, quiet):
        async def main():
            d = AsyncDispatcher(Collector())
            with pytest.raises(TypeError):
                d.setup(None)
            f = consumer.async_dispatcher_fields(d)
            d.close()
            return f
        f = run(main())
        assert isinstance(f["sock"], socket.socket) and f["task"] is None

    @pytest.mark.parametrize("args, error, message", [
        ((b"127.0.0.1",), TypeError, r"Argument 'host' has incorrect type \(expected str, got bytes\)"),
        (("127.0.0.1", "x"), TypeError, "an integer is required"),
        (("127.0.0.1", 1, 2), TypeError, "at most 2"),
    ])
    def test_argument_errors(self, run, quiet, args, error, message):
        async def main():
            d = AsyncDispatcher(Collector())
            with pytest.raises(error, match=message):
                d.setup(*args)
            return consumer.async_dispatcher_fields(d)["sock"]
        assert run(main()) is None

    def test_second_setup_refused_while_the_reader_runs(self, run, quiet):
        async def main():
            d = AsyncDispatcher(Collector())
            d.setup()
            first = consumer.async_dispatcher_fields(d)
            with pytest.raises(RuntimeError, match="reader task is still running"):
                d.setup()
            same = consumer.async_dispatcher_fields(d)
            d.close()
            # Allowed after close; the new reader ends at once.
            d.setup()
            task = consumer.async_dispatcher_fields(d)["task"]
            ended = await reader_end(task)
            old = await reader_end(first["task"])
            d.close()
            return (same["sock"], same["task"]) == (first["sock"], first["task"]), ended, old
        same, ended, old = run(main())
        assert same and ended == "none" and old in ("none", "cancelled")

    def test_subclass_reader_gets_loop_and_sock(self, run, quiet):
        seen = []

        class Sub(AsyncDispatcher):
            async def _AsyncDispatcher__reader(self, loop, sock):
                seen.append((loop, sock))
                return "sub"

        async def main():
            d = Sub(Collector())
            d.setup()
            f = consumer.async_dispatcher_fields(d)
            result = await f["task"]
            d.close()
            return asyncio.get_running_loop(), f["sock"], result

        loop, sock, result = run(main())
        assert seen == [(loop, sock)] and result == "sub"

    def test_reader_methods(self, run, quiet):
        async def main():
            d = AsyncDispatcher(Collector())
            loop = asyncio.get_running_loop()
            coro = d._AsyncDispatcher__reader(loop=loop, sock=None)
            names = coro.__name__, coro.__qualname__, asyncio.iscoroutine(coro)
            coro.close()
            with pytest.raises(TypeError):
                d._AsyncDispatcher__reader_var(loop)
            with pytest.warns(RuntimeWarning, match=r"coroutine 'AsyncDispatcher\.__reader_var' was never awaited"):
                d._AsyncDispatcher__reader_var(loop, None)
                gc.collect()
            return names
        assert run(main()) == ("__reader", "AsyncDispatcher.__reader", True)

    def test_native_entry_and_override(self, run, quiet):
        calls = []

        class Sub(AsyncDispatcher):
            def setup(self, host="127.0.0.1", recvbuf=16777216):
                calls.append((host, recvbuf))

        async def main():
            d = Sub(Collector())
            consumer.async_dispatcher_setup(d, 0, None)
            consumer.async_dispatcher_setup(d, 0, (2, "localhost", 4096))
            assert consumer.async_dispatcher_fields(d)["task"] is None
            consumer.async_dispatcher_setup(d, 1, (1, "localhost"))
            f = consumer.async_dispatcher_fields(d)
            d.close()
            return f
        f = run(main())
        assert calls == [("127.0.0.1", 16777216), ("localhost", 4096)]
        assert f["addr"][0] == "127.0.0.1" and f["task"] is not None


class TestClose:
    def test_before_setup(self):
        d = AsyncDispatcher(Collector())
        q = consumer.async_dispatcher_fields(d)["q"]
        assert d.close() is None
        f = consumer.async_dispatcher_fields(d)
        assert (f["running"], q.closed, f["fd"], f["sock"], f["task"]) == (0, True, -1, None, None)
        assert consumer.async_join(consumer.async_produce(d, [b"x"], "push_fn", False)) == [CLOSED]

    def test_uninitialised(self):
        d = AsyncDispatcher.__new__(AsyncDispatcher)
        d.close()
        f = consumer.async_dispatcher_fields(d)
        assert (f["running"], f["q"], f["sock"], f["task"]) == (0, None, None, None)

    @pytest.mark.parametrize("variable", [False, True], ids=["fixed", "variable"])
    @pytest.mark.parametrize("ending", ["datagram", "cancelled"])
    def test_from_another_thread(self, run, quiet, watched_loop, variable, ending):
        """The reader ends either way: by the wake-up datagram while the loop has not yet
        run close()'s hand-over, whose cancellation then spares the finished task; or by
        that cancellation while no datagram can reach it."""
        async def main():
            loop = watched_loop()
            loop.hold = ending == "datagram"
            if ending == "cancelled":
                loop.wake.clear()
            d = AsyncDispatcher(Collector(), variable_size=variable)
            d.setup()
            f = consumer.async_dispatcher_fields(d)
            task = f["task"]
            await asyncio.wait_for(loop.receiving.wait(), 10)  # the reader waits in its receive
            await asyncio.to_thread(d.close)
            ended = await reader_end(task.task)
            if loop.hold:
                assert not f["sock"]._closed  # the socket waits for the hand-over
                (finalize,) = loop.held
                assert finalize.__qualname__ == "close.<locals>._finalize"
                finalize()
            sock_closed = await closed_by_the_loop(f["sock"])
            after = consumer.async_dispatcher_fields(d)
            d.close()  # twice: nothing more happens
            return ended, task.cancels, sock_closed, after
        ended, cancels, sock_closed, after = run(main())
        assert (ended, cancels) == (("none", 0) if ending == "datagram" else ("cancelled", 1))
        assert sock_closed
        assert (after["running"], after["fd"], after["sock"], after["task"]) == (0, -1, None, None)

    def test_no_datagram_on_a_descriptor_given_back(self, run, quiet):
        async def main():
            d = AsyncDispatcher(Collector())
            d.setup()
            f = consumer.async_dispatcher_fields(d)
            d.close()
            await reader_end(f["task"])
            assert await closed_by_the_loop(f["sock"])
            # Bound to the old address on the old number, this socket would receive
            # anything still sent from that number to that address.
            with lowest_free_descriptor(f["fd"]):
                other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            with other:
                assert other.fileno() == f["fd"]
                other.bind(f["addr"])
                other.setblocking(False)
                d.close()
                consumer.async_join(consumer.async_produce(d, [b"x"], "notify_push", False))
                del d
                gc.collect()
                with pytest.raises(BlockingIOError):
                    other.recv(1)
        run(main())

    def test_closed_loop_surfaces_and_skips_the_rest(self, quiet):
        loop = asyncio.new_event_loop()
        d = AsyncDispatcher(Collector())

        async def start():
            d.setup()
            return consumer.async_dispatcher_fields(d)["sock"]
        sock = loop.run_until_complete(start())
        loop.close()
        with pytest.raises(RuntimeError, match="Event loop is closed"):
            d.close()
        f = consumer.async_dispatcher_fields(d)
        assert (f["running"], f["task"], f["fd"], f["sock"]) == (0, None, -1, sock)
        d.close()
        assert sock._closed

    def test_destruction_calls_close(self, unraisable):
        closed = []

        class Sub(AsyncDispatcher):
            def close(self):
                closed.append(True)
                super().close()

        class Failing(AsyncDispatcher):
            def close(self):
                raise ValueError("close failed")

        d = Sub(Collector())
        del d
        gc.collect()
        d = Failing(Collector())
        del d
        gc.collect()
        assert closed == [True]
        assert len(unraisable) == 1 and unraisable[0].object == DEALLOC
        assert isinstance(unraisable[0].exc_value, ValueError)


@pytest.mark.parametrize("started", [False, True], ids=["new", "set_up_and_closed"])
def test_cycle_through_a_bound_method_callback_is_collected(run, quiet, started):
    class Owner:
        def __init__(self):
            self.d = AsyncDispatcher(self.on_record)

        async def on_record(self, record):
            pass

    async def main():
        owner = Owner()
        if started:
            owner.d.setup()
            task = consumer.async_dispatcher_fields(owner.d)["task"]
            owner.d.close()
            await reader_end(task)
            del task
        return weakref.ref(owner)

    gone = run(main())
    gc.collect()
    assert gone() is None
