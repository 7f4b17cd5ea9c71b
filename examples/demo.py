"""A short tour of what zorva offers today."""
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


def main():
    print(f"zorva {zorva.__version__}")
    capi = zorva.common.__pyx_capi__
    for name, capsule in capi.items():
        print(f"zorva.common exports {name} for native modules: {capsule!r}")
    print(f"{tavrent.__name__} loaded; names of its own: "
          f"{[n for n in vars(tavrent) if not n.startswith('__')]}")
    log_file = logging_tour()
    print(f"zorva.lumbrell also wrote the records to {log_file} (flushed when the process exits)")


if __name__ == "__main__":
    main()
