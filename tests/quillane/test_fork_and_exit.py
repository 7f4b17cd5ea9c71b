"""The message bridge when the interpreter exits with everything still running, and in the
child of a fork: no crash, no hang, buffered log records written, and a parent whose
dispatchers go on delivering whatever its children do."""
import re

import pytest

EXIT_SCRIPT = """
import asyncio, sys, threading
import zorva_test_consumer as consumer
from zorva.lumbrell import DefaultLogger
from zorva.lumbrell.lumbrell import FileHandler, Logger
from zorva.utils.quillane.quillane import AsyncDispatcher, AsyncQueue, SyncDispatcher

Logger("exit", handlers=[FileHandler(PATH, pattern="%v")], set_default=True)
log = DefaultLogger()

# One dispatcher per consumer loop, each fed by a native producer that is still pushing
# when the interpreter leaves; every callback logs through the default logger.
sync_dispatchers = []
for detach, nonblocking, variable_size in [(True, True, False), (True, False, True), (False, True, True),
                                           (False, False, False)]:
    got = threading.Event()
    def on_record(record, got=got):
        log.info("sync " + record.decode())
        got.set()
    d = SyncDispatcher(on_record, detach=detach, nonblocking=nonblocking, variable_size=variable_size)
    d.setup()
    threading.Thread(target=consumer.dispatcher_push, args=(d, [b"r"] * 1000000), daemon=True).start()
    sync_dispatchers.append((d, got))

async def start_async():
    got = asyncio.Event()
    async def on_async(record):
        log.info("async")
        got.set()
    # overwrite: the flood never waits for room, so it ends by itself even with no reader.
    d = AsyncDispatcher(on_async, capacity=1024, slot_size=16, overwrite=True)
    d.setup()
    flood = consumer.async_flood(d, 300000, 16)
    q = AsyncQueue(capacity=64)
    q.start_dispatcher(on_async)
    for i in range(100):
        await q.push_str(f"q{i}")
    await asyncio.wait_for(got.wait(), 30)
    return d, q, flood

# A loop left running in a daemon thread, and one in this thread never closed.
running_loop = asyncio.new_event_loop()
threading.Thread(target=running_loop.run_forever, daemon=True).start()
on_running = asyncio.run_coroutine_threadsafe(start_async(), running_loop).result(30)
unclosed_loop = asyncio.new_event_loop()
on_unclosed = unclosed_loop.run_until_complete(start_async())

for d, got in sync_dispatchers:
    assert got.wait(30)
for i in range(1000):
    log.info(f"main {i}")
log.info("main leaves")
print("leaving", flush=True)
"""

EXITS = {"end of script": ("", 0), "sys.exit": ("sys.exit(3)", 3), "unhandled exception": ("raise KeyError('x')", 1)}


@pytest.mark.parametrize("leave, code", EXITS.values(), ids=EXITS.keys())
def test_exit_with_everything_running(run_python, tmp_path, leave, code):
    path = tmp_path / "exit.log"
    result = run_python(EXIT_SCRIPT.replace("PATH", repr(str(path))) + leave)
    assert result.returncode == code, result.stderr
    assert result.stdout == "leaving\n"
    assert "Fatal" not in result.stderr
    lines = path.read_text().splitlines()
    main = [line for line in lines if line.startswith("main")]
    assert main == [f"main {i}" for i in range(1000)] + ["main leaves"]
    # Besides the records: the bridge's own socket line and asyncio's, through the default logger.
    whole = re.compile(r"sync r|async|main \d+|main leaves|SO_RCVBUF= \d+|Using selector: \w+")
    assert all(whole.fullmatch(line) for line in lines), [line for line in lines if not whole.fullmatch(line)][:3]
    assert {"sync r", "async"} <= set(lines)


@pytest.mark.parametrize("attempt", range(3))
def test_setup_just_before_exit(run_python, attempt):
    """Consumer threads started as the interpreter leaves: each has its thread state
    before setup returns, so none is still making one once finalization has begun (a
    fatal error in nearly half of such runs otherwise)."""
    result = run_python("""
from zorva.utils.quillane.quillane import SyncDispatcher
keep = [SyncDispatcher(print, nonblocking=i % 2 == 0, detach=i % 4 < 3) for i in range(40)]
for d in keep:
    d.setup()
""")
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""


