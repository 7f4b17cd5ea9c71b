import asyncio as asyncio
import socket
import sys as sys
from collections.abc import Awaitable, Buffer, Callable
from typing import Any

from zorva.lumbrell import DefaultLogger

__pyx_capi__: dict[str, Any]

# The bridge writes its own warnings through this logger.
logger: DefaultLogger

class CBufferView:
    """Turns a Python object into a byte run for native code (msg_kind: 0 bytes, 1 str,
    2 buffer, 3 bytes(obj), anything else chosen per object)."""

    def __init__(self, msg_kind: int = 4) -> None: ...

class Flumet:
    """A bare queue whose push and pop routines are for native code on both sides."""

    def __init__(
        self,
        capacity: int = 16384,
        slot_size: int = 2048,
        zerocopy: bool = False,
        overwrite: bool = False,
        block_on_full: bool = False,
        variable_size: bool = False,
    ) -> None: ...

def setup_socket(blocking: bool, recvbuf: int) -> socket.socket: ...

class SyncDispatcher:
    """Delivers each record pushed by a native producer to `callback` on a consumer thread."""

    def __init__(
        self,
        callback: Callable[[bytes], object],
        capacity: int = 16384,
        slot_size: int = 2048,
        zerocopy: bool = False,
        overwrite: bool = False,
        block_on_full: bool = False,
        variable_size: bool = False,
        detach: bool = True,
        nonblocking: bool = True,
        poll_us: int = 0,
    ) -> None: ...
    def setup(self, host: str | None = "127.0.0.1", recvbuf: int = 16777216) -> None: ...
    def close(self) -> None: ...

class AsyncDispatcher:
    """Delivers each record pushed by a native producer to the async `callback`, from a reader
    task on the event loop that was running at setup()."""

    def __init__(
        self,
        callback: Callable[[bytes], Awaitable[object]] | Callable[[list[bytes]], Awaitable[object]],
        capacity: int = 16384,
        slot_size: int = 2048,
        overwrite: bool = False,
        zerocopy: bool = False,
        variable_size: bool = False,
        poll_us: int = 0,
        batch: bool = False,
    ) -> None: ...
    def setup(self, host: str | None = "127.0.0.1", recvbuf: int = 16777216) -> None: ...
    def close(self) -> None: ...
    async def _AsyncDispatcher__reader(self, loop: asyncio.AbstractEventLoop, sock: socket.socket) -> None: ...
    async def _AsyncDispatcher__reader_var(self, loop: asyncio.AbstractEventLoop, sock: socket.socket) -> None: ...

class AsyncQueue:
    """A queue of byte records between coroutines of one event loop."""

    def __init__(
        self,
        loop: asyncio.AbstractEventLoop | None = None,
        slot_size: int = 1024,
        capacity: int = 16384,
        overwrite: bool = False,
        zerocopy: bool = False,
        block_on_full: bool = False,
    ) -> None: ...
    async def push_buf(self, msg: Buffer) -> None: ...
    async def push_obj(self, msg: object) -> None: ...
    async def push_str(self, msg: str) -> None: ...
    async def pop(self) -> bytes: ...
    def start_dispatcher(self, callback: Callable[[bytes], Awaitable[object]]) -> None: ...
    async def _AsyncQueue__dispatch(self) -> None: ...
    async def shutdown(self, *excinfo: object) -> None: ...
