"""Ticks per second from the simulated market-data front through MdApi (record to dict, change filter,
clearing of prices without volume, quote cache) onto its quote channel and out to a consumer thread,
side by side, in the same run and on the same ticks, with:
  - the baseline: the same intake written in Python at its best (the binding's own `_asdict()` record copy,
    the same ThreadChan, the same consumer);
  - the binding's ceiling: a callback that builds the same dict with `_asdict()` and does nothing else.
MdApi's figure reads as a share of that ceiling; what it costs per tick beyond the ceiling is the intake.

    python bench/md_path.py [--ticks N] [--rounds R]
"""
from __future__ import annotations

import argparse
import math
import pathlib
import sys
import tempfile
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
SCENARIO = REPO / "data" / "sim" / "demo.json"
FAST_RATES = {"Session": 6, "ReqQry": 100, "OrderInsert": 6, "OrderAction": 6}

NAN = math.nan
CLEARED = ("LastPrice", "AveragePrice", "OpenPrice", "ClosePrice", "HighestPrice", "LowestPrice", "Turnover")
LEVELS = [(f"AskVolume{i}", f"AskPrice{i}") for i in range(1, 6)] + \
         [(f"BidVolume{i}", f"BidPrice{i}") for i in range(1, 6)]
CLEAR_ORDER = [pair for i in range(1, 6) for pair in ((f"BidVolume{i}", f"BidPrice{i}"),
                                                      (f"AskVolume{i}", f"AskPrice{i}"))]


def wait_for(pred, timeout=15.0, what="set-up"):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            raise SystemExit(f"bench: timed out waiting for {what}")
        time.sleep(0.005)


class Consumer(threading.Thread):
    """Takes `target` ticks off a channel with its blocking get and only counts them, so what is measured
    is the intake and the hand-over, the same for both paths."""

    def __init__(self, get, target):
        super().__init__(daemon=True)
        self.get, self.target, self.n = get, target, 0
        self.done = threading.Event()
        self.last = None

    def run(self):
        get, target, n, tick = self.get, self.target, 0, None
        while n < target:
            tick = get()
            n += 1
        self.n, self.last = n, tick
        self.done.set()


def make_python_intake(mdapi):
    class PythonIntake(mdapi.CThostFtdcMdSpi):
        """The same intake written in Python: record to dict, unsubscribed check, change filter,
        prices without volume to NaN, cache, put on the output channel."""

        def __init__(self, api, sim, out, copy):
            super().__init__()
            self.api, self.sim, self.out, self.copy = api, sim, out, copy
            self.quote, self.unsub = {}, set()
            self.logged_in = threading.Event()

        def OnFrontConnected(self):
            f = mdapi.CThostFtdcReqUserLoginField()
            f.BrokerID, f.UserID, f.Password = self.sim.broker_id, self.sim.user_id, self.sim.password
            self.api.ReqUserLogin(f, 1)

        def OnRspUserLogin(self, rsp, info, rid, last):
            if not (info and info.ErrorID):
                self.logged_in.set()

        def OnRtnDepthMarketData(self, rec):
            d = self.copy(rec)
            iid = d["InstrumentID"]
            if iid in self.unsub:
                return
            c = self.quote.get(iid)
            if c is not None and d["Volume"] == c["Volume"]:
                for vk, pk in LEVELS:
                    v = d[vk]
                    if v != c[vk] or (v > 0 and d[pk] != c[pk]):
                        break
                else:
                    return
            if d["Volume"] == 0:
                for k in CLEARED:
                    d[k] = NAN
            for vk, pk in CLEAR_ORDER:
                if d[vk] == 0:
                    d[pk] = NAN
            self.quote[iid] = d
            if self.out is not None:
                self.out.put(d)

    return PythonIntake


def futures(sim):
    return [i["InstrumentID"] for i in sim.scenario["instruments"] if i.get("ProductClass", "1") == "1"]


