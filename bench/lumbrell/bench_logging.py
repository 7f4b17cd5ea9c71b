"""Logging throughput: zorva.lumbrell against the standard library, picologging and loguru.

Every contender writes the same short message with an equivalent format to a file of its
own; each runs in this one process, one after the other. Prints ns per call and ratios.
The cost of the bare timing loop (`for _ in range(n): pass`) is measured too and taken off
every figure, so that the ratios compare the calls themselves.

    tools/dev install && tools/dev run build/venv/bin/python bench/lumbrell/bench_logging.py [calls [bridge|flush]]

With "bridge" only the intercepted standard-library calls are measured.

The periodic flush is measured apart (alone with "flush"): the file logger's call with no
flushing thread (interval 0) and with the thread running at its default interval, against the
standard library, picologging and loguru, in interleaved rounds; medians and spread (min..max)
of the rounds are printed.
"""
import gc
import logging
import os
import sys
import tempfile
import time

from zorva.lumbrell.lumbrell import FileHandler, Level, Logger

CALLS = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
# The logging package's own Logger._log, taken before any logger with interception exists.
STANDARD_LOG = logging.Logger.__dict__["_log"]
FLUSH_ROUNDS = 7
MESSAGE = "short message"
SPDLOG_PATTERN = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%l] %v"
STDLIB_FORMAT = "[%(asctime)s] [%(name)s] [%(levelname)s] %(message)s"


def timed(call, calls=CALLS):
    """ns per call of call(MESSAGE), best of three runs."""
    best = None
    for _ in range(3):
        gc.disable()
        start = time.perf_counter_ns()
        for _ in range(calls):
            call(MESSAGE)
        elapsed = time.perf_counter_ns() - start
        gc.enable()
        best = elapsed if best is None else min(best, elapsed)
    return best / calls


def loop_cost(calls=CALLS):
    best = None
    for _ in range(3):
        start = time.perf_counter_ns()
        for _ in range(calls):
            pass
        elapsed = time.perf_counter_ns() - start
        best = elapsed if best is None else min(best, elapsed)
    return best / calls


def stdlib_file_logger(name, path, level=logging.INFO, module=logging):
    logger = module.getLogger(name)
    logger.propagate = False
    logger.setLevel(level)
    handler = module.FileHandler(path)
    handler.setFormatter(module.Formatter(STDLIB_FORMAT))
    logger.addHandler(handler)
    return logger


