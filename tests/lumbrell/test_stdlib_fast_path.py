"""Unchanged standard-library calls while interception is on: the native path writes the
very line the standard path writes, and every condition that something could observe sends
the call down the standard path, checked afresh on every call.

Each script runs in a fresh interpreter writing to a file sink; `standard()` tells, for a
block of calls, whether the standard library's own `_log` ran (seen through a profile hook,
which changes nothing the calls do)."""
import json
import re

import pytest

PATTERN = "%l|%s|%#|%!|%t|%v"

SETUP = """
import json, logging, sys, threading
from zorva.lumbrell.lumbrell import FileHandler, Logger, PyLogHandler
Logger("bridge", handlers=[FileHandler(LOG_FILE, pattern=LOG_PATTERN)], set_default=True,
       intercept_stdlib_logging=True)
STANDARD_LOG = (logging.__file__, "_log")

class standard:
    \"\"\"Counts the standard _log runs of the calls made in its block (in this thread).\"\"\"
    def __enter__(self):
        self.runs = 0
        def profile(frame, event, arg):
            if event == "call" and (frame.f_code.co_filename, frame.f_code.co_name) == STANDARD_LOG:
                self.runs += 1
        sys.setprofile(profile)
        return self
    def __exit__(self, *exc):
        sys.setprofile(None)

def same_record(*args, **kwargs):
    return logging.LogRecord(*args, **kwargs)

def forced(on):
    # A record factory of the user's own sends calls down the standard path; this one
    # makes the very record the standard factory makes, so the line must not change.
    logging.setLogRecordFactory(same_record if on else logging.LogRecord)
"""


def run_script(run_python, tmp_path, code, pattern=PATTERN):
    """Runs SETUP + code; returns what it printed (as JSON), the lines of the file sink and stderr."""
    log_file = tmp_path / "out.log"
    result = run_python(f"LOG_FILE = {str(log_file)!r}\nLOG_PATTERN = {pattern!r}" + SETUP + code)
    assert result.returncode == 0, result.stderr
    lines = log_file.read_text().splitlines() if log_file.exists() else []
    printed = [json.loads(line) for line in result.stdout.splitlines()]
    return printed, lines, result.stderr


# ---- equivalence ----

# One call each, as user code writes it; `log` is the logger under test.
CALLS = {
    "plain": 'log.info("order filled")',
    "args": 'log.warning("order %s filled at %.2f by %r", 7, 1.5, "desk")',
    "dict argument": 'log.error("%(who)s did %(what)s", {"who": "w", "what": "x"})',
    "stacklevel": 'log.info("deeper", stacklevel=2)',
    "between levels": 'log.log(25, "twenty-five"); log.log(35, "thirty-five"); log.log(45, "forty-five")',
    "every level": 'log.debug("d"); log.info("i"); log.warning("w"); log.error("e"); log.critical("c")',
    "module functions": 'logging.warning("root %s", 1); logging.log(15, "fifteen")',
    "non-str message": 'log.info(12345); log.info(["a", 1])',
    "percent without args": 'log.info("100%% %s")',
    "nul": 'log.info("cut\\0here")',
    "unicode": 'log.info("caf\\u00e9 %s", "\\u2713")',
    "adapter": 'logging.LoggerAdapter(log).warning("adapted %s", 1)',
    "handler thresholds": 'bridge = logging.getLogger().handlers[0]; bridge._info = 25; log.info("as debug"); '
                          'bridge._info = 20',
}


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_native_and_standard_paths_write_the_same_lines(run_python, tmp_path, call):
    # Module-level code, a function and a thread, for loggers at three depths; each block
    # runs once natively and once down the standard path, from the same line.
    printed, lines, _ = run_script(run_python, tmp_path, f"""
runs = []
for name in ("", "shop", "shop.orders.eu"):
    log = logging.getLogger(name)
    for on in (False, True):
        forced(on)
        with standard() as seen:
            {call}
        runs.append(seen.runs)
    def work():
        for on in (False, True):
            forced(on)
            with standard() as seen:
                {call}
            runs.append(seen.runs)
    work()
    thread = threading.Thread(target=work)
    thread.start()
    thread.join()
print(json.dumps(runs))
""")
    runs = printed[0]
    assert len(runs) == 18
    assert runs[0::2] == [0] * 9, "the native path was not taken"
    assert all(runs[1::2]), "the standard path was not taken"
    assert lines and len(lines) % 18 == 0
    per_block = len(lines) // 18
    blocks = [lines[i:i + per_block] for i in range(0, len(lines), per_block)]
    for native, standard in zip(blocks[0::2], blocks[1::2]):
        assert native == standard
    # The records carry the caller, not the logging package.
    assert all("|__init__.py|" not in line for line in lines)


