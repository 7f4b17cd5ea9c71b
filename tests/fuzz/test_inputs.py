"""Arbitrary input to every constructor, property and log method of the logging module and
to the queue: only the documented exceptions, never a crash, and every object still works
after an error."""
import os
import pickle

import pytest
import zorva_test_consumer as consumer
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from zorva.lumbrell.lumbrell import (
    BasicConsoleHandler, ColorScheme, ConsoleHandler, DefaultLogger, FileHandler, Level, LogHandler, Logger,
    RotatingFileHandler, StderrHandler, StdoutHandler,
)
from zorva.spsc_queue.spsc_queue import SPSCQueue

from ..helpers import EMPTY, FULL, OK, TOO_LARGE_FOR_RING, TOO_LARGE_FOR_SLOT, WRONG_FORM

# Bounded so that the whole module stays within seconds, under the sanitizers too.
quick = settings(max_examples=80, deadline=None, database=None,
                 suppress_health_check=[HealthCheck.function_scoped_fixture])

# Text with NUL, lone surrogates and everything between.
any_text = st.text(st.characters(exclude_categories=()), max_size=20)
any_int = st.one_of(st.integers(-10, 300), st.integers(), st.sampled_from([2**31 - 1, -2**31, 2**31, 2**63, 2**64]))
any_object = st.one_of(
    st.none(), st.booleans(), any_int, st.floats(), any_text, st.binary(max_size=8), st.sampled_from(list(Level)),
    st.lists(st.integers(), max_size=2), st.builds(object),
)
# What the conversions document: wrong types, out-of-range values, failed encodings.
CONVERSION_ERRORS = (TypeError, ValueError, OverflowError, AttributeError)

HANDLER_CLASSES = [LogHandler, StdoutHandler, StderrHandler, BasicConsoleHandler, ConsoleHandler, FileHandler,
                   RotatingFileHandler, ColorScheme]


def properties(obj):
    return [name for cls in type(obj).__mro__ for name, value in vars(cls).items()
            if type(value).__name__ == "getset_descriptor" and not name.startswith("__")]


def read_all(obj):
    """Every property and a pickle round trip. A stored level out of range fails to read,
    and to pickle (levels are saved as Level members), with the ValueError of Level."""
    unreadable = False
    for name in properties(obj):
        try:
            getattr(obj, name)
        except ValueError as e:
            assert str(e).endswith("is not a valid Level")
            unreadable = True
    try:
        copy = pickle.loads(pickle.dumps(obj))
    except ValueError:
        assert unreadable
    else:
        assert type(copy) is type(obj)


@pytest.mark.parametrize("cls", HANDLER_CLASSES, ids=lambda c: c.__name__)
@quick
@given(args=st.lists(any_object, max_size=7), kwargs=st.dictionaries(
    st.sampled_from(["color", "pattern", "level", "max_level", "filename", "overwrite", "max_size", "max_files",
                     "max_stdout_level", "min_level", "info_color", "nope"]), any_object, max_size=3))
def test_descriptions_take_any_arguments(cls, args, kwargs):
    try:
        obj = cls(*args, **kwargs)
    except CONVERSION_ERRORS:
        obj = cls("f.log") if cls in (FileHandler, RotatingFileHandler) else cls()
    read_all(obj)


@pytest.mark.parametrize("cls", HANDLER_CLASSES, ids=lambda c: c.__name__)
@quick
@given(values=st.lists(any_object, min_size=1, max_size=4), data=st.data())
def test_properties_take_any_value(cls, values, data):
    obj = cls("f.log") if cls in (FileHandler, RotatingFileHandler) else cls()
    for value in values:
        name = data.draw(st.sampled_from(properties(obj)))
        try:
            setattr(obj, name, value)
        except CONVERSION_ERRORS:
            pass
    read_all(obj)


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    return tmp_path_factory.mktemp("fuzz")


# Names kept inside the folder: no "..", and joined with a separator of their own.
file_names = st.text(st.sampled_from("ab/.\0\udcff é-"), min_size=1, max_size=12).filter(lambda n: ".." not in n)


@st.composite
def descriptions(draw, folder):
    kind = draw(st.sampled_from(["stdout", "stderr", "basic", "console", "file", "rotating"]))
    pattern = draw(st.one_of(st.none(), any_text, st.text(st.sampled_from("%v%l%n^$!#-10{}:>"), max_size=12)))
    level = draw(st.integers(0, 6))
    name = f"{folder}/{draw(file_names)}"
    handler = {
        "stdout": lambda: StdoutHandler(draw(st.booleans()), pattern, level, draw(st.integers(-1, 7))),
        "stderr": lambda: StderrHandler(draw(st.booleans()), pattern, level),
        "basic": lambda: BasicConsoleHandler(draw(st.booleans()), pattern, level),
        "console": lambda: ConsoleHandler(draw(st.booleans()), pattern, level, draw(st.integers(-1, 7))),
        "file": lambda: FileHandler(name, False, pattern, level, draw(st.booleans())),
        "rotating": lambda: RotatingFileHandler(name, pattern, level, draw(st.integers(0, 300)), draw(st.integers(0, 3))),
    }[kind]()
    # Levels out of range reach a Logger only through the unchecked setter.
    handler.level = draw(st.integers(-1, 7))
    return handler


