"""AsyncQueue: a byte-message queue for the coroutines of one event loop."""
import asyncio
import copy
import gc
import pickle
import weakref

import pytest
import zorva_test_consumer as consumer
import zorva.utils.quillane.quillane as quillane
from zorva.spsc_queue.spsc_queue import SPSCQueue
from zorva.utils.quillane.quillane import AsyncQueue

from ..helpers import needs_uvloop



def in_loop(run, body):
    """Runs body(queue) in a coroutine, with a queue made inside the loop."""
    async def main():
        return await body(AsyncQueue())
    return run(main())


async def waits_on(condition, count, earlier=()):
    """The waiters of condition once there are `count` of them, none of them one of
    `earlier`; each coroutine that waits anew is a new waiter."""
    for _ in range(1000):
        now = list(condition._waiters)
        if len(now) == count and not any(w is e for w in now for e in earlier):
            return now
        await asyncio.sleep(0)
    raise AssertionError(f"waiters {list(condition._waiters)}, expected {count} new ones")


class TestConstruction:
    def test_outside_a_running_loop(self):
        with pytest.raises(RuntimeError, match=r"^AsyncQueue must be created inside a running event loop\.$") as info:
            AsyncQueue()
        context = info.value.__context__
        assert type(context) is RuntimeError and "no running event loop" in str(context)

    def test_explicit_loop_outside_a_loop(self):
        loop = asyncio.new_event_loop()
        try:
            q = AsyncQueue(loop, 16, 8)
            layout = consumer.async_queue_layout(q)
            assert layout["loop"] is loop and layout["running"] == 0 and layout["task"] is None
            assert (layout["q"].slot_size, layout["q"].capacity) == (16, 8)
            assert layout["notify_cond"]._lock is layout["lock"]
        finally:
            loop.close()

    def test_failure_leaves_the_earlier_steps_done(self):
        q = AsyncQueue.__new__(AsyncQueue)
        with pytest.raises(RuntimeError):
            q.__init__()
        layout = consumer.async_queue_layout(q)
        assert isinstance(layout["q"], SPSCQueue) and isinstance(layout["lock"], asyncio.Lock)
        assert layout["loop"] is None

    def test_defaults_and_keywords(self, run):
        async def main():
            q = AsyncQueue(slot_size=32, capacity=4, overwrite=1, zerocopy=0, block_on_full=[1])
            inner = consumer.async_queue_layout(q)["q"]
            default = consumer.async_queue_layout(AsyncQueue())["q"]
            return ((inner.slot_size, inner.capacity, inner.overwrite, inner.block_on_full),
                    (default.slot_size, default.capacity, default.overwrite))
        assert run(main()) == ((32, 4, True, True), (1024, 16384, False))

    @pytest.mark.parametrize("args, error, message", [
        ((None, -1), OverflowError, "can't convert negative value to size_t"),
        ((None, 8, "x"), TypeError, "an integer is required"),
        ((None, 8, 8, 0, 0, 0, 0), TypeError, "at most 6 arguments"),
    ])
    def test_argument_errors(self, args, error, message):
        with pytest.raises(error, match=message):
            AsyncQueue(*args)

    def test_docstrings(self):
        assert AsyncQueue.__doc__ == ("AsyncQueue(loop=None, size_t slot_size=1024, size_t capacity=16384, "
                                      "bool overwrite=False, bool zerocopy=False, bool block_on_full=False)")
        assert AsyncQueue.shutdown.__doc__ == "AsyncQueue.shutdown(self, *excinfo)"
        assert AsyncQueue._AsyncQueue__dispatch.__doc__ == "AsyncQueue.__dispatch(self)"


