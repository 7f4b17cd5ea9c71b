"""Turns the output of every benchmark (as `tools/dev bench` prints it) into docs/figures:
a markdown table of all figures with the machine's description, and PNG plots; with a README,
also the figures section of that README (between its two figures markers).

    python bench/figures.py BENCH_OUTPUT OUT_FOLDER [README]
"""
import datetime
import os
import platform
import re
import subprocess
import sys
from typing import NamedTuple

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


class Spread(NamedTuple):
    """A median with the lowest and highest figure of its rounds (None where a table gives none)."""
    median: float
    low: float | None = None
    high: float | None = None


NUM = r"-?\d[\d.]*"
# One cell of the bridge benchmarks' tables: "1.23 [1.10-1.30]", or "-" where nothing was measured.
CELL = rf"-|{NUM} \[{NUM}-{NUM}\]"
CELLS = {n: r"\s+".join([f"({CELL})"] * n) for n in (2, 3, 4, 5)}
ROWS = {
    "ring": rf"\s*(\d+)\s+{CELLS[5]}$",
    "ring_latency": rf"(ours fixed|ours variable|boost)\s+{CELLS[3]}$",
    "ring_floor": rf"  (\S.*?)\s+({CELL})$",
    "logging": r"\s+(.+?)\s+(-?[\d.]+) ns/call",
    "intercepted": rf"  (\S.*?)\s+({NUM})  \[({NUM}) - ({NUM})\]$",
    "bridge": rf"(\S.*?)\s+{CELLS[4]}$",
    "bridge_latency": rf"(\S.*?)\s+(\d+)\s+{CELLS[4]}$",
    "async": rf"(\S+)\s+(\S.*?)\s+{CELLS[2]}\s+(\S.*ticks)$",
    "async_latency": rf"(\S+)\s+(\S.*?)\s+(\d+)\s+{CELLS[4]}$",
    "async_queue": rf"(\S+)\s+(\S.*?)\s+(\d[\d,]*)\s+({NUM})$",
}
# The periodic flush: "  mode  123.45  (120.00..130.00) ns/call", its peers' ratios indented
# beneath, and the thread's own cost as a ratio of the two modes.
FLUSH_SPREAD = rf"({NUM})  \(({NUM})\.\.({NUM})\)"
FLUSH_ROWS = [
    ("mode", rf"  (\S.*?)\s+{FLUSH_SPREAD} ns/call$"),
    ("peer", rf"    (\S.*?) / lumbrell\s+{FLUSH_SPREAD}$"),
    ("change", rf"  (\S.*? / .*?)\s+{FLUSH_SPREAD}(?:\s.*)?$"),
]
# Every section that the benchmarks print on every run; others (the periodic flush) are kept
# when present.
REQUIRED = ["ring", "ring_latency", "ring_floor", "logging", "intercepted", "bridge", "bridge_latency", "async",
            "async_latency", "async_queue"]


def cell(text):
    """A Spread from "median [low-high]", None from "-"."""
    if text == "-":
        return None
    m = re.fullmatch(rf"({NUM}) \[({NUM})-({NUM})\]", text)
    return Spread(*map(float, m.groups()))


def spread(*texts):
    return Spread(*map(float, texts))


def section_of(line):
    """The section whose rows follow this line; False where the line starts none and ends none."""
    if line.startswith("throughput, million records/s"):
        return "ring"
    if line.startswith("one-way latency"):
        return "ring_latency"
    if line.startswith("ring against the cache-line floor"):
        return "ring_floor"
    if re.match(r"\d+ calls .*best of", line):
        return "logging"
    if line.startswith("Intercepted standard-library calls"):
        return "intercepted"
    if line.startswith("Periodic flush"):
        return "flush"
    if m := re.match(r"(loop\s+)?contender\s.*?(rate/s|M records/s|ratio)", line):
        kind = {"rate/s": "_latency", "M records/s": "", "ratio": "_queue"}[m[2]]
        return ("async" if m[1] else "bridge") + kind
    if line.startswith(("Ratios", "targets:", "spread:")):
        return None
    return False


# A figure followed by its spread, in any of the benchmarks' notations: a line holding one is a row.
SPREAD_ROW = re.compile(rf"\d\s+[\[(]{NUM}")


