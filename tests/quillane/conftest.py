import os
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
