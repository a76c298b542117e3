"""insert_order from the call to its answer, against the simulated trading front on loopback, with the
per-call work of order entry (instrument checks, rates, position, frozen-amount scans, funds) and 200
working orders in the book. Prints the median and 99th percentile of the whole call and of the system's
own share of it: the call less the binding's ReqOrderInsert, timed inside the same calls. The binding and
front round trip alone is what bench/order_roundtrip.py measures. Target: the system's share at most
50 microseconds median. A further pass splits the share at the hand-over to the order sender, timed
by wrapping the session's sendreq (a Python frame inside the call, so that pass's share is printed
apart and not as the result): the checks before it (instrument, rates, position, frozen amounts, funds
and the reservation) and the hand-over with the wait for the sender's answer (the sender thread's wake-up, its send and local record, and the GIL the
session's return workers hold meanwhile). It also prints how many orders the front's returns had
reached when the calls ended: whether the session's return workers kept up with the calls. Between
the calls, outside the timing, each order is cancelled and its cancel booked, and the owner's channels
are read, as a strategy's loop does.

    python bench/order_entry.py [--orders N] [--working 200]
"""
from __future__ import annotations

import argparse
import json
import pathlib
import statistics
import sys
import tempfile
import time

from tarvesk import weftchannel as wc
from tarvesk.libs import vantrel
from tarvesk.simfront import SimFront

REPO = pathlib.Path(__file__).resolve().parents[1]


class TimedApi:
    """The session's API object with its ReqOrderInsert timed; everything else passes through."""

    def __init__(self, real):
        self.real, self.spans = real, []

    def __getattr__(self, name):
        return getattr(self.real, name)

    def ReqOrderInsert(self, field, rid):
        t0 = time.perf_counter()
        rc = self.real.ReqOrderInsert(field, rid)
        self.spans.append(time.perf_counter() - t0)
        return rc


def order(price, **kw):
    o = {"InstrumentID": "rb2505", "ExchangeID": "SHFE", "LimitPrice": price, "Volume": 1,
         "Direction": "Buy", "Offset": "Open", "avoid_self_trade": False, "HedgeFlag": "1",
         "advanced": None, "OrderMemo": "bench"}
    o.update(kw)
    return o