def parse(text):
    """The figures of every section found in text, and under "missing" the sections absent or
    not understood, under "unread" the lines with figures that belong to no row understood."""
    found = {name: [] for name in REQUIRED + ["flush", "flush_change", "sendto", "unread"]}
    seen = set()
    section = None
    for line in text.splitlines():
        if (start := section_of(line)) is not False:
            section = start
            seen.add(start or "")
        elif not read_row(found, section, line) and SPREAD_ROW.search(line):
            found["unread"].append(line)
    found["missing"] = [name for name in REQUIRED if not found[name]]
    # A section printed but not understood is as much a change of format as one missing.
    found["missing"] += [name for name in sorted(seen - set(REQUIRED) - {""}) if not found[name]]
    return found


def read_row(found, section, line):
    """Adds the figures of line, a line of section, to found; False where it holds none."""
    if section == "flush":
        for kind, pattern in FLUSH_ROWS:
            if m := re.match(pattern, line):
                if kind == "mode":
                    found["flush"].append((m[1], spread(*m.groups()[1:]), {}))
                elif kind == "peer" and found["flush"]:
                    found["flush"][-1][2][m[1]] = spread(*m.groups()[1:])
                elif kind == "change":
                    found["flush_change"].append((m[1], spread(*m.groups()[1:])))
                else:
                    return False
                return True
        return False
    if section == "bridge" and (m := re.match(r"one bare 1-byte sendto\s+(\d+)$", line)):
        found["sendto"].append(int(m[1]))
        return True
    if section is None or not (m := re.match(ROWS[section], line)):
        return False
    g = m.groups()
    if any(SPREAD_ROW.search(name) for name in g[:2 if section.startswith("async") else 1]):
        return False  # a figure more than the columns: taken for part of the name, it would go unnoticed
    if section == "ring":
        row = (int(g[0]), *map(cell, g[1:]))
    elif section in ("ring_latency", "ring_floor"):
        row = (g[0], *map(cell, g[1:]))
    elif section == "logging":
        row = (g[0], float(g[1]))
    elif section == "intercepted":
        row = (g[0], spread(*g[1:]))
    elif section == "bridge":
        row = (g[0], *map(cell, g[1:]))
    elif section == "bridge_latency":
        row = (g[0], int(g[1]), *map(cell, g[2:]))
    elif section == "async":
        row = (g[0], g[1], cell(g[2]), cell(g[3]), re.sub(r"\s+", " ", g[4]))
    elif section == "async_latency":
        row = (g[0], g[1], int(g[2]), *map(cell, g[3:]))
    else:  # async_queue
        row = (g[0], g[1], float(g[2].replace(",", "")), float(g[3]))
    found[section].append(row)
    return True


def machine():
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    memory = ""
    try:
        with open("/proc/meminfo") as f:
            memory = f"{int(f.readline().split()[1]) / 2**20:.0f} GiB RAM, "
    except OSError:
        pass
    compiler = subprocess.run(["g++", "--version"], capture_output=True, text=True).stdout.splitlines()[:1]
    return (f"{cpu}, {os.cpu_count()} logical CPUs, {memory}Linux {platform.release()}, "
            f"CPython {platform.python_version()}, {compiler[0] if compiler else 'g++'}")


def median_and_error(values):
    """Medians, and their distances to the lowest and highest round as error bars (None without spread)."""
    values = [v if v is None or isinstance(v, Spread) else Spread(v) for v in values]
    medians = [0 if v is None else v.median for v in values]
    if all(v is None or v.low is None for v in values):
        return medians, None
    below = [0 if v is None or v.low is None else max(v.median - v.low, 0) for v in values]
    above = [0 if v is None or v.high is None else max(v.high - v.median, 0) for v in values]
    return medians, [below, above]


def draw_bars(ax, labels, series, unit, horizontal=False, log=False):
    width = 0.8 / len(series)
    for i, (name, values) in enumerate(series.items()):
        positions = [p + (i - (len(series) - 1) / 2) * width for p in range(len(labels))]
        medians, error = median_and_error(values)
        if horizontal:
            ax.barh(positions, medians, height=width, label=name, xerr=error, capsize=2)
        else:
            ax.bar(positions, medians, width=width, label=name, yerr=error, capsize=2)
    if horizontal:
        ax.set_yticks(range(len(labels)), labels)
        ax.invert_yaxis()
        ax.set_xlabel(unit)
    else:
        ax.set_xticks(range(len(labels)), labels)
        ax.set_ylabel(unit)
    if log:  # medians and tails, or rivals, orders of magnitude apart
        (ax.set_xscale if horizontal else ax.set_yscale)("log")
    if len(series) > 1:
        ax.legend()
    ax.grid(axis="x" if horizontal else "y", alpha=0.3)