@quick
@given(data=st.data(), name=any_text, level=st.one_of(st.integers(-2, 8), any_object))
def test_loggers_from_any_description(capfd, folder, data, name, level):
    handlers = data.draw(st.lists(descriptions(folder), max_size=3))
    scheme = data.draw(st.one_of(st.none(), st.builds(ColorScheme, *[st.integers(-300, 300)] * 6)))
    try:
        logger = Logger(name, level, handlers=handlers, color_scheme=scheme)
    except CONVERSION_ERRORS + (OSError,):
        logger = Logger("fuzz-fallback", handlers=[BasicConsoleHandler()])
    logger.info("usable")
    capfd.readouterr()


log_arguments = st.tuples(st.lists(st.one_of(any_text, any_object), max_size=5), st.dictionaries(
    st.sampled_from(["msg", "fg_color", "bg_color", "effect", "colour"]), st.one_of(any_text, any_int), max_size=2))


@pytest.mark.parametrize("method", ["trace", "debug", "info", "warn", "error", "critical"])
@quick
@given(calls=st.lists(log_arguments, min_size=1, max_size=4),
       pattern=st.text(st.sampled_from("%v%l%n%^%$%!%#%s%t-10{}:>x "), max_size=16))
def test_log_methods_take_any_arguments(capfd, method, calls, pattern):
    logger = Logger("fuzz-calls", handlers=[BasicConsoleHandler(True, pattern), StderrHandler(True, pattern),
                                            BasicConsoleHandler(False, "|%v|")])
    for args, kwargs in calls:
        for target in (logger, DefaultLogger()):
            try:
                getattr(target, method)(*args, **kwargs)
            except CONVERSION_ERRORS:
                pass
    logger.critical("still usable")
    assert "|still usable|" in capfd.readouterr().out


def test_a_nul_in_a_file_name_is_refused(tmp_path):
    # Opened as far as the NUL, the name would be another file's.
    for handler in (FileHandler(f"{tmp_path}/cut\0.log"), RotatingFileHandler(f"{tmp_path}/cut\0.log")):
        with pytest.raises(ValueError, match="^embedded null byte$"):
            Logger("fuzz-nul", handlers=[handler])
    assert os.listdir(tmp_path) == []


def test_missing_folders_are_made_and_non_utf8_names_refused(tmp_path):
    Logger("fuzz-folders", handlers=[FileHandler(f"{tmp_path}/made/for/it.log", pattern="%v")]).info("x")
    assert (tmp_path / "made" / "for" / "it.log").exists()
    with pytest.raises(UnicodeEncodeError):
        Logger("fuzz-folders", handlers=[FileHandler(f"{tmp_path}/\udcff.log")])


@pytest.mark.skipif(os.geteuid() == 0, reason="permissions do not bind root")
def test_a_file_without_permission_is_an_os_error(tmp_path):
    tmp_path.chmod(0o500)
    try:
        with pytest.raises(OSError):
            Logger("fuzz-denied", handlers=[FileHandler(f"{tmp_path}/denied.log")])
    finally:
        tmp_path.chmod(0o700)


@quick
@given(slot_size=st.one_of(st.integers(-2, 4096), any_object), capacity=st.one_of(st.integers(-2, 1024), any_object),
       flags=st.lists(any_object, max_size=4))
def test_queues_from_any_arguments(slot_size, capacity, flags):
    try:
        q = SPSCQueue(slot_size, capacity, *flags)
    except CONVERSION_ERRORS + (MemoryError,):
        return
    assert (q.closed, q.pushed, q.dropped) == (False, 0, 0)
    assert consumer.queue_push(q, "try_push", b"x" * min(q.slot_size, 64)) == 1
    q.close()


@quick
@given(variable=st.booleans(), slot_size=st.integers(1, 64), capacity=st.integers(1, 16),
       steps=st.lists(st.one_of(st.binary(max_size=200), st.sampled_from(["pop", "release", "wrong form"])),
                      max_size=60))
def test_queue_records_come_out_as_they_went_in(variable, slot_size, capacity, steps):
    """Against a plain list: what a push accepts comes out of the pops whole and in order;
    every refusal is one of the documented answers."""
    q = SPSCQueue(slot_size, capacity)
    push, pop = ("try_push_var", "try_pop_var") if variable else ("try_push", "try_pop")
    other = "try_push" if variable else "try_push_var"
    accepted, popped = [], []
    for step in steps:
        if step == "pop":
            result, record = consumer.queue_pop(q, pop)
            assert result in (OK, EMPTY)
            if result == OK:
                popped.append(record)
        elif step == "release":
            consumer.queue_call(q, "release")
        elif step == "wrong form":
            if accepted or popped:
                assert consumer.queue_push(q, other, b"x") == WRONG_FORM
        else:
            result = consumer.queue_push(q, push, step)
            assert result in (OK, FULL, TOO_LARGE_FOR_SLOT, TOO_LARGE_FOR_RING)
            if result == OK:
                accepted.append(step)
            elif result == TOO_LARGE_FOR_SLOT:
                assert not variable and len(step) > slot_size
        assert popped == accepted[:len(popped)]
    while (answer := consumer.queue_pop(q, pop))[0] == OK:
        popped.append(answer[1])
    assert answer[0] == EMPTY
    assert popped == accepted
    assert q.pushed == len(accepted)
