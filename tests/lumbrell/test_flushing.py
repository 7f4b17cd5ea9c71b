"""File sinks reach their files within the flush interval, on demand by level, and when the
process dies: each case runs a separate process and reads its files from outside."""
import os
import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
RECORDS = [f"record {i}" for i in range(10)]

PRELUDE = """
import os, sys, time
from zorva.lumbrell.lumbrell import FileHandler, Level, Logger, RotatingFileHandler, set_crash_flush, set_flush_interval
folder = FOLDER
def file_logger(name, file, **kwargs):
    return Logger(name, handlers=[FileHandler(os.path.join(folder, file), pattern="%v")], **kwargs)
def threads():
    return len(os.listdir("/proc/self/task"))
"""


def script(folder, body):
    return PRELUDE.replace("FOLDER", repr(str(folder))) + textwrap.dedent(body)


def start(folder, body):
    """A process that runs body, prints "ready", then runs each block of code written to its
    standard input until it closes."""
    code = script(folder, body) + "\nprint('ready', flush=True)\nfor line in iter(sys.stdin.readline, ''):\n    exec(line)\n"
    process = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    assert process.stdout.readline() == "ready\n", process.communicate()[1]
    return process


def wait_for_lines(path, expected, bound=30.0):
    """The lines of path once they are `expected`, polling for up to `bound` seconds."""
    deadline = time.monotonic() + bound
    while True:
        lines = path.read_text().splitlines() if path.exists() else []
        if lines == expected or time.monotonic() > deadline:
            return lines
        time.sleep(0.02)


LOG_RECORDS = f"log = file_logger('alive', 'alive.log')\nfor text in {RECORDS!r}:\n    log.info(text)\n"


def test_records_reach_the_file_while_the_process_lives(tmp_path):
    process = start(tmp_path, "set_flush_interval(0.1)\n" + LOG_RECORDS + """
file_logger('second', 'second.log').info('second')
file_logger('third', 'third.log').info('third')
# The main thread and one flushing thread, whatever the number of file loggers.
assert threads() == 2
""")
    try:
        assert wait_for_lines(tmp_path / "alive.log", RECORDS) == RECORDS
        assert wait_for_lines(tmp_path / "third.log", ["third"]) == ["third"]
        assert process.poll() is None
    finally:
        process.communicate("")
    assert process.returncode == 0


@pytest.mark.parametrize("kill", [signal.SIGKILL, signal.SIGTERM], ids=["SIGKILL", "SIGTERM"])
def test_records_of_past_intervals_survive_a_kill(tmp_path, kill):
    process = start(tmp_path, "set_flush_interval(0.1)\n" + LOG_RECORDS)
    assert wait_for_lines(tmp_path / "alive.log", RECORDS) == RECORDS
    process.send_signal(kill)
    process.communicate()
    assert process.returncode == -kill
    assert (tmp_path / "alive.log").read_text().splitlines() == RECORDS


def test_default_interval_is_one_second_and_zero_is_only_at_exit(tmp_path):
    """With the default interval the records appear on their own; after
    set_flush_interval(0) the thread is gone and records wait for exit."""
    process = start(tmp_path, LOG_RECORDS + "assert threads() == 2\n")
    try:
        assert wait_for_lines(tmp_path / "alive.log", RECORDS) == RECORDS
        process.stdin.write("""
set_flush_interval(0)
assert threads() == 1
file_logger('later', 'later.log').info('later')
assert threads() == 1
print('later', flush=True)
""")
        process.stdin.flush()
        assert process.stdout.readline() == "later\n"
        # Beyond the one-second default.
        time.sleep(1.5)
        assert (tmp_path / "later.log").read_text() == ""
    finally:
        process.communicate("")
    assert process.returncode == 0, process.stderr
    assert (tmp_path / "later.log").read_text() == "later\n"


def test_zero_interval_before_any_logger_starts_no_thread(run_python, tmp_path):
    result = run_python(script(tmp_path, """
set_flush_interval(0)
log = file_logger('quiet', 'quiet.log')
log.info('one')
time.sleep(0.3)
print(threads(), os.path.getsize(os.path.join(folder, 'quiet.log')))
set_flush_interval(0.05)
print(threads())
"""))
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["1", "0", "2"]
    assert (tmp_path / "quiet.log").read_text() == "one\n"


