"""insert_order and cancel_order while the session books the owner's whole trade answer: the simulated
front holds N fills of the day (20,000 by default); the owner asks for the whole trade book
(ReqQryTrade) and, while its answer arrives and is booked, places an order every 10 ms and cancels
it at once. Prints the median and max of each call during the answer against the same calls with no
answer in flight, in the same run (the baseline: the call's time when nothing else is booked), and
how long the answer took from the ask to the owner's trade push. Rounds repeat the ask. With
--no-quote the order's instrument has no quote in the book, so each order asks the broker for its
snapshot, whose answer comes behind the trade answer.

With --burst N, the same calls while the session books a burst of returns instead: N orders rest
at the front (their own returns booked first), then one tick fills them all at once, and the
front sends an order return and a trade return for each, one after another. Prints the calls
during the burst against the same calls with nothing booked, the longest wait of a thread of the
owner that only asks for the interpreter every millisecond, and the burst's booking time: from
the tick to the books holding every fill (each order traded, its trade booked, the position and
the account's commission and margin as the front's books have them). With --no-saves the session
writes none of its CSV files (its writer only takes the requests off its channel): what the burst
costs the owner's thread without them.

    python bench/order_during_answer.py [--trades 20000] [--rounds 3] [--quiet 50] [--no-quote]
    python bench/order_during_answer.py --burst 7000 [--no-saves]

Loopback only.
"""
from __future__ import annotations

import argparse
import pathlib
import shutil
import statistics
import sys
import tempfile
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "faults"))

from fault_kit import LIFTED, Owner, day_of_fills, wait_until  # noqa: E402


ORDER = {"InstrumentID": "rb2505", "ExchangeID": "SHFE", "LimitPrice": 3036.0, "Volume": 1,
         "Direction": "Buy", "Offset": "Open", "avoid_self_trade": False, "HedgeFlag": "1",
         "advanced": None, "OrderMemo": "bench"}


def without_saves():
    """The session with a CSV writer that only takes the requests off its channel."""
    from tarvesk.libs import vantrel

    class NoSaves(vantrel.TraderApi):
        def _save_data(self):
            while self._save_data_queue.get() != "exception":
                pass

    return NoSaves


def one_order(td, inserts, cancels, starts=None):
    t0 = time.perf_counter()
    if starts is not None:
        starts.append(t0)
    answer = td.insert_order(dict(ORDER))
    t1 = time.perf_counter()
    if not isinstance(answer, dict):
        raise RuntimeError(f"order refused: {answer}")
    (oid,) = answer
    td.cancel_order({"order_id": oid, "OrderMemo": "bench"})
    t2 = time.perf_counter()
    inserts.append(t1 - t0)
    cancels.append(t2 - t1)


def figures(xs):
    return f"median {statistics.median(xs) * 1e3:8.2f} ms   max {max(xs) * 1e3:9.2f} ms   ({len(xs)} calls)"


def longest_wait(stop: threading.Event, out: list) -> None:
    """A thread of the owner that asks for the interpreter every millisecond: its longest wait."""
    longest = 0.0
    while not stop.is_set():
        t0 = time.perf_counter()
        time.sleep(0.001)
        longest = max(longest, time.perf_counter() - t0 - 0.001)
    out.append(longest)