def file_peers(prefix, path):
    """The peers' info calls writing to files, with the calls each is timed over:
    {"picologging": (call, calls), "loguru": (call, calls)}, for those installed."""
    peers = {}
    try:
        import picologging
        pico = stdlib_file_logger(prefix + ".pico", path("picologging"), picologging.INFO, picologging)
        peers["picologging"] = (pico.info, CALLS // 4)
    except ImportError:
        pass
    try:
        from loguru import logger as loguru_logger
        loguru_logger.remove()
        loguru_logger.add(path("loguru"), format="[{time:YYYY-MM-DD HH:mm:ss.SSS}] [{name}] [{level}] {message}",
                          level="INFO", enqueue=False, catch=False)
        peers["loguru"] = (loguru_logger.info, CALLS // 10)
    except ImportError:
        pass
    return peers


def main():
    folder = tempfile.mkdtemp(prefix="zorva-bench-")
    path = lambda name: os.path.join(folder, name + ".log")  # noqa: E731
    results = {}

    ours = Logger("bench", Level.TRACE, handlers=[FileHandler(path("lumbrell"), pattern=SPDLOG_PATTERN)])
    results["lumbrell Logger.info -> file"] = timed(ours.info)

    std = stdlib_file_logger("bench.std", path("stdlib"))
    results["logging Logger.info -> FileHandler"] = timed(std.info, CALLS // 10)

    peers = file_peers("bench", path)
    if "picologging" in peers:
        results["picologging Logger.info -> FileHandler"] = timed(*peers["picologging"])
    if "loguru" in peers:
        results["loguru logger.info -> file"] = timed(*peers["loguru"])
        from loguru import logger as loguru_logger
        loguru_logger.remove()

    rejecting = Logger("bench.rejecting", Level.INFO, handlers=[FileHandler(path("rejecting"))])
    results["lumbrell debug rejected by level"] = timed(rejecting.debug)
    results["logging debug rejected by level"] = timed(std.debug)

    # Admitted by the logger, refused by its only sink: message, level test, caller walk
    # and the sink loop, but no formatting or writing.
    walker = Logger("bench.walk", Level.TRACE, handlers=[FileHandler(path("walk"), level=Level.OFF)])
    results["lumbrell info admitted, no sink writes"] = timed(walker.info)

    # The standard library's own cost before any handler writes: the floor under the bridge.
    class Nothing(logging.Handler):
        def emit(self, record):
            pass

    floor = logging.getLogger("bench.floor")
    floor.propagate = False
    floor.setLevel(logging.INFO)
    floor.addHandler(Nothing())
    results["logging Logger.info -> handler doing nothing"] = timed(floor.info, CALLS // 4)

    # The standard library's call routed through PyLogHandler into a file sink.
    Logger("bench.bridge", handlers=[FileHandler(path("bridged"), pattern=SPDLOG_PATTERN)], set_default=True)
    bridged = logging.getLogger("bench.bridged")
    results["logging Logger.info -> PyLogHandler -> file"] = timed(bridged.info, CALLS // 4)

    loop = loop_cost()
    # The handlers alone, given a ready record: what the bridge replaces.
    record = logging.LogRecord("bench.emit", logging.INFO, __file__, 1, MESSAGE, None, None)
    std_handler = std.handlers[0]
    results["logging FileHandler.emit(record)"] = timed(lambda _: std_handler.emit(record), CALLS // 4)
    bridge_handler = logging.getLogger().handlers[0]
    results["PyLogHandler.emit(record) -> file"] = timed(lambda _: bridge_handler.emit(record), CALLS // 4)

    width = max(map(len, results))
    print(f"{CALLS} calls (fewer for the slow contenders), best of 3, Python {sys.version.split()[0]}; "
          f"timing loop {loop:.1f} ns/iteration, taken off")
    for name in results:
        raw = results[name]
        results[name] = raw - loop
        print(f"  {name:<{width}}  {results[name]:9.1f} ns/call  (raw {raw:.1f})")

    def ratio(slow, fast):
        return results[slow] / results[fast]

    ours_file = "lumbrell Logger.info -> file"
    print("Ratios:")
    checks = [
        ("logging FileHandler / lumbrell file", ratio("logging Logger.info -> FileHandler", ours_file), 20, ">="),
        ("picologging / lumbrell file", ratio("picologging Logger.info -> FileHandler", ours_file)
         if "picologging Logger.info -> FileHandler" in results else float("nan"), 3, ">="),
        ("loguru / lumbrell file", ratio("loguru logger.info -> file", ours_file)
         if "loguru logger.info -> file" in results else float("nan"), 5, ">="),
        ("lumbrell rejected / logging rejected",
         ratio("lumbrell debug rejected by level", "logging debug rejected by level"), 0.25, "<="),
        ("logging FileHandler / logging via PyLogHandler",
         ratio("logging Logger.info -> FileHandler", "logging Logger.info -> PyLogHandler -> file"), 3, ">="),
    ]
    emit_ratio = ratio("logging FileHandler.emit(record)", "PyLogHandler.emit(record) -> file")
    bridge_ceiling = ratio("logging Logger.info -> FileHandler", "logging Logger.info -> handler doing nothing")
    walk = results["lumbrell info admitted, no sink writes"] - results["lumbrell debug rejected by level"]
    for name, value, target, sense in checks:
        met = value >= target if sense == ">=" else value <= target
        print(f"  {name:<48} {value:7.2f}  (target {sense} {target}: {'met' if met else 'NOT met'})")
    print(f"  {'caller walk and record set-up (ns)':<48} {walk:7.1f}  (target <= 200: {'met' if walk <= 200 else 'NOT met'})")
    print(f"  {'logging FileHandler / handler doing nothing':<48} {bridge_ceiling:7.2f}  "
          "(the most any bridge can gain over the FileHandler)")
    print(f"  {'FileHandler.emit / PyLogHandler.emit':<48} {emit_ratio:7.2f}  (the handlers alone)")


# ---- unchanged standard-library calls while interception is on ----

BRIDGE_FORMAT = "order %s filled"
BRIDGE_ROUNDS = 9


def interleaved(contenders, rounds=BRIDGE_ROUNDS):
    """ns per call of each contender in every round, the contenders taking turns each round,
    in reverse order every other round so that no contender always runs first."""
    loop = loop_cost()
    samples = {name: [] for name in contenders}
    for round_number in range(rounds):
        order = list(contenders.items())
        for name, (call, calls) in order if round_number % 2 == 0 else reversed(order):
            gc.disable()
            start = time.perf_counter_ns()
            for i in range(calls):
                call(BRIDGE_FORMAT, i)
            elapsed = time.perf_counter_ns() - start
            gc.enable()
            samples[name].append(elapsed / calls - loop)
    return samples


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def bridge_main(calls):
    """getLogger(name).info(fmt, arg) of code that knows nothing of zorva, against its peers.

    The intercepted logger writes through the root logger's PyLogHandler into a file sink of
    the default logger. "standard path" contenders are loggers whose class resolves `_log` to
    the standard library's own function, which is exactly how the bridge ran before the
    native path; the fallback contenders are plain loggers made to take the standard path.
    """
    folder = tempfile.mkdtemp(prefix="zorva-bench-bridge-")
    path = lambda name: os.path.join(folder, name + ".log")  # noqa: E731

    std = stdlib_file_logger("bridge.std", path("stdlib"))
    contenders = {"logging Logger.info -> FileHandler": (std.info, calls // 10)}
    try:
        import picologging
        pico = stdlib_file_logger("bridge.pico", path("picologging"), picologging.INFO, picologging)
        contenders["picologging Logger.info -> FileHandler"] = (pico.info, calls // 4)
    except ImportError:
        pass

    Logger("bridge.default", handlers=[FileHandler(path("bridged"), pattern=SPDLOG_PATTERN)], set_default=True)
    # Created after the redirect, as code that imports zorva first and its libraries later does.
    standard_logging = type("StandardLogging", (logging.Logger,), {"_log": STANDARD_LOG})
    intercepted = logging.getLogger("bridge.app")
    intercepted.setLevel(logging.INFO)
    standard = standard_logging("bridge.standard")
    standard.parent = logging.getLogger()
    standard.setLevel(logging.INFO)
    contenders["intercepted info -> PyLogHandler -> file"] = (intercepted.info, calls)
    contenders["intercepted info, standard path"] = (standard.info, calls // 4)
    first = interleaved(contenders)
    # Calls below the level cost tens of ns: more calls and rounds, so that a burst of load
    # on a shared machine does not decide the median.
    rejecting = stdlib_file_logger("bridge.rejecting", path("rejecting"))
    rejected = interleaved({
        "logging debug rejected by level": (rejecting.debug, calls * 10),
        "intercepted debug rejected by level": (intercepted.debug, calls * 10),
    }, rounds=3 * BRIDGE_ROUNDS)

    # Fallback: a record factory of the user's own sends every call down the standard path.
    class Record(logging.LogRecord):
        pass

    logging.setLogRecordFactory(Record)
    fallback = interleaved({
        "fallback (record factory), standard path": (standard.info, calls // 4),
        "fallback (record factory), intercepted": (intercepted.info, calls // 4),
    })
    logging.setLogRecordFactory(logging.LogRecord)

    # The handler removed (replaced by one that does nothing): the standard library's own cost.
    class Nothing(logging.Handler):
        def emit(self, record):
            pass

    root = logging.getLogger()
    root.handlers = [Nothing()]
    removed = interleaved({
        "handler removed, standard path": (standard.info, calls // 4),
        "handler removed, intercepted": (intercepted.info, calls // 4),
    })
    samples = {**first, **rejected, **fallback, **removed}

    width = max(map(len, samples))
    print(f"Intercepted standard-library calls: {BRIDGE_ROUNDS} interleaved rounds, ns/call with the timing "
          "loop taken off, median [min - max]")
    for name, values in samples.items():
        print(f"  {name:<{width}}  {median(values):9.1f}  [{min(values):.1f} - {max(values):.1f}]")

    def ratio(slow, fast):
        return median(samples[slow]) / median(samples[fast])

    fast = "intercepted info -> PyLogHandler -> file"
    checks = [
        ("logging FileHandler / intercepted", ratio("logging Logger.info -> FileHandler", fast), 8, ">="),
        ("picologging / intercepted", ratio("picologging Logger.info -> FileHandler", fast)
         if "picologging Logger.info -> FileHandler" in samples else float("nan"), 3, ">="),
        ("intercepted rejected / logging rejected",
         ratio("intercepted debug rejected by level", "logging debug rejected by level"), 1.1, "<="),
        ("fallback / standard path", ratio("fallback (record factory), intercepted",
                                           "fallback (record factory), standard path"), 1.05, "<="),
        ("handler removed / standard path", ratio("handler removed, intercepted",
                                                  "handler removed, standard path"), 1.05, "<="),
        ("standard path / intercepted", ratio("intercepted info, standard path", fast), 1, ">="),
    ]
    print("Ratios of medians:")
    for name, value, target, sense in checks:
        met = value >= target if sense == ">=" else value <= target
        print(f"  {name:<48} {value:7.2f}  (target {sense} {target}: {'met' if met else 'NOT met'})")


def spread(values):
    ordered = sorted(values)
    return f"{median(ordered):8.2f}  ({ordered[0]:.2f}..{ordered[-1]:.2f})"


def flush_thread_rounds():
    """The logging call with and without the flushing thread, in rounds A, B, A, B..."""
    try:
        from zorva.lumbrell.lumbrell import set_flush_interval
    except ImportError:  # a build without the periodic flush: the call alone, as it was
        set_flush_interval = None
    folder = tempfile.mkdtemp(prefix="zorva-bench-flush-")
    path = lambda name: os.path.join(folder, name + ".log")  # noqa: E731
    ours = Logger("bench.flush", Level.TRACE, handlers=[FileHandler(path("lumbrell"), pattern=SPDLOG_PATTERN)])
    peers = {"logging": (stdlib_file_logger("bench.flush.std", path("stdlib")).info, CALLS // 10)}
    peers.update(file_peers("bench.flush", path))
    modes = {"interval 0, no thread": 0}
    if set_flush_interval is not None:
        modes["interval 1 s, thread running"] = 1
    ns = {mode: [] for mode in modes}
    ratios = {(mode, peer): [] for mode in modes for peer in peers}
    for round_number in range(FLUSH_ROUNDS):
        order = list(modes) if round_number % 2 == 0 else list(reversed(modes))
        loop = loop_cost()
        peer_ns = {peer: timed(call, calls) - loop for peer, (call, calls) in peers.items()}
        for mode in order:
            if set_flush_interval is not None:
                set_flush_interval(modes[mode])
            own = timed(ours.info) - loop
            ns[mode].append(own)
            for peer in peers:
                ratios[(mode, peer)].append(peer_ns[peer] / own)
    if set_flush_interval is not None:
        set_flush_interval(1)
    print(f"Periodic flush: lumbrell Logger.info -> file, {FLUSH_ROUNDS} interleaved rounds, median (min..max)")
    for mode in modes:
        print(f"  {mode:<30} {spread(ns[mode])} ns/call")
        for peer in peers:
            print(f"    {peer + ' / lumbrell':<28} {spread(ratios[(mode, peer)])}")
    if len(modes) == 2:
        before, after = modes
        change = [a / b for a, b in zip(ns[after], ns[before])]
        print(f"  {'thread running / no thread':<30} {spread(change)}  (target <= 1.05)")


if __name__ == "__main__":
    if sys.argv[2:] == ["bridge"]:
        bridge_main(CALLS)
    elif sys.argv[2:] == ["flush"]:
        flush_thread_rounds()
    else:
        main()
        bridge_main(CALLS // 4)
        flush_thread_rounds()
