import logging as py_logging
import traceback as traceback
from enum import IntEnum
from typing import Any

__pyx_capi__: dict[str, Any]

class Level(IntEnum):
    TRACE = 0
    DEBUG = 1
    INFO = 2
    WARN = 3
    ERROR = 4
    CRITICAL = 5
    OFF = 6

# Handler descriptions: plain data read once by the Logger built from them. Levels are
# returned as Level members and accepted as any integer.

class LogHandler:
    def __init__(
        self,
        color: bool = True,
        pattern: str | None = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v",
        level: Level | int = Level.TRACE,
    ) -> None: ...
    @property
    def color(self) -> bool: ...
    @color.setter
    def color(self, value: object) -> None: ...
    @property
    def pattern(self) -> str | None: ...
    @pattern.setter
    def pattern(self, value: str | None) -> None: ...
    @property
    def level(self) -> Level: ...
    @level.setter
    def level(self, value: Level | int) -> None: ...

class StdoutHandler(LogHandler):
    def __init__(
        self,
        color: bool = False,
        pattern: str | None = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v",
        level: Level | int = Level.TRACE,
        max_level: Level | int = Level.INFO,
    ) -> None: ...
    @property
    def max_level(self) -> Level: ...
    @max_level.setter
    def max_level(self, value: Level | int) -> None: ...

class StderrHandler(LogHandler):
    def __init__(
        self,
        color: bool = False,
        pattern: str | None = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v",
        level: Level | int = Level.WARN,
    ) -> None: ...

class BasicConsoleHandler(LogHandler):
    def __init__(
        self,
        color: bool = False,
        pattern: str | None = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v",
        level: Level | int = Level.TRACE,
    ) -> None: ...

class ConsoleHandler(LogHandler):
    def __init__(
        self,
        color: bool = True,
        pattern: str | None = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v",
        max_stdout_level: Level | int = Level.INFO,
        min_level: Level | int = Level.TRACE,
    ) -> None: ...
    @property
    def max_stdout_level(self) -> Level: ...
    @max_stdout_level.setter
    def max_stdout_level(self, value: Level | int) -> None: ...
    @property
    def min_level(self) -> Level: ...
    @min_level.setter
    def min_level(self, value: Level | int) -> None: ...

class FileHandler(LogHandler):
    def __init__(
        self,
        filename: str | None,
        color: bool = False,
        pattern: str | None = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v",
        level: Level | int = Level.TRACE,
        overwrite: bool = False,
    ) -> None: ...
    @property
    def filename(self) -> str | None: ...
    @filename.setter
    def filename(self, value: str | None) -> None: ...
    @property
    def overwrite(self) -> bool: ...
    @overwrite.setter
    def overwrite(self, value: object) -> None: ...

class RotatingFileHandler(FileHandler):
    def __init__(
        self,
        filename: str | None,
        pattern: str | None = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v",
        level: Level | int = Level.TRACE,
        max_size: int = 1048576,
        max_files: int = 3,
    ) -> None: ...
    @property
    def max_size(self) -> int: ...
    @max_size.setter
    def max_size(self, value: int) -> None: ...
    @property
    def max_files(self) -> int: ...
    @max_files.setter
    def max_files(self, value: int) -> None: ...

class ColorScheme:
    """Per-level colours (ANSI SGR numbers) of the level names on console sinks; -1 keeps spdlog's."""

    def __init__(
        self,
        trace_color: int = -1,
        debug_color: int = -1,
        info_color: int = -1,
        warn_color: int = -1,
        error_color: int = -1,
        critical_color: int = -1,
    ) -> None: ...
    trace_color: int
    debug_color: int
    info_color: int
    warn_color: int
    error_color: int
    critical_color: int

class Logger:
    """A named spdlog logger built from handler descriptions."""

    def __init__(
        self,
        name: str | None,
        level: Level | int = Level.TRACE,
        pattern: str | None = "[%d-%m-%Y %H:%M:%S.%f] [%n] [%^%l%$] %v",
        handlers: list[LogHandler] | None = ...,
        color_scheme: ColorScheme | None = None,
        set_default: bool = False,
        intercept_stdlib_logging: bool = True,
        flush_level: Level | int = Level.OFF,
    ) -> None: ...
    # Colours are ANSI SGR numbers (-1: none), sent to console sinks only.
    def trace(self, msg: str | None, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None: ...
    def debug(self, msg: str | None, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None: ...
    def info(self, msg: str | None, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None: ...
    def warn(self, msg: str | None, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None: ...
    def error(self, msg: str | None, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None: ...
    def critical(self, msg: str | None, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None: ...

class DefaultLogger:
    """Writes through whichever logger is the process-wide default at the time of each call."""

    def __init__(self) -> None: ...
    def trace(self, msg: str | None, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None: ...
    def debug(self, msg: str | None, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None: ...
    def info(self, msg: str | None, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None: ...
    def warn(self, msg: str | None, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None: ...
    def error(self, msg: str | None, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None: ...
    def critical(self, msg: str | None, fg_color: int = -1, bg_color: int = -1, effect: int = -1) -> None: ...

# File sinks reach their files at least this often (seconds; 0: only when full, at exit and
# before fork). Default 1.
def set_flush_interval(seconds: float) -> None: ...

# Whether file sinks are written out on SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT
# (default True); False before the first file logger leaves those signals alone.
def set_crash_flush(enabled: bool) -> None: ...

class PyLogHandler(py_logging.Handler):
    """Routes records of the standard logging package into the default logger."""

    _debug: int
    _info: int
    _warn: int
    _error: int
    _critical: int
    def __init__(self, level: int) -> None: ...
    def emit(self, record: py_logging.LogRecord) -> None: ...
