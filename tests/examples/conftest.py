import os
import pathlib
import subprocess
import sys

import pytest

import zorva

REPO = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def producer_env(tmp_path_factory):
    """The environment of a process that can import quillane_producer, built from
    examples/quillane_producer against the installed zorva as an outside package would be."""
    if not pathlib.Path(zorva.get_cmake_dir(), "zorvaConfig.cmake").is_file():
        pytest.skip("this zorva has no package config")
    site = tmp_path_factory.mktemp("site")
    # Compilers and build tools are plain programs: no sanitizer runtime of this run.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}
    result = subprocess.run(
        [sys.executable, "-m", "pip", "install", "--quiet", "--disable-pip-version-check", "--no-index",
         "--no-build-isolation", "--no-deps", "--target", str(site), str(REPO / "examples" / "quillane_producer")],
        capture_output=True, text=True, env=env, timeout=600,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    return {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [str(site), os.environ.get("PYTHONPATH")]))}
