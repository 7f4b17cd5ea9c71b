"""CBufferView, the exported conversions, Flumet, setup_socket and SyncDispatcher, each
operation repeated: neither references nor memory blocks nor descriptors may grow with the
number of calls, on success or error paths. Dispatchers here wait for their consumer
(detach=False), so that nothing of a run is still in flight when the counts are taken."""
import pickle
import sys
import threading

import pytest
import zorva_test_consumer as consumer
from zorva.utils.quillane.quillane import CBufferView, Flumet, SyncDispatcher, setup_socket

from ..helpers import TOO_LARGE_FOR_SLOT, refused
from ..quillane.conftest import silent_logger  # noqa: F401  (fixture)

pytestmark = pytest.mark.usefixtures("silent_logger")


@pytest.fixture
def reports(monkeypatch):
    """Unraisable reports, counted only: a report holds a traceback and its frames."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: seen.append(None))
    return seen


# ---- conversions and CBufferView ----

def conversions():
    assert consumer.convert("obj_to_cbuf", [1, 2]) == b"\x01\x02"
    assert consumer.convert("buf_to_cbuf", memoryview(b"xyz")[1:]) == b"yz"
    assert consumer.convert("bytes_to_cbuf", b"raw") == b"raw"
    assert consumer.convert("str_to_cbuf", "\u00e9") == b"\xc3\xa9"


def conversion_errors():
    refused(TypeError, consumer.convert, "obj_to_cbuf", 3)
    refused(TypeError, consumer.convert, "buf_to_cbuf", "text")
    refused(TypeError, consumer.convert, "bytes_to_cbuf", bytearray(b"ab"))
    refused(UnicodeEncodeError, consumer.convert, "str_to_cbuf", "\ud800")


def views():
    view = CBufferView()
    for obj in (b"bytes", "text", bytearray(b"buffer"), memoryview(b"view"), [1, 2]):
        consumer.view_load(view, obj)
    for kind, obj in ((0, b"b"), (1, "s"), (2, bytearray(b"x")), (3, (1,))):
        consumer.view_load(CBufferView(kind), obj)
    refused(TypeError, pickle.dumps, view)


def view_errors():
    view = CBufferView(2)
    consumer.view_load(view, bytearray(b"held"))
    refused(TypeError, consumer.view_load, view, 5)
    refused(UnicodeEncodeError, consumer.view_load, view, "\ud800", "_load_str")
    refused(TypeError, consumer.view_load, view, object(), "_load_obj")
    refused(TypeError, CBufferView, "kind")
    refused(OverflowError, CBufferView, 1 << 40)


@pytest.mark.parametrize("operation", [conversions, conversion_errors, views, view_errors],
                         ids=lambda f: f.__name__)
def test_conversions_and_views(leakcheck, operation):
    leakcheck(operation)


# ---- Flumet and setup_socket ----

def flumet_records():
    for variable in (False, True):
        f = Flumet(8, 16, variable_size=variable)
        records = [b"%d" % i * (i % 5) for i in range(40)]
        assert consumer.flumet_transfer(f, records) == records


def flumet_refusals():
    f = Flumet(1, 4)
    assert consumer.flumet_push(f, b"12345") == TOO_LARGE_FOR_SLOT
    assert consumer.flumet_push(f, b"1234") == 1
    assert consumer.flumet_push(f, b"x") == 0
    refused(TypeError, pickle.dumps, f)
    refused(OverflowError, Flumet, -1)
    refused(TypeError, Flumet, "many")


def sockets():
    for blocking in (True, False):
        with setup_socket(blocking, 65536) as sock:
            sock.bind(("127.0.0.1", 0))
    refused(TypeError, setup_socket, True, "big")


@pytest.mark.parametrize("operation", [flumet_records, flumet_refusals, sockets], ids=lambda f: f.__name__)
def test_flumet_and_sockets(leakcheck, operation):
    leakcheck(operation)


# ---- SyncDispatcher ----

MODES = [(False, False), (True, False), (False, True), (True, True)]
mode_params = pytest.mark.parametrize("variable, nonblocking", MODES,
                                      ids=["pop", "pop_var", "try_pop", "try_pop_var"])


def dispatcher(callback, variable, nonblocking):
    return SyncDispatcher(callback, 16, 16, variable_size=variable, nonblocking=nonblocking, detach=False)


def delivering(variable, nonblocking, ending):
    def run():
        got = []
        done = threading.Event()

        def callback(record):
            got.append(record)
            if len(got) == 8:
                done.set()

        d = dispatcher(callback, variable, nonblocking)
        d.setup()
        consumer.dispatcher_push(d, [b"r%d" % i for i in range(8)])
        assert done.wait(10)
        if ending == "closed":
            d.close()
        # else dropped: destruction closes it and waits for its consumer
    return run


@mode_params
@pytest.mark.parametrize("ending", ["closed", "dropped"])
def test_dispatcher_delivers(leakcheck, variable, nonblocking, ending):
    leakcheck(delivering(variable, nonblocking, ending), runs=30)


@mode_params
def test_dispatcher_raising_callback(leakcheck, reports, variable, nonblocking):
    def run():
        expected = len(reports) + 1

        def callback(record):
            raise ValueError("refused")

        d = dispatcher(callback, variable, nonblocking)
        d.setup()
        consumer.dispatcher_push(d, [b"x"])
        for _ in range(2000):
            if len(reports) == expected:
                break
            threading.Event().wait(0.005)
        assert len(reports) == expected
        d.close()
    leakcheck(run, runs=30)


def dispatcher_errors():
    d = SyncDispatcher(print, detach=False)
    refused(TypeError, d.setup, b"127.0.0.1")
    refused(TypeError, d.setup, 5)
    refused(OverflowError, SyncDispatcher, print, -1)
    refused(TypeError, SyncDispatcher)
    refused(TypeError, pickle.dumps, d)
    d.setup()
    refused(RuntimeError, d.setup)
    refused(RuntimeError, d.__init__, print)
    d.close()
    d.close()


def dispatcher_through_the_table():
    for skip in (0, 1):
        d = SyncDispatcher(print, detach=False)
        consumer.dispatcher_setup(d, skip, (2, "127.0.0.1", 65536))
        consumer.dispatcher_close(d, skip)


@pytest.mark.parametrize("operation", [dispatcher_errors, dispatcher_through_the_table], ids=lambda f: f.__name__)
def test_dispatcher_calls(leakcheck, operation):
    leakcheck(operation, runs=30)
