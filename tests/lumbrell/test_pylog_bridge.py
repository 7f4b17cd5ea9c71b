"""The standard logging package routed into the default logger through PyLogHandler."""
import logging

import pytest
from zorva.lumbrell.lumbrell import PyLogHandler

# A default logger writing "<level>|<function>|<message>" to stdout.
SETUP = """
import logging, sys
from zorva.lumbrell.lumbrell import BasicConsoleHandler, Logger, PyLogHandler
out = Logger("bridge", handlers=[BasicConsoleHandler(pattern="%l|%!|%v")], set_default=True)
"""


def run(run_python, code):
    result = run_python(SETUP + code)
    assert result.returncode == 0, result.stderr
    return result


def test_class_shape():
    assert issubclass(PyLogHandler, logging.Handler)
    assert type(PyLogHandler) is type(logging.Handler)
    assert (PyLogHandler.__module__, PyLogHandler.__qualname__) == ("zorva.lumbrell.lumbrell", "PyLogHandler")
    assert PyLogHandler.__init__.__doc__ == "PyLogHandler.__init__(self, int level) -> None"
    assert PyLogHandler.emit.__doc__ == "PyLogHandler.emit(self, record)"
    assert PyLogHandler.__init__.__annotations__ == {"return": "None"}
    assert PyLogHandler.__init__.__qualname__ == "PyLogHandler.__init__"
    assert PyLogHandler.emit.__module__ == "zorva.lumbrell.lumbrell"


def test_emit_arguments():
    handler = PyLogHandler(0)
    with pytest.raises(TypeError, match="exactly 2 positional arguments"):
        handler.emit()
    with pytest.raises(TypeError, match="no keyword arguments"):
        handler.emit(record=None)
    with pytest.raises(AttributeError):
        handler.emit(object())


def test_init_sets_level_and_thresholds():
    h = PyLogHandler(25.7)
    assert h.level == 25
    assert (h._debug, h._info, h._warn, h._error, h._critical) == (10, 20, 30, 40, 50)
    assert PyLogHandler(level=5).level == 5


@pytest.mark.parametrize("args, kwargs, error, message", [
    (("x",), {}, TypeError, "an integer is required"),
    ((2**40,), {}, OverflowError, "value too large to convert to int"),
    ((), {}, TypeError, "__init__() missing required argument 'level' (pos 2)"),
    ((1, 2), {}, TypeError, None),
])
def test_init_errors(args, kwargs, error, message):
    with pytest.raises(error) as raised:
        PyLogHandler(*args, **kwargs)
    if message is not None:
        assert str(raised.value) == message


def test_records_reach_the_default_logger_at_the_mapped_level(run_python):
    result = run(run_python, """
def work():
    logging.warning("merged %s", 42)
    logging.info("info")
    logging.debug("debug")
    logging.log(25, "twenty-five")
    logging.log(35, "thirty-five")
    logging.log(5, "five is below the root level")
    logging.error("error")
    logging.critical("critical")
work()
""")
    assert result.stdout.splitlines() == [
        "warning|work|merged 42", "info|work|info", "debug|work|debug", "info|work|twenty-five",
        "warning|work|thirty-five", "error|work|error", "critical|work|critical"]


def test_low_levels_pass_through_a_permissive_handler(run_python):
    result = run(run_python, """
handler = PyLogHandler(1)
lg = logging.getLogger("low")
lg.propagate = False
lg.setLevel(1)
lg.addHandler(handler)
lg.log(5, "five")
handler._info = 5
lg.log(5, "five as info")
""")
    assert result.stdout.splitlines() == ["trace|<module>|five", "info|<module>|five as info"]


def test_exception_and_stack_info_are_appended(run_python):
    result = run(run_python, """
def fail():
    try:
        1 / 0
    except ZeroDivisionError:
        logging.exception("failed")
    logging.info("where", stack_info=True)
fail()
""")
    out = result.stdout
    first, _, rest = out.partition("\n")
    assert first == "error|fail|failed"
    assert rest.startswith("Traceback (most recent call last):\n")
    assert "ZeroDivisionError: division by zero\n" in rest
    assert "info|fail|where\nStack (most recent call last):\n" in out


def test_nul_cuts_a_bridged_message(run_python):
    result = run(run_python, 'logging.warning("before\\0after")\n')
    assert result.stdout == "warning|<module>|before\n"


def test_a_format_mismatch_raises_from_the_logging_call(run_python):
    result = run(run_python, """
try:
    logging.info("%s and %s", 1)
except TypeError as e:
    print("raised", type(e).__name__, flush=True)
""")
    assert result.stdout.splitlines() == ["raised TypeError"]
    assert "Logging error" not in result.stderr


def test_one_handler_after_two_default_loggers(run_python):
    result = run(run_python, """
Logger("second", handlers=[BasicConsoleHandler(pattern="%n %v")], set_default=True)
root = logging.getLogger()
print([type(h).__name__ for h in root.handlers], root.handlers[0].level, root.level, flush=True)
logging.info("to second")
""")
    assert result.stdout.splitlines() == ["['PyLogHandler'] 10 10", "second to second"]


@pytest.mark.parametrize("kwargs", ["", "intercept_stdlib_logging=True", "intercept_stdlib_logging=False"])
def test_a_non_default_logger_leaves_the_root_logger_alone(run_python, kwargs):
    result = run_python(f"""
import logging
root = logging.getLogger()
mine = logging.StreamHandler()
root.addHandler(mine)
from zorva.lumbrell.lumbrell import Logger
Logger("n", {kwargs})
print(root.handlers == [mine], root.level, flush=True)
""")
    assert result.stdout.splitlines() == ["True 30"]


def test_default_without_interception_keeps_the_earlier_redirect(run_python):
    result = run(run_python, """
Logger("quiet", handlers=[BasicConsoleHandler(pattern="%n %v")], set_default=True, intercept_stdlib_logging=False)
logging.warning("to quiet")
""")
    assert result.stdout.splitlines() == ["quiet to quiet"]