def burst(args, sim, owner) -> int:
    """--burst: the calls while a burst of fills is booked (see the module's text)."""
    td = owner.td
    resting = dict(ORDER, LimitPrice=3100.0)
    for k in range(args.burst):
        if not isinstance(td.insert_order(dict(resting)), dict):
            raise RuntimeError("a resting order was refused")
        if k % 200 == 0:
            owner.take()
    ids = [oid for oid, o in list(td._OrderDict.items()) if o.get("LimitPrice") == 3100.0]
    # the burst starts with the resting orders' own returns booked
    if not wait_until(lambda: (owner.take(), all(td._OrderDict[i].get("OrderStatus") == "3"
                                                  for i in ids))[1], 600):
        raise RuntimeError("the resting orders were not booked")
    trades = len(td._TradeDict)
    quiet_in, quiet_out = [], []
    for _ in range(args.quiet):
        one_order(td, quiet_in, quiet_out)
        owner.take()

    def current():
        """The position and the account hold every fill: as the front's books say."""
        user = sim.user_id
        lots = sum(p["Position"] for p in sim.book("positions") if p.get("InvestorID", user) == user
                   and p["InstrumentID"] == "rb2505" and p["PosiDirection"] == "2")
        front = next(a for a in sim.book("accounts") if a["AccountID"] == user)
        with td.data_lock:
            mine = (td._Position.get("rb2505") or {}).get("pos_long")
            account = {k: td._AccountDict.get(k) for k in ("Commission", "CurrMargin")}
        return mine == lots and all(abs((account[k] or 0) - front[k]) < 1e-6 * max(1.0, abs(front[k]))
                                    for k in account)

    def booked():
        return (len(td._TradeDict) >= trades + len(ids) and
                all(td._OrderDict[i].get("OrderStatus") == "0" for i in ids) and current())

    stop, waits = threading.Event(), []
    pulse = threading.Thread(target=longest_wait, args=(stop, waits))
    busy_in, busy_out = [], []
    t0 = time.perf_counter()
    sim.push_tick({"InstrumentID": "rb2505", "LastPrice": 3100.0, "Volume": len(ids),
                   "AskPrice1": 3100.0, "AskVolume1": len(ids), "BidPrice1": 3099.0,
                   "BidVolume1": 5, "UpperLimitPrice": 3564.0, "LowerLimitPrice": 3036.0})
    # from the tick's push on: a front built before it matched the tick holding the interpreter,
    # which is the bench's wait, not the session's
    pulse.start()
    while not booked():
        time.sleep(args.every / 1e3)
        owner.take()
        if not args.calls or len(busy_in) < args.calls:
            one_order(td, busy_in, busy_out)
    took = time.perf_counter() - t0
    stop.set()
    pulse.join()
    print(f"{len(ids)} resting orders filled at once by one tick: {len(ids)} order and "
          f"{len(ids)} trade returns, an order every {args.every:g} ms while they are booked")
    print(f"  burst, tick to the books holding every fill (orders, trades, the position and the "
          f"account as the front's): {took * 1e3:.0f} ms")
    print(f"  longest wait of an owner's thread asking every ms: {waits[0] * 1e3:.1f} ms")
    print(f"  insert_order during the burst   {figures(busy_in)}")
    print(f"  insert_order, no burst          {figures(quiet_in)}")
    print(f"  cancel_order during the burst   {figures(busy_out)}")
    print(f"  cancel_order, no burst          {figures(quiet_out)}")
    print("baseline: the same calls in the same run with no burst in flight")
    return 0


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--trades", type=int, default=20000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--quiet", type=int, default=50, help="calls with no answer in flight")
    ap.add_argument("--every", type=float, default=10.0, help="ms between the calls")
    ap.add_argument("--front-limits", action="store_true",
                    help="keep the demo front's packet limits and the session's own budget")
    ap.add_argument("--calls", type=int, default=0, help="at most this many calls an answer (0: no limit)")
    ap.add_argument("--burst", type=int, default=0,
                    help="orders filled at once: the calls during that burst of returns instead")
    ap.add_argument("--no-quote", action="store_true",
                    help="no quote of the order's instrument in the book: each order asks for its snapshot")
    ap.add_argument("--no-saves", action="store_true", help="the session writes none of its CSV files")
    args = ap.parse_args(argv)

    from tarvesk.simfront import SimFront

    sim = SimFront(day_of_fills(0 if args.burst else args.trades, not args.front_limits)).start()
    folder = tempfile.mkdtemp(prefix="tarvesk-order-during-answer-")
    gate = {"Session": LIFTED, "ReqQry": LIFTED, "OrderInsert": LIFTED, "OrderAction": LIFTED,
            "order_exe": LIFTED, "ex_order_exe": LIFTED}
    limits = {} if args.front_limits else {"_FTDmaxsize": gate}
    owner = Owner(sim, folder, login_timeout=600, keep_pushes=False,
                  session_class=without_saves() if args.no_saves else None, **limits)
    td = owner.td
    try:
        if not args.no_quote:
            td._Quote["rb2505"] = td.get_quote({"InstrumentID": "rb2505"})
        # the first call warms the rates and the position up, out of the count
        one_order(td, [], [])
        if args.burst:
            return burst(args, sim, owner)
        quiet_in, quiet_out = [], []
        for _ in range(args.quiet):
            one_order(td, quiet_in, quiet_out)
            owner.take()
        busy_in, busy_out, spans, slowest = [], [], [], []
        for _ in range(args.rounds):
            wait_until(lambda: (owner.take(), td._sendOnRspqueue.empty())[1], 60)
            pushed = threading.Event()

            def read_pushes():
                # the owner's reader: the answer ends for it when the whole trade book is pushed (a
                # fill's push holds its one trade)
                while not pushed.is_set():
                    item = owner.rtn.get()
                    if isinstance(item, dict) and len(item.get("trade", ())) >= args.trades:
                        pushed.set()

            reader = threading.Thread(target=read_pushes)
            reader.start()
            t0 = time.perf_counter()
            td.sendreq("ReqQryTrade", {})
            starts, first = [], len(busy_in)
            while not pushed.is_set():
                time.sleep(args.every / 1e3)
                if pushed.is_set():
                    break
                if args.calls and len(starts) >= args.calls:
                    continue
                one_order(td, busy_in, busy_out, starts)
            spans.append(time.perf_counter() - t0)
            if starts:
                k = max(range(len(starts)), key=lambda j: busy_in[first + j] + busy_out[first + j])
                slowest.append((starts[k] - t0, busy_in[first + k] + busy_out[first + k]))
            reader.join()
        print(f"{args.trades} fills of the day at the front; the owner's whole ReqQryTrade, "
              f"{args.rounds} rounds, an order every {args.every:g} ms while its answer is booked"
              + (", the order's instrument without a quote (each order asks for its snapshot)"
                 if args.no_quote else ""))
        print(f"  answer, ask to the owner's trade push: "
              f"{', '.join(f'{s * 1e3:.0f} ms' for s in spans)}")
        print("  slowest insert and cancel of each round, started at (after the ask): " +
              ", ".join(f"{at * 1e3:.0f} ms ({took * 1e3:.0f} ms)" for at, took in slowest))
        print(f"  insert_order during the answer  {figures(busy_in)}")
        print(f"  insert_order, no answer         {figures(quiet_in)}")
        print(f"  cancel_order during the answer  {figures(busy_out)}")
        print(f"  cancel_order, no answer         {figures(quiet_out)}")
        print(f"  max during the answer over the median with none: insert "
              f"{max(busy_in) / statistics.median(quiet_in):.1f}x, cancel "
              f"{max(busy_out) / statistics.median(quiet_out):.1f}x")
        print("baseline: the same calls in the same run with no answer in flight")
        return 0
    finally:
        owner.stop()
        sim.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