def run_mdapi(ticks, flowdir):
    from tarvesk.libs import vantrel
    from tarvesk.simfront import SimFront
    from tarvesk.weftchannel import ThreadChan

    with SimFront(SCENARIO) as sim:
        ids = futures(sim)
        quotes, subs, ans = ThreadChan(), ThreadChan(), ThreadChan()
        md = vantrel.MdApi(sim.broker_id, sim.user_id, sim.password, AuthCode=sim.auth_code,
                           MdFrontAddr=sim.md_front, Subscribequeue=subs, quote_queue=quotes,
                           Notify={"ans_queue": ans}, _FTDmaxsize=dict(FAST_RATES), flowfile=flowdir)
        try:
            if ans.get(timeout=15) is not True:
                raise SystemExit("bench: MdApi did not log in")
            subs.put({"Subscribe": ids})
            wait_for(lambda: all(sim.subscribers(i) == 1 for i in ids), what="MdApi subscriptions")
            wait_for(lambda: len(md._Quote) == len(ids), what="MdApi snapshots")
            while not quotes.empty():
                quotes.get_nowait()
            elapsed, consumer = timed_walk(sim, ids, quotes.get, ticks, "MdApi")
        finally:
            md.Release()
            subs.put("exception")
            md._sendReqQryqueue.put("exception")
            md._exception_queue.put("exception")
    return ticks / elapsed, consumer.last


def timed_walk(sim, ids, get, ticks, label):
    """Feeds the seeded walk and times it until the consumer has taken every tick."""
    consumer = Consumer(get, ticks)
    consumer.start()
    t0 = time.perf_counter()
    sim.random_walk(ids, count=ticks, interval=0, seed=1)
    if not consumer.done.wait(300):
        raise SystemExit(f"bench: {label} consumer got {consumer.n} of {ticks}")
    return time.perf_counter() - t0, consumer


class Ceiling:
    """Counts ticks and tells when `target` have come; installed as the ceiling's callback."""

    def __init__(self):
        self.n, self.target, self.done = 0, None, threading.Event()

    def arm(self, target):
        self.n, self.target = 0, target
        self.done.clear()


def run_python(ticks, flowdir, kind):
    """The Python intake (kind "python") or the binding's ceiling (kind "ceiling") on a fresh front."""
    from tarvesk.libs import vantrel
    from tarvesk.simfront import SimFront
    from tarvesk.weftchannel import ThreadChan

    mdapi = vantrel.mdapi
    base = make_python_intake(mdapi)
    ceiling = Ceiling()
    if kind == "ceiling":
        def only_copy(self, rec):
            d = rec._asdict()  # the same dict every path builds, then nothing else
            if ceiling.target is not None:
                ceiling.n += 1
                if ceiling.n >= ceiling.target:
                    ceiling.done.set()
            self.quote[d["InstrumentID"]] = None
        base = type("CeilingIntake", (base,), {"OnRtnDepthMarketData": only_copy})
    with SimFront(SCENARIO) as sim:
        ids = futures(sim)
        out = ThreadChan()
        api = mdapi.CThostFtdcMdApi.CreateFtdcMdApi(flowdir + "/py_", False, False)
        spi = base(api, sim, out, lambda rec: rec._asdict())
        api.RegisterSpi(spi)
        api.RegisterFront(sim.md_front)
        api.Init()
        try:
            if not spi.logged_in.wait(15):
                raise SystemExit("bench: the Python intake did not log in")
            api.SubscribeMarketData([i.encode() for i in ids], len(ids))
            wait_for(lambda: len(spi.quote) == len(ids), what="Python snapshots")
            while not out.empty():
                out.get_nowait()
            if kind == "ceiling":
                ceiling.arm(ticks)
                t0 = time.perf_counter()
                sim.random_walk(ids, count=ticks, interval=0, seed=1)
                if not ceiling.done.wait(300):
                    raise SystemExit(f"bench: the ceiling callback got {ceiling.n} of {ticks}")
                return ticks / (time.perf_counter() - t0), None
            elapsed, consumer = timed_walk(sim, ids, out.get, ticks, "Python")
        finally:
            api.Release()
    return ticks / elapsed, consumer.last


class Recorder:
    """Keeps the records the binding hands over, to replay them straight into both intakes."""

    def __init__(self, mdapi, api, sim):
        base = make_python_intake(mdapi)
        self.spi = type("RecordingIntake", (base,), {"OnRtnDepthMarketData": lambda s, rec: self.recs.append(rec)})(
            api, sim, None, None)
        self.recs = []


