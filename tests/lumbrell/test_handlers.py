"""Levels, handler descriptions and colour schemes: data only, with strict conversions."""
import pickle

import pytest
from zorva.lumbrell import lumbrell as lb
from zorva.lumbrell.lumbrell import (
    BasicConsoleHandler, ColorScheme, ConsoleHandler, FileHandler, Level, LogHandler,
    RotatingFileHandler, StderrHandler, StdoutHandler,
)

PATTERN = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v"


def test_level_values_and_module():
    assert [(m.name, m.value) for m in Level] == [
        ("TRACE", 0), ("DEBUG", 1), ("INFO", 2), ("WARN", 3), ("ERROR", 4), ("CRITICAL", 5), ("OFF", 6)]
    assert Level(2) is Level.INFO
    assert Level.OFF == 6
    assert Level.__module__ == "zorva.lumbrell.lumbrell"


@pytest.mark.parametrize("make, expected", [
    (lambda: LogHandler(), dict(color=True, pattern=PATTERN, level=Level.TRACE)),
    (lambda: StdoutHandler(), dict(color=False, pattern=PATTERN, level=Level.TRACE, max_level=Level.INFO)),
    (lambda: StderrHandler(), dict(color=False, pattern=PATTERN, level=Level.WARN)),
    (lambda: BasicConsoleHandler(), dict(color=False, pattern=PATTERN, level=Level.TRACE)),
    (lambda: ConsoleHandler(), dict(color=True, pattern=PATTERN, level=Level.TRACE,
                                    max_stdout_level=Level.INFO, min_level=Level.TRACE)),
    (lambda: FileHandler("f.log"), dict(filename="f.log", color=False, pattern=PATTERN, level=Level.TRACE,
                                        overwrite=False)),
    (lambda: RotatingFileHandler("r.log"), dict(filename="r.log", color=False, pattern=PATTERN, level=Level.TRACE,
                                                overwrite=False, max_size=1048576, max_files=3)),
], ids=["LogHandler", "Stdout", "Stderr", "BasicConsole", "Console", "File", "Rotating"])
def test_defaults(make, expected):
    handler = make()
    assert {name: getattr(handler, name) for name in expected} == expected
    assert all(type(getattr(handler, n)) is bool for n in ("color", "overwrite") if n in expected)


def test_arguments_by_position_and_keyword():
    h = StdoutHandler(1, "%v", Level.DEBUG, max_level=Level.ERROR)
    assert (h.color, h.pattern, h.level, h.max_level) == (True, "%v", Level.DEBUG, Level.ERROR)
    c = ConsoleHandler(max_stdout_level=Level.WARN, min_level=Level.DEBUG, color=0)
    assert (c.color, c.level, c.max_stdout_level, c.min_level) == (False, Level.TRACE, Level.WARN, Level.DEBUG)
    r = RotatingFileHandler("r.log", "%v", 3, 10, 2)
    assert (r.pattern, r.level, r.max_size, r.max_files, r.color, r.overwrite) == ("%v", Level.WARN, 10, 2, False, False)
    f = FileHandler(filename="f.log", overwrite=[1], level=2.9)
    assert (f.overwrite, f.level) == (True, Level.INFO)
    assert FileHandler(None).filename is None
    assert LogHandler(pattern=None).pattern is None


DESCRIPTION_ERRORS = [
    (lambda: LogHandler(pattern=3), TypeError,
     "Argument 'pattern' has incorrect type (expected str, got int)"),
    (lambda: StdoutHandler(pattern=b"%v"), TypeError,
     "Argument 'pattern' has incorrect type (expected str, got bytes)"),
    (lambda: FileHandler(3), TypeError, "Argument 'filename' has incorrect type (expected str, got int)"),
    (lambda: FileHandler(type("S", (str,), {})("x")), TypeError,
     "Argument 'filename' has incorrect type (expected str, got S)"),
    (lambda: LogHandler(level="x"), TypeError, "an integer is required"),
    (lambda: LogHandler(level=2**40), OverflowError, "value too large to convert to int"),
    (lambda: StdoutHandler(level=7), ValueError, "7 is not a valid Level"),
    (lambda: StderrHandler(level=-1), ValueError, "-1 is not a valid Level"),
    (lambda: RotatingFileHandler("r", max_size=-1), OverflowError, "can't convert negative value to size_t"),
    (lambda: RotatingFileHandler("r", max_files=-3), OverflowError, "can't convert negative value to size_t"),
    (lambda: ColorScheme(info_color="red"), TypeError, "an integer is required"),
    (lambda: ColorScheme(info_color=2**31), OverflowError, "value too large to convert to int"),
    (lambda: FileHandler(), TypeError, None),
    (lambda: LogHandler(1, "p", 2, 3), TypeError, None),
    (lambda: StdoutHandler(colour=True), TypeError, None),
]


@pytest.mark.parametrize("call, error, message", DESCRIPTION_ERRORS)
def test_constructor_errors(call, error, message):
    with pytest.raises(error) as raised:
        call()
    if message is not None:
        assert str(raised.value) == message


def test_unchecked_levels_fail_when_read():
    h = LogHandler(level=42)
    with pytest.raises(ValueError, match="^42 is not a valid Level$"):
        h.level
    c = ConsoleHandler(min_level=42, max_stdout_level=9)
    with pytest.raises(ValueError, match="^42 is not a valid Level$"):
        c.min_level
    h = LogHandler()
    h.level = 9
    with pytest.raises(ValueError, match="^9 is not a valid Level$"):
        h.level
    h.level = Level.ERROR
    assert h.level is Level.ERROR


