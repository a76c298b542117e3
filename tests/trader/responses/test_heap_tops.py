"""A live session gives back the free top of every thread's heap: a burst that a thread allocates
and frees does not stay resident, whatever large block the process freed before it (glibc would
otherwise raise the size its heaps keep with that block)."""
import os
import platform
import threading

import pytest

from session_kit import wait_until

pytestmark = [
    pytest.mark.skipif(platform.libc_ver()[0] != "glibc", reason="glibc's heaps"),
    pytest.mark.skipif("MALLOC_TRIM_THRESHOLD_" in os.environ or "GLIBC_TUNABLES" in os.environ,
                       reason="the process keeps its own trim threshold"),
]


def rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def test_a_burst_freed_in_a_thread_is_given_back(writer):
    s = writer
    s._OrderDict["1_7_1"] = {"order_id": "1_7_1", "OrderStatus": "3"}
    s._save_data_queue.put("order")
    # the writer has gone round once: it fixes the heaps' threshold as it starts
    assert wait_until(lambda: os.path.exists(os.path.join(s._logfile, "order.csv")))
    big = bytes(16 << 20)  # a large block freed: glibc's own thresholds would grow to twice it
    del big
    before = rss_kb()

    def burst():
        blocks = [bytes(4000) for _ in range(6000)]  # ~24 MB in this thread's heap
        del blocks

    t = threading.Thread(target=burst)
    t.start()
    t.join()

    def given_back():
        s._save_data_queue.put("order")  # the writer's rounds also give the heap's free pages back
        return rss_kb() - before < 8 << 10

    assert wait_until(given_back, 15), (before, rss_kb())