# The parent forks while a native producer floods `d` (overwrite, so every push is stored
# and, in socket mode, sends a wake-up: the producer is inside a send at most instants).
FORK_SCRIPT = """
import gc, os, sys, threading, time, weakref
import zorva_test_consumer as consumer
from zorva.utils.quillane.quillane import SyncDispatcher

marker, child_got = threading.Event(), threading.Event()
def on_record(record):
    if record == b"marker":
        marker.set()
    elif record == b"child":
        child_got.set()

class Idle(SyncDispatcher):
    def close(self):
        print(f"{os.getpid()} close", flush=True)
        super().close()

d = SyncDispatcher(on_record, capacity=1024, slot_size=16, overwrite=True, detach=DETACH, nonblocking=NONBLOCKING)
d.setup()
idle = Idle(on_record, detach=DETACH, nonblocking=NONBLOCKING)
idle.setup()
producer = threading.Thread(target=consumer.dispatcher_push, args=(d, [b"r"] * 300000), daemon=True)
producer.start()

# What a child does with its copies; each fork takes the next action.
def in_child(action):
    global idle
    if action == "close":
        d.close()
        idle.close()
    elif action == "setup again":
        # Its own consumer thread and, in socket mode, its own socket: its records reach it.
        d.setup()
        consumer.dispatcher_push(d, [b"child"])
        return 0 if child_got.wait(30) else 1
    elif action == "drop":
        gone = weakref.ref(idle)
        del idle
        gc.collect()
        return 0 if gone() is None else 1
    return 0  # "exit": leaves with both as they are

def wait_child(pid):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.005)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return "hung"

codes = []
for action in ["exit", "close", "setup again", "drop"] * ROUNDS:
    pid = os.fork()
    if pid == 0:
        sys.exit(in_child(action))
    codes.append((action, wait_child(pid)))
print("children", codes, flush=True)
producer.join(60)
consumer.dispatcher_push(d, [b"marker"])
assert marker.wait(30), "the parent's dispatcher stopped delivering"
d.close()
idle.close()
print("parent done", flush=True)
"""


@pytest.mark.parametrize("detach", [True, False], ids=["detach", "join"])
@pytest.mark.parametrize("nonblocking", [True, False], ids=["socket", "queue-wait"])
def test_child_of_fork(run_python, detach, nonblocking):
    rounds = 2 if nonblocking else 1  # a producer caught inside a send needs socket mode
    code = (FORK_SCRIPT.replace("DETACH", str(detach)).replace("NONBLOCKING", str(nonblocking))
            .replace("ROUNDS", str(rounds)))
    result = run_python(code, "-W", "ignore::DeprecationWarning")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert f"children {[(a, 0) for a in ['exit', 'close', 'setup again', 'drop'] * rounds]}" in lines
    assert "parent done" in lines
    # Destroyed in a child, the dispatcher is closed there: each pid says so once, for
    # the children that dropped or closed it, and the parent.
    assert len({line for line in lines if line.endswith(" close")}) == 2 * rounds + 1


def test_child_of_fork_closes_an_async_dispatcher(run_python):
    """A child closes its copy of an AsyncDispatcher that a native producer floods in the
    parent; the parent's reader goes on."""
    result = run_python("""
import asyncio, os, time
import zorva_test_consumer as consumer
from zorva.utils.quillane.quillane import AsyncDispatcher

async def main():
    marker = asyncio.Event()
    async def on_record(record):
        if record == b"marker":
            marker.set()
    d = AsyncDispatcher(on_record, capacity=1024, slot_size=16, overwrite=True)
    d.setup()
    flood = consumer.async_flood(d, 300000, 16)
    codes = []
    for _ in range(6):
        pid = os.fork()
        if pid == 0:
            d.close()
            os._exit(0)  # the child must not tear down its copy of the running loop
        deadline = time.monotonic() + 30
        while not (done := os.waitpid(pid, os.WNOHANG))[0] and time.monotonic() < deadline:
            time.sleep(0.005)
        if not done[0]:
            os.kill(pid, 9)
        codes.append(os.waitstatus_to_exitcode(done[1]) if done[0] else "hung")
    print("children", codes, flush=True)
    await asyncio.to_thread(consumer.async_join, flood)
    await asyncio.to_thread(consumer.async_join, consumer.async_produce(d, [b"marker"]))
    await asyncio.wait_for(marker.wait(), 30)
    d.close()

asyncio.run(main())
""", "-W", "ignore::DeprecationWarning")
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"children {[0] * 6}\n"
