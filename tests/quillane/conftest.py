import asyncio
import contextlib
import os
import sys
import threading
import time

import pytest
import zorva.utils.quillane.quillane as quillane


class Recorder:
    """Stands in for the module's logger, which the module looks up at each use."""

    def __init__(self):
        self.lines = []

    def warn(self, msg):
        self.lines.append(("warn", msg))

    def debug(self, msg):
        self.lines.append(("debug", msg))


class Silent:
    """Stands in for the module's logger where what it writes does not matter: runs that
    set up thousands of dispatchers would log each socket's buffer size."""

    def warn(self, msg):
        pass

    def debug(self, msg):
        pass


@pytest.fixture
def silent_logger(monkeypatch):
    monkeypatch.setattr(quillane, "logger", Silent())


@pytest.fixture
def log(monkeypatch):
    recorder = Recorder()
    monkeypatch.setattr(quillane, "logger", recorder)
    return recorder


class Collector:
    """A callback that keeps what it receives and signals when `expected` records arrived."""

    def __init__(self, expected=1):
        self.records = []
        self.expected = expected
        self.done = threading.Event()

    def __call__(self, record):
        self.records.append(record)
        if len(self.records) >= self.expected:
            self.done.set()


@pytest.fixture
def unraisable(monkeypatch):
    """The reports of the interpreter's unraisable-exception hook, kept."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    return seen


@pytest.fixture
def collector():
    return Collector


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def threads():
    """Threads of this process, besides the logging core's flushing thread (started by any
    file logger an earlier test built)."""
    count = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                count += comm.read() != "lumbrell-flush\n"
        except FileNotFoundError:  # ended since the listing
            pass
    return count


def wait_until(condition, timeout=10.0, step=0.005):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(step)
    return True


@pytest.fixture(autouse=True)
def no_lingering_consumers():
    """Lets detached consumer threads of earlier tests leave first, so that a test
    counting threads sees only its own."""
    wait_until(lambda: threads() <= len(threading.enumerate()))


@contextlib.contextmanager
def lowest_free_descriptor(fd):
    """While inside, no number below fd is free, so that the next descriptor the process
    makes gets fd when fd is free (the system hands out the lowest free number)."""
    fillers = []
    try:
        while (n := os.open(os.devnull, os.O_RDONLY)) < fd:
            fillers.append(n)
        os.close(n)
        yield
    finally:
        for n in fillers:
            os.close(n)


async def closed_by_the_loop(sock):
    """Whether the loop closes sock within a few of its turns, as it does a dispatcher's
    socket once the reader has ended."""
    for _ in range(100):
        if sock._closed:
            return True
        await asyncio.sleep(0)
    return False


class ReaderTask:
    """The reader's task as AsyncDispatcher sees it through a WatchedLoop: the task itself
    (`task`), with the cancellations asked of it counted."""

    def __init__(self, task, loop):
        self.task, self.loop, self.cancels = task, loop, 0

    def done(self):
        return self.task.done()

    def cancel(self):
        self.cancels += 1
        return self.task.cancel()

    def get_loop(self):
        return self.loop

    def add_done_callback(self, callback):
        self.task.add_done_callback(callback)


class WatchedLoop:
    """Stands in for the running loop that AsyncDispatcher.setup takes from asyncio.
    `receiving` is set when the reader enters a receive on its socket; while `wake` is
    clear the receive waits for it before it starts, so no datagram can end the reader;
    with `hold` the callbacks close() hands to the loop are kept in `held` instead, so
    that only a datagram can end the reader."""

    def __init__(self, loop):
        self.loop = loop
        self.receiving, self.wake = asyncio.Event(), asyncio.Event()
        self.wake.set()
        self.hold, self.held = False, []

    def __getattr__(self, name):
        return getattr(self.loop, name)

    async def sock_recv(self, sock, n):
        self.receiving.set()
        await self.wake.wait()
        return await self.loop.sock_recv(sock, n)

    def create_task(self, coro):
        return ReaderTask(self.loop.create_task(coro), self)

    def call_soon_threadsafe(self, callback, *args):
        if self.hold:
            self.held.append(callback)
            return None
        return self.loop.call_soon_threadsafe(callback, *args)


@pytest.fixture
def watched_loop(monkeypatch):
    """setup() of every AsyncDispatcher started in the test gets the WatchedLoop returned
    by the fixture's call, made around the running loop."""
    watched = []

    class WatchingAsyncio:
        def __getattr__(self, name):
            return getattr(asyncio, name)

        def get_running_loop(self):
            return watched[-1]

    def watch():
        watched.append(WatchedLoop(asyncio.get_running_loop()))
        return watched[-1]

    monkeypatch.setattr(quillane, "asyncio", WatchingAsyncio())
    return watch
