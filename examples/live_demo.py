"""The main job on the embedded default: a strategy's owner side against the simulated broker.

It starts the simulated trading and market-data fronts from data/sim/demo.json on loopback, builds
an MdApi and a TraderApi that share the quote and subscription channels, subscribes the held
instruments and a few more, and prints one compact line per second: last prices, the positions
with their float profit, and the account balance, all taken from what the sessions push to the
owner's channels. It runs for about 20 seconds and exits with status 0.

    python examples/live_demo.py [--seconds 20] [--scenario data/sim/demo.json]
"""
from __future__ import annotations

import argparse
import atexit
import math
import pathlib
import queue
import shutil
import sys
import tempfile
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
MORE = ["IF2503", "sc2503", "si2505"]  # watched beside the held instruments
sys.path.insert(0, str(REPO / "examples"))
from strategy import MovingAverageCross, new_fills  # noqa: E402  (the back-test demo runs it too)


def fmt(x, decs=1):
    return "nan" if isinstance(x, float) and math.isnan(x) else f"{x:+.{decs}f}"


def side_text(iid, pos):
    out = []
    for side, tag in (("long", "L"), ("short", "S")):
        vol = pos.get("pos_" + side) or 0
        if vol:
            out.append(f"{iid} {tag}{vol} {fmt(pos.get('float_profit_' + side, math.nan))}")
    return out


def stop_md(md):
    """Releases the API of a market-data session and hands the sentinel to its subscription
    worker, request pump and exception routine; waits for its threads."""
    md.Release()
    md._TimeFrequency.clear()
    for chan in (md._Subscribequeue, md._sendReqQryqueue, md._exception_queue):
        chan.put("exception")
    for t in list(md.threads) + [md.exception, md.init_queue]:
        t.join(5)


def held_instruments(trader):
    """Instruments with open contracts, from the session's own position records."""
    return sorted(iid for iid, p in list(trader.get_position().items())
                  if p.get("pos_long") or p.get("pos_short"))


STATUS = {"0": "filled", "1": "partly filled", "3": "resting", "5": "cancelled", "a": "sent"}


