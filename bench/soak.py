"""Soak run: one TraderApi and one MdApi against the simulated fronts under load and faults.

Ticks at 20,000 per second across 50 instruments, orders and cancels at up to 50 per second (the
session's order gates opened to match), and the trading front dropped (and let back) every
240 s, each drop costing the whole login chain. At the end: orders and cancels sent while the
session was logged in between the drops (at least 2,000 and 1,000), fills booked, returns lost and
book mismatches against the front (both must be 0), the resident memory added per order after the
first 1,000 orders (at most 5,120 bytes: the day's order book keeps every order, so the memory
grows with the orders, and only what each one costs can stay bounded), the tick backlog (the last
minute's under 2,000 or within twice the first minute's), and the session threads still alive
after the owner's stop. The simulated
fronts run in a process of their own, so the memory measured is the session's and its owner's;
the owner reads every push and keeps none.

    python bench/soak.py [--minutes 9] [--tick-rate 20000] [--instruments 50] [--order-rate 50]
                         [--drop-every 240] [--max-orders N] [--owner-queries S] [--replay]

With --owner-queries S the owner asks for the whole order and trade books in turn every S seconds;
with --replay the session subscribes its private topic from the start of the day, so each re-login
after a drop gets every return of the day again. It prints the slowest order and cancel calls with
when they started, after the drop before them.

Every minute it prints the backlogs: ticks sent and not yet pushed to the owner, and the session's
queries queued and not yet sent. At the end, the resident memory added per order after the first
1,000 orders.

Loopback only. Every loop is bounded by the run's length; the run ends by itself.
"""
from __future__ import annotations

import argparse
import array
import copy
import ctypes
import json
import multiprocessing
import pathlib
import random
import shutil
import sys
import tempfile
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "faults"))

from fault_kit import Owner, book_mismatches, wait_until  # noqa: E402


def rss_mb(pid="self") -> float:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


class _MallInfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                              "fsmblks", "uordblks", "fordblks", "keepcost")]


def heap_split():
    """What this process holds, split by holder: glibc heap in use (the C++ books and the
    interpreter's large blocks), glibc heap taken from the system but free, and the interpreter's
    small objects (blocks allocated by its own allocator, at ~64 B each as a rough size)."""
    try:
        libc = ctypes.CDLL("libc.so.6")
        libc.mallinfo2.restype = _MallInfo2
        m = libc.mallinfo2()
        used, free = m.uordblks + m.hblkhd, m.fordblks
    except (OSError, AttributeError):
        used = free = float("nan")
    return used, free, sys.getallocatedblocks()


def _serve_front(conn, sc):
    """The simulated fronts' process: answers the soak's control calls until told to end."""
    from tarvesk.simfront import SimFront

    sim = SimFront(sc).start()
    conn.send({k: getattr(sim, k) for k in ("td_front", "md_front", "broker_id", "user_id", "password",
                                            "app_id", "auth_code")})
    while (call := conn.recv()) is not None:
        name, args, kwargs = call
        try:
            value = getattr(sim, name)
            conn.send((True, value(*args, **kwargs) if callable(value) else value))
        except Exception as e:  # handed to the caller, who raises it
            conn.send((False, repr(e)))
    sim.stop()


class RemoteFront:
    """The simulated fronts in a process of their own, so that the resident memory measured is the
    session's (and its owner's), not the front's growing books, returns and request log. Control
    calls and attribute reads go over a pipe."""

    def __init__(self, sc):
        ctx = multiprocessing.get_context("spawn")
        self._conn, child = ctx.Pipe()
        self._lock = threading.Lock()
        self.process = ctx.Process(target=_serve_front, args=(child, sc), daemon=True)
        self.process.start()
        self.__dict__.update(self._conn.recv())

    def _call(self, name, *args, **kwargs):
        with self._lock:
            self._conn.send((name, args, kwargs))
            ok, value = self._conn.recv()
        if not ok:
            raise RuntimeError(f"front: {name}: {value}")
        return value

    def __getattr__(self, name):
        return lambda *args, **kwargs: self._call(name, *args, **kwargs)

    @property
    def ticks_sent(self):
        return self._call("ticks_sent")

    def stop(self):
        with self._lock:
            self._conn.send(None)
        self.process.join(30)