class TestPushAndPop:
    @pytest.mark.parametrize("method, msg, expected", [
        ("push_str", "\u00e9", b"\xc3\xa9"),
        ("push_str", "", b""),
        ("push_obj", bytearray(b"ab"), b"ab"),
        ("push_obj", [1, 2, 3], b"\x01\x02\x03"),
        ("push_buf", memoryview(b"xyz")[1:], b"yz"),
        ("push_buf", bytearray(b"buf"), b"buf"),
    ])
    def test_round_trip(self, run, method, msg, expected):
        async def body(q):
            assert await getattr(q, method)(msg=msg) is None
            return await q.pop()
        assert in_loop(run, body) == expected

    @pytest.mark.parametrize("method, msg, error", [
        ("push_obj", 3, TypeError),
        ("push_buf", "text", TypeError),
        ("push_str", b"bytes", TypeError),
        ("push_str", "\ud800", UnicodeEncodeError),
    ])
    def test_conversion_errors_push_nothing(self, run, method, msg, error):
        async def body(q):
            with pytest.raises(error):
                await getattr(q, method)(msg)
            await q.push_str("next")
            return await q.pop()
        assert in_loop(run, body) == b"next"

    def test_source_released_when_the_push_ends(self, run):
        async def body(q):
            source = bytearray(b"held")
            await q.push_buf(source)
            source.extend(b"!")  # fails with BufferError while a view is held
            return await q.pop()
        assert in_loop(run, body) == b"held"

    def test_pop_wakes_on_a_push_in_order(self, run):
        async def body(q):
            waiter = asyncio.create_task(q.pop())
            await asyncio.sleep(0)
            assert not waiter.done()
            await q.push_str("one")
            await q.push_str("two")
            return await waiter, await q.pop()
        assert in_loop(run, body) == (b"one", b"two")

    @pytest.mark.parametrize("consumers", [1, 3])
    def test_no_wake_up_lost_between_many_pushes_and_pops(self, run, consumers):
        async def body(q):
            got = []

            async def consume():
                while (msg := await q.pop()) != b"end":
                    got.append(msg)
                    if len(got) % 7 == 0:
                        await asyncio.sleep(0)

            tasks = [asyncio.create_task(consume()) for _ in range(consumers)]
            for i in range(600):
                await q.push_str(str(i))
                if i % (3 + consumers) == 0:
                    await asyncio.sleep(0)
            for _ in tasks:
                await q.push_str("end")
            await asyncio.wait_for(asyncio.gather(*tasks), 10)
            return sorted(got, key=int)
        assert in_loop(run, body) == [str(i).encode() for i in range(600)]

    def test_full_queue_drops_silently(self, run):
        async def main():
            q = AsyncQueue(None, 8, 2)
            results = [await q.push_str(s) for s in ("a", "b", "c", "too long for a slot")]
            popped = [await q.pop(), await q.pop()]
            waiter = asyncio.create_task(q.pop())
            for _ in range(3):
                await asyncio.sleep(0)  # the waiter tries the queue, finds nothing and waits
            pending = not waiter.done()
            waiter.cancel()
            return results, popped, pending
        assert run(main()) == ([None] * 4, [b"a", b"b"], True)

    @pytest.mark.parametrize("loop", ["asyncio.new_event_loop", pytest.param("uvloop.new_event_loop", marks=needs_uvloop)])
    def test_full_queue_made_to_block_drops_without_waiting(self, run_python, loop):
        """A push that waited for room would freeze the loop, as only the loop's own
        coroutines can make room: in a process of its own, which the test outlives."""
        result = run_python(f"""
            import asyncio, {loop.split(".")[0]}
            from zorva.utils.quillane.quillane import AsyncQueue

            async def main():
                q = AsyncQueue(None, 8, 2, block_on_full=True)
                results = [await q.push_str(s) for s in ("a", "b", "c", "d")]
                print(results, [await q.pop(), await q.pop()])

            asyncio.run(main(), loop_factory={loop})
        """)
        assert result.returncode == 0, result.stderr
        assert result.stdout == "[None, None, None, None] [b'a', b'b']\n"

    def test_capacity_is_whole_after_a_pop(self, run):
        async def main():
            q = AsyncQueue(None, 8, 2)
            await q.push_str("first")
            assert await q.pop() == b"first"
            for s in ("a", "b", "c"):
                await q.push_str(s)
            return [await q.pop(), await q.pop()]
        assert run(main()) == [b"a", b"b"]

    def test_cancelled_pop_releases_the_lock(self, run):
        async def body(q):
            waiter = asyncio.create_task(q.pop())
            await asyncio.sleep(0)
            waiter.cancel()
            with pytest.raises(asyncio.CancelledError):
                await waiter
            await q.push_str("after")
            return consumer.async_queue_layout(q)["lock"].locked(), await q.pop()
        assert in_loop(run, body) == (False, b"after")

    def test_coroutine_objects(self, run):
        async def body(q):
            coro = q.push_str("x")
            names = (asyncio.iscoroutine(coro), coro.__name__, coro.__qualname__)
            await coro
            pop = q.pop()
            pop.close()
            return names, q.pop.__doc__, pop.__qualname__
        names, doc, qualname = in_loop(run, body)
        gc.collect()
        assert names == (True, "push_str", "AsyncQueue.push_str")
        assert (doc, qualname) == ("AsyncQueue.pop(self)", "AsyncQueue.pop")

    def test_never_awaited(self, run):
        async def body(q):
            with pytest.warns(RuntimeWarning, match=r"^coroutine 'AsyncQueue\.push_buf' was never awaited$"):
                q.push_buf(b"lost")
                gc.collect()
            waiter = asyncio.create_task(q.pop())
            await asyncio.sleep(0.01)
            nothing = not waiter.done()
            waiter.cancel()
            return nothing
        assert in_loop(run, body)

    @pytest.mark.parametrize("call, message", [
        (lambda q: q.push_str(), "missing required argument 'msg'|takes exactly 1"),
        (lambda q: q.push_str("a", "b"), "takes exactly 1|at most 1"),
        (lambda q: q.pop(1), "takes no arguments"),
    ])
    def test_argument_errors(self, run, call, message):
        async def body(q):
            with pytest.raises(TypeError, match=message):
                call(q)
        in_loop(run, body)


