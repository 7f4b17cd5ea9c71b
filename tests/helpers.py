"""What several test directories share: the queue's push and pop results, capsule names,
and checks that a call is refused, and whether uvloop is there."""
import ctypes
import sys

import pytest

# What a queue's routines answer: OK a record was stored or handed out; FULL no room now;
# TOO_LARGE_FOR_SLOT and TOO_LARGE_FOR_RING never fit; CLOSED the queue is closed (or a
# bridge object has no queue at all); WRONG_FORM a fixed-size record asked for as a
# variable-size one or the reverse; EMPTY nothing to hand out.
OK, FULL, TOO_LARGE_FOR_SLOT, CLOSED, WRONG_FORM, TOO_LARGE_FOR_RING, EMPTY = 1, 0, -1, -2, -3, -4, -5


def capsule_name(capsule):
    """The name a capsule was made with, None for a capsule without one."""
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype = ctypes.c_char_p
    get_name.argtypes = [ctypes.py_object]
    name = get_name(capsule)
    return None if name is None else name.decode()


def refused(error, call, *args, **kwargs):
    """call(*args, **kwargs) must raise error. For loops that repeat a call, where
    pytest.raises would keep every traceback."""
    try:
        call(*args, **kwargs)
    except error:
        return
    raise AssertionError(f"{call!r}{args!r} did not raise {error.__name__}")


async def refused_await(error, awaitable):
    """awaiting awaitable must raise error."""
    try:
        await awaitable
    except error:
        return
    raise AssertionError(f"{awaitable!r} did not raise {error.__name__}")


try:
    import uvloop
    UVLOOP_MISSING = ""
except ImportError as error:
    # Debian builds uvloop for some of its interpreter lines only; its Python half may be there
    # without the compiled loop.
    uvloop = None
    UVLOOP_MISSING = f"uvloop is not installed for Python {sys.version_info.major}.{sys.version_info.minor} ({error})"

# For tests and parameters on uvloop's event loop: they skip, saying why, where it is missing.
needs_uvloop = pytest.mark.skipif(uvloop is None, reason=UVLOOP_MISSING)