class FeedPlace:
    """Where the owner stands in the random-walk feed. The feed sends the instruments in turn, and
    each tick's clock moves half a second per round from 09:00:00, so a pushed quote tells which
    tick of the feed it was. The backlog is then the ticks sent after the last one pushed, which a
    tick the session drops on purpose does not inflate: while the trading session is logged out (a
    re-login after a drop) its tick worker discards what comes, and those ticks are never pushed."""

    ROUND = 86_400_000 // 500  # rounds in a day of the feed's clock

    def __init__(self, ids, sent0):
        self.place = {iid: k for k, iid in enumerate(ids)}
        self.n = len(ids)
        self.sent0 = sent0  # the front's count of ticks sent before the feed started
        self.top = 0  # the latest round pushed
        self.upto = 0  # ticks of the feed up to and with the last one pushed
        self.pushed = 0  # feed ticks pushed

    def __call__(self, push):
        q = push.get("quote") if isinstance(push, dict) else None
        k = self.place.get(q.get("InstrumentID")) if isinstance(q, dict) else None
        if k is None:
            return
        try:
            h, m, sec = (int(x) for x in str(q.get("UpdateTime")).split(":"))
            ms = ((h * 3600 + m * 60 + sec) * 1000 + int(q.get("UpdateMillisec") or 0) - 9 * 3_600_000) % 86_400_000
        except (TypeError, ValueError):
            return
        # The round nearest the latest one pushed that has this clock time (the clock goes round
        # every day of it); a quote from before the feed (a snapshot) lands before round 0.
        rnd = ms // 500
        rnd += self.ROUND * round((self.top - rnd) / self.ROUND)
        if rnd < 0:
            return
        self.top = max(self.top, rnd)
        self.pushed += 1
        self.upto = max(self.upto, rnd * self.n + k + 1)

    def backlog(self, ticks_sent):
        """Ticks sent after the last one pushed to the owner."""
        return ticks_sent - self.sent0 - self.upto

    def never_pushed(self):
        """Ticks before the last one pushed that were not pushed (dropped while logged out, or as
        repeats)."""
        return self.upto - self.pushed


def queries_waiting(td) -> int:
    """The session's queries queued and not yet sent (a sent one is marked on the road)."""
    return sum(1 for r in list(td._ReqID.values())
               if isinstance(r, dict) and r.get("reqfunc") == "ReqQry" and "on_road" not in r)


def scenario(count: int, order_rate: float) -> dict:
    """The demo account with `count` rb contracts of its own to quote and trade (rates by product)."""
    sc = json.loads((REPO / "data" / "sim" / "demo.json").read_text(encoding="utf-8"))
    base = next(i for i in sc["instruments"] if i["InstrumentID"] == "rb2505")
    depth = next(d for d in sc["depth"] if d["InstrumentID"] == "rb2505")
    ids = [f"rb{2600 + n:04d}" for n in range(count)]
    for iid in ids:
        sc["instruments"].append({**copy.deepcopy(base), "InstrumentID": iid, "InstrumentName": iid})
        sc["depth"].append({**copy.deepcopy(depth), "InstrumentID": iid})
    sc["ticks"] = None
    # The session takes its request limits from the front it logs in to (a limit of 0 would read as
    # one request a second): the packet limit is set above the soak's order rate, so the flow is
    # the soak's own; queries keep the demo front's limit.
    sc["ftd_pkg_freq"] = int(4 * order_rate) + 1
    return sc, ids


