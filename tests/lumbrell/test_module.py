"""What zorva.lumbrell.lumbrell puts into its namespace, and in which order."""
import logging
import traceback

import zorva.lumbrell
from zorva.lumbrell import lumbrell as lb

NAMES = [
    "LogHandler", "StdoutHandler", "StderrHandler", "BasicConsoleHandler", "ConsoleHandler", "FileHandler",
    "RotatingFileHandler", "ColorScheme", "Logger", "DefaultLogger", "Level", "py_logging", "traceback",
    "PyLogHandler", "__pyx_unpickle_LogHandler", "__pyx_unpickle_StdoutHandler", "__pyx_unpickle_StderrHandler",
    "__pyx_unpickle_BasicConsoleHandler", "__pyx_unpickle_ConsoleHandler", "__pyx_unpickle_FileHandler",
    "__pyx_unpickle_RotatingFileHandler", "__pyx_unpickle_ColorScheme", "__pyx_unpickle_DefaultLogger",
    "set_flush_interval", "set_crash_flush", "__test__",
]


def test_names_in_creation_order():
    names = list(vars(lb))
    assert names[names.index("__pyx_capi__") + 1:] == NAMES


def test_standard_modules_under_their_names():
    assert lb.py_logging is logging
    assert lb.traceback is traceback


def test_package_exposes_default_logger():
    assert zorva.lumbrell.DefaultLogger is lb.DefaultLogger


def test_no_python_level_lookup_function():
    assert not [n for n in vars(lb) if "get_logger" in n]
