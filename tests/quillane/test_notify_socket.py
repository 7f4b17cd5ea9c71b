"""setup_socket, the dispatcher's notification endpoint and its wake-up datagram."""
import errno
import os
import socket
import threading

import pytest
import zorva_test_consumer as consumer
from zorva.utils.quillane.quillane import SyncDispatcher, setup_socket

from ..helpers import OK

FALLBACK = "SO_RCVBUFFORCE needs CAP_NET_ADMIN (sudo or setcap). Falling back to SO_RCVBUF."


def can_force_receive_buffer():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.setsockopt(socket.SOL_SOCKET, 33, 4096)
            return True
        except PermissionError:
            return False


def current_rcvbuf(sock):
    return sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)


def test_receive_buffer_forced_or_fallback(log):
    with setup_socket(True, 16777216) as sock:
        assert sock.family == socket.AF_INET and sock.type == socket.SOCK_DGRAM
        assert sock.getblocking() is True
        expected = [("debug", f"SO_RCVBUF= {current_rcvbuf(sock)}")]
        # The fallback is only observable without CAP_NET_ADMIN.
        if not can_force_receive_buffer():
            expected.insert(0, ("warn", FALLBACK))
    assert log.lines == expected


def test_zero_sets_no_option_and_still_logs(log):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as plain:
        default = current_rcvbuf(plain)
    with setup_socket(blocking=[], recvbuf=0) as sock:
        assert sock.getblocking() is False
        assert current_rcvbuf(sock) == default
    assert log.lines == [("debug", f"SO_RCVBUF= {default}")]


@pytest.mark.parametrize("error, warning", [
    (OSError(errno.EPERM, "Operation not permitted"), FALLBACK),
    (PermissionError(errno.EACCES, "Permission denied"), FALLBACK),
    (OSError(errno.ENOBUFS, "No buffer space"),
     "WARNING: SO_RCVBUFFORCE failed ([Errno 105] No buffer space). Falling back."),
])
def test_refused_force_falls_back_to_the_plain_option(monkeypatch, log, error, warning):
    calls = []

    class RefusingSocket(socket.socket):
        def setsockopt(self, level, option, value):
            calls.append(option)
            if option == 33:
                raise error
            return super().setsockopt(level, option, value)

    monkeypatch.setattr(socket, "socket", RefusingSocket)
    with setup_socket(True, 65536) as sock:
        assert calls == [33, socket.SO_RCVBUF]
        assert log.lines == [("warn", warning), ("debug", f"SO_RCVBUF= {current_rcvbuf(sock)}")]


def test_other_errors_propagate_and_close_the_socket(monkeypatch, log):
    made = []

    class Broken(socket.socket):
        def setsockopt(self, *args):
            made.append(self)
            raise ValueError("not an OSError")

    monkeypatch.setattr(socket, "socket", Broken)
    with pytest.raises(ValueError, match="not an OSError"):
        setup_socket(True, 1024)
    assert made[0].fileno() == -1


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((True,), {}, TypeError, "missing required argument 'recvbuf'"),
    ((True, 1, 2), {}, TypeError, "exactly 2"),
    ((True, "1"), {}, TypeError, "an integer is required"),
    ((True, 2**31), {}, OverflowError, "value too large to convert to int"),
    ((), {"blocking": True, "size": 1}, TypeError, "unexpected keyword argument 'size'"),
])
def test_argument_errors(args, kwargs, error, message):
    with pytest.raises(error, match=message):
        setup_socket(*args, **kwargs)


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_endpoint_binds_and_fills_its_address(log, collector, host):
    d = SyncDispatcher(collector())
    before = consumer.dispatcher_fields(d)
    assert (before["fd"], before["addr"], before["sock"]) == (-1, ("0.0.0.0", 0), None)
    d.setup(host, 0)
    fields = consumer.dispatcher_fields(d)
    sock = fields["sock"]
    assert fields["fd"] == sock.fileno()
    assert fields["family"] == socket.AF_INET
    assert fields["addr"] == sock.getsockname() and fields["addr"][0] == "127.0.0.1" and fields["addr"][1] > 0
    d.close()
    fields = consumer.dispatcher_fields(d)
    # The descriptor number is given back with the socket and never used again.
    assert (fields["fd"], fields["sock"]) == (-1, None)


def test_a_refused_record_sends_no_datagram(log):
    entered, leave = threading.Event(), threading.Event()

    def hold_first(record):
        entered.set()
        leave.wait(10)

    d = SyncDispatcher(hold_first, capacity=2, slot_size=8)
    d.setup()
    try:
        assert consumer.dispatcher_push(d, [b"a"]) == [OK]
        assert entered.wait(10)
        # The consumer sits in the callback: datagrams now stay in the socket.
        fd = consumer.dispatcher_fields(d)["fd"]
        with socket.socket(fileno=os.dup(fd)) as peek:
            peek.setblocking(False)
            # The wake-up of the first record is left over when the consumer found it first.
            try:
                while peek.recv(16):
                    pass
            except BlockingIOError:
                pass
            # The record being delivered was given back once copied: both slots are free.
            assert consumer.dispatcher_push(d, [b"b", b"c", b"d"], "push_fn", False) == [1, 1, 0]
            # The consumer is draining and looks at the queue again before it sleeps: neither
            # the stored records nor the refused one wake it.
            with pytest.raises(BlockingIOError):
                peek.recv(16)
    finally:
        leave.set()
        d.close()


def test_push_before_setup_only_stores(collector):
    c = collector(2)
    d = SyncDispatcher(c)
    assert consumer.dispatcher_push(d, [b"early", b""]) == [1, 1]
    d.setup()
    assert c.done.wait(10)
    d.close()
    assert c.records == [b"early", b""]
