"""Checked by mypy, never run: typical uses of the package, and misuses it must flag."""
import asyncio

from zorva.lumbrell import DefaultLogger
from zorva.lumbrell.lumbrell import ColorScheme, ConsoleHandler, FileHandler, Level, Logger, RotatingFileHandler
from zorva.spsc_queue.spsc_queue import SPSCQueue
from zorva.utils.quillane.quillane import AsyncDispatcher, AsyncQueue, SyncDispatcher, setup_socket


def logging_uses() -> None:
    handlers = [ConsoleHandler(max_stdout_level=Level.INFO), RotatingFileHandler("app.log", max_size=1 << 20)]
    log = Logger("app", Level.DEBUG, handlers=handlers, color_scheme=ColorScheme(info_color=39))
    log.info("ready", fg_color=82, effect=1)
    DefaultLogger().warn("through the default logger")
    level: Level = handlers[0].level
    handlers[0].level = 3
    print(level + 1, FileHandler("x.log").filename)
    log.info(b"bytes")  # type: ignore[arg-type]
    Logger("app", handlers=(ConsoleHandler(),))  # type: ignore[arg-type]


def bridge_uses() -> None:
    dispatcher = SyncDispatcher(lambda record: print(record.decode()), capacity=1024, slot_size=64, poll_us=20)
    dispatcher.setup()
    dispatcher.close()
    queue = SPSCQueue(64, 1024)
    pushed: int = queue.pushed
    print(pushed, setup_socket(False, 1 << 20).getsockname())
    dispatcher.setup(host=1)  # type: ignore[arg-type]


async def asyncio_uses() -> None:
    async def on_record(record: bytes) -> None:
        print(len(record))

    dispatcher = AsyncDispatcher(on_record, poll_us=20)
    dispatcher.setup()
    queue = AsyncQueue(asyncio.get_running_loop())
    await queue.push_str("hello")
    await queue.push_buf(b"raw")
    record: bytes = await queue.pop()
    queue.start_dispatcher(on_record)
    await queue.shutdown()
    dispatcher.close()
    text: str = await queue.pop()  # type: ignore[assignment]
    print(record, text)
