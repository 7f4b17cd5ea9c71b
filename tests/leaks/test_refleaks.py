"""Every public operation of the logging module, the queue, the common module and the frame's
coroutines, repeated: neither references nor memory blocks nor descriptors may grow with
the number of calls. Error paths are repeated like the rest."""
import asyncio
import contextlib
import copy
import logging
import pickle
import sys

import pytest
import zorva_frame_testing as ft
import zorva_test_consumer as consumer
from zorva.lumbrell import lumbrell as lb
from zorva.lumbrell.lumbrell import (
    BasicConsoleHandler, ColorScheme, ConsoleHandler, DefaultLogger, FileHandler, Level, LogHandler, Logger,
    PyLogHandler, RotatingFileHandler, StderrHandler, StdoutHandler,
)
from zorva.spsc_queue.spsc_queue import SPSCQueue

from ..helpers import refused as expect
from ..lumbrell.test_handlers import DESCRIPTION_ERRORS
from ..lumbrell.test_logger import LOG_CALL_ERRORS
from ..spsc_queue.test_spsc_queue import CONSTRUCTION_ERRORS


class NoTruth:
    def __bool__(self):
        raise ZeroDivisionError


class RaisingPattern(StdoutHandler):
    @property
    def pattern(self):
        raise LookupError("pattern")


class Yielder:
    """Yields once to its driver and returns what is sent back."""

    def __await__(self):
        return (yield "first")


@pytest.fixture
def files(tmp_path):
    return lambda name: str(tmp_path / name)


@pytest.fixture
def console():
    return Logger("leak-console", Level.TRACE, handlers=[BasicConsoleHandler(True, "%l %v")])


@pytest.fixture
def file_logger(files):
    return Logger("leak-file", Level.TRACE, handlers=[FileHandler(files("calls.log"), pattern="%s:%# %! %v"),
                                                      RotatingFileHandler(files("rot.log"), max_size=4096, max_files=2)])


HANDLERS = {
    "LogHandler": lambda f: LogHandler(False, "%v", Level.INFO),
    "StdoutHandler": lambda f: StdoutHandler(True, "%v", Level.DEBUG, Level.WARN),
    "StderrHandler": lambda f: StderrHandler(pattern="%v"),
    "BasicConsoleHandler": lambda f: BasicConsoleHandler(True, None),
    "ConsoleHandler": lambda f: ConsoleHandler(False, "%v", Level.WARN, Level.DEBUG),
    "FileHandler": lambda f: FileHandler(f("h.log"), True, "%v", Level.ERROR, True),
    "RotatingFileHandler": lambda f: RotatingFileHandler(f("h.log"), "%v", Level.DEBUG, 100, 7),
    "ColorScheme": lambda f: ColorScheme(1, 2, 3, 4, error_color=196, critical_color=6),
}


@pytest.mark.parametrize("make", HANDLERS.values(), ids=HANDLERS.keys())
def test_descriptions_built_read_written_and_pickled(leakcheck, files, make):
    def operation():
        obj = make(files)
        names = [n for n in dir(type(obj)) if isinstance(getattr(type(obj), n), property)
                 or type(getattr(type(obj), n)).__name__ == "getset_descriptor"]
        for name in names:
            if not name.startswith("__"):
                setattr(obj, name, getattr(obj, name))
        copy.copy(obj)
        pickle.loads(pickle.dumps(obj, pickle.HIGHEST_PROTOCOL))
        pickle.loads(pickle.dumps(obj, 0))

    leakcheck(operation)


