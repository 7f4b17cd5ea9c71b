"""SyncDispatcher cases that need a process of their own: resource exhaustion and exit."""
import pytest

# An address-space limit makes the system refuse a thread stack.
LIMITS = """
import os, resource, time
import zorva_test_consumer as consumer
from zorva.utils.quillane.quillane import SyncDispatcher

def address_space():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize:"):
            return int(line.split()[1]) * 1024

def limit(extra):
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + extra, resource.RLIM_INFINITY))

def unlimit():
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

def threads():
    return len(os.listdir("/proc/self/task"))
"""


def test_thread_that_cannot_start_raises_and_leaves_none(run_python):
    result = run_python(LIMITS + """
d = SyncDispatcher(print, nonblocking=False, detach=False)
before = threads()
limit(1 << 20)  # less than a thread stack
try:
    d.setup()
except RuntimeError as e:
    print("refused")
unlimit()
assert threads() == before
d.setup()  # nothing was left behind that would refuse a second attempt
d.close()
# The join returns once the thread has run to its end; the kernel lists its task for a
# moment longer.
deadline = time.monotonic() + 10
while threads() != before and time.monotonic() < deadline:
    time.sleep(0.005)
assert threads() == before
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "refused"



@pytest.mark.parametrize("detach", [True, False])
@pytest.mark.parametrize("nonblocking", [True, False])
def test_exit_without_close_does_not_hang(run_python, detach, nonblocking):
    # Records keep arriving while the interpreter finalizes.
    result = run_python(f"""
import threading
import zorva_test_consumer as consumer
from zorva.utils.quillane.quillane import SyncDispatcher
d = SyncDispatcher(lambda b: None, detach={detach}, nonblocking={nonblocking})
d.setup()
threading.Thread(target=consumer.dispatcher_push, args=(d, [b"r"] * 200000), daemon=True).start()
print("leaving")
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "leaving"
