"""The leak check itself: it must catch each kind of leak it claims to, and pass code that
only fills caches once."""
import ctypes
import os
import sys

import pytest

pytestmark = pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="counting needs a debug interpreter")

kept = []


def leak_objects():
    kept.append(object())


def leak_a_reference():
    # A reference taken and never given back: the object outlives every owner.
    ctypes.pythonapi.Py_IncRef(ctypes.py_object([1.5]))


def leak_a_descriptor():
    kept.append(os.open(os.devnull, os.O_RDONLY))


cache = {}


def fill_a_cache_once():
    cache.setdefault("key", [object() for _ in range(50)])


@pytest.fixture
def check(leakcheck):
    """A checker of the same kind that keeps its figures out of the session's summary."""
    return type(leakcheck)(None)


@pytest.mark.parametrize("operation", [leak_objects, leak_a_reference, leak_a_descriptor])
def test_leaks_are_caught(check, operation):
    try:
        with pytest.raises(pytest.fail.Exception, match="grows by"):
            check(operation, runs=50)
    finally:
        for fd in (k for k in kept if isinstance(k, int)):
            os.close(fd)
        kept.clear()


def test_a_cache_filled_once_passes(check):
    check(fill_a_cache_once, runs=50)