@pytest.mark.parametrize("call, error", [(call, error) for call, error, _ in DESCRIPTION_ERRORS] + [
    (lambda: FileHandler(b"x"), TypeError),
    (lambda: setattr(LogHandler(), "pattern", 3), TypeError),
    (lambda: delattr(FileHandler("f"), "filename"), NotImplementedError),
    (lambda: LogHandler(level=42).level, ValueError),
    (lambda: lb.__pyx_unpickle_LogHandler(LogHandler, (True, 9, 3)), TypeError),
    (lambda: lb.__pyx_unpickle_LogHandler(ColorScheme, (True, 0, "%v")), TypeError),
    (lambda: lb.__pyx_unpickle_ColorScheme(ColorScheme, (1, 2, 3, 4, 5, "x")), TypeError),
], ids=lambda c: "")
def test_description_errors(leakcheck, call, error):
    leakcheck(lambda: expect(error, call))


LOGGERS = {
    "name only": lambda f: Logger("leak-made"),
    "console": lambda f: Logger("leak-made", Level.DEBUG, "%v", [ConsoleHandler(), StdoutHandler(), StderrHandler()],
                                ColorScheme(info_color=3)),
    "files": lambda f: Logger("leak-made", handlers=[FileHandler(f("made.log"), overwrite=True),
                                                     RotatingFileHandler(f("made-r.log"), max_size=64, max_files=2)]),
    "no registry name": lambda f: Logger(""),
    "flush level": lambda f: Logger("leak-made", handlers=[FileHandler(f("flushed.log"))], flush_level=Level.INFO),
}


@pytest.mark.parametrize("make", LOGGERS.values(), ids=LOGGERS.keys())
def test_loggers_built_and_dropped(leakcheck, files, make):
    leakcheck(lambda: make(files).info("made"))


def test_logger_initialised_again(leakcheck, files):
    logger = Logger("leak-again")
    leakcheck(lambda: logger.__init__("leak-again", handlers=[FileHandler(files("again.log"))]))


@pytest.mark.parametrize("call, error", [
    (lambda f: Logger(3), TypeError),
    (lambda f: Logger(None), AttributeError),
    (lambda f: Logger("leak-bad", handlers=(StdoutHandler(),)), TypeError),
    (lambda f: Logger("leak-bad", handlers=[StdoutHandler(), LogHandler()]), TypeError),
    (lambda f: Logger("leak-bad", handlers=[StdoutHandler(pattern=None)]), AttributeError),
    (lambda f: Logger("leak-bad", handlers=[RaisingPattern()]), LookupError),
    (lambda f: Logger("leak-bad", handlers=[ConsoleHandler(min_level=42)]), ValueError),
    (lambda f: Logger("leak-bad", level=7), ValueError),
    (lambda f: Logger("leak-bad", flush_level=7), ValueError),
    (lambda f: Logger("leak-bad", flush_level="error"), TypeError),
    (lambda f: Logger("leak-bad", handlers=[RotatingFileHandler(f("r.log"), max_size=0)]), ValueError),
    (lambda f: Logger("leak-bad", handlers=[FileHandler("/dev/null/x.log")]), OSError),
    (lambda f: Logger("leak-bad", color_scheme={}), TypeError),
    (lambda f: Logger("leak-bad", set_default=NoTruth()), ZeroDivisionError),
    (lambda f: Logger.__new__(Logger).info("x"), RuntimeError),
    (lambda f: pickle.dumps(Logger("leak-bad")), TypeError),
    (lambda f: Logger("leak-bad").__setstate__(()), TypeError),
    (lambda f: DefaultLogger(1), TypeError),
], ids=lambda c: "")
def test_logger_construction_errors(leakcheck, files, call, error):
    leakcheck(lambda: expect(error, call, files))


def test_flush_settings(leakcheck, file_logger):
    def operation():
        lb.set_flush_interval(0.5)
        lb.set_flush_interval(0)  # the thread ends
        lb.set_flush_interval(1)  # and starts again: a file logger lives
        lb.set_crash_flush(True)
        expect(ValueError, lb.set_flush_interval, -1)
        expect(TypeError, lb.set_flush_interval, "1")
        expect(OverflowError, lb.set_flush_interval, 1e300)

    leakcheck(operation)


