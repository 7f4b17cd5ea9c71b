"""Logger and DefaultLogger: construction, the six log methods, colours and caller location."""
import os
import pickle
import re
import subprocess
import sys
import textwrap

import pytest
from zorva.lumbrell.lumbrell import (
    BasicConsoleHandler, ColorScheme, ConsoleHandler, DefaultLogger, FileHandler, Level, LogHandler, Logger,
    RotatingFileHandler, StderrHandler, StdoutHandler,
)

ESC = "\x1b"
METHODS = ["trace", "debug", "info", "warn", "error", "critical"]
SPDLOG_NAMES = ["trace", "debug", "info", "warning", "error", "critical"]


def console_logger(name, level=Level.TRACE, pattern="%v", **kwargs):
    return Logger(name, level, handlers=[BasicConsoleHandler(pattern=pattern)], **kwargs)


def lines(text):
    return text.splitlines()


@pytest.mark.parametrize("method, spdlog_name", list(zip(METHODS, SPDLOG_NAMES)))
def test_each_method_logs_at_its_level(capfd, method, spdlog_name):
    getattr(console_logger("levels", pattern="%l %v"), method)("message")
    assert capfd.readouterr().out == f"{spdlog_name} message\n"


@pytest.mark.parametrize("level, written", [
    (Level.TRACE, METHODS), (Level.WARN, ["warn", "error", "critical"]), (Level.CRITICAL, ["critical"]),
    (Level.OFF, []), (2, ["info", "warn", "error", "critical"]),
])
def test_logger_level_filters(capfd, level, written):
    logger = console_logger("filtered", level)
    for method in METHODS:
        getattr(logger, method)(method)
    assert lines(capfd.readouterr().out) == written


def test_rejected_call_still_checks_the_message(capfd):
    logger = console_logger("rejecting", Level.WARN)
    with pytest.raises(AttributeError, match="^'NoneType' object has no attribute 'encode'$"):
        logger.info(None)
    with pytest.raises(UnicodeEncodeError):
        logger.info("\udc80")
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("fg, bg, effect, codes", [
    (-1, -1, -1, None),
    (196, -1, -1, "38;5;196"),
    (31, -1, 1, "1;31"),
    (-1, 44, -1, "44"),
    (31, 200, -1, "31;48;5;200"),
    (40, -1, -1, "38;5;40"),
    (-1, 30, -1, "48;5;30"),
    (30, 40, -1, "30;40"),
    (37, 47, -1, "37;47"),
    (90, 100, -1, "90;100"),
    (97, 107, -1, "97;107"),
    (0, 0, -1, "38;5;0;48;5;0"),
    (255, 255, -1, "38;5;255;48;5;255"),
    (256, -1, -1, None),
    (-5, 256, -1, None),
    (2, 3, 4, "4;38;5;2;48;5;3"),
    # Effects: 1 to 7 and 9 count, anything else is ignored.
    (-1, -1, 1, "1"),
    (-1, -1, 2, "2"),
    (-1, -1, 3, "3"),
    (-1, -1, 4, "4"),
    (-1, -1, 5, "5"),
    (-1, -1, 6, "6"),
    (-1, -1, 7, "7"),
    (-1, -1, 9, "9"),
    (-1, -1, 0, None),
    (-1, -1, 8, None),
    (-1, -1, 10, None),
    (-1, -1, 2**31 - 1, None),
], ids=lambda v: str(v))
def test_colour_codes(capfd, fg, bg, effect, codes):
    console_logger("colours").info("x", fg, bg, effect)
    expected = "x" if codes is None else f"{ESC}[{codes}mx{ESC}[0m"
    assert capfd.readouterr().out == expected + "\n"


def test_colour_arguments_by_keyword(capfd):
    console_logger("keywords").warn(msg="x", effect=1, bg_color=41)
    assert capfd.readouterr().out == f"{ESC}[1;41mx{ESC}[0m\n"


