"""Ticks per second from the simulated market-data front through the binding into a Python callback that only
counts. An absolute figure against its target (at least 200,000 ticks/s); bench/md_path.py compares intakes.

    python bench/md_feed.py [--ticks N]
"""
from __future__ import annotations

import argparse
import pathlib
import sys
import tempfile
import threading
import time

import tarvesk.libs.thostmduserapi as mdapi
from tarvesk.simfront import SimFront

REPO = pathlib.Path(__file__).resolve().parents[1]
INSTRUMENT = "rb2505"


class Counter(mdapi.CThostFtdcMdSpi):
    def __init__(self):
        self.n = 0
        self.target = 0
        self.done = threading.Event()
        self.events = {}

    def OnFrontConnected(self):
        self.events["connected"] = True

    def OnRspUserLogin(self, rsp, info, rid, last):
        self.events["login"] = info.ErrorID if info else 0

    def OnRspSubMarketData(self, rsp, info, rid, last):
        self.events["sub"] = info.ErrorID if info else 0

    def OnRtnDepthMarketData(self, tick):
        self.n += 1
        if self.n == self.target:
            self.done.set()


def wait_for(pred, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            raise SystemExit("bench set-up timed out")
        time.sleep(0.01)


def feed_rate(sim, n: int) -> float:
    spi = Counter()
    api = mdapi.CThostFtdcMdApi.CreateFtdcMdApi(tempfile.gettempdir() + "/bench_md_", False, False)
    api.RegisterSpi(spi)
    api.RegisterFront(sim.md_front)
    api.Init()
    try:
        wait_for(lambda: "connected" in spi.events)
        f = mdapi.CThostFtdcReqUserLoginField()
        f.BrokerID, f.UserID, f.Password = sim.broker_id, sim.user_id, sim.password
        api.ReqUserLogin(f, 1)
        wait_for(lambda: "login" in spi.events)
        api.SubscribeMarketData([INSTRUMENT.encode()], 1)
        wait_for(lambda: "sub" in spi.events and spi.n >= 1)  # the answer and the snapshot
        spi.n = 0
        spi.target = n
        t0 = time.perf_counter()
        sim.random_walk([INSTRUMENT], count=n, interval=0, seed=1)
        if not spi.done.wait(120):
            raise SystemExit(f"only {spi.n} of {n} ticks arrived")
        elapsed = time.perf_counter() - t0
    finally:
        api.Release()
        api.Join()
    return n / elapsed


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--ticks", type=int, default=300_000)
    args = ap.parse_args(argv)
    with SimFront(REPO / "data" / "sim" / "demo.json") as sim:
        ticks = feed_rate(sim, args.ticks)
    print("baseline: none; an absolute rate (front -> binding -> a callback that only counts) against its target")
    print(f"ticks delivered to a Python callback: {ticks:,.0f} /s ({args.ticks:,} ticks)")
    print(f"target 200,000 ticks/s: {'met' if ticks >= 200_000 else 'NOT met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