@pytest.mark.parametrize("args, kwargs", [
    (("message",), {}),
    (("coloured", 196, 44, 1), {}),
    (("keywords",), {"fg_color": 31, "effect": 4}),
    (("cut\0here", 31), {}),
    (("grüße ✓ " * 20,), {}),
], ids=["plain", "colours", "keywords", "nul", "utf8"])
@pytest.mark.parametrize("target", ["console", "file_logger", "default"])
def test_log_calls(leakcheck, request, target, args, kwargs):
    logger = DefaultLogger() if target == "default" else request.getfixturevalue(target)

    def operation():
        for method in ("trace", "debug", "info", "warn", "error", "critical"):
            getattr(logger, method)(*args, **kwargs)

    leakcheck(operation)


def test_log_calls_below_the_level(leakcheck):
    logger = Logger("leak-quiet", Level.OFF, handlers=[BasicConsoleHandler()])
    leakcheck(lambda: logger.critical("dropped", 31))


@pytest.mark.parametrize("call, error", [(call, error) for call, error, _ in LOG_CALL_ERRORS] + [
    (lambda l: l.info("\udc80"), UnicodeEncodeError),
], ids=lambda c: "")
def test_log_call_errors(leakcheck, console, call, error):
    leakcheck(lambda: expect(error, call, console))
    leakcheck(lambda: expect(error, call, DefaultLogger()))


def make_record(**extra):
    return logging.makeLogRecord({"name": "leak", "levelno": logging.INFO, "msg": "value %s", "args": (42,), **extra})


def exc_info():
    try:
        1 / 0
    except ZeroDivisionError:
        return sys.exc_info()


@pytest.mark.parametrize("record", [
    lambda: make_record(),
    lambda: make_record(levelno=5),
    lambda: make_record(levelno=45),
    lambda: make_record(exc_info=exc_info()),
    lambda: make_record(stack_info="Stack (most recent call last):\n  here"),
    lambda: make_record(msg="cut\0here", args=()),
], ids=["plain", "below debug", "between levels", "exception", "stack", "nul"])
def test_bridge_emit(leakcheck, console, record):
    handler = PyLogHandler(0)
    leakcheck(lambda: handler.emit(record()))


def test_bridge_through_the_logging_package(leakcheck):
    handler = PyLogHandler(1)
    stdlib = logging.getLogger("zorva-leakcheck")
    stdlib.propagate = False
    stdlib.setLevel(1)
    stdlib.addHandler(handler)
    try:
        def operation():
            stdlib.info("merged %s and %r", 42, "x")
            stdlib.log(5, "five")
            try:
                {}["missing"]
            except KeyError:
                stdlib.exception("failed")

        leakcheck(operation)
    finally:
        stdlib.removeHandler(handler)


@pytest.mark.parametrize("call, error", [
    (lambda: PyLogHandler("x"), TypeError),
    (lambda: PyLogHandler(2**40), OverflowError),
    (lambda: PyLogHandler(), TypeError),
    (lambda: PyLogHandler(0).emit(), TypeError),
    (lambda: PyLogHandler(0).emit(record=None), TypeError),
    (lambda: PyLogHandler(0).emit(object()), AttributeError),
    (lambda: PyLogHandler(0).emit(make_record(args=(1, 2))), TypeError),
], ids=lambda c: "")
def test_bridge_errors(leakcheck, call, error):
    leakcheck(lambda: expect(error, call))


def test_bridge_handler_built(leakcheck):
    leakcheck(lambda: PyLogHandler(level=5))


@pytest.fixture
def intercepted(files):
    """A logger of the logging package whose records reach the default logger through the root
    logger's PyLogHandler alone, as interception leaves it: unchanged calls take the native
    path. Yields the logger and a context in which the test framework's own handlers on the
    root logger (added for each phase of a test) are set aside."""
    Logger("leak-intercepted", Level.TRACE, handlers=[FileHandler(files("intercepted.log"), pattern="%s:%# %! %v")],
           set_default=True, intercept_stdlib_logging=True)
    root = logging.getLogger()
    bridge = next(h for h in root.handlers if type(h) is PyLogHandler)

    @contextlib.contextmanager
    def alone():
        saved = root.handlers
        root.handlers = [bridge]
        try:
            yield
        finally:
            root.handlers = saved

    return logging.getLogger("zorva-native-path"), alone