def intake_only(ticks, flowdir):
    """Microseconds per tick of the intakes alone: the same recorded records, called directly on one
    thread, nothing put on a channel (MdApi without a quote channel, the Python intake without one), and
    of the bare `_asdict()` copy that both make."""
    from tarvesk.libs import vantrel
    from tarvesk.simfront import SimFront
    from tarvesk.weftchannel import ThreadChan

    mdapi = vantrel.mdapi
    with SimFront(SCENARIO) as sim:
        ids = futures(sim)
        api = mdapi.CThostFtdcMdApi.CreateFtdcMdApi(flowdir + "/rec_", False, False)
        rec = Recorder(mdapi, api, sim)
        api.RegisterSpi(rec.spi)
        api.RegisterFront(sim.md_front)
        api.Init()
        try:
            if not rec.spi.logged_in.wait(15):
                raise SystemExit("bench: the recorder did not log in")
            api.SubscribeMarketData([i.encode() for i in ids], len(ids))
            wait_for(lambda: len(rec.recs) >= len(ids), what="snapshots")
            sim.random_walk(ids, count=ticks, interval=0, seed=1)
            wait_for(lambda: len(rec.recs) >= len(ids) + ticks, timeout=120, what="recorded ticks")
        finally:
            api.Release()
        records = rec.recs
        ans = ThreadChan()
        md = vantrel.MdApi(sim.broker_id, sim.user_id, sim.password, AuthCode=sim.auth_code, MdFrontAddr=sim.md_front,
                           Notify={"ans_queue": ans}, flowfile=flowdir)
        try:
            ans.get(timeout=15)
            out = {}
            for name, call in (("mdapi", md.OnRtnDepthMarketData),
                               ("python", make_python_intake(mdapi)(None, sim, None, lambda r: r._asdict()).OnRtnDepthMarketData),
                               ("copy", lambda r: r._asdict())):
                best = math.inf
                for _ in range(3):  # the first pass also pays for fresh memory
                    t0 = time.perf_counter()
                    for r in records:
                        call(r)
                    best = min(best, time.perf_counter() - t0)
                out[name] = best / len(records) * 1e6
        finally:
            md.Release()
            md._sendReqQryqueue.put("exception")
            md._exception_queue.put("exception")
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--ticks", type=int, default=200_000)
    ap.add_argument("--rounds", type=int, default=3, help="best of this many runs of each path")
    args = ap.parse_args()
    from tarvesk.libs import vantrel  # noqa: F401  (banner before the figures)

    with tempfile.TemporaryDirectory() as flowdir:
        rates = {"mdapi": [], "python": [], "ceiling": []}
        for _ in range(args.rounds):
            rate, last = run_mdapi(args.ticks, flowdir)
            rates["mdapi"].append(rate)
            rate, last_py = run_python(args.ticks, flowdir, "python")
            rates["python"].append(rate)
            # fresh fronts fed the same seeded walk: the last published ticks must agree
            if last_py != last:
                raise SystemExit(f"bench: the paths saw different ticks:\n{last}\n{last_py}")
            rates["ceiling"].append(run_python(args.ticks, flowdir, "ceiling")[0])
        alone = intake_only(min(args.ticks, 100_000), flowdir)
    best = {k: max(v) for k, v in rates.items()}
    print(f"{args.ticks:,} ticks of 8 instruments, best of {args.rounds}; each path: simulated front -> binding ->"
          " intake -> channel -> consumer thread")
    print("baseline: the same intake in Python with the binding's _asdict() copy, the same ThreadChan and consumer")
    print(f"  binding ceiling (callback builds the dict, nothing else): {best['ceiling']:10,.0f} ticks/s")
    print(f"  MdApi (C++ intake, ThreadChan):                          {best['mdapi']:10,.0f} ticks/s"
          f"   {best['mdapi'] / best['ceiling']:.0%} of the ceiling")
    print(f"  Python intake (_asdict, ThreadChan):                     {best['python']:10,.0f} ticks/s"
          f"   {best['python'] / best['ceiling']:.0%} of the ceiling")
    print(f"ratio MdApi / Python intake: {best['mdapi'] / best['python']:.2f}")
    print("intake alone, same recorded ticks called directly, no channel:")
    print(f"  _asdict() copy {alone['copy']:.2f} us/tick; MdApi {alone['mdapi']:.2f} us/tick "
          f"(+{alone['mdapi'] - alone['copy']:.2f} beyond the copy); Python intake {alone['python']:.2f} us/tick "
          f"(+{alone['python'] - alone['copy']:.2f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