class TestDispatcher:
    def test_delivers_in_order_and_competes_with_pop(self, run):
        async def body(q):
            got, done = [], asyncio.Event()

            async def callback(msg):
                got.append(msg)
                if len(got) == 3:
                    done.set()
            assert q.start_dispatcher(callback=callback) is None
            task = consumer.async_queue_layout(q)["task"]
            assert task.get_coro().__qualname__ == "AsyncQueue.__dispatch"
            for s in ("a", "b", "c"):
                await q.push_str(s)
            await asyncio.wait_for(done.wait(), 10)
            await q.shutdown()
            return got, task.cancelled(), consumer.async_queue_layout(q)["task"] is task
        assert in_loop(run, body) == ([b"a", b"b", b"c"], True, True)

    def test_callback_error_ends_the_task_and_surfaces_from_shutdown(self, run):
        async def body(q):
            async def callback(msg):
                raise ValueError(msg)
            q.start_dispatcher(callback)
            await q.push_str("bad")
            await q.push_str("stays")
            task = consumer.async_queue_layout(q)["task"]
            await asyncio.wait([task], timeout=10)
            with pytest.raises(ValueError, match="bad"):
                await q.shutdown()
            return await q.pop()
        assert in_loop(run, body) == b"stays"

    def test_plain_function_callback(self, run):
        async def body(q):
            q.start_dispatcher(lambda msg: None)
            await q.push_str("x")
            with pytest.raises(TypeError, match="object NoneType can't be used in 'await' expression"):
                await asyncio.wait_for(consumer.async_queue_layout(q)["task"], 10)
        in_loop(run, body)

    def test_restart_after_shutdown(self, run):
        async def body(q):
            got = []

            async def callback(msg):
                got.append(msg)
            q.start_dispatcher(callback)
            await q.shutdown()
            q.start_dispatcher(callback)
            await q.push_str("again")
            for _ in range(100):
                if got:
                    break
                await asyncio.sleep(0.01)
            await q.shutdown()
            return got
        assert in_loop(run, body) == [b"again"]

    def test_cycle_through_the_callback_is_collected(self, run):
        class Owner:
            def __init__(self):
                self.q = AsyncQueue()
                self.q.start_dispatcher(self.on_message)

            async def on_message(self, msg):
                self.got.set()

        async def main():
            owner = Owner()
            owner.got = asyncio.Event()
            await owner.q.push_str("x")
            await asyncio.wait_for(owner.got.wait(), 10)
            await owner.q.shutdown()
            return weakref.ref(owner)

        gone = run(main())
        gc.collect()
        assert gone() is None

    def test_subclass_overrides(self, run):
        calls = []

        class Sub(AsyncQueue):
            def start_dispatcher(self, callback):
                calls.append(("start", callback))
                return "sub"

            async def _AsyncQueue__dispatch(self):
                calls.append("dispatch")

        async def main():
            q = Sub()
            assert consumer.async_queue_start_dispatcher(q, len, 0) == "sub"
            assert consumer.async_queue_start_dispatcher(q, len, 1) is None
            await asyncio.sleep(0)
            await q.shutdown()
        run(main())
        assert calls == [("start", len), "dispatch"]


