"""The native interface of zorva.lumbrell.lumbrell, used as an outside module would."""
import traceback

import pytest
import zorva_test_consumer as consumer
from zorva.lumbrell import lumbrell as lb
from zorva.lumbrell.lumbrell import BasicConsoleHandler, DefaultLogger, FileHandler, Logger

from ..helpers import capsule_name

ESC = "\x1b"
SIGNATURES = {
    "get_logger_by_name": "SpdLogger (char const *)",
    "get_logger_ptr": "std::shared_ptr<spdlog::logger>  &(struct __pyx_opt_args_5zorva_8lumbrell_8lumbrell_"
                      "get_logger_ptr *__pyx_optional_args)",
    "get_logger": "void (SpdLogger &, struct __pyx_opt_args_5zorva_8lumbrell_8lumbrell_get_logger "
                  "*__pyx_optional_args)",
}


@pytest.fixture(scope="module")
def named():
    """A logger registered under a name of its own."""
    return Logger("native-named", handlers=[BasicConsoleHandler(pattern="%n %v")])


def test_capi_table_in_order_with_exact_signatures():
    capi = lb.__pyx_capi__
    assert list(capi) == list(SIGNATURES)
    assert {name: capsule_name(c) for name, c in capi.items()} == SIGNATURES


def test_vtables_are_published():
    for cls in (Logger, DefaultLogger):
        capsule = cls.__dict__["__pyx_vtable__"]
        assert type(capsule).__name__ == "PyCapsule"
        assert capsule_name(capsule) is None


def test_null_and_empty_records_select_the_default(named):
    default = consumer.get_logger_ptr(None)
    assert default is not None
    assert default[0] == ""
    assert consumer.get_logger_ptr(0) == default
    assert consumer.get_logger_ptr(0, None, 7) == default  # count 0 reads neither field
    assert consumer.get_logger(None, None) == (default, None)
    assert consumer.get_logger(None, (0, 3)) == (default, None)
    assert consumer.get_logger_ptr(1, "") == default


@pytest.mark.parametrize("name", [b"native-named", bytearray(b"native-named"), "native-named"])
def test_names_as_bytes_and_str_find_the_same_logger(named, name):
    found = consumer.get_logger_ptr(1, name)
    assert found[0] == "native-named"
    assert consumer.get_logger(None, (1, "native-named")) == (found, None)
    assert consumer.get_logger_by_name(b"native-named") == found
    assert consumer.get_logger_ptr(2, name, 0) == consumer.get_logger_ptr(2, name, 1) == found


def test_an_unknown_name_gets_a_registered_logger_of_its_own():
    assert consumer.get_logger_by_name(b"native-unknown") is None
    created = consumer.get_logger_ptr(1, "native-unknown")
    assert created[0] == "native-unknown"
    assert consumer.get_logger_by_name(b"native-unknown") == created
    assert consumer.get_logger(None, (1, "native-unknown"))[0] == created


def test_get_logger_by_name_errors():
    assert consumer.get_logger_by_name(b"nobody-registered-this") is None
    with pytest.raises(RuntimeError, match="^basic_string: construction from null is not valid$") as raised:
        consumer.get_logger_by_name(None)
    assert traceback.extract_tb(raised.value.__traceback__)[-1].name == "get_logger_by_name"


@pytest.mark.parametrize("name, error, message", [
    (None, TypeError, "expected bytes, NoneType found"),
    (3, TypeError, "expected bytes, int found"),
    ("\udc80", UnicodeEncodeError, None),
])
def test_get_logger_ptr_errors(name, error, message):
    with pytest.raises(error) as raised:
        consumer.get_logger_ptr(1, name)
    if message:
        assert str(raised.value) == message
    assert traceback.extract_tb(raised.value.__traceback__)[-1].name == "get_logger_ptr"


@pytest.mark.parametrize("name, error, message", [
    (None, AttributeError, "'NoneType' object has no attribute 'encode'"),
    (b"native-named", TypeError, None),
    (3, TypeError, None),
    ("\udc80", UnicodeEncodeError, None),
])
def test_get_logger_errors_leave_out_unchanged(named, name, error, message):
    before = consumer.get_logger_ptr(1, "native-named")
    out, raised = consumer.get_logger("native-named", (1, name))
    assert out == before
    assert isinstance(raised, error)
    if message:
        assert str(raised) == message
    assert traceback.extract_tb(raised.__traceback__)[-1].name == "get_logger"


def test_a_pending_exception_fails_the_lookups(named):
    ptr_found, out_filled, first, second = consumer.lookups_with_pending("native-named")
    assert (ptr_found, out_filled) == (False, False)
    assert isinstance(first, KeyError) and isinstance(second, KeyError)
    assert traceback.extract_tb(first.__traceback__)[-1].name == "get_logger_ptr"
    assert traceback.extract_tb(second.__traceback__)[-1].name == "get_logger"


def test_cpp_logs_into_the_same_sinks(tmp_path):
    path = tmp_path / "shared.log"
    logger = Logger("native-shared", handlers=[FileHandler(str(path), pattern="%n %v")])
    logger.info("from Python", 196)
    consumer.log_through_spdlog("native-shared", "hello")
    consumer.flush(b"native-shared")
    assert path.read_text() == "native-shared from Python\nnative-shared hello from C++\n"