class Orders(threading.Thread):
    """Inserts and cancels at `rate` actions per second until `stop` is set: a working order is
    cancelled when five are out; otherwise an order, closing what is held today first so the
    margin stays bounded. One order in five is priced to meet the market; the others rest well
    behind it until they are cancelled."""

    def __init__(self, td, ids, rate, stop):
        super().__init__(name="soak-orders", daemon=True)
        self.td, self.ids, self.rate, self.stop = td, ids, rate, stop
        self.sent = self.cancels = self.refused = self.offline = 0
        # When each order and cancel went out, and how long each call took: plain numbers in arrays,
        # so that the floats the bench keeps for each order are not counted as the session's memory.
        self.sent_at, self.cancelled_at = array.array("d"), array.array("d")
        self.working = []
        self.waits = array.array("d")  # seconds each insert or cancel took to be answered
        self.started = array.array("d")  # when each of them started
        self.rng = random.Random(7)

    def run(self):
        step = 1.0 / self.rate
        nxt = time.monotonic()
        while not self.stop.is_set():
            nxt += step
            t0 = time.monotonic()
            self.act()
            self.waits.append(time.monotonic() - t0)
            self.started.append(t0)
            self.stop.wait(max(0.0, nxt - time.monotonic()))

    def act(self):
        td = self.td
        self.working = [o for o in self.working
                        if td._OrderDict.get(o, {}).get("OrderStatus") in ("a", "1", "3")]
        if len(self.working) >= 5:
            oid = self.working.pop(0)
            answer = td.cancel_order({"order_id": oid, "OrderMemo": "soak"})
            if isinstance(answer, dict):
                self.cancels += 1
                self.cancelled_at.append(time.monotonic())
            return
        if not td._is_login:  # the login chain after a drop is under way
            self.offline += 1
            return
        iid = self.rng.choice(self.ids)
        quote = td._Quote.get(iid)
        if not quote:
            return
        pos = td.get_position(iid) or {}
        if (pos.get("pos_long_today") or 0) - (pos.get("long_frozen_today") or 0) > 0:
            direction, offset = "Sell", "CloseToday"
        elif (pos.get("pos_short_today") or 0) - (pos.get("short_frozen_today") or 0) > 0:
            direction, offset = "Buy", "CloseToday"
        else:
            direction, offset = self.rng.choice(("Buy", "Sell")), "Open"
        sign = 1 if direction == "Buy" else -1
        ticks = self.rng.choice((0.0, 1.0)) if self.rng.random() < 0.2 else -self.rng.choice((20.0, 30.0, 40.0))
        price = quote["LastPrice"] + sign * ticks
        answer = td.insert_order({"InstrumentID": iid, "ExchangeID": "SHFE", "LimitPrice": price, "Volume": 1,
                                  "Direction": direction, "Offset": offset, "avoid_self_trade": False,
                                  "HedgeFlag": "1", "advanced": None, "OrderMemo": "soak"})
        if isinstance(answer, dict):
            self.sent += 1
            self.sent_at.append(time.monotonic())
            self.working.extend(answer)
        else:
            self.refused += 1


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--minutes", type=float, default=9.0)
    ap.add_argument("--tick-rate", type=int, default=20000)
    ap.add_argument("--instruments", type=int, default=50)
    ap.add_argument("--order-rate", type=float, default=50.0)
    ap.add_argument("--drop-every", type=float, default=240.0)
    ap.add_argument("--max-orders", type=int, default=0,
                    help="end the run once this many orders went out (0: run the minutes)")
    ap.add_argument("--traded", type=int, default=5,
                    help="how many of the instruments the orders go to (each new one costs two rate queries)")
    ap.add_argument("--owner-queries", type=float, default=0.0,
                    help="seconds between the owner's whole order and trade queries, in turn (0: none)")
    ap.add_argument("--replay", action="store_true",
                    help="private topic from the start of the day: each re-login gets the day's returns again")
    args = ap.parse_args(argv)

    from tarvesk.libs import vantrel

    if not hasattr(vantrel.TraderApi, "insert_order"):
        print("soak: this build has no live order entry", file=sys.stderr)
        return 2
    sc, ids = scenario(args.instruments, args.order_rate)
    folder = tempfile.mkdtemp(prefix="tarvesk-soak-")
    sim = RemoteFront(sc)
    threads_before = {t.ident for t in threading.enumerate()}
    # The order gates let the soak's own rate through (the front's limits replace the session's
    # and query limits at each login).
    gate = {"Session": 6, "ReqQry": 1, "OrderInsert": 2 * args.order_rate,
            "OrderAction": 2 * args.order_rate, "order_exe": 10, "ex_order_exe": 10}
    topic = {}
    if args.replay:
        from tarvesk.libs.vantrel import tdapi

        topic = {"PrivateTopic": tdapi.THOST_TERT_RESTART}
    owner = Owner(sim, folder, md=True, keep_pushes=False, _FTDmaxsize=gate, **topic)
    td = owner.td
    owner.subs.put({"Subscribe": ids})
    wait_until(lambda: all(sim.subscribers(i) for i in ids), 30)
    interval = args.instruments / max(args.tick_rate, 1)  # one round of the instruments per interval
    feed = None
    if args.tick_rate > 0:
        owner.take()  # the quotes from before the feed
        feed = owner.on_quote = FeedPlace(ids, sim.ticks_sent)
        sim.random_walk(ids, interval=interval, seed=11)
    else:
        # Orders alone: one quote per instrument, so that the orders have a price to go by.
        for iid in ids:
            sim.push_tick({"InstrumentID": iid, "LastPrice": 3310.0, "Volume": 100, "BidPrice1": 3309.0,
                           "BidVolume1": 5, "AskPrice1": 3311.0, "AskVolume1": 5})
        wait_until(lambda: (owner.take(), all(i in td._Quote for i in ids))[1], 30)
    print(f"soak: {args.minutes:g} min, {args.tick_rate} ticks/s over {args.instruments} instruments, "
          f"{args.order_rate:g} orders+cancels/s, trading front dropped every {args.drop_every:g} s")
    print("baseline: the simulated front's own books (orders, trades, lots, positions, account) at the end")

    stop = threading.Event()
    orders = Orders(td, ids[:args.traded], args.order_rate, stop)
    orders.start()
    started = time.monotonic()
    end = started + args.minutes * 60
    next_drop = started + args.drop_every
    rss_1min = front_1min = books_1min = behind_1min = None
    drops = 0
    dropped_at = []
    ticks0 = sim.ticks_sent
    next_minute = started + 60
    rss_1000 = None  # resident memory and books once the first 1,000 orders went out
    minute_backlogs = []
    relogin = None  # what is watched from a drop of the trading front until 30 s after it
    next_query, queries = started + (args.owner_queries or float("inf")), 0
    while time.monotonic() < end:
        owner.take(timeout=0.05)
        now = time.monotonic()
        if now >= next_query:
            queries += 1
            # The owner's own whole query, asked as a strategy asks it (the command channel takes
            # the session's method names only).
            td.sendreq(("ReqQryOrder", "ReqQryTrade")[queries % 2], {})
            next_query += args.owner_queries
        if rss_1000 is None and orders.sent >= 1000:
            rss_1000 = rss_mb(), orders.sent, heap_split()
        if args.max_orders and orders.sent >= args.max_orders:
            break
        if relogin is not None:  # a drop's window: the re-login and the first 30 s after it
            behind = feed.backlog(sim.ticks_sent)
            relogin["peak"] = max(relogin["peak"], behind)
            if relogin["back"] is None and td._is_login and now - relogin["at"] > 0.5:
                relogin["back"] = now - relogin["at"]
            if now - relogin["at"] >= 30:
                print(f"drop {drops}: logged in again after {relogin['back'] or float('nan'):.1f} s; ticks "
                      f"dropped meanwhile {feed.never_pushed() - relogin['skipped']}; backlog {relogin['before']} "
                      f"before, at most {relogin['peak']} in the 30 s after, {behind} then", flush=True)
                relogin = None
        if now >= next_minute:
            next_minute += 60
            if feed is not None:
                ticks_line = (f"ticks not yet pushed to the owner {feed.backlog(sim.ticks_sent)} (never pushed, "
                              f"dropped while logged out: {feed.never_pushed()})")
            else:
                ticks_line = "no tick feed"
            if feed is not None:
                minute_backlogs.append(feed.backlog(sim.ticks_sent))
            print(f"minute {round((now - started) / 60)}: {ticks_line}, queries queued and not sent "
                  f"{queries_waiting(td)}, orders sent {orders.sent}, RSS {rss_mb():.1f} MB", flush=True)
        if rss_1min is None and now - started >= 60:
            rss_1min, front_1min = rss_mb(), rss_mb(sim.process.pid)
            books_1min = len(td._OrderDict), len(td._ReqID)
            behind_1min = feed.backlog(sim.ticks_sent) if feed is not None else None
        if now >= next_drop:
            if feed is not None and relogin is None:
                relogin = {"at": now, "peak": 0, "back": None, "skipped": feed.never_pushed(),
                           "before": feed.backlog(sim.ticks_sent)}
            sim.drop_connections(td=True, md=False)
            dropped_at.append(now)
            drops += 1
            next_drop += args.drop_every
    stop.set()
    # The owner goes on reading while the order thread ends (an order call may be under way): the
    # pushes of a tick feed that nobody takes would pile up in the owner's channel meanwhile.
    join_end = time.monotonic() + 60
    while orders.is_alive() and time.monotonic() < join_end:
        owner.take(timeout=0.05)
        orders.join(0.05)
    # The session's memory as the flow ends, before this bench reads the front's books and its own
    # to compare them (what that reading allocates is the bench's, not the session's).
    rss_end, heap_end = rss_mb(), heap_split()
    ticks = sim.ticks_sent - ticks0
    sim.stop_feed()
    # Ticks the front sent after the last one pushed to the owner: a backlog between the front and
    # the owner.
    owner.take()
    behind_end = feed.backlog(sim.ticks_sent) if feed is not None else None
    elapsed = time.monotonic() - started
    # Working orders are cancelled, then the books are given time to take the last returns.
    for oid in list(orders.working):
        if td._OrderDict.get(oid, {}).get("OrderStatus") in ("a", "1", "3"):
            td.cancel_order({"order_id": oid, "OrderMemo": "soak"})
    wait_until(lambda: (owner.take(), book_mismatches(td, sim) == [])[1], 30)
    mismatches = book_mismatches(td, sim)
    front_trades = {(t["ExchangeID"], t["TradeID"].strip()) for t in sim.book("trades")}
    front_orders = {(o["FrontID"], o["SessionID"], int(str(o["OrderRef"]).strip())) for o in sim.book("orders")}
    my_trades = {(t["ExchangeID"], str(t["TradeID"]).strip()) for t in list(td._TradeDict.values())}
    my_orders = {tuple(int(x) for x in k.split("_")) for k in list(td._OrderDict)}
    lost = len(front_trades - my_trades) + len(front_orders - my_orders)
    front_end = rss_mb(sim.process.pid)
    books_end = len(td._OrderDict), len(td._ReqID)
    alive = owner.stop()
    time.sleep(0.5)
    leftover = [t.name for t in threading.enumerate() if t.ident not in threads_before and t.is_alive()]
    sim.stop()
    shutil.rmtree(folder, ignore_errors=True)

    growth = (rss_end - rss_1min) / rss_1min * 100 if rss_1min else float("nan")
    # The stretches between the drops (the start and the end bound the first and the last).
    bounds = [started] + dropped_at + [started + elapsed]
    stretches = [(sum(a <= t < b for t in orders.sent_at), sum(a <= t < b for t in orders.cancelled_at))
                 for a, b in zip(bounds, bounds[1:])]
    print(f"ran {elapsed:.0f} s: {ticks} ticks sent ({ticks / elapsed:,.0f}/s), {drops} drops of the trading front")
    print(f"orders sent: {orders.sent} (refused before sending: {orders.refused}), cancels sent: {orders.cancels}, "
          f"order slots skipped while the session logged in again: {orders.offline}")
    print("orders/cancels sent between drops: " + ", ".join(f"{o}/{c}" for o, c in stretches))
    waits = sorted(orders.waits) or [float("nan")]
    print(f"order/cancel call: median {waits[len(waits) // 2] * 1e3:.1f} ms, "
          f"p99 {waits[int(len(waits) * 0.99)] * 1e3:.1f} ms, max {waits[-1] * 1e3:.0f} ms")
    slowest = sorted(range(len(orders.waits)), key=lambda k: -orders.waits[k])[:5]
    print("slowest calls (started, s after the last drop): " + ", ".join(
        f"{orders.waits[k] * 1e3:.0f} ms ({orders.started[k] - max([started] + [d for d in dropped_at if d <= orders.started[k]]):.1f})"
        for k in slowest) + (f"; owner's whole queries asked: {queries}" if queries else ""))
    print(f"fills booked: {len(my_trades)} (front: {len(front_trades)})")
    print(f"returns lost: {lost}")
    print(f"ticks sent but not yet pushed to the owner: {behind_1min} at one minute, {behind_end} when the feed "
          f"stopped" + (f"; never pushed (dropped while the trading session was logged out): {feed.never_pushed()}"
                        if feed is not None else ""))
    print(f"book mismatches against the front: {len(mismatches)}")
    for line in mismatches[:10]:
        print("   ", line)
    print(f"RSS at one minute: {rss_1min or float('nan'):.1f} MB, at the end: {rss_end:.1f} MB "
          f"(growth {growth:+.1f}%); the simulated fronts' process: {front_1min or float('nan'):.1f} MB, "
          f"{front_end:.1f} MB")
    if rss_1min:
        orders_added, requests_added = books_end[0] - books_1min[0], books_end[1] - books_1min[1]
        print(f"the day's books meanwhile: +{orders_added} orders (now {books_end[0]}), +{requests_added} "
              f"request records (now {books_end[1]}); "
              f"{(rss_end - rss_1min) * 1024 / max(orders_added, 1):.1f} KB of growth per order added")
    per_order = None
    if rss_1000 is not None and orders.sent > rss_1000[1]:
        per_order = (rss_end - rss_1000[0]) * 1024 * 1024 / (orders.sent - rss_1000[1])
        print(f"resident memory per order after the first 1,000: {per_order:,.0f} bytes "
              f"({rss_1000[0]:.1f} MB at order {rss_1000[1]}, {rss_end:.1f} MB at order {orders.sent}; "
              f"target <= 5,120)")
        n = orders.sent - rss_1000[1]
        (used0, free0, blocks0), (used1, free1, blocks1) = rss_1000[2], heap_end
        print(f"  of which, per order: C heap in use {(used1 - used0) / n:,.0f} bytes, C heap free but kept "
              f"{(free1 - free0) / n:,.0f} bytes, interpreter objects {(blocks1 - blocks0) / n:,.1f} blocks")
    print(f"session threads alive after shutdown: {len(alive)} {alive if alive else ''}; "
          f"other threads left: {leftover}")
    flow_ok = orders.sent >= 2000 and orders.cancels >= 1000
    memory_ok = per_order <= 5120 if per_order is not None else True
    ticks_ok = not minute_backlogs or minute_backlogs[-1] < 2000 or minute_backlogs[-1] <= 2 * max(minute_backlogs[0], 1)
    print(f"verdict: memory per order {'ok' if memory_ok else 'OVER 5,120 bytes'}; tick backlog "
          f"{'ok' if ticks_ok else 'GROWS'} (minutes: {', '.join(str(b) for b in minute_backlogs)})")
    if not flow_ok:
        print("too little order flow: fewer than 2,000 orders or 1,000 cancels went out")
    ok = lost == 0 and not mismatches and not alive and memory_ok and ticks_ok and flow_ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
