"""ThreadChan against queue.Queue, measured side by side in one run.

Two measures between two threads, each run for both channel kinds:
- round trip: thread A puts an item on one channel, thread B takes it and puts it on a
  second channel, A takes it back; the time per round trip.
- stream: a producer puts N items, a consumer takes them; the time per item.

Usage: python bench/channel.py [--items N] [--rounds R]
"""
from __future__ import annotations

import argparse
import queue
import statistics
import threading
import time

from tarvesk.weftchannel import ThreadChan


def round_trip(make, n: int) -> float:
    ping, pong = make(), make()

    def echo():
        get, put = ping.get, pong.put
        for _ in range(n):
            put(get())

    t = threading.Thread(target=echo, daemon=True)
    t.start()
    get, put = pong.get, ping.put
    start = time.perf_counter()
    for i in range(n):
        put(i)
        get()
    elapsed = time.perf_counter() - start
    t.join()
    return elapsed / n


def stream(make, n: int) -> float:
    chan = make()

    def produce():
        put = chan.put
        for i in range(n):
            put(i)

    t = threading.Thread(target=produce, daemon=True)
    start = time.perf_counter()
    t.start()
    get = chan.get
    for _ in range(n):
        get()
    elapsed = time.perf_counter() - start
    t.join()
    return elapsed / n


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--items", type=int, default=20000)
    ap.add_argument("--rounds", type=int, default=5)
    a = ap.parse_args()

    print("baseline: queue.Queue, the standard library's channel between threads, same items, same threads")
    print(f"{'measure':<12}{'queue.Queue':>14}{'ThreadChan':>14}{'ratio':>8}")
    for name, fn in (("round trip", round_trip), ("stream", stream)):
        q_times, c_times = [], []
        for _ in range(a.rounds):
            q_times.append(fn(queue.Queue, a.items))
            c_times.append(fn(ThreadChan, a.items))
        q, c = statistics.median(q_times), statistics.median(c_times)
        print(f"{name:<12}{q * 1e6:>11.2f} us{c * 1e6:>11.2f} us{q / c:>7.1f}x")


if __name__ == "__main__":
    main()