def test_nul_cuts_the_message(capfd):
    console_logger("nul").info("before\0after", 31)
    assert capfd.readouterr().out == f"{ESC}[31mbefore{ESC}[0m\n"


def test_non_ascii_text(capfd):
    console_logger("utf8").info("grüße ✓")
    assert capfd.readouterr().out == "grüße ✓\n"


LOG_CALL_ERRORS = [
    (lambda l: l.info(3), TypeError, "Argument 'msg' has incorrect type (expected str, got int)"),
    (lambda l: l.info(b"x"), TypeError, "Argument 'msg' has incorrect type (expected str, got bytes)"),
    (lambda l: l.info(None), AttributeError, "'NoneType' object has no attribute 'encode'"),
    (lambda l: l.info("x", "red"), TypeError, "an integer is required"),
    (lambda l: l.info("x", 2**40), OverflowError, "value too large to convert to int"),
    (lambda l: l.info(), TypeError, "info() missing required argument 'msg' (pos 1)"),
    (lambda l: l.error("x", 1, 2, 3, 4), TypeError, "error() takes at most 4 positional arguments (5 given)"),
    (lambda l: l.debug("x", colour=1), TypeError, "debug() got an unexpected keyword argument 'colour'"),
    (lambda l: l.warn("x", fg_color=1, msg="y"), TypeError,
     "argument for warn() given by name ('msg') and position (1)"),
]


@pytest.mark.parametrize("call, error, message", LOG_CALL_ERRORS)
def test_log_call_errors(call, error, message):
    with pytest.raises(error) as raised:
        call(console_logger("errors"))
    assert str(raised.value) == message


@pytest.mark.parametrize("kwargs, message", [
    (dict(name=3), "Argument 'name' has incorrect type (expected str, got int)"),
    (dict(name="n", pattern=b"%v"), "Argument 'pattern' has incorrect type (expected str, got bytes)"),
    (dict(name="n", handlers=(StdoutHandler(),)),
     "Argument 'handlers' has incorrect type (expected list, got tuple)"),
    (dict(name="n", color_scheme={}), "Argument 'color_scheme' has incorrect type "
                                      "(expected zorva.lumbrell.lumbrell.ColorScheme, got dict)"),
    (dict(name="n", handlers=[LogHandler()]), "Unknown handler type"),
    (dict(name="n", handlers=[StdoutHandler(), "stdout"]), "Unknown handler type"),
    (dict(name="n", level="high"), "an integer is required"),
])
def test_constructor_type_errors(kwargs, message):
    with pytest.raises(TypeError) as raised:
        Logger(**kwargs)
    assert str(raised.value) == message


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(name=None), AttributeError, "'NoneType' object has no attribute 'encode'"),
    (dict(name="n", pattern=None), AttributeError, "'NoneType' object has no attribute 'encode'"),
    (dict(name="n", handlers=[StdoutHandler(pattern=None)]), AttributeError,
     "'NoneType' object has no attribute 'encode'"),
    (dict(name="n", handlers=[FileHandler(None)]), AttributeError, "'NoneType' object has no attribute 'encode'"),
    (dict(name="n", handlers=[ConsoleHandler(min_level=42)]), ValueError, "42 is not a valid Level"),
    (dict(name="n", level=7), ValueError, "7 is not a valid level (0 trace to 6 off)"),
    (dict(name="n", level=-1), ValueError, "-1 is not a valid level (0 trace to 6 off)"),
    (dict(name="n", handlers=[RotatingFileHandler("unused.log", max_size=0)]), ValueError,
     "max_size must be at least 1 byte"),
    (dict(name="n", handlers=[FileHandler("/dev/null/x.log")]), OSError, None),
])
def test_constructor_value_errors(kwargs, error, message):
    with pytest.raises(error) as raised:
        Logger(**kwargs)
    if message is not None:
        assert str(raised.value) == message


def test_handler_properties_are_read_through_attribute_access(capfd):
    class Loud(StdoutHandler):
        @property
        def pattern(self):
            return "loud %v"

    Logger("props", handlers=[Loud(max_level=Level.OFF)]).info("x")
    assert capfd.readouterr().out == "loud x\n"