def pct(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(q * len(xs)))]


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--orders", type=int, default=2000)
    ap.add_argument("--working", type=int, default=200)
    args = ap.parse_args(argv)

    scenario = json.load(open(REPO / "data" / "sim" / "demo.json", encoding="utf-8"))
    scenario["ticks"] = str(REPO / "data" / "sim" / scenario["ticks"])
    # the flow limits (the front's and the session's own six orders a second) would pace the orders:
    # lifted, so the figures are the work per call
    scenario.update(qry_freq=1_000_000, ftd_pkg_freq=1_000_000)
    scenario["investors"][0]["account"]["PreBalance"] = 1e9
    sim = SimFront(scenario).start()
    notify = {"ans_queue": wc.ThreadChan(), "rtn_queue": wc.ThreadChan(),
              "quote_queue": wc.ThreadChan(), "ans_order_queue": wc.ThreadChan()}
    md_notify = {"ans_queue": wc.ThreadChan(), "rtn_queue": wc.ThreadChan()}
    quotes, subs = wc.ThreadChan(), wc.ThreadChan()
    folder = tempfile.mkdtemp(prefix="tarvesk-bench-")
    # a market-data session feeds the trader's quote book, as in a strategy
    s = vantrel.TraderApi(sim.broker_id, sim.user_id, sim.password, AppID=sim.app_id,
                          AuthCode=sim.auth_code, TradeFrontAddr=sim.td_front, Notify=notify,
                          Subscribequeue=subs, quote_queue=quotes, flowfile=folder)
    md = vantrel.MdApi(sim.broker_id, sim.user_id, sim.password, AppID=sim.app_id,
                       AuthCode=sim.auth_code, MdFrontAddr=sim.md_front, Subscribequeue=subs,
                       quote_queue=quotes, Notify=md_notify, flowfile=folder)
    try:
        if notify["ans_queue"].get(timeout=60) is not True or \
                md_notify["ans_queue"].get(timeout=60) is not True:
            print("the sessions did not log in", file=sys.stderr)
            return 1
        s._FTDmaxsize.update(OrderInsert=1e9, OrderAction=1e9, order_exe=1e9, ex_order_exe=1e9)
        subs.put({"Subscribe": ["rb2505"]})
        deadline = time.monotonic() + 10
        while "rb2505" not in s._Quote and time.monotonic() < deadline:
            sim.push_tick({"InstrumentID": "rb2505", "LastPrice": 3300.0, "Volume": 10,
                           "BidPrice1": 3299.0, "BidVolume1": 5, "AskPrice1": 3301.0,
                           "AskVolume1": 5, "UpperLimitPrice": 3564.0, "LowerLimitPrice": 3036.0})
            time.sleep(0.05)
        # the working orders: resting far below the market
        for k in range(args.working):
            answer = s.insert_order(order(3036.0 + (k % 50)))
            if not isinstance(answer, dict):
                print("a working order was refused:", answer, file=sys.stderr)
                return 1
        api = TimedApi(s.CTradeApi)
        s.CTradeApi = api
        handed = []  # when each call handed its order to the sender
        real_sendreq = s.sendreq

        def sendreq(name, kw):
            handed.append(time.perf_counter())
            return real_sendreq(name, kw)

        owner_chans = list(notify.values()) + list(md_notify.values())

        def run_orders(count, totals, checks=None):
            """`count` timed calls; with `checks`, sendreq is wrapped to note when each call handed
            its order over (the wrapper is a Python frame inside the call, so that pass's share is
            not the one reported)."""
            if checks is not None:
                s.sendreq = sendreq
            try:
                for k in range(count):
                    o = order(3100.0 + (k % 100))
                    t0 = time.perf_counter()
                    answer = s.insert_order(o)
                    totals.append(time.perf_counter() - t0)
                    if checks is not None:
                        checks.append(handed[-1] - t0)
                    if not isinstance(answer, dict):
                        raise SystemExit(f"a measured order was refused: {answer}")
                    # cancelled outside the timing, and its cancel booked before the next call, so
                    # the working orders stay as many (a loop that never lets the return workers run
                    # would otherwise leave every measured order working in the books)
                    s.cancel_order({"order_id": o["order_id"], "OrderMemo": ""})
                    until = time.monotonic() + 10
                    while s._OrderDict[o["order_id"]].get("OrderStatus") != "5":
                        if time.monotonic() > until:
                            raise SystemExit("a measured order's cancel was not booked")
                        time.sleep(0.0002)
                    # the owner reads its pushes, as a strategy does: left unread they pile up in
                    # the channels and feed the interpreter's garbage collection
                    for chan in owner_chans:
                        while not chan.empty():
                            chan.get_nowait()
            finally:
                if checks is not None:
                    del s.sendreq

        totals = []
        run_orders(args.orders, totals)
        spans = api.spans[-args.orders:]
        # the split at the hand-over, from a pass of its own with sendreq wrapped
        split_calls = max(1, args.orders // 4)
        split_totals, checks = [], []
        run_orders(split_calls, split_totals, checks)
        split_own = [t - b for t, b in zip(split_totals, api.spans[-split_calls:])]
        # what the return workers got done while the calls ran: how far the books kept up
        answered = sum(1 for o in list(s._OrderDict.values()) if o.get("OrderStatus") != "a")
        booked = len(s._OrderDict)
        own = [t - b for t, b in zip(totals, spans)]
        us = 1e6
        print(f"insert_order, {args.orders} calls with {args.working} working orders in the book")
        print(f"  whole call    median {statistics.median(totals) * us:8.1f} us   "
              f"p99 {pct(totals, 0.99) * us:8.1f} us")
        print(f"  binding call  median {statistics.median(spans) * us:8.1f} us   "
              f"p99 {pct(spans, 0.99) * us:8.1f} us")
        print(f"  system share  median {statistics.median(own) * us:8.1f} us   "
              f"p99 {pct(own, 0.99) * us:8.1f} us   "
              f"({statistics.median(own) / statistics.median(totals):.0%} of the median call; "
              f"target: at most 50 us)")
        print(f"  split at the hand-over, from {split_calls} further calls with sendreq wrapped "
              f"(share median {statistics.median(split_own) * us:.1f} us with the wrapper):")
        print(f"    checks before the hand-over  median {statistics.median(checks) * us:8.1f} us   "
              f"p99 {pct(checks, 0.99) * us:8.1f} us")
        hand = [o - c for o, c in zip(split_own, checks)]
        print(f"    hand-over and answer         median {statistics.median(hand) * us:8.1f} us   "
              f"p99 {pct(hand, 0.99) * us:8.1f} us")
        print(f"  orders the front's returns had reached when the calls ended: {answered} of {booked}")
        print("baseline: the binding's own ReqOrderInsert, timed inside the same calls "
              "(the binding and front round trip is bench/order_roundtrip.py)")
        services = [
            ("get_quote", lambda: s.get_quote({"InstrumentID": "rb2505", "wait_return": True})),
            ("get_symbol_commission", lambda: s.get_symbol_commission("rb2505", block=True)),
            ("get_position", lambda: s.get_position("rb2505")),
            ("get_frozen_margin", lambda: s.get_frozen_margin(block=True)),
            ("get_frozen_commission", lambda: s.get_frozen_commission(block=True)),
        ]
        parts = []
        for name, call in services:
            spans = []
            for _ in range(20):
                t0 = time.perf_counter()
                call()
                spans.append(time.perf_counter() - t0)
            parts.append(f"{name} {statistics.median(spans) * us:.1f}")
        print("  services the checks call, median us each: " + ", ".join(parts))
        return 0
    finally:
        md.Release()
        md._TimeFrequency.clear()
        for chan in (md._Subscribequeue, md._sendReqQryqueue, md._exception_queue):
            chan.put("exception")
        s._exception_queue.put("bench over")
        s.exception.join(15)
        sim.stop()


if __name__ == "__main__":
    sys.exit(main())
