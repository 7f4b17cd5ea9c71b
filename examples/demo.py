"""A short tour of what zorva offers today."""
import sys

import zorva
import zorva.common
import zorva.utils.tavrent.tavrent as tavrent


def logging_tour():
    """A logger with console and rotating-file handlers, coloured messages and levels."""
    import logging
    import pathlib
    import tempfile

    from zorva.lumbrell import DefaultLogger
    from zorva.lumbrell.lumbrell import ColorScheme, ConsoleHandler, Level, Logger, RotatingFileHandler

    # Console sinks write to the process's stdout directly: let Python's buffer go first.
    print("zorva.lumbrell:", flush=True)
    log_file = pathlib.Path(tempfile.mkdtemp(prefix="zorva-demo-")) / "demo.log"
    logger = Logger("demo", Level.DEBUG, handlers=[
        ConsoleHandler(pattern="[%H:%M:%S.%e] [%n] [%^%l%$] %v", max_stdout_level=Level.INFO),
        RotatingFileHandler(str(log_file), pattern="[%Y-%m-%d %H:%M:%S.%e] [%l] [%s:%#] %v",
                            max_size=64 * 1024, max_files=2),
    ], color_scheme=ColorScheme(info_color=39, warn_color=214), set_default=True)
    logger.trace("below the logger's level: not written")
    logger.debug("debug goes to stdout")
    logger.info("coloured on the console, plain in the file", fg_color=82)
    logger.warn("warnings and above go to stderr", fg_color=226, effect=1)
    logger.error("white on red", fg_color=15, bg_color=196)
    DefaultLogger().info("DefaultLogger writes through the current default logger", effect=4)
    logging.getLogger("stdlib").warning("the standard logging package reaches it too: %d", 42)
    return log_file


def build_producer():
    """examples/quillane_producer, a downstream module built here from zorva's installed headers."""
    import pathlib
    import subprocess

    repo = pathlib.Path(__file__).resolve().parents[1]
    # One build folder per interpreter: a CMake cache keeps the interpreter it found first.
    build = repo / "build" / "examples" / f"quillane_producer-{sys.implementation.cache_tag}{sys.abiflags}"
    subprocess.run(["cmake", "-S", str(repo / "examples" / "quillane_producer"), "-B", str(build), "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", f"-DPython_EXECUTABLE={sys.executable}"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build)], check=True, stdout=subprocess.DEVNULL)
    sys.path.insert(0, str(build))
    import quillane_producer
    return quillane_producer


def bridge_tour(quillane_producer):
    """Ticks from a C++ thread of the downstream module delivered to a Python callback by a
    SyncDispatcher."""
    import threading
    import time

    from zorva.utils.quillane.quillane import SyncDispatcher

    print("zorva.utils.quillane:", flush=True)
    count = 200_000
    received = []
    done = threading.Event()

    def on_tick(record):
        received.append(record)
        if len(received) == count:
            done.set()

    dispatcher = SyncDispatcher(on_tick, capacity=65536, slot_size=64, detach=False)
    dispatcher.setup()
    started = time.perf_counter()
    feed = quillane_producer.Feed(dispatcher, count)
    pushed, refused = feed.join()
    done.wait(60)
    elapsed = time.perf_counter() - started
    dispatcher.close()
    print(f"  first records: {[r.decode() for r in received[:3]]}")
    print(f"  {len(received)} of {pushed} ticks reached Python in {elapsed * 1000:.0f} ms "
          f"({len(received) / elapsed:,.0f} records/s, {refused} refused), "
          f"in order: {[int(r.split()[1]) for r in received] == list(range(pushed))}")


async def asyncio_tour(quillane_producer):
    """The same feed delivered to an async callback on the event loop by an AsyncDispatcher,
    and an AsyncQueue passing messages between two coroutines."""
    import asyncio
    import time

    from zorva.utils.quillane.quillane import AsyncDispatcher, AsyncQueue

    count = 200_000
    received = []
    done = asyncio.Event()
    ticks = 0

    async def on_tick(record):
        received.append(record)
        if len(received) == count:
            done.set()

    async def timer():
        nonlocal ticks
        while not done.is_set():
            await asyncio.sleep(0.001)
            ticks += 1

    dispatcher = AsyncDispatcher(on_tick, capacity=65536, slot_size=64)
    dispatcher.setup()
    ticking = asyncio.create_task(timer())
    started = time.perf_counter()
    feed = quillane_producer.Feed(dispatcher, count)
    await asyncio.wait_for(done.wait(), 60)
    elapsed = time.perf_counter() - started
    pushed, refused = feed.join()
    await ticking
    dispatcher.close()
    print(f"  AsyncDispatcher: {len(received)} of {pushed} ticks reached an async callback in "
          f"{elapsed * 1000:.0f} ms ({len(received) / elapsed:,.0f} records/s, {refused} refused), in order: "
          f"{[int(r.split()[1]) for r in received] == list(range(pushed))}; a 1 ms timer fired {ticks} times meanwhile")

    queue = AsyncQueue()
    words = ["order", "filled", "at", "101.25 \u20ac"]

    async def sender():
        for word in words:
            await queue.push_str(word)
            await asyncio.sleep(0.001)

    async def receiver():
        return [(await queue.pop()).decode() for _ in words]

    _, got = await asyncio.gather(sender(), receiver())
    await queue.shutdown()
    print(f"  AsyncQueue between two coroutines: {got}")


def main():
    print(f"zorva {zorva.__version__}")
    capi = zorva.common.__pyx_capi__
    for name, capsule in capi.items():
        print(f"zorva.common exports {name} for native modules: {capsule!r}")
    print(f"{tavrent.__name__} loaded; names of its own: "
          f"{[n for n in vars(tavrent) if not n.startswith('__')]}")
    log_file = logging_tour()
    print(f"zorva.lumbrell also wrote the records to {log_file} (flushed when the process exits)")
    quillane_producer = build_producer()
    bridge_tour(quillane_producer)
    import asyncio
    asyncio.run(asyncio_tour(quillane_producer))


if __name__ == "__main__":
    main()