def test_stdout_handler_range_and_stderr_handler(capfd):
    logger = Logger("ranges", handlers=[StdoutHandler(pattern="out %v", level=Level.DEBUG, max_level=Level.WARN),
                                        StderrHandler(pattern="err %v")])
    for method in METHODS:
        getattr(logger, method)(method)
    captured = capfd.readouterr()
    assert lines(captured.out) == ["out debug", "out info", "out warn"]
    assert lines(captured.err) == ["err warn", "err error", "err critical"]


def test_console_handler_routes_by_level(capfd):
    logger = Logger("routes", handlers=[ConsoleHandler(pattern="%v", max_stdout_level=Level.INFO,
                                                       min_level=Level.DEBUG)])
    for method in METHODS:
        getattr(logger, method)(method, 31)
    captured = capfd.readouterr()
    colour = lambda m: f"{ESC}[31m{m}{ESC}[0m"  # noqa: E731
    assert lines(captured.out) == [colour("debug"), colour("info")]
    assert lines(captured.err) == [colour("warn"), colour("error"), colour("critical")]


def test_sinks_keep_handler_order(capfd):
    logger = Logger("order", handlers=[BasicConsoleHandler(pattern="1 %v"), BasicConsoleHandler(pattern="2 %v")])
    logger.info("x")
    assert lines(capfd.readouterr().out) == ["1 x", "2 x"]


def test_color_scheme_is_accepted(capfd):
    class Scheme(ColorScheme):
        pass

    Logger("schemed", handlers=[BasicConsoleHandler(True, "%v")], color_scheme=Scheme(info_color=196)).info("x")
    assert capfd.readouterr().out == "x\n"


def on_terminal(code):
    """What code writes to its standard output and error, both a pseudo-terminal of a
    terminal type with colours: where the colour sinks colour their output."""
    controller, terminal = os.openpty()
    try:
        process = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=terminal,
                                   stderr=terminal, env={**os.environ, "TERM": "xterm-256color"})
    finally:
        os.close(terminal)
    written = b""
    try:
        while chunk := os.read(controller, 4096):
            written += chunk
    except OSError:  # the terminal's other side has closed
        pass
    finally:
        os.close(controller)
    assert process.wait(120) == 0, written
    return written.decode()


SIX = "for method in METHODS: getattr(logger, method)('x')"
# Each level's name in a colour of 256: the scheme's numbers in the order of the levels.
SCHEMED = ("\x1b[38;5;11mtrace\x1b[m x\r\n\x1b[38;5;12mdebug\x1b[m x\r\n\x1b[38;5;13minfo\x1b[m x\r\n"
           "\x1b[38;5;14mwarning\x1b[m x\r\n\x1b[38;5;15merror\x1b[m x\r\n\x1b[38;5;16mcritical\x1b[m x\r\n")