@pytest.mark.parametrize("statement, error", [
    *((f"set_flush_interval({value})", error) for value, error in [
        ("-1", ValueError), ("float('nan')", ValueError), ("1e12", OverflowError), ("'1'", TypeError),
        ("None", TypeError)]),
    *((f"file_logger('bad', 'bad.log', flush_level={value})", error) for value, error in [
        ("7", ValueError), ("-1", ValueError), ("'high'", TypeError)]),
])
def test_flush_settings_refuse_what_they_cannot_take(run_python, tmp_path, statement, error):
    result = run_python(script(tmp_path, f"""
try:
    {statement}
except {error.__name__}:
    print('refused')
"""))
    assert result.stdout == "refused\n", result.stderr


def test_flush_level_writes_records_at_or_above_it_before_the_call_returns(run_python, tmp_path):
    result = run_python(script(tmp_path, """
set_flush_interval(0)
log = file_logger('urgent', 'urgent.log', flush_level=Level.ERROR)
plain = file_logger('plain', 'plain.log')
size = lambda name: os.path.getsize(os.path.join(folder, name))
log.warn('below')
print(size('urgent.log'), flush=True)
log.error('at')
print(size('urgent.log'), flush=True)
plain.critical('never forced')
print(size('plain.log'), flush=True)
log.critical('above')
print(size('urgent.log'), flush=True)
os._exit(0)
"""))
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["0", "9", "0", "15"]
    assert (tmp_path / "urgent.log").read_text() == "below\nat\nabove\n"
    assert (tmp_path / "plain.log").read_text() == ""


def test_flush_level_applies_to_the_default_logger_and_the_bridge(run_python, tmp_path):
    result = run_python(script(tmp_path, """
import logging
from zorva.lumbrell.lumbrell import DefaultLogger
set_flush_interval(0)
file_logger('main', 'main.log', set_default=True, flush_level=Level.WARN)
DefaultLogger().warn('through the default')
logging.getLogger('lib').error('through the bridge')
print(open(os.path.join(folder, 'main.log')).read(), end='', flush=True)
os._exit(0)
"""))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["through the default", "through the bridge"]


# (how the process dies, the signal it dies of)
CRASHES = {
    "segfault in ctypes": ("import ctypes; ctypes.string_at(0)", signal.SIGSEGV),
    "abort from C++": ("import zorva_test_consumer; zorva_test_consumer.abort_now()", signal.SIGABRT),
}
FAULTHANDLER = {
    "none": ("", ""),
    "enabled before": ("import faulthandler; faulthandler.enable()\n", ""),
    "enabled after": ("", "import faulthandler; faulthandler.enable()\n"),
}


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer's own handler reports the crash and ends the process")
@pytest.mark.parametrize("handler", FAULTHANDLER, ids=FAULTHANDLER.keys())
@pytest.mark.parametrize("crash", CRASHES, ids=CRASHES.keys())
def test_records_before_a_crash_are_in_the_file(run_python, tmp_path, crash, handler):
    crash_code, crash_signal = CRASHES[crash]
    before, after = FAULTHANDLER[handler]
    result = run_python(script(tmp_path, before + "set_flush_interval(0)\n" + LOG_RECORDS + after + crash_code))
    assert result.returncode == -crash_signal, result.stderr
    assert (tmp_path / "alive.log").read_text().splitlines() == RECORDS
    if handler != "none":
        assert "Fatal Python error" in result.stderr
        assert f"line {len(script(tmp_path, before).splitlines()) + 5 + bool(after)}" in result.stderr


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer's own handler reports the crash and ends the process")
def test_crash_inside_a_sink_write_skips_that_sink_and_flushes_the_others(run_python, tmp_path):
    """The aborting thread holds the lock of the sink it writes to: the handler must not wait
    for it, and still writes out the other loggers."""
    result = run_python(script(tmp_path, "set_flush_interval(0)\n" + LOG_RECORDS + """
held = file_logger('held', 'held.log')
held.info('buffered behind the held lock')
import zorva_test_consumer
zorva_test_consumer.abort_in_sink_write('held')
"""))
    assert result.returncode == -signal.SIGABRT, result.stderr
    assert (tmp_path / "alive.log").read_text().splitlines() == RECORDS
    assert (tmp_path / "held.log").read_text() == ""


