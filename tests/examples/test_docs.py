"""Every ```python block of the README and the guide runs as it stands, each in a fresh
interpreter (the modules allow one interpreter per process), and every ```cpp block compiles
against the installed headers."""
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
DOCS = [REPO / "README.md", REPO / "docs" / "guide.md"]


def python_blocks():
    for doc in DOCS:
        text = doc.read_text()
        for match in re.finditer(r"^```python\n(.*?)^```", text, re.S | re.M):
            line = text.count("\n", 0, match.start()) + 1
            yield pytest.param(match.group(1), id=f"{doc.name}:{line}")


@pytest.mark.parametrize("code", list(python_blocks()))
def test_snippet_runs(code, request, tmp_path):
    # Snippets that feed Python from C++ need the downstream module, built as its users build it.
    env = request.getfixturevalue("producer_env") if "quillane_producer" in code else None
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                            cwd=tmp_path, env=env)
    assert result.returncode == 0, result.stdout + result.stderr


def cpp_blocks():
    for doc in DOCS:
        text = doc.read_text()
        for match in re.finditer(r"^```cpp\n(.*?)^```", text, re.S | re.M):
            line = text.count("\n", 0, match.start()) + 1
            yield pytest.param(match.group(1), id=f"{doc.name}:{line}")


@pytest.mark.parametrize("code", list(cpp_blocks()))
def test_cpp_snippet_compiles(code, tmp_path):
    import sysconfig

    import zorva

    if shutil.which("g++") is None:
        pytest.skip("no C++ compiler")
    source = tmp_path / "snippet.cpp"
    source.write_text(code)
    spdlog = subprocess.run(["pkg-config", "--cflags", "spdlog"], capture_output=True, text=True).stdout.split()
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}
    result = subprocess.run(
        ["g++", "-std=c++20", "-fsyntax-only", "-Wall", "-Wextra", "-Werror", f"-I{zorva.get_include()}",
         f"-I{sysconfig.get_paths()['include']}", *spdlog, str(source)],
        capture_output=True, text=True, timeout=120, env=env,
    )
    assert result.returncode == 0, result.stderr


def test_guide_cmake_is_the_example_s():
    # The guide quotes the downstream example's CMake lines, which the downstream tests build.
    example_lists = REPO / "examples" / "quillane_producer" / "CMakeLists.txt"
    example = {line.strip() for line in example_lists.read_text().splitlines()}
    for block in re.findall(r"^```cmake\n(.*?)^```", (REPO / "docs" / "guide.md").read_text(), re.S | re.M):
        for line in filter(None, (line.strip() for line in block.splitlines())):
            assert line in example, line