def test_a_held_logger_outlives_its_logger_object(tmp_path):
    path = tmp_path / "held.log"
    logger = Logger("native-held", handlers=[FileHandler(str(path), pattern="%l %v")])
    consumer.hold("native-held")
    # Another logger of the same name drops the first from spdlog's registry.
    Logger("native-held", handlers=[BasicConsoleHandler()])
    del logger
    consumer.log_held("still here")
    assert path.read_text() == "warning still here\n"


def test_handle_entry_shares_the_logger(named):
    (name, address), use_count = consumer.logger_handle(named)
    assert (name, address) == consumer.get_logger_ptr(1, "native-named")
    assert use_count >= 4  # logger_ptr, handle, spdlog's registry and the copy


@pytest.mark.parametrize("count, expected", [
    (-1, "x"), (0, "x"), (1, f"{ESC}[31mx{ESC}[0m"), (2, f"{ESC}[31;44mx{ESC}[0m"), (3, f"{ESC}[1;31;44mx{ESC}[0m"),
])
def test_logger_entries_with_colour_records(capfd, count, expected):
    logger = Logger("native-colours", handlers=[BasicConsoleHandler(pattern="%l %v")])
    for index, name in enumerate(["trace", "debug", "info", "warning", "error", "critical"]):
        consumer.logger_log(logger, index, "x", count, 31, 44, 1)
        assert capfd.readouterr().out == f"{name} {expected}\n"


def test_default_logger_entries_write_through_the_default(run_python):
    # In a process of its own: the default stays what the other tests expect here.
    result = run_python("""
        import zorva_test_consumer as consumer
        from zorva.lumbrell.lumbrell import BasicConsoleHandler, DefaultLogger, Logger
        assert consumer.get_logger_ptr(None)[0] == ""
        default = DefaultLogger()
        for name in ("first", "second"):
            Logger(name, handlers=[BasicConsoleHandler(pattern="%n %l %v")], set_default=True,
                   intercept_stdlib_logging=False)
            consumer.default_logger_log(default, 5, "y", 1, 196)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"first critical {ESC}[38;5;196my{ESC}[0m\nsecond critical {ESC}[38;5;196my{ESC}[0m\n"


def test_a_level_set_from_native_code_holds_for_the_next_call(run_python):
    result = run_python("""
        import zorva_test_consumer as consumer
        from zorva.lumbrell.lumbrell import BasicConsoleHandler, DefaultLogger, Level, Logger
        logger = Logger("tuned", handlers=[BasicConsoleHandler(pattern="%v")], set_default=True,
                        intercept_stdlib_logging=False)
        for level in (Level.ERROR, Level.TRACE, Level.OFF, Level.DEBUG):
            consumer.set_level("tuned", level)
            for source in (logger, DefaultLogger()):
                for method in ("trace", "debug", "error"):
                    getattr(source, method)(f"{level.name} {type(source).__name__} {method}")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "ERROR Logger error", "ERROR DefaultLogger error",
        "TRACE Logger trace", "TRACE Logger debug", "TRACE Logger error",
        "TRACE DefaultLogger trace", "TRACE DefaultLogger debug", "TRACE DefaultLogger error",
        "DEBUG Logger debug", "DEBUG Logger error", "DEBUG DefaultLogger debug", "DEBUG DefaultLogger error",
    ]


@pytest.mark.parametrize("base", [Logger, DefaultLogger])
def test_python_override_is_called_from_the_native_entry(capfd, base):
    calls = []

    class Recording(base):
        def info(self, msg, fg_color=-1, bg_color=-1, effect=-1):
            calls.append((msg, fg_color, bg_color, effect))

    class Plain(base):
        pass

    kwargs = {} if base is DefaultLogger else {"name": "native-override", "handlers": [BasicConsoleHandler()]}
    recording, plain = Recording(**kwargs), Plain(**kwargs)
    call = consumer.default_logger_log if base is DefaultLogger else consumer.logger_log
    call(recording, 2, "overridden", 2, 31, 44)
    assert calls == [("overridden", 31, 44, -1)]
    assert capfd.readouterr().out == ""
    call(recording, 2, "skipped", 0, -1, -1, -1, 1)  # the suppress flag writes natively
    call(plain, 2, "kept")
    call(recording, 3, "not overridden")
    assert calls == [("overridden", 31, 44, -1)]
    out = capfd.readouterr().out.splitlines()
    assert [line.rsplit("] ", 1)[-1] for line in out] == ["skipped", "kept", "not overridden"]


def test_override_errors_propagate():
    class Failing(Logger):
        def warn(self, *args):
            raise LookupError("from the override")

    with pytest.raises(LookupError, match="from the override"):
        consumer.logger_log(Failing("native-failing", handlers=[BasicConsoleHandler()]), 3, "x")


@pytest.mark.parametrize("msg, error", [(None, AttributeError), (3, TypeError), ("\udc80", UnicodeEncodeError)])
def test_entry_message_errors(named, msg, error):
    with pytest.raises(error):
        consumer.logger_log(named, 2, msg)
    with pytest.raises(error):
        consumer.default_logger_log(DefaultLogger(), 2, msg)


def test_entries_of_an_unconstructed_logger_raise():
    empty = Logger.__new__(Logger)
    with pytest.raises(RuntimeError, match="constructor did not complete"):
        consumer.logger_handle(empty)
    with pytest.raises(RuntimeError, match="constructor did not complete"):
        consumer.logger_log(empty, 2, "x")
