"""File loggers when the interpreter exits and when the process forks: buffered records are
written once, whatever way the process ends or divides."""
import re

import pytest

LOGGERS = """
import gc, os, sys, threading
from zorva.lumbrell.lumbrell import BasicConsoleHandler, DefaultLogger, FileHandler, Logger, RotatingFileHandler
folder = FOLDER
def file_logger(name, file, **kwargs):
    return Logger(name, handlers=[FileHandler(os.path.join(folder, file), pattern="%v")], **kwargs)
"""

EXITS = {
    "end of script": "",
    "sys.exit": "sys.exit(3)",
    "unhandled exception": "raise KeyError('leaving')",
    "record from an at-exit function": "import atexit; atexit.register(lambda: plain.info('from atexit'))",
}

# Each case leaves one record "<name> record" in <name>.log behind.
HOLDERS = {
    "module global": "plain = file_logger('plain', 'plain.log'); plain.info('plain record')",
    "default": "file_logger('default', 'default.log', set_default=True); DefaultLogger().info('default record')",
    "replaced by the same name": "old = file_logger('same', 'replaced.log'); file_logger('same', 'other.log');"
                                 "old.info('replaced record')",
    "reference cycle": "gc.disable(); cycle = [file_logger('cycle', 'cycle.log')]; cycle.append(cycle);"
                       "cycle[0].info('cycle record')",
    "only a local": "def f():\n    file_logger('local', 'local.log').info('local record')\nf()",
}


@pytest.mark.parametrize("exit_code", EXITS.values(), ids=EXITS.keys())
def test_interpreter_exit_writes_every_buffered_record(run_python, tmp_path, exit_code):
    result = run_python(script(tmp_path, "\n".join(HOLDERS.values()) + "\n" + exit_code + "\n"))
    assert result.returncode == (3 if "sys.exit" in exit_code else 1 if "raise" in exit_code else 0)
    for name in ("plain", "default", "replaced", "cycle", "local"):
        assert (tmp_path / f"{name}.log").read_text().splitlines()[0] == f"{name} record"
    if "atexit" in exit_code:
        assert (tmp_path / "plain.log").read_text() == "plain record\nfrom atexit\n"


def script(folder, body):
    return LOGGERS.replace("FOLDER", repr(str(folder))) + body


FORKED = """
same = file_logger('same', 'forked.log')
replaced = file_logger('replaced', 'replaced.log')
file_logger('replaced', 'other.log')
same.info('before fork')
replaced.info('before fork')
pid = os.fork()
if pid == 0:
    same.info('in child')
    CHILD_END
os.waitpid(pid, 0)
same.info('parent after')
replaced.info('parent after')
"""


@pytest.mark.parametrize("child_end, child_lines", [
    ("sys.exit(0)", ["in child"]),
    ("os._exit(0)", []),  # leaves without flushing, as C's _exit does
], ids=["exit", "_exit"])
def test_fork_writes_what_was_buffered_once(run_python, tmp_path, child_end, child_lines):
    code = script(tmp_path, FORKED.replace("CHILD_END", child_end))
    result = run_python(code, "-W", "ignore::DeprecationWarning")
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "forked.log").read_text().splitlines() == ["before fork", *child_lines, "parent after"]
    assert (tmp_path / "replaced.log").read_text().splitlines() == ["before fork", "parent after"]


def test_child_keeps_logging_through_its_copy(run_python, tmp_path):
    """After a fork the child's loggers are its own copies: they log, flush at the child's
    exit and leave the parent's alone."""
    code = script(tmp_path, """
parent = file_logger('parent', 'shared.log')
parent.info('parent 0')
pid = os.fork()
if pid == 0:
    child = file_logger('child', 'child.log')
    for i in range(1000):
        child.info(f'child {i}')
        DefaultLogger().info(f'default {i}')
    sys.exit(0)
_, status = os.waitpid(pid, 0)
print(os.waitstatus_to_exitcode(status))
parent.info('parent 1')
""")
    result = run_python(code, "-W", "ignore::DeprecationWarning")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == "0"
    assert (tmp_path / "shared.log").read_text().splitlines() == ["parent 0", "parent 1"]
    assert (tmp_path / "child.log").read_text().splitlines() == [f"child {i}" for i in range(1000)]


def test_exit_while_threads_log(run_python, tmp_path):
    """Daemon threads still logging when the interpreter exits: no crash, no hang, and
    every line that reached the file is whole."""
    code = script(tmp_path, """
log = file_logger('busy', 'busy.log')
started = threading.Barrier(5)
def work(n):
    started.wait()
    i = 0
    while True:
        log.info(f'thread {n} record {i} ' + 'x' * (i % 300))
        i += 1
for n in range(4):
    threading.Thread(target=work, args=(n,), daemon=True).start()
started.wait()
log.info('main leaves')
""")
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    lines = (tmp_path / "busy.log").read_text().splitlines()
    assert "main leaves" in lines
    pattern = re.compile(r"thread (\d) record (\d+) (x*)")
    for line in lines:
        if line != "main leaves":
            match = pattern.fullmatch(line)
            assert match and len(match[3]) == int(match[2]) % 300, line