class TestShutdown:
    def test_without_a_dispatcher_wakes_waiters_that_wait_again(self, run):
        async def body(q):
            condition = consumer.async_queue_layout(q)["notify_cond"]
            waiters = [asyncio.create_task(q.pop()) for _ in range(2)]
            first = await waits_on(condition, 2)
            assert await q.shutdown() is None
            # Each waiter woke, found the queue empty and waits anew.
            await waits_on(condition, 2, first)
            still = [not w.done() for w in waiters]
            await q.push_str("1")
            await q.push_str("2")
            return still, sorted(await asyncio.gather(*waiters))
        assert in_loop(run, body) == ([True, True], [b"1", b"2"])

    def test_twice_and_with_ignored_arguments(self, run):
        async def body(q):
            async def callback(msg):
                pass
            q.start_dispatcher(callback)
            await q.shutdown()
            await q.shutdown(None, None, None)
            return await q.shutdown(1, 2)
        assert in_loop(run, body) is None

    def test_keyword_refused(self, run):
        async def body(q):
            with pytest.raises(TypeError, match=r"^shutdown\(\) got an unexpected keyword argument 'exc_type'$"):
                q.shutdown(exc_type=None)
        in_loop(run, body)

    def test_cancelling_the_caller_propagates(self, run):
        async def body(q):
            delivering, cancelled, finish = asyncio.Event(), asyncio.Event(), asyncio.Event()

            async def callback(msg):
                try:
                    delivering.set()
                    await asyncio.Event().wait()
                except asyncio.CancelledError:
                    cancelled.set()
                    await finish.wait()  # slow to finish, so the caller is cancelled meanwhile
                    raise
            q.start_dispatcher(callback)
            await q.push_str("x")
            await asyncio.wait_for(delivering.wait(), 10)
            with pytest.raises(TimeoutError):
                async with asyncio.timeout(0.05):
                    await q.shutdown()
            assert cancelled.is_set()
            finish.set()
            task = consumer.async_queue_layout(q)["task"]
            await asyncio.wait([task], timeout=10)
            return task.cancelled()
        assert in_loop(run, body)

    def test_async_with_fails(self, run):
        async def body(q):
            with pytest.raises(TypeError):
                async with q:
                    pass
        in_loop(run, body)


class TestPickling:
    def test_state_is_the_seven_fields(self, run):
        async def body(q):
            unpickler, (cls, state) = q.__reduce__()
            layout = consumer.async_queue_layout(q)
            return unpickler, cls, state, layout
        unpickler, cls, state, layout = in_loop(run, body)
        assert unpickler is getattr(quillane, "__pyx_unpickle_AsyncQueue") and cls is AsyncQueue
        assert state == (None, layout["lock"], layout["loop"], layout["notify_cond"], layout["q"], 0, None)

    def test_round_trip_of_plain_data(self):
        q = AsyncQueue.__new__(AsyncQueue)
        q.__setstate__(("cb", 1, 2, 3, None, 5, 6))
        copied = pickle.loads(pickle.dumps(q))
        assert type(copied) is AsyncQueue
        assert copied.__reduce__()[1][1] == ("cb", 1, 2, 3, None, 5, 6)
        assert copy.copy(q).__reduce__()[1][1] == ("cb", 1, 2, 3, None, 5, 6)

    def test_subclass_dict_travels(self):
        class Sub(AsyncQueue):
            pass
        globals()["Sub"] = Sub
        Sub.__qualname__ = "Sub"
        q = Sub.__new__(Sub)
        q.extra = 1
        copied = pickle.loads(pickle.dumps(q))
        assert type(copied) is Sub and copied.extra == 1

    def test_queue_field_must_be_a_queue(self):
        q = AsyncQueue.__new__(AsyncQueue)
        with pytest.raises(TypeError, match=r"^Cannot convert int to zorva\.spsc_queue\.spsc_queue\.SPSCQueue$"):
            q.__setstate__((None, None, None, None, 3, 0, None))
