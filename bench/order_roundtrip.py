"""Order insert to trade return through the binding and the simulated trading front on loopback: orders per
second and the round-trip latency distribution (median, 99th percentile), measured in one run. Each order is
sent from the trade callback of the previous one, so the figures are the binding and front alone, without
a thread hand-off. Target: median under 200 microseconds.

    python bench/order_roundtrip.py [--orders N]
"""
from __future__ import annotations

import argparse
import pathlib
import statistics
import sys
import tempfile
import threading
import time

import tarvesk.libs.thosttraderapi as tdapi
from tarvesk.simfront import SimFront

REPO = pathlib.Path(__file__).resolve().parents[1]


class Trader(tdapi.CThostFtdcTraderSpi):
    def __init__(self, sim, n):
        self.sim = sim
        self.n = n
        self.api = None
        self.ready = threading.Event()
        self.done = threading.Event()
        self.sent_at = 0.0
        self.latencies = []
        self.ref = 0

    def OnFrontConnected(self):
        f = tdapi.CThostFtdcReqAuthenticateField()
        f.BrokerID, f.UserID, f.AppID, f.AuthCode = self.sim.broker_id, self.sim.user_id, self.sim.app_id, \
            self.sim.auth_code
        self.api.ReqAuthenticate(f, 1)

    def OnRspAuthenticate(self, rsp, info, rid, last):
        f = tdapi.CThostFtdcReqUserLoginField()
        f.BrokerID, f.UserID, f.Password = self.sim.broker_id, self.sim.user_id, self.sim.password
        self.api.ReqUserLogin(f, 2)

    def OnRspUserLogin(self, rsp, info, rid, last):
        if info.ErrorID == 0:
            self.ready.set()

    def send(self):
        self.ref += 1
        f = tdapi.CThostFtdcInputOrderField()
        f.BrokerID = self.sim.broker_id
        f.InvestorID = f.UserID = self.sim.user_id
        f.InstrumentID, f.ExchangeID = "rb2505", "SHFE"
        f.OrderRef = str(self.ref)
        # open and close today in turn, so funds and positions stay level
        buy = self.ref % 2 == 1
        f.Direction = "0" if buy else "1"
        f.CombOffsetFlag = "0" if buy else "3"
        f.CombHedgeFlag = "1"
        f.OrderPriceType, f.LimitPrice = "2", 3311.0 if buy else 3309.0
        f.TimeCondition, f.VolumeCondition, f.ContingentCondition, f.ForceCloseReason = "3", "1", "1", "0"
        f.VolumeTotalOriginal = 1
        self.sent_at = time.perf_counter()
        rc = self.api.ReqOrderInsert(f, self.ref + 10)
        if rc != 0:
            raise RuntimeError(f"ReqOrderInsert returned {rc}")

    def OnRtnTrade(self, trade):
        self.latencies.append(time.perf_counter() - self.sent_at)
        if len(self.latencies) < self.n:
            self.send()
        else:
            self.done.set()

    def OnRspOrderInsert(self, rsp, info, rid, last):
        print("refused:", info.ErrorID, info.ErrorMsg, file=sys.stderr)
        self.done.set()


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--orders", type=int, default=20_000)
    args = ap.parse_args(argv)
    with SimFront(REPO / "data" / "sim" / "demo.json") as sim:
        sim.push_tick(InstrumentID="rb2505", LastPrice=3310.0, Volume=100, BidPrice1=3309.0, BidVolume1=10**9,
                      AskPrice1=3311.0, AskVolume1=10**9)
        spi = Trader(sim, args.orders)
        api = tdapi.CThostFtdcTraderApi.CreateFtdcTraderApi(tempfile.gettempdir() + "/bench_td_")
        spi.api = api
        api.RegisterSpi(spi)
        api.RegisterFront(sim.td_front)
        api.SubscribePrivateTopic(tdapi.THOST_TERT_QUICK)
        api.Init()
        try:
            if not spi.ready.wait(10):
                raise SystemExit("login timed out")
            t0 = time.perf_counter()
            spi.send()
            if not spi.done.wait(300):
                raise SystemExit(f"only {len(spi.latencies)} of {args.orders} orders filled")
            elapsed = time.perf_counter() - t0
        finally:
            api.Release()
            api.Join()
    lat = sorted(spi.latencies)
    if len(lat) < args.orders:
        return 1
    med = statistics.median(lat) * 1e6
    p99 = lat[int(len(lat) * 0.99) - 1] * 1e6
    print("baseline: none; an absolute latency (binding -> simulated front -> trade return) against its target")
    print(f"orders filled: {len(lat):,} in {elapsed:.2f} s = {len(lat) / elapsed:,.0f} orders/s")
    print(f"insert -> trade return: median {med:.0f} us, p99 {p99:.0f} us, max {lat[-1] * 1e6:.0f} us")
    print(f"target median < 200 us: {'met' if med < 200 else 'NOT met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
