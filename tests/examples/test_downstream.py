"""examples/quillane_producer, an outside package, builds against the installed zorva only and
feeds its dispatchers from a C++ thread."""
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import zorva

REPO = pathlib.Path(__file__).resolve().parents[2]


def with_site(site):
    return {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [str(site), os.environ.get("PYTHONPATH")]))}


@pytest.fixture(scope="module")
def producer_site(tmp_path_factory):
    if not pathlib.Path(zorva.get_cmake_dir(), "zorvaConfig.cmake").is_file():
        pytest.skip("this zorva is a build tree, not an installed package")
    site = tmp_path_factory.mktemp("site")
    # Compilers and build tools are plain programs: no sanitizer runtime of this run.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}
    result = subprocess.run(
        [sys.executable, "-m", "pip", "install", "--quiet", "--disable-pip-version-check", "--no-index",
         "--no-build-isolation", "--no-deps", "--target", str(site), str(REPO / "examples" / "quillane_producer")],
        capture_output=True, text=True, env=env, timeout=600,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    return site


def test_headers_and_package_config_are_installed():
    include = pathlib.Path(zorva.get_include())
    if not pathlib.Path(zorva.get_cmake_dir(), "zorvaConfig.cmake").is_file():
        pytest.skip("this zorva is a build tree, not an installed package")
    headers = {p.relative_to(include).as_posix() for p in include.rglob("*.hpp")}
    assert {"zorva/capi.hpp", "zorva/common.hpp", "zorva/lumbrell.hpp", "zorva/lumbrell/core.hpp",
            "zorva/quillane.hpp", "zorva/spsc_queue.hpp"} <= headers
    assert pathlib.Path(zorva.get_cmake_dir(), "zorvaConfigVersion.cmake").is_file()


@pytest.mark.parametrize("mode", ["sync", "async"])
def test_outside_module_feeds_dispatcher(producer_site, mode):
    code = textwrap.dedent("""
        import asyncio, sys, threading
        import quillane_producer
        from zorva.utils.quillane.quillane import AsyncDispatcher, SyncDispatcher

        COUNT = 5000
        received = []

        if sys.argv[1] == "sync":
            done = threading.Event()

            def on_tick(record):
                received.append(record)
                if len(received) == COUNT:
                    done.set()

            d = SyncDispatcher(on_tick, capacity=1024, slot_size=64, detach=False)
            d.setup()
            pushed, refused = quillane_producer.Feed(d, COUNT).join()
            assert done.wait(60)
            d.close()
        else:
            async def main():
                done = asyncio.Event()

                async def on_tick(record):
                    received.append(record)
                    if len(received) == COUNT:
                        done.set()

                d = AsyncDispatcher(on_tick, capacity=1024, slot_size=64)
                d.setup()
                feed = quillane_producer.Feed(d, COUNT)
                await asyncio.wait_for(done.wait(), 60)
                d.close()
                return await asyncio.to_thread(feed.join)

            pushed, refused = asyncio.run(main())
        assert (pushed, refused) == (COUNT, 0), (pushed, refused)
        assert received[0] == b"tick 0 ZRV 100.00" and received[-1].startswith(b"tick 4999 "), received[-1]
        print(len(received))
    """)
    result = subprocess.run([sys.executable, "-c", code, mode], capture_output=True, text=True, timeout=120,
                            env=with_site(producer_site))
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.split() == ["5000"]


def test_feed_refuses_other_objects(producer_site):
    result = subprocess.run(
        [sys.executable, "-c", "import quillane_producer\ntry:\n    quillane_producer.Feed(object(), 1)\n"
         "except TypeError as e:\n    print(e)"],
        capture_output=True, text=True, timeout=60,
        env=with_site(producer_site),
    )
    assert "SyncDispatcher or AsyncDispatcher" in result.stdout, result.stdout + result.stderr