def bar_chart(path, title, labels, series, unit, horizontal=False, log=False):
    """Bars of medians (plain figures or Spreads, whose lowest and highest rounds become error bars)."""
    fig, ax = plt.subplots(figsize=(9, 0.5 * len(labels) + 2.2) if horizontal else (8, 4.5))
    draw_bars(ax, labels, series, unit, horizontal, log)
    ax.set_title(title)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def latency_chart(path, title, rows, cpu_label):
    """Rows (label, rate, p50, p99, p99.9, cpu) of one latency table: the percentiles of every
    label at every rate on the left, the consumer's CPU per label and rate on the right."""
    labels = list(dict.fromkeys(r[0] for r in rows))
    rates = list(dict.fromkeys(r[1] for r in rows))
    by = {(r[0], r[1]): r for r in rows}
    timed = [f"{label} @ {rate:,}/s" for label in labels for rate in rates if (label, rate) in by]
    timed_rows = [by[label, rate] for label in labels for rate in rates if (label, rate) in by]
    fig, (left, right) = plt.subplots(1, 2, figsize=(14, 0.45 * len(timed) + 2.5),
                                      gridspec_kw={"width_ratios": [3, 2]})
    draw_bars(left, timed, {name: [r[i] for r in timed_rows] for i, name in [(2, "p50"), (3, "p99"), (4, "p99.9")]},
              "us, push to callback (log scale)", horizontal=True, log=True)
    left.set_title(f"{title}: latency (lower is better)")
    draw_bars(right, labels, {f"{rate:,}/s": [by[label, rate][5] if (label, rate) in by else None for label in labels]
                              for rate in rates}, cpu_label, horizontal=True)
    right.set_title("CPU at fixed rates (lower is better)")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def show(value, fmt="{:.1f}"):
    """A table cell: median [lowest-highest], the median alone, or "-"."""
    if value is None:
        return "-"
    if not isinstance(value, Spread):
        return fmt.format(value)
    if value.low is None:
        return fmt.format(value.median)
    return f"{fmt.format(value.median)} [{fmt.format(value.low)}–{fmt.format(value.high)}]"


BEGIN, END = "<!-- figures: written by tools/dev figures -->", "<!-- end of figures -->"


def update_readme(readme, table, out):
    with open(readme) as f:
        text = f.read()
    if BEGIN not in text or END not in text:
        sys.exit(f"bench/figures.py: {readme} has no figures markers")
    folder = os.path.relpath(out, os.path.dirname(os.path.abspath(readme)))
    # One level down under the README's own heading; plots found from the README's folder.
    body = "\n".join("#" + line if line.startswith("#") else line for line in table.splitlines()[2:])
    body = re.sub(r"\]\((\w+\.png)\)", lambda m: f"]({folder}/{m[1]})", body)
    head, rest = text.split(BEGIN, 1)
    with open(readme, "w") as f:
        f.write(head + BEGIN + "\n" + body.strip() + "\n" + END + rest.split(END, 1)[1])


