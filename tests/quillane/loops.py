"""The event loops the asyncio classes are tested under."""
import asyncio
import sys

import pytest

try:
    import uvloop
    UVLOOP_MISSING = None
except ImportError as error:
    # Debian builds uvloop for some of its interpreter lines only; its Python half may be there
    # without the compiled loop.
    uvloop = None
    UVLOOP_MISSING = f"uvloop is not installed for Python {sys.version_info.major}.{sys.version_info.minor} ({error})"

# Each event loop the package supports, as a parameter of tests that run under every one.
LOOP_FACTORIES = [
    pytest.param(asyncio.new_event_loop, id="asyncio"),
    pytest.param(uvloop.new_event_loop if uvloop else None, id="uvloop",
                 marks=pytest.mark.skipif(uvloop is None, reason=UVLOOP_MISSING or "")),
]


@pytest.fixture(params=LOOP_FACTORIES)
def run(request):
    """asyncio.run under each event loop the package supports."""
    return lambda coro: asyncio.run(coro, loop_factory=request.param)