def test_property_setters():
    h = RotatingFileHandler("r.log")
    h.color = "yes"
    h.pattern = None
    h.filename = "other.log"
    h.max_size = 5
    assert (h.color, h.pattern, h.filename, h.max_size) == (True, None, "other.log", 5)
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        h.pattern = 3
    with pytest.raises(TypeError, match="^Expected str, got bytes$"):
        h.filename = b"x"
    with pytest.raises(OverflowError, match="can't convert negative value to size_t"):
        h.max_files = -1
    scheme = ColorScheme()
    scheme.warn_color = 208
    assert scheme.warn_color == 208


@pytest.mark.parametrize("obj, name", [
    (LogHandler(), "color"), (LogHandler(), "pattern"), (LogHandler(), "level"),
    (StdoutHandler(), "max_level"), (ConsoleHandler(), "min_level"), (FileHandler("f"), "filename"),
    (FileHandler("f"), "overwrite"), (RotatingFileHandler("r"), "max_size"), (ColorScheme(), "info_color"),
])
def test_deleting_a_property_is_refused(obj, name):
    with pytest.raises(NotImplementedError, match="^__del__$"):
        delattr(obj, name)


def test_color_scheme():
    assert ColorScheme().warn_color == -1
    scheme = ColorScheme(1, 2, 3, 4, error_color=196, critical_color=6)
    assert [scheme.trace_color, scheme.debug_color, scheme.info_color, scheme.warn_color,
            scheme.error_color, scheme.critical_color] == [1, 2, 3, 4, 196, 6]
    assert ColorScheme(info_color=1000).info_color == 1000


def test_docstrings_are_signatures():
    assert LogHandler.__doc__ == ("LogHandler(bool color=True, str pattern='" + PATTERN +
                                  "', Level level=Level.TRACE)")
    assert RotatingFileHandler.__doc__.startswith("RotatingFileHandler(str filename, str pattern=")
    assert ColorScheme.__doc__.endswith("int critical_color=-1)")


@pytest.mark.parametrize("obj, state", [
    (LogHandler(False, "%v", Level.INFO), (False, Level.INFO, "%v")),
    (StderrHandler(), (False, Level.WARN, PATTERN)),
    (BasicConsoleHandler(True, None), (True, Level.TRACE, None)),
    (StdoutHandler(max_level=Level.ERROR), (False, Level.TRACE, Level.ERROR, PATTERN)),
    (ConsoleHandler(False, "%v", Level.WARN, Level.DEBUG), (False, Level.TRACE, Level.WARN, Level.DEBUG, "%v")),
    (FileHandler("f.log", True, "%v", Level.ERROR, True), (True, "f.log", Level.ERROR, True, "%v")),
    (RotatingFileHandler("r.log", "%v", Level.DEBUG, 100, 7),
     (False, "r.log", Level.DEBUG, 7, 100, False, "%v")),
    (ColorScheme(1, 2, 3, 4, 5, 6), (6, 2, 5, 3, 1, 4)),
], ids=lambda v: type(v).__name__ if not isinstance(v, tuple) else "")
def test_pickling_round_trip_with_the_saved_state_order(obj, state):
    cls = type(obj)
    unpickler, (saved_cls, saved_state) = obj.__reduce__()
    assert unpickler is getattr(lb, f"__pyx_unpickle_{cls.__name__}")
    assert saved_cls is cls
    assert saved_state == state
    assert [type(v) for v in saved_state] == [type(v) for v in state]
    for protocol in (0, pickle.HIGHEST_PROTOCOL):
        copy = pickle.loads(pickle.dumps(obj, protocol))
        assert type(copy) is cls
        assert copy.__reduce__() == obj.__reduce__()


def test_unpickling_does_not_run_the_constructor():
    class Counting(StdoutHandler):
        inits = 0

        def __init__(self, *args, **kwargs):
            type(self).inits += 1
            super().__init__(*args, **kwargs)

    h = Counting(max_level=Level.WARN)
    h.extra = "kept"
    unpickler, args = h.__reduce__()
    copy = unpickler(*args)
    assert type(copy) is Counting
    assert Counting.inits == 1
    assert (copy.max_level, copy.extra) == (Level.WARN, "kept")


@pytest.mark.parametrize("cls, state, error", [
    (LogHandler, (True, Level.INFO), TypeError),
    (LogHandler, [True, Level.INFO, "%v"], TypeError),
    (LogHandler, (True, 9, 3), TypeError),
    (ColorScheme, (1, 2, 3, 4, 5, "x"), TypeError),
])
def test_unpickling_refuses_a_bad_state(cls, state, error):
    with pytest.raises(error):
        getattr(lb, f"__pyx_unpickle_{cls.__name__}")(cls, state)


def test_unpickler_refuses_a_foreign_class():
    with pytest.raises(TypeError):
        lb.__pyx_unpickle_LogHandler(ColorScheme, (True, 0, "%v"))


def test_subclass_init_goes_through_the_mro():
    calls = []

    class Mixin(LogHandler):
        def __init__(self, *args):
            calls.append(args)
            super().__init__(*args)

    class Mine(StdoutHandler, Mixin):
        pass

    h = Mine(True, "%v", Level.DEBUG, Level.WARN)
    assert calls == [(True, "%v", Level.DEBUG)]
    assert type(calls[0][2]) is Level
    assert (h.color, h.level, h.max_level) == (True, Level.DEBUG, Level.WARN)