@pytest.mark.parametrize("handler, scheme, calls, expected", [
    ("BasicConsoleHandler(True, LEVEL_PATTERN)", "ColorScheme(11, 12, 13, 14, 15, 16)", SIX, SCHEMED),
    # Levels up to INFO to stdout, the others to stderr: the scheme colours both.
    ("ConsoleHandler(True, LEVEL_PATTERN)", "ColorScheme(11, 12, 13, 14, 15, 16)", SIX, SCHEMED),
    ("StdoutHandler(True, LEVEL_PATTERN, max_level=Level.CRITICAL)",
     "ColorScheme(critical_color=9, trace_color=200)", SIX,
     "\x1b[38;5;200mtrace\x1b[m x\r\n\x1b[36mdebug\x1b[m x\r\n\x1b[32minfo\x1b[m x\r\n"
     "\x1b[33m\x1b[1mwarning\x1b[m x\r\n\x1b[31m\x1b[1merror\x1b[m x\r\n\x1b[38;5;9mcritical\x1b[m x\r\n"),
    # Numbers outside 0..255 leave the level's own colour.
    ("BasicConsoleHandler(True, LEVEL_PATTERN)", "ColorScheme(-1, 256, 2**31 - 1, -5, 0, 255)",
     "logger.debug('x'); logger.error('x'); logger.critical('x')",
     "\x1b[36mdebug\x1b[m x\r\n\x1b[38;5;0merror\x1b[m x\r\n\x1b[38;5;255mcritical\x1b[m x\r\n"),
    # The message's own colours come on top of the level's.
    ("BasicConsoleHandler(True, LEVEL_PATTERN)", "None", "logger.info('y', 196, 44, 1)",
     "\x1b[32minfo\x1b[m \x1b[1;38;5;196;44my\x1b[0m\r\n"),
    ("BasicConsoleHandler(False, LEVEL_PATTERN)", "ColorScheme(11, 12, 13, 14, 15, 16)",
     "logger.info('x'); logger.warn('z', 31)", "info x\r\nwarning \x1b[31mz\x1b[0m\r\n"),
], ids=["scheme", "console_scheme", "partial_scheme", "out_of_range", "message_colours", "colour_off"])
def test_colours_on_a_terminal(handler, scheme, calls, expected):
    written = on_terminal(f"""
        from zorva.lumbrell.lumbrell import *
        LEVEL_PATTERN = "%^%l%$ %v"
        METHODS = {METHODS!r}
        logger = Logger("terminal", handlers=[{handler}], color_scheme={scheme})
        {calls}
    """)
    assert written == expected


def test_second_init_does_not_keep_the_first_sinks(capfd):
    logger = Logger("again", handlers=[BasicConsoleHandler(pattern="first %v")])
    logger.__init__("again", handlers=[BasicConsoleHandler(pattern="second %v")])
    logger.info("x")
    assert capfd.readouterr().out == "second x\n"


def test_logger_without_its_constructor_raises_instead_of_crashing():
    logger = Logger.__new__(Logger)
    with pytest.raises(RuntimeError, match="constructor did not complete"):
        logger.info("x")
    failed = Logger.__new__(Logger)
    with pytest.raises(TypeError):
        failed.__init__("x", handlers=[LogHandler()])
    with pytest.raises(RuntimeError, match="constructor did not complete"):
        failed.critical("x")


def test_logger_refuses_pickling():
    logger = console_logger("pickled")
    for call in (lambda: pickle.dumps(logger), logger.__reduce__, lambda: logger.__setstate__(())):
        with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
            call()


def test_default_logger_pickles_without_state():
    d = DefaultLogger()
    unpickler, (cls, state) = d.__reduce__()
    assert unpickler.__name__ == "__pyx_unpickle_DefaultLogger"
    assert (cls, state) == (DefaultLogger, ())
    assert type(pickle.loads(pickle.dumps(d))) is DefaultLogger
    with pytest.raises(TypeError):
        DefaultLogger(1)


def test_docstrings():
    assert Logger.info.__doc__ == "Logger.info(self, str msg, int fg_color=-1, int bg_color=-1, int effect=-1) -> void"
    assert DefaultLogger.critical.__doc__ == (
        "DefaultLogger.critical(self, str msg, int fg_color=-1, int bg_color=-1, int effect=-1) -> void")


def test_name_only_logger_uses_a_colour_basic_console(run_python):
    result = run_python("""
        from zorva.lumbrell.lumbrell import Logger
        Logger("solo").trace("hello", 196)
    """)
    assert result.returncode == 0, result.stderr
    assert re.fullmatch(r"\[\d\d-\d\d-\d{4} \d\d:\d\d:\d\d\.\d{6}\] \[solo\] \[trace\] "
                        + re.escape(f"{ESC}[38;5;196mhello{ESC}[0m") + "\n", result.stdout)