def test_lines_name_the_caller_and_its_thread(run_python, tmp_path):
    printed, lines, _ = run_script(run_python, tmp_path, """
log = logging.getLogger("shop")
def place():
    log.info("placed %d", 3)
place()
thread = threading.Thread(target=place)
thread.start()
thread.join()
log.warning("at module level")
print(json.dumps([threading.get_native_id(), thread.native_id]))
""")
    main_id, thread_id = printed[0]
    first = 1 + SETUP.count("\n")  # the script's lines follow the two set-up lines and SETUP
    assert lines == [f"info|<string>|{first + 4}|place|{main_id}|placed 3",
                     f"info|<string>|{first + 4}|place|{thread_id}|placed 3",
                     f"warning|<string>|{first + 9}|<module>|{main_id}|at module level"]


# ---- conditions that send a call down the standard path ----

# (set-up, call, the file's text as a regular expression, stderr, whether the standard _log
# runs); the file takes "<level> <message>" lines. The text is what the standard library and
# PyLogHandler give. A disabled logger or logging.disable covering the level stop the call in
# the standard library before _log; called directly, _log must still respect them as the
# standard one does.
CONDITIONS = {
    "filter on the logger": (
        'log.addFilter(lambda r: "secret" not in r.getMessage())',
        'log.info("secret %s", 1); log.info("public %s", 2)', "info public 2\n", "", True),
    "filter on an ancestor": (
        'logging.getLogger("shop").addFilter(lambda r: False)', 'log.info("kept")', "info kept\n", "", True),
    "filter on the handler": (
        'logging.getLogger().handlers[0].addFilter(lambda r: r.levelno >= logging.WARNING)',
        'log.info("dropped"); log.warning("kept")', "warning kept\n", "", True),
    "extra handler on an ancestor": (
        'logging.getLogger("shop").addHandler(logging.StreamHandler(sys.stderr))',
        'log.warning("twice %s", 2)', "warning twice 2\n", "twice 2\n", True),
    "extra handler on the root logger": (
        'logging.getLogger().addHandler(logging.StreamHandler(sys.stderr))',
        'log.warning("twice")', "warning twice\n", "twice\n", True),
    "propagate off with a handler of its own": (
        'log.propagate = False; log.addHandler(logging.StreamHandler(sys.stderr))',
        'log.warning("own only")', "", "own only\n", True),
    "propagate off without handlers": ('log.propagate = False', 'log.warning("last resort")', "", "last resort\n", True),
    "disabled logger": ('log.disabled = True', 'log.error("not written")', "", "", False),
    "disabled logger, _log called directly": (
        'log.disabled = True', 'log._log(logging.ERROR, "not written", ())', "", "", True),
    "disabled ancestor": ('logging.getLogger("shop").disabled = True', 'log.error("written")', "error written\n", "",
                          True),
    "logging.disable": ('logging.disable(logging.WARNING)', 'log.warning("no")', "", "", False),
    "logging.disable, _log called directly": (
        'logging.disable(logging.WARNING)', 'log._log(logging.WARNING, "written", ())', "warning written\n", "", True),
    "handler level": ('logging.getLogger().handlers[0].setLevel(logging.ERROR)',
                      'log.warning("no"); log.error("yes")', "error yes\n", "", True),
    "record factory": (
        'logging.setLogRecordFactory(lambda *a, **k: logging.LogRecord(*a[:4], "made " + a[4], *a[5:]))',
        'log.info("x")', "info made x\n", "", True),
    "exc_info": ('', 'log.error("failed", exc_info=ZeroDivisionError("boom"))',
                 "error failed\nZeroDivisionError: boom\n\n", "", True),
    "exception": ('', 'exec("try:\\n 1/0\\nexcept ZeroDivisionError:\\n log.exception(\'caught\')")',
                  "error caught\nTraceback \\(most recent call last\\):\n.*ZeroDivisionError: division by zero\n\n",
                  "", True),
    "stack_info": ('', 'log.info("where", stack_info=True)', "info where\nStack \\(most recent call last\\):\n.*\n",
                   "", True),
    "extra": ('', 'log.info("with extra", extra={"user": "u"})', "info with extra\n", "", True),
    "patched makeRecord on the class": (
        'original = logging.Logger.makeRecord\n'
        'logging.Logger.makeRecord = lambda self, *a, **k: original(self, *a, **k)',
        'log.info("patched")', "info patched\n", "", True),
    "patched getMessage": (
        'logging.LogRecord.getMessage = lambda self: "always"', 'log.info("never")', "info always\n", "", True),
}