class Unprintable:
    def __str__(self):
        raise LookupError("no text")


def standard_runs(operation):
    """How often the logging package's own Logger._log ran during operation()."""
    runs = []

    def profile(frame, event, arg):
        if event == "call" and (frame.f_code.co_filename, frame.f_code.co_name) == (logging.__file__, "_log"):
            runs.append(1)

    sys.setprofile(profile)
    try:
        operation()
    finally:
        sys.setprofile(None)
    return len(runs)


@pytest.mark.parametrize("operation, native", [
    (lambda log: log.info("merged %s and %r", 42, "x"), True),
    (lambda log: log.warning("%(who)s did %(what)s", {"who": "w", "what": 1}), True),
    (lambda log: log.log(25, "between levels, deeper", stacklevel=2), True),
    (lambda log: log.info("cut\0here"), True),
    (lambda log: log.info("extra", extra={"user": "u"}), False),
    (lambda log: log.error("failed", exc_info=ZeroDivisionError("boom")), False),
    (lambda log: expect(TypeError, log.info, "%d", "text"), False),
    (lambda log: expect(LookupError, log.info, "%s", Unprintable()), False),
    (lambda log: expect(UnicodeEncodeError, log.info, "\ud800"), False),
], ids=["args", "dict", "stacklevel", "nul", "extra", "exc_info", "format error", "raising str", "surrogate"])
@pytest.mark.replaces_default_logger
def test_intercepted_calls(leakcheck, intercepted, operation, native):
    log, alone = intercepted
    with alone():
        assert (standard_runs(lambda: operation(log)) == 0) == native
        leakcheck(lambda: operation(log))


@pytest.fixture
def named():
    return Logger("leak-named", handlers=[BasicConsoleHandler(pattern="%n %v")])


@pytest.mark.parametrize("call", [
    lambda n: consumer.get_logger_by_name(b"leak-named"),
    lambda n: consumer.get_logger_by_name(b"nobody-registered-this"),
    lambda n: consumer.get_logger_ptr(None),
    lambda n: consumer.get_logger_ptr(1, "leak-named"),
    lambda n: consumer.get_logger_ptr(2, b"leak-named", 1),
    lambda n: consumer.get_logger_ptr(1, "leak-created-by-lookup"),
    lambda n: consumer.get_logger(None, (1, "leak-named")),
    lambda n: consumer.get_logger("leak-named", None),
    lambda n: consumer.logger_handle(n),
    lambda n: consumer.logger_log(n, 2, "entry", 3, 31, 44, 1),
    lambda n: consumer.logger_log(n, 5, "skipped override", 0, -1, -1, -1, 1),
    lambda n: consumer.default_logger_log(DefaultLogger(), 4, "default entry", 1, 196),
    lambda n: consumer.log_through_spdlog("leak-named", "native"),
    lambda n: consumer.flush(b"leak-named"),
    lambda n: consumer.lookups_with_pending("leak-named"),
], ids=lambda c: "")
def test_native_lookups_and_entries(leakcheck, named, call):
    leakcheck(lambda: call(named))


def test_native_held_logger(leakcheck, files):
    Logger("leak-held", handlers=[FileHandler(files("held.log"))])
    leakcheck(lambda: (consumer.hold("leak-held"), consumer.log_held("held")))