def test_coloured_text_reaches_console_sinks_only(run_python, tmp_path):
    path = tmp_path / "plain.log"
    result = run_python(f"""
        from zorva.lumbrell.lumbrell import BasicConsoleHandler, FileHandler, Logger
        logger = Logger("both", handlers=[FileHandler({str(path)!r}, pattern="%v"),
                                          BasicConsoleHandler(pattern="%v")])
        logger.info("x", 196)
        logger.info("y")
        logger.info("cut\\0here", 31)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"{ESC}[38;5;196mx{ESC}[0m\ny\n{ESC}[31mcut{ESC}[0m\n"
    assert path.read_text() == "x\ny\ncut\n"


def test_caller_location_in_a_file_sink(run_python, tmp_path):
    path = tmp_path / "where.log"
    result = run_python(f"""
        from zorva.lumbrell.lumbrell import FileHandler, Logger
        logger = Logger("where", handlers=[FileHandler({str(path)!r}, pattern="%s|%!|%#|%v")])

        def inner():
            logger.info("nested")

        def outer():
            inner()

        outer()
        inner()
        logger.info("top")
    """)
    assert result.returncode == 0, result.stderr
    # A call reports the nearest caller of its function that is not module-level code,
    # the function itself when there is none.
    assert path.read_text().splitlines() == [
        "<string>|outer|9|nested", "<string>|inner|6|nested", "<string>|<module>|13|top"]


def test_file_handlers_append_or_overwrite_and_rotate(run_python, tmp_path):
    plain, rotating = tmp_path / "plain.log", tmp_path / "rotating.log"
    plain.write_text("old\n")
    code = f"""
        from zorva.lumbrell.lumbrell import FileHandler, Level, Logger, RotatingFileHandler
        overwrite = OVERWRITE
        logger = Logger("files", handlers=[
            FileHandler({str(plain)!r}, pattern="%l %v", level=Level.INFO, overwrite=overwrite),
            RotatingFileHandler({str(rotating)!r}, pattern="%v", max_size=40, max_files=2)])
        logger.debug("hidden")
        for i in range(10):
            logger.info(f"record {{i:02}}")
    """
    assert run_python(code.replace("OVERWRITE", "False")).returncode == 0
    assert plain.read_text().splitlines()[:2] == ["old", "info record 00"]
    assert run_python(code.replace("OVERWRITE", "True")).returncode == 0
    assert plain.read_text().splitlines()[0] == "info record 00"
    assert sorted(p.name for p in tmp_path.glob("rotating*")) == ["rotating.1.log", "rotating.2.log", "rotating.log"]
    assert rotating.read_text().endswith("record 09\n")
    assert all(p.stat().st_size <= 40 for p in tmp_path.glob("rotating*"))


def test_each_record_carries_the_calling_thread_id(capfd):
    import threading

    logger = console_logger("threads", pattern="%t %v")
    ids = {}

    def work(name):
        ids[name] = threading.get_native_id()
        logger.info(name)

    threads = [threading.Thread(target=work, args=(f"t{i}",)) for i in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    work("main")
    written = dict(reversed(line.split()) for line in lines(capfd.readouterr().out))
    assert {name: int(tid) for name, tid in written.items()} == ids


def test_default_logger_follows_the_latest_default(run_python):
    result = run_python("""
        from zorva.lumbrell.lumbrell import BasicConsoleHandler, DefaultLogger, Logger
        d = DefaultLogger()
        d.info("before any default")
        a = Logger("a", handlers=[BasicConsoleHandler(pattern="%n %v")], set_default=True)
        d.info("one", 31)
        Logger("b", handlers=[BasicConsoleHandler(pattern="%n %v")], set_default=True)
        d.warn("two")
        Logger("c", handlers=[BasicConsoleHandler(pattern="%n %v")])
        d.error("three")
        a.info("still a")
    """)
    assert result.returncode == 0, result.stderr
    out = result.stdout.splitlines()
    assert out[0].endswith("before any default")
    assert out[1:] == [f"a {ESC}[31mone{ESC}[0m", "b two", "b three", "a still a"]
