"""bench/figures.py against a short sample of every table that the benchmarks print: each row
read into the right figures, the table, plots and README section written from them, and output
it no longer understands refused rather than tabulated without the rows it missed.

sample_output.txt is what the benchmarks print (run with small sizes, a few rows of each table
kept): when a benchmark's output changes, put its new lines there along with figures.py's change."""
import importlib.util
import pathlib
import re

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
SAMPLE = pathlib.Path(__file__).with_name("sample_output.txt")


@pytest.fixture(scope="module")
def figures():
    spec = importlib.util.spec_from_file_location("bench_figures", REPO / "bench" / "figures.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def found(figures):
    return figures.parse(SAMPLE.read_text())


# (section, rows in the sample, one row, that row as read); medians with their spread as
# (median, lowest, highest), "-" as None.
@pytest.mark.parametrize("section, count, index, row", [
    ("ring", 3, 1, (64, (134.1, 31.8, 149.6), (88.5, 84.7, 132.8), (22.2, 20.4, 23.7), (5.79, 1.56, 7.04),
                    (4.15, 3.66, 5.63))),
    ("ring_latency", 3, 2, ("boost", (306, 300, 312), (430, 392, 446), None)),
    ("ring_floor", 12, 1, ("8 B ours fixed, records per hand-off", (11.78, 5.93, 12.30))),
    ("logging", 4, 0, ("lumbrell Logger.info -> file", 345.0)),
    ("intercepted", 4, 1, ("intercepted info -> PyLogHandler -> file", (911.8, 805.1, 1286.2))),
    ("flush", 2, 1, ("interval 1 s, thread running", (224.10, 219.87, 270.02),
                     {"logging": (32.51, 27.90, 46.12), "picologging": (11.38, 9.61, 17.02)})),
    ("flush_change", 1, 0, ("thread running / no thread", (1.01, 0.97, 1.04))),
    ("bridge", 4, 1, ("SyncDispatcher, socket, poll_us=50", (3.43, 3.04, 3.81), (0.45, 0.40, 0.50),
                      (0.87, 0.86, 0.88), (12, 12, 13))),
    ("bridge", 4, 2, ("A: thread state kept, lock per record", (7.59, 7.57, 7.62), (1.0, 1.0, 1.0),
                      (1.95, 1.70, 2.19), None)),
    ("sendto", 1, 0, 1053),
    # Cells that fill their column touch their neighbours with a single space.
    ("bridge_latency", 3, 1, ("SyncDispatcher, socket, poll_us=50", 20000, (688.3, 2.2, 1374.4),
                              (8236.8, 4447.5, 12026.1), (19145.8, 5221.7, 33069.9), (51.8, 33.0, 70.6))),
    ("async", 4, 0, ("asyncio", "AsyncDispatcher, native thread", (5.14, 4.67, 5.61), (99.42, 92.12, 106.71),
                     "0.99 / 0.99 / 0.09 ms, 15 ticks")),
    ("async_latency", 3, 2, ("uvloop", "AsyncDispatcher, native thread", 100000, (946.7, 298.6, 1594.7),
                             (14304.0, 8032.1, 20575.8), (20712.4, 9302.5, 32122.3), (28.2, 26.3, 30.1))),
    ("async_queue", 2, 0, ("asyncio", "AsyncQueue push_str/pop", 1217871.0, 1.02)),
])
def test_every_table_is_read(found, section, count, index, row):
    assert found["missing"] == [] and found["unread"] == []
    assert len(found[section]) == count
    # A median with its spread compares equal to the plain (median, lowest, highest).
    assert found[section][index] == row


def test_writes_table_plots_and_readme_section(figures, tmp_path):
    readme = tmp_path / "README.md"
    readme.write_text(f"# zorva\n\n## Measured figures\n\nBefore.\n\n{figures.BEGIN}\nold\n{figures.END}\nAfter.\n")
    out = tmp_path / "docs" / "figures"
    figures.main(str(SAMPLE), str(out), str(readme))
    table = (out / "figures.md").read_text()
    for line in [
        "| 64 | 134.1 [31.8–149.6] | 88.5 [84.7–132.8] | 22.2 [20.4–23.7] | 5.79 [1.56–7.04] | 4.15 [3.66–5.63] |",
        "| ours fixed | 291 [286–300] | 502 [488–512] | 0.97 [0.92–0.98] |",
        "| SyncDispatcher, socket mode | 3.71 [3.32–4.11] | 0.49 [0.44–0.54] | 0.96 [0.74–1.18] | 14 [14–15] |",
        "| A: thread state kept, lock per record | 7.59 [7.57–7.62] | 1.00 [1.00–1.00] | 1.95 [1.70–2.19] | - |",
        "| uvloop | AsyncDispatcher, native thread | 20,000 | 5.5 [5.5–5.6] | 5786.5 [3722.9–7850.1] "
        "| 7554.4 [7010.5–8098.2] | 18.3 [17.2–19.5] |",
        "| interval 1 s, thread running | 224.10 [219.87–270.02] | 32.51 [27.90–46.12] | 11.38 [9.61–17.02] |",
    ]:
        assert line in table.splitlines()
    plots = sorted(p.name for p in out.glob("*.png"))
    assert plots == sorted(["ring_throughput.png", "ring_latency.png", "logging.png", "logging_intercepted.png",
                            "bridge_throughput.png", "bridge_latency.png", "async_throughput.png",
                            "async_latency.png"])
    assert all(f"]({p})" in table for p in plots)
    text = readme.read_text()
    assert text.startswith("# zorva\n\n## Measured figures\n\nBefore.\n\n" + figures.BEGIN + "\n")
    assert text.endswith(figures.END + "\nAfter.\n")
    assert "old" not in text and "### Message bridge" in text
    assert all(f"](docs/figures/{p})" in text for p in plots)


@pytest.mark.parametrize("change, complaint", [
    pytest.param(lambda text: re.sub(r"^loop +contender +records/s +ratio\n", "", text, flags=re.M),
                 "no figures found for async_queue", id="table gone"),
    pytest.param(lambda text: re.sub(r"(\] *)$", r"\1   1.0 [1.0-1.0]", text, flags=re.M),
                 "no figures found for ring, ring_floor, intercepted, bridge_latency, async_latency", id="column added"),
    # A section that not every run prints, there but in another notation.
    pytest.param(lambda text: text.replace("..", "-"), "no figures found for flush",
                 id="optional section, other notation"),
    # One row that the others do not prepare for: the table must not come out without it.
    pytest.param(lambda text: text.replace("\nB: PyGILState_Ensure per record   ", "\nB: PyGILState_Ensure per record, "
                                           "2 threads   1.00 [1.00-1.00]"),
                 "not understood:\nB: PyGILState_Ensure per record, 2 threads", id="row of another form"),
])
def test_refuses_output_it_does_not_understand(figures, tmp_path, change, complaint):
    source = tmp_path / "bench.txt"
    source.write_text(change(SAMPLE.read_text()))
    with pytest.raises(SystemExit, match=re.escape(complaint)):
        figures.main(str(source), str(tmp_path / "out"))
    assert not (tmp_path / "out").exists()