@pytest.mark.parametrize("base", [Logger, DefaultLogger])
def test_native_entry_calls_python_overrides(leakcheck, base):
    class Recording(base):
        def info(self, msg, fg_color=-1, bg_color=-1, effect=-1):
            return msg

    class Failing(base):
        def warn(self, *args):
            raise LookupError("from the override")

    kwargs = {} if base is DefaultLogger else {"name": "leak-override", "handlers": [BasicConsoleHandler()]}
    recording, failing = Recording(**kwargs), Failing(**kwargs)
    call = consumer.default_logger_log if base is DefaultLogger else consumer.logger_log

    def operation():
        call(recording, 2, "overridden", 2, 31, 44)
        expect(LookupError, call, failing, 3, "raises")

    leakcheck(operation)


@pytest.mark.parametrize("call, error", [
    (lambda n: consumer.get_logger_by_name(None), RuntimeError),
    (lambda n: consumer.get_logger_ptr(1, 3), TypeError),
    (lambda n: consumer.get_logger_ptr(1, "\udc80"), UnicodeEncodeError),
    (lambda n: consumer.logger_log(n, 2, None), AttributeError),
    (lambda n: consumer.logger_log(n, 2, "\udc80"), UnicodeEncodeError),
    (lambda n: consumer.default_logger_log(DefaultLogger(), 2, 3), TypeError),
    (lambda n: consumer.logger_log(Logger.__new__(Logger), 2, "x"), RuntimeError),
    (lambda n: consumer.logger_handle(Logger.__new__(Logger)), RuntimeError),
], ids=lambda c: "")
def test_native_lookup_errors(leakcheck, named, call, error):
    leakcheck(lambda: expect(error, call, named))


def test_native_lookup_errors_reported_through_results(leakcheck, named):
    def operation():
        out, raised = consumer.get_logger("leak-named", (1, None))
        assert isinstance(raised, AttributeError)

    leakcheck(operation)


QUEUES = {
    "fixed": lambda: SPSCQueue(16, 4),
    "variable": lambda: SPSCQueue(slot_size=8.9, capacity=2, overwrite=[1], zerocopy="yes", block_on_full=1,
                                  variable_size=True),
}


@pytest.mark.parametrize("make", QUEUES.values(), ids=QUEUES.keys())
def test_queues_built_read_and_closed(leakcheck, make):
    def operation():
        q = make()
        (q.slot_size, q.capacity, q.overwrite, q.zerocopy, q.block_on_full, q.variable_size, q.closed, q.pushed,
         q.dropped)
        q.close()

    leakcheck(operation)


@pytest.mark.parametrize("call, error", [
    (lambda args=args, kwargs=kwargs: SPSCQueue(*args, **kwargs), error)
    for args, kwargs, error, _ in CONSTRUCTION_ERRORS
] + [
    (lambda: SPSCQueue(8, 4, block_on_full=NoTruth()), ZeroDivisionError),
    (lambda: pickle.dumps(SPSCQueue(8, 4)), TypeError),
    (lambda: copy.copy(SPSCQueue(8, 4)), TypeError),
    (lambda: setattr(SPSCQueue(8, 4), "capacity", 3), AttributeError),
    (lambda: consumer.queue_push(object(), "push", b"x"), TypeError),
    (lambda: consumer.queue_push(SPSCQueue(8, 4), "nope", b"x"), ValueError),
], ids=lambda c: "")
def test_queue_errors(leakcheck, call, error):
    leakcheck(lambda: expect(error, call))


@pytest.mark.parametrize("push, pop", [("push", "pop"), ("try_push", "try_pop"), ("push_var", "pop_var"),
                                       ("try_push_var", "try_pop_var")])
def test_queue_records_through_the_table(leakcheck, push, pop):
    q = SPSCQueue(8, 4, overwrite=True)

    def operation():
        for record in (b"", b"12345678", b"abc"):
            assert consumer.queue_push(q, push, record) == 1
        for _ in range(4):
            consumer.queue_push(q, push, b"over")  # overwrites the oldest
        consumer.queue_pop(q, pop)
        consumer.queue_call(q, "release")
        while consumer.queue_pop(q, "try_pop_var" if pop.endswith("var") else "try_pop")[0] == 1:
            pass
        consumer.queue_push(q, push, b"x" * 100)  # too large
        consumer.queue_call(q, "is_closed")

    leakcheck(operation)