def tables(found, measured):
    lines = [
        "# Measured figures",
        "",
        f"Measured {measured:%Y-%m-%d %H:%M} UTC on {machine()}.",
        "The machine is shared with other work and its timings are noisy: compare the rows of one run",
        "with each other rather than with another machine's. Reproduce with `tools/dev figures`.",
        "Where contenders took turns over several rounds, a figure is the median of the rounds with",
        "the lowest and highest round in brackets, a ratio the median of the per-round ratios; the",
        "plots draw the medians, with the lowest and highest round as error bars.",
        "",
        "## Lock-free ring against boost::lockfree::spsc_queue (C++, two threads)",
        "",
        "Throughput and latency: interleaved rounds; the floor is one cache line bounced between the two threads.",
        "",
        "| record bytes | ours fixed (M rec/s) | ours variable (M rec/s) | boost (M rec/s) | fixed / boost "
        "| variable / boost |",
        "|---:|---:|---:|---:|---:|---:|",
    ]
    lines += [f"| {size} | {show(fixed)} | {show(variable)} | {show(boost)} | {show(x_fixed, '{:.2f}')} "
              f"| {show(x_variable, '{:.2f}')} |"
              for size, fixed, variable, boost, x_fixed, x_variable in found["ring"]]
    lines += ["", "| one-way latency | median (ns) | p99 (ns) | median / boost |", "|---|---:|---:|---:|"]
    lines += [f"| {name} | {show(p50, '{:.0f}')} | {show(p99, '{:.0f}')} | {show(x, '{:.2f}')} |"
              for name, p50, p99, x in found["ring_latency"]]
    lines += ["", "| against the cache-line floor | figure |", "|---|---:|"]
    lines += [f"| {name} | {show(x, '{:.2f}')} |" for name, x in found["ring_floor"]]
    lines += ["", "## Logging: one call, with its record written to a file sink unless said otherwise", "",
              "Best of three runs, the cost of the bare timing loop taken off.", "",
              "| contender | ns/call |", "|---|---:|"]
    lines += [f"| {name} | {ns:.1f} |" for name, ns in found["logging"]]
    lines += ["", "## Logging: unchanged standard-library calls while interception is on", "",
              "`logging.getLogger(name).info(fmt, arg)` of code that knows nothing of zorva, intercepted into a",
              "file sink, against its peers, and the paths that must cost no more than the standard library's;",
              "interleaved rounds, the timing loop taken off.", "",
              "| contender | ns/call |", "|---|---:|"]
    lines += [f"| {name} | {show(ns)} |" for name, ns in found["intercepted"]]
    if found["flush"]:
        peers = list(dict.fromkeys(peer for _, _, ratios in found["flush"] for peer in ratios))
        lines += ["", "## Logging: the periodic flush", "",
                  "`Logger.info` into a file sink with no flushing thread and with the thread running, and how",
                  "many times slower its peers are; interleaved rounds.", "",
                  "| lumbrell Logger.info -> file | ns/call | " + " | ".join(f"{p} / lumbrell" for p in peers) + " |",
                  "|---|---:|" + "---:|" * len(peers)]
        for mode, ns, ratios in found["flush"]:
            lines.append(f"| {mode} | {show(ns, '{:.2f}')} | "
                         + " | ".join(show(ratios.get(p), "{:.2f}") for p in peers) + " |")
        lines += [f"\nRatio {name}, per round: {show(ratio, '{:.2f}')}." for name, ratio in found["flush_change"]]
    lines += ["", "## Message bridge: 64-byte records from a native thread to a Python callback", "",
              "Throughput as fast as the producer can push, and the producer's cost per push; interleaved rounds.",
              "", "| contender | M records/s | x A | x queue-wait | producer push (ns) |", "|---|---:|---:|---:|---:|"]
    for name, rate, x_a, x_queue, push in found["bridge"]:
        lines.append(f"| {name} | {show(rate, '{:.2f}')} | {show(x_a, '{:.2f}')} | {show(x_queue, '{:.2f}')} "
                     f"| {show(push, '{:.0f}')} |")
    if found["sendto"]:
        lines += ["", f"One bare 1-byte `sendto`, for comparison: {found['sendto'][0]} ns."]
    lines += ["", "Latency from push to callback with records paced at fixed rates, and the CPU time that the",
              "consumer thread spends per second of the run.", "",
              "| contender | records/s | p50 (us) | p99 (us) | p99.9 (us) | consumer CPU % |",
              "|---|---:|---:|---:|---:|---:|"]
    lines += [f"| {name} | {rate:,} | {show(p50)} | {show(p99)} | {show(p999)} | {show(cpu)} |"
              for name, rate, p50, p99, p999, cpu in found["bridge_latency"]]
    lines += ["", "## Event loop: records to async callbacks, and queues between coroutines", "",
              "A native thread floods an async callback while a 1 ms timer runs on the loop; interleaved rounds.",
              "", "| loop | contender | M records/s | x baseline | 1 ms timer lateness: worst / p99 / median |",
              "|---|---|---:|---:|---|"]
    lines += [f"| {loop} | {name} | {show(rate, '{:.2f}')} | {show(ratio, '{:.2f}')} | {timer} |"
              for loop, name, rate, ratio, timer in found["async"]]
    lines += ["", "Latency from push to callback at fixed rates, and the CPU time of the loop's thread per second.",
              "", "| loop | contender | records/s | p50 (us) | p99 (us) | p99.9 (us) | loop CPU % |",
              "|---|---|---:|---:|---:|---:|---:|"]
    lines += [f"| {loop} | {name} | {rate:,} | {show(p50)} | {show(p99)} | {show(p999)} | {show(cpu)} |"
              for loop, name, rate, p50, p99, p999, cpu in found["async_latency"]]
    lines += ["", "Messages between two coroutines, one run each.", "",
              "| loop | contender | records/s | x asyncio.Queue |", "|---|---|---:|---:|"]
    lines += [f"| {loop} | {name} | {rate:,.0f} | {ratio:.2f} |" for loop, name, rate, ratio in found["async_queue"]]
    lines += ["", "![ring throughput](ring_throughput.png) ![ring latency](ring_latency.png)", "",
              "![logging](logging.png) ![intercepted standard-library calls](logging_intercepted.png)", "",
              "![bridge throughput](bridge_throughput.png)", "", "![bridge latency and CPU](bridge_latency.png)", "",
              "![event loop throughput](async_throughput.png)", "",
              "![event loop latency and CPU](async_latency.png)", ""]
    return "\n".join(lines)


