"""Under a debug interpreter, a plain `pip install .` must build the modules against that
interpreter's own pyconfig.h (with Py_DEBUG). A module built against the release one changes
reference counts inline without telling the interpreter's total: every call that hands back a
reference it took, or drops one it was given, moves sys.gettotalrefcount() by one, and the
leak check's reference counts mean nothing. Built right, the total stays flat."""
import gc
import importlib.metadata
import pathlib
import sys

import pytest
from zorva.lumbrell.lumbrell import ColorScheme
from zorva.spsc_queue.spsc_queue import SPSCQueue
from zorva.utils.quillane.quillane import CBufferView

pytestmark = pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="counting needs a debug interpreter")

CALLS = 2000


def read_properties(obj):
    return [getattr(obj, name) for name in dir(type(obj)) if isinstance(getattr(type(obj), name), property)]


def queue_made_read_and_closed():
    q = SPSCQueue(8, 16)
    read_properties(q)
    q.close()


# Each operation makes objects in native code that the interpreter drops, and hands back
# references that native code took.
OPERATIONS = {
    "colour scheme made and read": lambda: read_properties(ColorScheme(1, 2, 3, 4, error_color=196)),
    "queue made, read and closed": queue_made_read_and_closed,
    "buffer view made": lambda: CBufferView(2),
}


def test_modules_come_from_pip_install():
    """The leak check runs on the modules that pip installed, built the way a user builds them."""
    installed = {pathlib.Path(f.locate()).resolve() for f in importlib.metadata.distribution("zorva").files
                 if f.suffix == ".so"}
    loaded = {pathlib.Path(m.__file__).resolve() for name, m in list(sys.modules.items())
              if name.startswith("zorva.") and (getattr(m, "__file__", None) or "").endswith(".so")}
    assert loaded and loaded <= installed, (loaded, installed)


@pytest.mark.parametrize("operation", OPERATIONS.values(), ids=OPERATIONS.keys())
def test_reference_total_stays_flat(operation):
    for _ in range(100):
        operation()
    # A flat total moves by a handful at most (interned names, free lists); a module built
    # without Py_DEBUG moves it by at least one a call. Three tries, as in the leak check.
    drifts = []
    for _ in range(3):
        gc.collect()
        before = sys.gettotalrefcount()
        for _ in range(CALLS):
            operation()
        gc.collect()
        drifts.append(sys.gettotalrefcount() - before)
        if abs(drifts[-1]) < CALLS // 20:
            return
    pytest.fail(f"the reference total moved by {drifts} over {CALLS} calls")