def test_queue_forms_and_close_through_the_table(leakcheck):
    def operation():
        q = SPSCQueue(8, 4)
        consumer.queue_push(q, "try_push", b"a")
        consumer.queue_push(q, "try_push_var", b"b")
        consumer.queue_pop(q, "try_pop_var")
        consumer.queue_call(q, "close")
        consumer.queue_push(q, "push", b"late")
        consumer.queue_pop(q, "pop")
        consumer.queue_pop(q, "pop")

    leakcheck(operation)


def test_queue_native_threads(leakcheck):
    leakcheck(lambda: consumer.queue_transfer(SPSCQueue(32, 64, block_on_full=True), 1000, True), runs=20)


@pytest.mark.parametrize("call", [
    lambda: consumer.is_power_of_two(64),
    lambda: consumer.is_power_of_two(0),
    lambda: expect(OverflowError, consumer.is_power_of_two, -1),
    lambda: expect(TypeError, consumer.is_power_of_two, "x"),
], ids=["power", "zero", "negative", "text"])
def test_common_export(leakcheck, call):
    leakcheck(call)


@pytest.fixture(scope="module")
def loop():
    loop = asyncio.new_event_loop()
    yield loop
    loop.close()


async def failing(exc):
    raise exc


def drive_by_hand():
    coro = ft.await_and_add(Yielder(), 1)
    assert coro.send(None) == "first"
    try:
        coro.send(10)
    except StopIteration as stop:
        assert stop.value == 11


def throw_into():
    coro = ft.swallow(Yielder(), KeyError)
    next(coro)
    try:
        coro.throw(KeyError("k"))
    except StopIteration:
        pass
    coro = ft.swallow(Yielder(), KeyError)
    next(coro)
    expect(ValueError, coro.throw, ValueError("not swallowed"))


def close_suspended():
    coro = ft.await_and_add(Yielder(), 1)
    coro.send(None)
    coro.close()
    coro.close()


def never_awaited():
    ft.swallow(None, KeyError)


def protocol_errors():
    coro = ft.await_and_add(Yielder(), 1)
    expect(TypeError, coro.send, 1)
    expect(ValueError, coro.throw, ValueError("thrown"))
    expect(RuntimeError, coro.send, None)
    expect(TypeError, ft.await_and_add(None, 1).send, None)
    expect(TypeError, ft.await_and_add, 1)


def cycle_through_arguments():
    holder = []
    coro = ft.await_and_add(Yielder(), holder)
    coro.send(None)
    holder.append(coro)


@pytest.mark.filterwarnings("ignore:coroutine .* was never awaited:RuntimeWarning")
@pytest.mark.parametrize("operation", [drive_by_hand, throw_into, close_suspended, never_awaited, protocol_errors,
                                       cycle_through_arguments])
def test_coroutines_by_hand(leakcheck, operation):
    leakcheck(operation)


@pytest.mark.parametrize("make", [
    lambda: ft.await_and_add(asyncio.sleep(0, 5), 1),
    lambda: ft.await_and_add(ft.await_and_add(asyncio.sleep(0, 1), 2), 3),
    lambda: ft.swallow(failing(KeyError("k")), KeyError),
    lambda: ft.await_and_add(failing(ValueError("v")), 1),
], ids=["awaits", "nested", "swallows", "raises"])
def test_coroutines_on_a_loop(leakcheck, loop, make):
    def operation():
        try:
            loop.run_until_complete(make())
        except ValueError:
            pass

    leakcheck(operation, runs=100)


def test_coroutine_cancelled_in_a_task(leakcheck, loop):
    async def main():
        fut = loop.create_future()
        task = asyncio.ensure_future(ft.await_and_add(fut, 1))
        await asyncio.sleep(0)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            pass

    leakcheck(lambda: loop.run_until_complete(main()), runs=100)