def plots(found, out):
    ring = found["ring"]
    bar_chart(os.path.join(out, "ring_throughput.png"), "SPSC ring throughput (higher is better)",
              [f"{r[0]} B" for r in ring],
              {"ours fixed": [r[1] for r in ring], "ours variable": [r[2] for r in ring], "boost": [r[3] for r in ring]},
              "million records/s")
    latency = found["ring_latency"]
    bar_chart(os.path.join(out, "ring_latency.png"), "SPSC ring one-way latency (lower is better)",
              [r[0] for r in latency], {"median": [r[1] for r in latency], "p99": [r[2] for r in latency]}, "ns")
    bar_chart(os.path.join(out, "logging.png"), "Cost of one logging call (lower is better)",
              [r[0] for r in found["logging"]], {"ns/call": [r[1] for r in found["logging"]]}, "ns/call (log scale)",
              horizontal=True, log=True)
    intercepted = found["intercepted"]
    bar_chart(os.path.join(out, "logging_intercepted.png"),
              "Standard-library calls with interception on (lower is better)", [r[0] for r in intercepted],
              {"ns/call": [r[1] for r in intercepted]}, "ns/call (log scale)", horizontal=True, log=True)
    bridge = found["bridge"]
    bar_chart(os.path.join(out, "bridge_throughput.png"), "Native thread to Python callback (higher is better)",
              [r[0] for r in bridge], {"M records/s": [r[1] for r in bridge]}, "million records/s", horizontal=True)
    latency_chart(os.path.join(out, "bridge_latency.png"), "Native thread to Python callback",
                  found["bridge_latency"], "consumer thread CPU %")
    names = list(dict.fromkeys(r[1] for r in found["async"] + found["async_queue"]))
    loops = list(dict.fromkeys(r[0] for r in found["async"] + found["async_queue"]))
    rates = {(r[0], r[1]): r[2] for r in found["async"]}
    rates.update({(r[0], r[1]): r[2] / 1e6 for r in found["async_queue"]})
    bar_chart(os.path.join(out, "async_throughput.png"), "Event-loop hand-offs (higher is better)", names,
              {loop: [rates.get((loop, n)) for n in names] for loop in loops}, "million records/s (log scale)",
              horizontal=True, log=True)
    latency_chart(os.path.join(out, "async_latency.png"), "Native thread to async callback",
                  [(f"{r[0]}, {r[1]}", *r[2:]) for r in found["async_latency"]], "loop thread CPU %")
    return 8


def main(source, out, readme=None):
    with open(source) as f:
        found = parse(f.read())
    if found["missing"]:
        sys.exit(f"bench/figures.py: no figures found for {', '.join(found['missing'])} in {source}")
    if found["unread"]:
        sys.exit(f"bench/figures.py: rows of {source} not understood:\n" + "\n".join(found["unread"]))
    os.makedirs(out, exist_ok=True)
    measured = datetime.datetime.fromtimestamp(os.path.getmtime(source), datetime.UTC)
    table = tables(found, measured)
    with open(os.path.join(out, "figures.md"), "w") as f:
        f.write(table)
    if readme:
        update_readme(readme, table, out)
    count = plots(found, out)
    print(f"bench/figures.py: wrote {out}/figures.md and {count} plots")


if __name__ == "__main__":
    main(*sys.argv[1:4])
