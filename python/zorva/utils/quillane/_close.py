"""AsyncDispatcher.close's hand-over to the reader's own loop.

close() may run on any thread, so it leaves the cancellation to the task's loop, through
call_soon_threadsafe(close(task, sock)). The socket goes with it and is closed only once
the reader has ended: the loop may still watch its descriptor for the reader's receive, and
closing it under the loop would let the reader's late clean-up unregister whatever socket
gets that number next (the next dispatcher's, which would then never wake).
"""

from __future__ import annotations

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    import asyncio
    import socket
    from collections.abc import Callable


def close(task: asyncio.Task[object], sock: socket.socket | None) -> Callable[[], None]:
    def _finalize() -> None:
        if not task.done():
            task.cancel()
        if sock is not None:
            task.add_done_callback(lambda _: sock.close())

    return _finalize
