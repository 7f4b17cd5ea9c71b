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


def test_headers_and_package_config_are_installed():
    include = pathlib.Path(zorva.get_include())
    if not pathlib.Path(zorva.get_cmake_dir(), "zorvaConfig.cmake").is_file():
        pytest.skip("this zorva has no package config")
    for header in ["capi.hpp", "common.hpp", "lumbrell.hpp", "lumbrell/core.hpp", "quillane.hpp", "spsc_queue.hpp"]:
        assert (include / "zorva" / header).is_file(), header
    assert pathlib.Path(zorva.get_cmake_dir(), "zorvaConfigVersion.cmake").is_file()


@pytest.mark.parametrize("mode", ["sync", "async"])
def test_outside_module_feeds_dispatcher(producer_env, mode):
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
                            env=producer_env)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.split() == ["5000"]


def test_feed_refuses_other_objects(producer_env):
    result = subprocess.run(
        [sys.executable, "-c", "import quillane_producer\ntry:\n    quillane_producer.Feed(object(), 1)\n"
         "except TypeError as e:\n    print(e)"],
        capture_output=True, text=True, timeout=60,
        env=producer_env,
    )
    assert "SyncDispatcher or AsyncDispatcher" in result.stdout, result.stdout + result.stderr
