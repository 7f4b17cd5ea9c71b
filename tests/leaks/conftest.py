"""The leakcheck fixture: repeats an operation and fails when references or memory blocks
grow with the number of repetitions.

Counting needs a debug interpreter (sys.gettotalrefcount). Its total reference count is
exact only for modules built against the debug interpreter's headers: a release-built
module changes reference counts inline, without telling the total, so the total drifts
for code that leaks nothing. With release-built modules loaded, only the interpreter's
live memory blocks are compared. Under a release interpreter each operation runs a few
times, so that the tests still prove the operations themselves work.
"""
import gc
import importlib.machinery
import os
import sys
from dataclasses import dataclass

import pytest

COUNTING = hasattr(sys, "gettotalrefcount")
# Packages and test-only modules whose extension modules the checks are about.
OWN_PREFIXES = ("zorva.", "zorva_")


def release_built_modules():
    """Our extension modules loaded here that were not built for this interpreter."""
    own_suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    found = []
    for name, module in list(sys.modules.items()):
        path = getattr(module, "__file__", None) or ""
        if name.startswith(OWN_PREFIXES) and path.endswith(".so") and not path.endswith(own_suffix):
            found.append(name)
    return sorted(found)


@dataclass
class Growth:
    refs: int
    blocks: int
    fds: int

    def __sub__(self, other):
        return Growth(self.refs - other.refs, self.blocks - other.blocks, self.fds - other.fds)


def counts():
    return Growth(sys.gettotalrefcount(), sys.getallocatedblocks(), len(os.listdir("/proc/self/fd")))


def run_and_count(operation, runs):
    gc.collect()
    before = counts()
    for _ in range(runs):
        operation()
    gc.collect()
    return counts() - before


class LeakCheck:
    """leakcheck(operation, runs=100): operation() is called after a warm-up, then `runs`
    and 2×`runs` times; the extra `runs` calls must not add references, memory blocks or
    open descriptors (a quarter per call is tolerated: caches, interned names). A growth
    that goes away in any of three attempts is noise, as in CPython's own refleak runs."""

    WARMUP = 20
    ATTEMPTS = 3

    def __init__(self, config):
        self.config = config
        self.calls = 0

    def __call__(self, operation, runs=100):
        if not COUNTING:
            for _ in range(3):
                operation()
            self.calls += 3
            return
        check_refs = not release_built_modules()
        for _ in range(self.WARMUP):
            operation()
        seen = []
        for _ in range(self.ATTEMPTS):
            once = run_and_count(operation, runs)
            twice = run_and_count(operation, 2 * runs)
            growth = twice - once
            seen.append(growth)
            leaking = (growth.blocks > runs // 4 or growth.fds > runs // 4
                       or (check_refs and growth.refs > runs // 4))
            if not leaking:
                break
        self.calls += self.WARMUP + 3 * runs * len(seen)
        if self.config is not None:
            self.config.stash.setdefault(LEAK_FIGURES, []).append(seen[-1])
        if leaking:
            pytest.fail(f"grows by {seen} per {runs} extra calls "
                        f"({'references and blocks' if check_refs else 'blocks only'} counted)", pytrace=False)


LEAK_FIGURES = pytest.StashKey[list]()
LEAK_CALLS = pytest.StashKey[list]()


@pytest.fixture
def leakcheck(request):
    check = LeakCheck(request.config)
    yield check
    request.config.stash.setdefault(LEAK_CALLS, []).append(check.calls)


def pytest_report_header(config):
    if not COUNTING:
        return "leakcheck: release interpreter, each operation only run a few times"
    return "leakcheck: debug interpreter, counting references and memory blocks"


def pytest_terminal_summary(terminalreporter, config):
    figures = config.stash.get(LEAK_FIGURES, [])
    if not COUNTING or not figures:
        return
    def span(field):
        values = [getattr(g, field) for g in figures]
        return f"{min(values)}..{max(values)}"

    terminalreporter.write_line(
        f"leakcheck: {len(figures)} operations, {sum(config.stash.get(LEAK_CALLS, []))} calls; growth per "
        f"extra batch: references {span('refs')}, blocks {span('blocks')}, descriptors {span('fds')}"
        + ("" if not release_built_modules() else " (release-built modules: references not checked)"))