@pytest.mark.parametrize("setup, call, text, stderr, runs", CONDITIONS.values(), ids=CONDITIONS.keys())
def test_each_condition_takes_the_standard_path(run_python, tmp_path, setup, call, text, stderr, runs):
    printed, lines, err = run_script(run_python, tmp_path, f"""
log = logging.getLogger("shop.orders")
{setup}
with standard() as seen:
    {call}
print(json.dumps(seen.runs))
""", pattern="%l %v")
    assert (printed[0] > 0) == runs
    assert re.fullmatch(text, "".join(line + "\n" for line in lines), re.S)
    assert err == stderr


@pytest.mark.parametrize("override, expected, runs", [
    ('def makeRecord(self, *args, **kwargs):\n'
     '        record = super().makeRecord(*args, **kwargs)\n'
     '        record.msg = "made " + record.msg\n'
     '        return record', ["info|made x", "info|made y 1"], True),
    ('def _log(self, level, msg, args, **kwargs):\n'
     '        super()._log(level, "logged " + msg, args, **kwargs)', ["info|logged x", "info|logged y 1"], True),
    ('def info(self, msg, *args, **kwargs):\n'
     '        self.log(logging.WARNING, "warned " + msg, *args, **kwargs)', ["warning|warned x", "warning|warned y 1"],
     False),
    ('def findCaller(self, *args, **kwargs):\n'
     '        return super().findCaller(*args, **kwargs)', ["info|x", "info|y 1"], True),
], ids=["makeRecord", "_log", "info", "findCaller"])
def test_subclass_overrides_are_kept(run_python, tmp_path, override, expected, runs):
    # An override of a level method needs nothing of the standard path below it.
    printed, lines, _ = run_script(run_python, tmp_path, f"""
class Custom(logging.Logger):
    {override}
logging.setLoggerClass(Custom)
log = logging.getLogger("custom")
with standard() as seen:
    log.info("x")
    log.info("y %s", 1)
print(json.dumps(seen.runs))
""")
    assert (printed[0] > 0) == runs
    assert ["|".join(line.split("|")[::5]) for line in lines] == expected


def test_a_subclass_without_overrides_takes_the_native_path(run_python, tmp_path):
    printed, lines, _ = run_script(run_python, tmp_path, """
class Plain(logging.Logger):
    pass
logging.setLoggerClass(Plain)
log = logging.getLogger("plain")
with standard() as seen:
    log.info("x %s", 1)
print(json.dumps(seen.runs))
""")
    assert printed == [0]
    assert [line.split("|")[-1] for line in lines] == ["x 1"]


@pytest.mark.parametrize("call", [
    'log.info("%s and %s", 1)',
    'log.info("%d", "text")',
    'log.info("%(missing)s", {"present": 1})',
    'log.info("one %s", 1, 2)',
    'log.info(Unprintable())',
    'log.info("\\ud800 lone surrogate")',
])
def test_a_message_that_cannot_be_made_raises_from_the_call(run_python, tmp_path, call):
    printed, lines, err = run_script(run_python, tmp_path, f"""
class Unprintable:
    def __str__(self):
        raise LookupError("no text")
log = logging.getLogger("shop")
with standard() as seen:
    try:
        {call}
        raised = None
    except Exception as e:
        raised = type(e).__name__
print(json.dumps([raised, seen.runs]))
""")
    raised, runs = printed[0]
    assert raised in ("TypeError", "KeyError", "LookupError", "UnicodeEncodeError")
    assert runs == 1
    assert lines == []
    assert "Logging error" not in err


# ---- changes between calls ----

