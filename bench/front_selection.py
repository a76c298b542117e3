"""Front selection: probes of one chunk run in parallel, so a chunk costs about its slowest connect.

Slow fronts are loopback listeners whose accept queue is full at first: the first SYN of a connect
is dropped and the connect completes on the retransmission, about a second later. The selection's
wall time is set against the sum of the connect times it reports: their ratio is how many probes
overlapped.
"""
import socket
import threading
import time

import tarvesk.libs.vantrel as vantrel

N = 4


def slow_front(stop):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(0)
    port = s.getsockname()[1]
    fillers = []
    for _ in range(2):
        c = socket.socket()
        c.setblocking(False)
        try:
            c.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        fillers.append(c)

    def drain():
        time.sleep(0.2)  # the probes' first SYNs find the queue full
        s.settimeout(0.1)
        while not stop.is_set():
            try:
                s.accept()[0].close()
            except OSError:
                pass

    return port, s, fillers, drain


def measure(max_workers):
    stop = threading.Event()
    fronts = [slow_front(stop) for _ in range(N)]
    time.sleep(0.05)
    drains = [threading.Thread(target=f[3], daemon=True) for f in fronts]
    t0 = time.perf_counter()
    for d in drains:
        d.start()
    result = vantrel.select_fastest_front([f"tcp://127.0.0.1:{f[0]}" for f in fronts], 3.0, max_workers)
    elapsed = time.perf_counter() - t0
    stop.set()
    for d in drains:
        d.join()
    for _, s, fillers, _ in fronts:
        s.close()
        for c in fillers:
            c.close()
    assert len(result) == N, result
    return elapsed, sum(ms for _, ms in result) / 1000


if __name__ == "__main__":
    elapsed, total = measure(N)
    print("baseline: the same fronts probed one after another (the sum of the measured connect times)")
    print(f"{N} slow fronts in one chunk: selection took {elapsed:.2f} s, connect times add up to "
          f"{total:.2f} s, ratio {total / elapsed:.1f}x (about {N}x when the probes overlap)")
