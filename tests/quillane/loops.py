"""The event loops the asyncio classes are tested under."""
import asyncio

import pytest
import uvloop


@pytest.fixture(params=[asyncio.new_event_loop, uvloop.new_event_loop], ids=["asyncio", "uvloop"])
def run(request):
    """asyncio.run under each event loop the package supports."""
    return lambda coro: asyncio.run(coro, loop_factory=request.param)