def test_changes_after_the_first_call_are_seen_by_the_next(run_python, tmp_path):
    printed, lines, err = run_script(run_python, tmp_path, """
log = logging.getLogger("shop.orders")
root = logging.getLogger()
bridge = root.handlers[0]
keep_out = lambda record: False
make_record, find_caller = logging.Logger.makeRecord, logging.Logger.findCaller
steps = [
    ("first", lambda: None),
    ("filter added", lambda: log.addFilter(keep_out)),
    ("filter removed", lambda: log.removeFilter(keep_out)),
    ("handler filter added", lambda: bridge.addFilter(keep_out)),
    ("handler filter removed", lambda: bridge.removeFilter(keep_out)),
    ("disabled", lambda: setattr(log, "disabled", True)),
    ("enabled", lambda: setattr(log, "disabled", False)),
    ("level raised", lambda: log.setLevel(logging.ERROR)),
    ("level lowered", lambda: log.setLevel(logging.NOTSET)),
    ("handler added", lambda: logging.getLogger("shop").addHandler(logging.StreamHandler(sys.stderr))),
    ("handler list replaced", lambda: setattr(logging.getLogger("shop"), "handlers", [])),
    ("handler removed", lambda: root.removeHandler(bridge)),
    ("handler added back", lambda: root.addHandler(bridge)),
    ("root list edited", lambda: root.handlers.append(logging.NullHandler())),
    ("root list restored", lambda: root.handlers.pop()),
    ("record factory set", lambda: logging.setLogRecordFactory(same_record)),
    ("record factory reset", lambda: logging.setLogRecordFactory(logging.LogRecord)),
    ("makeRecord patched", lambda: setattr(logging.Logger, "makeRecord", lambda self, *a: make_record(self, *a))),
    ("makeRecord restored", lambda: setattr(logging.Logger, "makeRecord", make_record)),
    ("handler class patched", lambda: setattr(PyLogHandler, "filter", lambda self, record: True)),
    ("handler class restored", lambda: delattr(PyLogHandler, "filter")),
    ("class of the logger changed", lambda: setattr(log, "__class__", type("Sub", (logging.Logger,), {}))),
    ("subclass patched", lambda: setattr(type(log), "findCaller", lambda self, *a: find_caller(self, *a))),
]
runs = []
for name, change in steps:
    change()
    with standard() as seen:
        log.warning(name)
    runs.append(seen.runs)
print(json.dumps(runs))
""")
    assert printed[0] == [0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 0, 1]
    assert [line.split("|")[-1] for line in lines] == [
        "first", "filter removed", "handler filter removed", "enabled", "level lowered", "handler added",
        "handler list replaced", "handler added back", "root list edited", "root list restored", "record factory set",
        "record factory reset", "makeRecord patched", "makeRecord restored", "handler class patched",
        "handler class restored", "class of the logger changed", "subclass patched"]
    # The extra handler's line, and the standard library's last resort while no handler was left.
    assert err == "handler added\nhandler removed\n"


def test_removing_the_handler_brings_back_the_standard_path(run_python, tmp_path):
    printed, lines, err = run_script(run_python, tmp_path, """
root = logging.getLogger()
root.removeHandler(root.handlers[0])
log = logging.getLogger("app")
seen_runs = []
for call in (lambda: log.warning("to the last resort %s", 1), lambda: log.info("nowhere")):
    with standard() as seen:
        call()
    seen_runs.append(seen.runs)
print(json.dumps(seen_runs))
""")
    assert printed == [[1, 1]]
    assert lines == []
    assert err == "to the last resort 1\n"


def test_threads_lose_nothing_while_the_handler_comes_and_goes(run_python, tmp_path):
    # Formatting an argument yields the interpreter lock, between the checks and the write,
    # while another thread removes and adds the handler: each record reaches the file
    # (through PyLogHandler, natively or not) or the last resort on stderr, exactly once.
    printed, lines, err = run_script(run_python, tmp_path, """
import time
sys.setswitchinterval(1e-6)
root = logging.getLogger()
bridge = root.handlers[0]
class Yielding:
    def __init__(self, n):
        self.n = n
    def __str__(self):
        time.sleep(0)
        return str(self.n)
stop = threading.Event()
def toggle():
    while not stop.is_set():
        root.removeHandler(bridge)
        time.sleep(0)
        root.addHandler(bridge)
        time.sleep(0)
def produce(t):
    log = logging.getLogger(f"worker.{t}")
    for i in range(400):
        log.warning("record %s", Yielding(t * 1000 + i))
toggler = threading.Thread(target=toggle)
toggler.start()
workers = [threading.Thread(target=produce, args=(t,)) for t in range(4)]
for w in workers:
    w.start()
for w in workers:
    w.join()
stop.set()
toggler.join()
print(json.dumps(None))
""")
    written = [int(line.rsplit(" ", 1)[1]) for line in lines]
    last_resort = [int(line.rsplit(" ", 1)[1]) for line in err.splitlines()]
    assert sorted(written + last_resort) == sorted(t * 1000 + i for t in range(4) for i in range(400))
    assert written and last_resort, "the handler never changed while records were logged"


def test_native_path_survives_fork(run_python, tmp_path):
    printed, lines, _ = run_script(run_python, tmp_path, """
import os
log = logging.getLogger("forked")
log.info("before")
pid = os.fork()
if pid == 0:
    with standard() as seen:
        log.info("in the child %s", os.getpid())
    os._exit(seen.runs)
_, status = os.waitpid(pid, 0)
with standard() as seen:
    log.info("after")
print(json.dumps([os.waitstatus_to_exitcode(status), seen.runs]))
""")
    # The child's exit code is its count of standard runs; its unflushed line dies with it.
    assert printed == [[0, 0]]
    assert [line.split("|")[-1] for line in lines] == ["before", "after"]