@pytest.mark.parametrize("crash", CRASHES, ids=CRASHES.keys())
def test_crash_flush_can_be_turned_off(run_python, tmp_path, crash):
    """Turned off before the first file logger, no handler is installed: the buffered records
    are lost as before, and the process dies of the same signal."""
    crash_code, crash_signal = CRASHES[crash]
    result = run_python(script(tmp_path, """
import ctypes, signal
libc = ctypes.CDLL(None)
def handler(number):
    action = ctypes.create_string_buffer(256)  # struct sigaction starts with the handler
    assert libc.sigaction(number, None, action) == 0
    return action.raw[:8]
handlers = lambda: [handler(s) for s in (signal.SIGSEGV, signal.SIGBUS, signal.SIGILL, signal.SIGFPE, signal.SIGABRT)]
before = handlers()
set_crash_flush(False)
set_flush_interval(0)
""" + LOG_RECORDS + """
assert handlers() == before
""" + crash_code))
    if not UNDER_ASAN:
        assert result.returncode == -crash_signal, result.stderr
    assert (tmp_path / "alive.log").read_text() == ""


def test_forked_child_flushes_its_own_records_and_never_the_parents_twice(run_python, tmp_path):
    result = run_python(script(tmp_path, """
set_flush_interval(0.05)
log = file_logger('shared', 'shared.log')
log.info('before fork')
go_on, wait_here = os.pipe()
pid = os.fork()
if pid == 0:
    log.info('in child')
    os.read(go_on, 1)  # lives until the parent has seen its record
    os._exit(0)
# Python forked with no thread of ours (else it warns), and the thread is back.
assert threads() == 2
path = os.path.join(folder, 'shared.log')
deadline = time.monotonic() + 30
while 'in child' not in open(path).read() and time.monotonic() < deadline:
    time.sleep(0.02)
os.write(wait_here, b'x')
os.waitpid(pid, 0)
log.info('parent after')
""") , "-W", "always::DeprecationWarning")
    assert result.returncode == 0, result.stderr
    assert "multi-threaded" not in result.stderr
    assert (tmp_path / "shared.log").read_text().splitlines() == ["before fork", "in child", "parent after"]


def test_rotating_sinks_under_the_periodic_flush_keep_every_line_whole(run_python, tmp_path):
    result = run_python(script(tmp_path, """
import threading
set_flush_interval(0.001)
log = Logger('rotating', handlers=[RotatingFileHandler(os.path.join(folder, 'r.log'), pattern='%v',
                                                       max_size=4096, max_files=10000)])
def work(n):
    for i in range(3000):
        log.info(f'thread {n} record {i} ' + 'x' * (i % 200))
workers = [threading.Thread(target=work, args=(n,)) for n in range(4)]
for w in workers: w.start()
for w in workers: w.join()
"""))
    assert result.returncode == 0, result.stderr
    lines = [line for path in tmp_path.glob("r*.log") for line in path.read_text().splitlines()]
    assert len(lines) == 4 * 3000
    pattern = re.compile(r"thread (\d) record (\d+) (x*)")
    seen = set()
    for line in lines:
        match = pattern.fullmatch(line)
        assert match and len(match[3]) == int(match[2]) % 200, line
        seen.add((match[1], match[2]))
    assert len(seen) == 4 * 3000


def test_flushing_thread_sleeps_while_no_file_logger_lives(run_python, tmp_path):
    """Once the last file logger is gone the thread stops waking up, however short the
    interval: its context switches stop growing."""
    result = run_python(script(tmp_path, """
set_flush_interval(0.01)
log = file_logger('gone', 'gone.log')
log.info('one')
[flusher] = [t for t in os.listdir('/proc/self/task') if open(f'/proc/self/task/{t}/comm').read() == 'lumbrell-flush\\n']
def switches():
    status = open(f'/proc/self/task/{flusher}/status').read()
    return int(status.split('voluntary_ctxt_switches:')[1].split()[0])
first = switches()
time.sleep(0.2)
assert switches() > first + 2  # awake while a file logger lives
del log
Logger('gone')  # replaces it in spdlog's registry, its last other holder
deadline = time.monotonic() + 30
previous = switches()
while time.monotonic() < deadline:
    time.sleep(0.2)  # twenty intervals
    now = switches()
    if now == previous:
        print('asleep')
        break
    previous = now
"""))
    assert result.returncode == 0, result.stderr
    assert result.stdout == "asleep\n"
    assert (tmp_path / "gone.log").read_text() == "one\n"


def test_flushing_thread_ends_before_the_interpreter_finalizes(run_python, tmp_path):
    # Exit functions run in reverse order: this one runs after the package's own.
    result = run_python("import atexit, os\n"
                        "atexit.register(lambda: print(len(os.listdir('/proc/self/task'))))\n" + script(tmp_path, """
file_logger('ending', 'ending.log').info('last')
assert threads() == 2
"""))
    assert result.returncode == 0, result.stderr
    assert result.stdout == "1\n"