def order_round(trader):
    """One order that fills, one that rests and is cancelled, one the checks refuse: a line each."""
    def place(price):
        o = {"InstrumentID": "rb2505", "ExchangeID": "SHFE", "LimitPrice": price, "Volume": 1,
             "Direction": "Buy", "Offset": "Open", "avoid_self_trade": False, "HedgeFlag": "1",
             "advanced": None, "OrderMemo": "demo"}
        answer = trader.insert_order(o)
        return (o["order_id"], answer) if isinstance(answer, dict) else (None, answer)

    def settled(oid, codes):
        end = time.monotonic() + 5
        while trader._OrderDict[oid]["OrderStatus"] not in codes and time.monotonic() < end:
            time.sleep(0.05)
        rec = trader._OrderDict[oid]
        return f"{oid} {STATUS.get(rec['OrderStatus'], rec['OrderStatus'])}, traded {rec['VolumeTraded']}"

    q = trader.get_quote({"InstrumentID": "rb2505", "wait_return": True})
    for what, price, codes in (("buy 1 rb2505 at the upper limit", q["UpperLimitPrice"], "05"),
                               ("buy 1 rb2505 at the lower limit", q["LowerLimitPrice"], "35"),
                               ("buy 1 rb2505 off the price tick", q["LowerLimitPrice"] + 0.5, "")):
        oid, answer = place(price)
        if oid is None:  # the refusal's own words, without time and order
            print(f"order: {what}: refused, {str(answer).split(':', 3)[-1].split(',报单参数')[0]}")
            continue
        line = settled(oid, codes)
        if codes == "35" and trader._OrderDict[oid]["OrderStatus"] not in "0245":
            trader.cancel_order(dict(trader._OrderDict[oid]))
            line = settled(oid, "5")
        print(f"order: {what}: {line}", flush=True)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    ap.add_argument("--seconds", type=float, default=20.0)
    ap.add_argument("--scenario", default=str(REPO / "data" / "sim" / "demo.json"))
    args = ap.parse_args(argv)

    from tarvesk.libs import vantrel
    from tarvesk.simfront import SimFront
    from tarvesk.weftchannel import ThreadChan

    folder = tempfile.mkdtemp(prefix="tarvesk-demo-")
    # Exit hooks run last first: the sessions' own hook ends them (writing their last files), then
    # the fronts stop, then the run's folder goes.
    atexit.register(shutil.rmtree, folder, ignore_errors=True)
    sim = SimFront(args.scenario).start()
    atexit.register(sim.stop)
    print(f"simulated fronts: trading {sim.td_front}, market data {sim.md_front}; "
          f"logs under {folder} (removed at the end)")

    quotes, subs, market = ThreadChan(), ThreadChan(), ThreadChan()
    notify = {"ans_queue": ThreadChan(), "rtn_queue": ThreadChan(), "quote_queue": ThreadChan(),
              "ans_order_queue": ThreadChan()}
    md_notify = {"ans_queue": ThreadChan(), "rtn_queue": ThreadChan()}
    stopped = ThreadChan()

    trader = vantrel.TraderApi(sim.broker_id, sim.user_id, sim.password, AppID=sim.app_id,
                               AuthCode=sim.auth_code, TradeFrontAddr=sim.td_front,
                               Notify=notify, Subscribequeue=subs, quote_queue=quotes,
                               MarketDataqueue=[market], VTexception_queue=stopped, flowfile=folder)
    md = vantrel.MdApi(sim.broker_id, sim.user_id, sim.password, AppID=sim.app_id,
                       AuthCode=sim.auth_code, MdFrontAddr=sim.md_front, Subscribequeue=subs,
                       quote_queue=quotes, Notify=md_notify, flowfile=folder)
    try:
        ready = notify["ans_queue"].get(timeout=60) is True and \
            md_notify["ans_queue"].get(timeout=60) is True
    except queue.Empty:
        ready = False
    if not ready:
        print("demo: the sessions did not log in", file=sys.stderr)
        return 1

    held = held_instruments(trader)
    watched = held + [i for i in MORE if i not in held]
    subs.put({"Subscribe": watched})
    # Futures and options tick; a spread's quote is made by the trader from its legs.
    walked = [i["InstrumentID"] for i in sim.scenario["instruments"]
              if i["InstrumentID"] in watched and i.get("ProductClass", "1") in ("1", "2")]
    sim.random_walk(walked, interval=0.1, seed=7)
    print(f"held: {', '.join(held)}; watching also {', '.join(w for w in watched if w not in held)}")
    orders = threading.Timer(2.0, order_round, (trader,))
    orders.start()

    strategies = {iid: MovingAverageCross(iid, short=5, long=20) for iid in watched}
    last, positions, account = {}, {}, {}
    ticks = pushes = 0
    # Fills by trade id: every login pushes the whole trade book again, in a fill's own shape.
    fills: set[str] = set()
    end = time.monotonic() + args.seconds
    next_line = time.monotonic() + 1.0
    while time.monotonic() < end:
        while not market.empty():
            q = market.get_nowait()
            last[q["InstrumentID"]] = (q["LastPrice"], q.get("price_decs", 1))
            ticks += 1
        while not notify["rtn_queue"].empty():
            p = notify["rtn_queue"].get_nowait()
            pushes += 1
            if "trade" in p:
                new_fills(p, fills)
            elif "pos" in p:
                positions.update(p["pos"])
            elif "account" in p:
                account = p["account"]
        while not notify["quote_queue"].empty():
            q = notify["quote_queue"].get_nowait()["quote"]
            if q["InstrumentID"] in strategies:
                strategies[q["InstrumentID"]].on_quote(q)
        if time.monotonic() >= next_line:
            next_line += 1.0
            prices = " ".join(f"{i} {last[i][0]:.{last[i][1]}f}" for i in watched if i in last)
            pos = "; ".join(t for i in sorted(positions) for t in side_text(i, positions[i]))
            bal = account.get("Balance")
            print(f"{time.strftime('%H:%M:%S')} | {prices} | {pos or '-'} | "
                  f"balance {bal:,.2f} float {fmt(account.get('float_profit', math.nan), 2)}"
                  if bal is not None else f"{time.strftime('%H:%M:%S')} | {prices} | {pos or '-'}",
                  flush=True)
        time.sleep(0.05)

    orders.join()
    sim.stop_feed()
    # The owner's way to end a market-data session: release its API, stop its subscription worker;
    # the session has no stop operation, so its request pump and exception routine get the
    # sentinel on their own channels here as well.
    stop_md(md)
    print(f"done: {ticks} quotes and {pushes} pushes in {args.seconds:.0f} s; trades of the day: {len(fills)}; "
          f"moving-average crosses: {sum(s.signals for s in strategies.values())}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
