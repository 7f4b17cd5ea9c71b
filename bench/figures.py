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

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def parse(text):
    found = {"ring": [], "ring_latency": [], "logging": [], "bridge": [], "async": []}
    section = None
    for line in text.splitlines():
        if line.startswith("throughput, million records/s"):
            section = "ring"
        elif line.startswith("one-way latency"):
            section = "ring_latency"
        elif re.match(r"\d+ calls .*best of", line):
            section = "logging"
        elif line.startswith("contender ") and "records/s" in line:
            section = "bridge"
        elif line.startswith("loop ") and "contender" in line:
            section = "async"
        elif line.startswith(("Ratios:", "targets:", "one bare")):
            section = None
        elif section == "ring" and (m := re.match(r"\s*(\d+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s", line)):
            found["ring"].append((int(m[1]), float(m[2]), float(m[3]), float(m[4])))
        elif section == "ring_latency" and (m := re.match(r"(ours fixed|ours variable|boost)\s+(\d+)\s+(\d+)", line)):
            found["ring_latency"].append((m[1], float(m[2]), float(m[3])))
        elif section == "logging" and (m := re.match(r"\s+(.+?)\s+(-?[\d.]+) ns/call", line)):
            found["logging"].append((m[1], float(m[2])))
        elif section == "bridge" and (m := re.match(r"(.{40}) +([\d,]+) +([\d.]+) +(\S+) +([\d.]+) +([\d.]+)$", line)):
            push = None if m[4] == "-" else int(m[4])
            found["bridge"].append((m[1].strip(), float(m[2].replace(",", "")), push, float(m[5]), float(m[6])))
        elif section == "async" and (m := re.match(r"(\S+)\s+(.{40}) +([\d,]+) +([\d.]+)  ?(.*)$", line)):
            found["async"].append((m[1], m[2].strip(), float(m[3].replace(",", "")), m[5].strip()))
    return found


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


def bar_chart(path, title, labels, series, unit, horizontal=False, log=False):
    fig, ax = plt.subplots(figsize=(9, 0.5 * len(labels) + 2.2) if horizontal else (8, 4.5))
    width = 0.8 / len(series)
    for i, (name, values) in enumerate(series.items()):
        positions = [p + (i - (len(series) - 1) / 2) * width for p in range(len(labels))]
        if horizontal:
            ax.barh(positions, values, height=width, label=name)
        else:
            ax.bar(positions, values, width=width, label=name)
    if horizontal:
        ax.set_yticks(range(len(labels)), labels)
        ax.invert_yaxis()
        ax.set_xlabel(unit)
    else:
        ax.set_xticks(range(len(labels)), labels)
        ax.set_ylabel(unit)
    if log:  # medians and tails, or rivals, orders of magnitude apart
        (ax.set_xscale if horizontal else ax.set_yscale)("log")
    ax.set_title(title)
    if len(series) > 1:
        ax.legend()
    ax.grid(axis="x" if horizontal else "y", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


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


def main(source, out, readme=None):
    with open(source) as f:
        found = parse(f.read())
    missing = [name for name, rows in found.items() if not rows]
    if missing:
        sys.exit(f"bench/figures.py: no figures found for {', '.join(missing)} in {source}")
    os.makedirs(out, exist_ok=True)
    measured = datetime.datetime.fromtimestamp(os.path.getmtime(source), datetime.UTC)
    lines = [
        "# Measured figures",
        "",
        f"Measured {measured:%Y-%m-%d %H:%M} UTC on {machine()}.",
        "The machine is shared with other work and its timings are noisy: compare the rows of one run",
        "with each other rather than with another machine's. Reproduce with `tools/dev figures`.",
        "",
        "## Lock-free ring against boost::lockfree::spsc_queue (C++, two threads)",
        "",
        "| record bytes | ours fixed (M rec/s) | ours variable (M rec/s) | boost (M rec/s) | fixed / boost |",
        "|---:|---:|---:|---:|---:|",
    ]
    for size, fixed, variable, boost in found["ring"]:
        lines.append(f"| {size} | {fixed:.1f} | {variable:.1f} | {boost:.1f} | {fixed / boost:.2f} |")
    lines += ["", "| one-way latency | median (ns) | p99 (ns) |", "|---|---:|---:|"]
    lines += [f"| {name} | {p50:.0f} | {p99:.0f} |" for name, p50, p99 in found["ring_latency"]]
    lines += ["", "## Logging: one call, with its record written to a file sink unless said otherwise", "",
              "| contender | ns/call |", "|---|---:|"]
    lines += [f"| {name} | {ns:.1f} |" for name, ns in found["logging"]]
    lines += ["", "## Message bridge: 64-byte records from a native thread to a Python callback", "",
              "| contender | records/s | producer push (ns) | latency p50 (us) | p99 (us) |", "|---|---:|---:|---:|---:|"]
    for name, rate, push, p50, p99 in found["bridge"]:
        lines.append(f"| {name} | {rate:,.0f} | {'-' if push is None else push} | {p50:.1f} | {p99:.1f} |")
    lines += ["", "## Event loop: records to async callbacks, and queues between coroutines", "",
              "| loop | contender | records/s | 1 ms timer lateness during the flood |", "|---|---|---:|---|"]
    lines += [f"| {loop} | {name} | {rate:,.0f} | {delay or '-'} |" for loop, name, rate, delay in found["async"]]
    lines += ["", "![ring throughput](ring_throughput.png) ![ring latency](ring_latency.png)", "",
              "![logging](logging.png)", "", "![bridge throughput](bridge_throughput.png) "
              "![bridge latency](bridge_latency.png)", "", "![event loop](async_throughput.png)", ""]
    with open(os.path.join(out, "figures.md"), "w") as f:
        f.write("\n".join(lines))
    if readme:
        update_readme(readme, "\n".join(lines), out)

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
    bridge = found["bridge"]
    bar_chart(os.path.join(out, "bridge_throughput.png"), "Native thread to Python callback (higher is better)",
              [r[0] for r in bridge], {"records/s": [r[1] for r in bridge]}, "records/s", horizontal=True)
    bar_chart(os.path.join(out, "bridge_latency.png"), "Native thread to Python callback latency (lower is better)",
              [r[0] for r in bridge], {"p50": [r[3] for r in bridge], "p99": [r[4] for r in bridge]}, "us (log scale)",
              horizontal=True, log=True)
    names = list(dict.fromkeys(r[1] for r in found["async"]))
    loops = list(dict.fromkeys(r[0] for r in found["async"]))
    rates = {(r[0], r[1]): r[2] for r in found["async"]}
    bar_chart(os.path.join(out, "async_throughput.png"), "Event-loop hand-offs (higher is better)", names,
              {loop: [rates.get((loop, n), 0) for n in names] for loop in loops}, "records/s", horizontal=True)
    print(f"bench/figures.py: wrote {out}/figures.md and 6 plots")


if __name__ == "__main__":
    main(*sys.argv[1:4])
