import asyncio
import subprocess
import sys
import textwrap

import pytest

from .helpers import needs_uvloop, uvloop

# Every extension module of the package, by full dotted name and short name.
MODULES = [
    ("zorva.common", "common"),
    ("zorva.lumbrell.lumbrell", "lumbrell"),
    ("zorva.spsc_queue.spsc_queue", "spsc_queue"),
    ("zorva.utils.tavrent.tavrent", "tavrent"),
    ("zorva.utils.quillane.quillane", "quillane"),
]


@pytest.fixture
def run_python():
    """Runs code in a fresh interpreter (the modules allow one interpreter per process)."""

    def run(code, *args):
        return subprocess.run(
            [sys.executable, *args, "-c", textwrap.dedent(code)],
            capture_output=True, text=True, timeout=120,
        )

    return run


@pytest.fixture(params=[
    pytest.param(asyncio.new_event_loop, id="asyncio"),
    pytest.param(uvloop and uvloop.new_event_loop, id="uvloop", marks=needs_uvloop),
])
def run(request):
    """asyncio.run under each event loop the package supports."""
    return lambda coro: asyncio.run(coro, loop_factory=request.param)


def pytest_generate_tests(metafunc):
    # A test taking module_name and short_name runs once for every module of the package.
    if "module_name" in metafunc.fixturenames:
        metafunc.parametrize("module_name, short_name", MODULES, ids=[short for _, short in MODULES])


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "replaces_default_logger: the test makes a Logger the default of this very process, which "
        "cannot be undone; such tests run after all others")


def pytest_collection_modifyitems(config, items):
    # A stable sort: every other test keeps its order, and sees the default it expects.
    items.sort(key=lambda item: item.get_closest_marker("replaces_default_logger") is not None)
