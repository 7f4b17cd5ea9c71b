"""Many threads, Python and native, logging into one file at once, through every path that
reaches a file sink: every line whole and present, each thread's lines in its order; and a
rotating file rotating under that load loses only what its policy discards."""
import inspect
import re
import threading
import zlib

import pytest
import zorva_test_consumer as consumer
from zorva.lumbrell.lumbrell import FileHandler, Level, Logger, RotatingFileHandler

THREADS = 8
RECORDS = 10000
LINE = re.compile(r"(\w+) (\d+) (\d+) ([0-9a-f]{8}) (x*)")


def payload(thread, seq):
    # Lengths vary so that lines straddle the file buffer's boundaries.
    return "x" * ((thread * 131 + seq * 7) % 400)


def record(path, thread, seq):
    body = payload(thread, seq)
    return f"{path} {thread} {seq} {zlib.crc32(body.encode()):08x} {body}"


def parse(lines):
    """Lines by thread, in file order; every line must be whole and its checksum right."""
    by_thread = {}
    for line in lines:
        match = LINE.fullmatch(line)
        assert match, f"torn line: {line[:80]!r}"
        assert int(match[4], 16) == zlib.crc32(match[5].encode()), f"corrupt line: {line[:80]!r}"
        by_thread.setdefault(int(match[2]), []).append(int(match[3]))
    return by_thread


def run_threads(work, threads=THREADS):
    start = threading.Barrier(threads)
    errors = []

    def body(n):
        try:
            start.wait(timeout=60)
            work(n)
        except BaseException as e:  # reported by the test, not lost in the thread
            errors.append(e)

    workers = [threading.Thread(target=body, args=(n,)) for n in range(threads)]
    for t in workers:
        t.start()
    for t in workers:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in workers)
    assert errors == []


# Runs in a fresh interpreter: it makes its own default logger and routes the logging
# package into it, which would outlive the test in this process.
SHARED_FILE = """
import logging, sys, threading
import zorva_test_consumer as consumer
from zorva.lumbrell.lumbrell import DefaultLogger, FileHandler, Level, Logger
shared_path, default_path, threads, records = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
shared = Logger("stress-shared", Level.TRACE, handlers=[FileHandler(shared_path, pattern="%v")])
Logger("stress-default", handlers=[FileHandler(default_path, pattern="%v")], set_default=True)
default = DefaultLogger()
bridged = logging.getLogger("stress")
paths = ["logger", "native", "default", "bridge"]
start = threading.Barrier(threads)

def work(n):
    start.wait(timeout=60)
    for seq in range(records):
        via = paths[(n + seq) % len(paths)]
        text = record(via, n, seq)
        if via == "logger":
            getattr(shared, ("info", "warn", "error")[seq % 3])(text, fg_color=seq % 300 - 40)
        elif via == "native":
            consumer.logger_log(shared, 2, text)
        elif via == "default":
            default.critical(text)
        else:
            bridged.warning("%s", text)

workers = [threading.Thread(target=work, args=(n,)) for n in range(threads)]
for t in workers:
    t.start()
for t in workers:
    t.join(timeout=120)
print(sum(t.is_alive() for t in workers))
"""


def test_threads_share_one_file(run_python, tmp_path):
    shared, default = tmp_path / "shared.log", tmp_path / "default.log"
    helpers = "import zlib\n" + inspect.getsource(payload) + inspect.getsource(record)
    result = run_python(helpers + SHARED_FILE.replace("sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])",
                                                      f"{str(shared)!r}, {str(default)!r}, {THREADS}, {RECORDS}"))
    assert result.returncode == 0, result.stderr
    assert result.stdout == "0\n"
    by_logger = parse(shared.read_text().splitlines())
    by_default = parse(default.read_text().splitlines())
    for n in range(THREADS):
        via = ["logger", "native", "default", "bridge"]
        assert by_logger[n] == [seq for seq in range(RECORDS) if via[(n + seq) % 4] in ("logger", "native")]
        assert by_default[n] == [seq for seq in range(RECORDS) if via[(n + seq) % 4] in ("default", "bridge")]


@pytest.mark.parametrize("threads", [1, THREADS])
def test_rotation_under_load_keeps_the_newest_lines(tmp_path, threads):
    path = tmp_path / "rotating.log"
    name = f"stress-rotating-{threads}"
    max_size, max_files = 64 * 1024, 3
    logger = Logger(name, handlers=[RotatingFileHandler(str(path), "%v", Level.TRACE, max_size, max_files)])
    # Numbered in the order the lines are written: the order the files must keep.
    order = threading.Lock()
    written = [0]

    def work(n):
        if n < threads:
            for _ in range(RECORDS):
                with order:
                    logger.info(record("rot", n, written[0]))
                    written[0] += 1

    run_threads(work)
    consumer.flush(name.encode())
    files = [tmp_path / f"rotating.{i}.log" for i in range(max_files, 0, -1)] + [path]
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(p.name for p in files)
    assert all(p.stat().st_size <= max_size for p in files)
    # A file is rotated when the next line would not fit: the rotated ones are full.
    assert all(p.stat().st_size > max_size - 500 for p in files[:-1])
    by_thread = parse("".join(p.read_text() for p in files).splitlines())
    assert all(seqs == sorted(seqs) for seqs in by_thread.values())
    kept = [seq for seqs in by_thread.values() for seq in seqs]
    # Rotation discards whole files, oldest first: what is kept is an unbroken run of
    # the newest lines.
    assert sorted(kept) == list(range(written[0] - len(kept), written[0]))


# Native threads take no interpreter lock: they meet the Python threads, and each other,
# inside the sinks. Numbered from NATIVE upwards; the Python threads below it.
NATIVE = 100
NATIVE_THREADS = 4


def log_concurrently(name, logger):
    """THREADS Python threads and NATIVE_THREADS native ones, all started together."""
    def work(n):
        if n == 0:
            consumer.log_from_threads(name, NATIVE, NATIVE_THREADS, RECORDS)
        else:
            for seq in range(RECORDS):
                logger.info(record("python", n, seq))

    run_threads(work, THREADS + 1)


def test_native_and_python_threads_share_one_file(tmp_path):
    path = tmp_path / "mixed.log"
    name = "stress-mixed"
    logger = Logger(name, handlers=[FileHandler(str(path), pattern="%v")])
    log_concurrently(name, logger)
    consumer.flush(name.encode())
    by_thread = parse(path.read_text().splitlines())
    expected = [*range(1, THREADS + 1), *range(NATIVE, NATIVE + NATIVE_THREADS)]
    assert sorted(by_thread) == expected
    assert all(seqs == list(range(RECORDS)) for seqs in by_thread.values())


def test_rotation_under_native_and_python_threads(tmp_path):
    path = tmp_path / "rotating.log"
    name = "stress-rotating-mixed"
    max_size, max_files = 256 * 1024, 2
    logger = Logger(name, handlers=[RotatingFileHandler(str(path), "%v", Level.TRACE, max_size, max_files)])
    log_concurrently(name, logger)
    consumer.flush(name.encode())
    files = [tmp_path / "rotating.2.log", tmp_path / "rotating.1.log", path]
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(p.name for p in files)
    assert all(max_size - 500 < p.stat().st_size <= max_size for p in files[:-1])
    by_thread = parse("".join(p.read_text() for p in files).splitlines())
    # What rotation keeps is the newest part of the whole: of each thread, nothing or an
    # unbroken run of its newest lines.
    assert by_thread
    assert all(seqs == list(range(seqs[0], RECORDS)) for seqs in by_thread.values())
