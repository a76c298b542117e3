"""insert_order while the session's own account and position refreshes are due: orders at a steady
pace, each cancelled five orders later, against the simulated front with its own packet limits, and,
as the baseline in the same run, the same orders against the front with its packet limits lifted
(100,000 a second and in flight), where no request of the session ever waits for the budget.
Every settled order asks for the account and the position; those refreshes share the front's
packet budget with the orders and cancels, which must not wait behind them. Two budgets: the demo
front's own (100 packets a second, 10 queries in flight) at 40 orders and 40 cancels a second, and
a 6-a-second budget at 2 orders and 2 cancels a second. Prints the call's median, p90, p99 and max
for each, and the p99 ratio to the lifted run.

    python bench/order_queries.py [--runs 1] [--orders 300] [--small-orders 40]

Loopback only.
"""
from __future__ import annotations

import argparse
import json
import pathlib
import shutil
import statistics
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "faults"))

from fault_kit import Owner, wait_until  # noqa: E402

LIFTED = 100000


def scenario(pkg_freq: int | None, max_pending: int | None) -> dict:
    sc = json.loads((REPO / "data" / "sim" / "demo.json").read_text(encoding="utf-8"))
    if pkg_freq is not None:
        sc["ftd_pkg_freq"] = pkg_freq  # the session takes one less as its "Session" budget
    if max_pending is not None:
        sc["max_pending"] = max_pending
    return sc


def run(sc: dict, rate: float, orders: int) -> list[float]:
    from tarvesk.simfront import SimFront

    sim = SimFront(sc).start()
    folder = tempfile.mkdtemp(prefix="tarvesk-order-queries-")
    # The front's own limits replace "Session" and "ReqQry" at the login; the orders' own kinds are
    # not held here, so the budget the orders share with the refreshes is the front's.
    gate = {"Session": LIFTED, "ReqQry": 1, "OrderInsert": LIFTED, "OrderAction": LIFTED,
            "order_exe": 10, "ex_order_exe": 10}
    owner = Owner(sim, folder, _FTDmaxsize=gate)
    td = owner.td
    try:
        td._Quote["rb2505"] = td.get_quote({"InstrumentID": "rb2505"})
        order = {"InstrumentID": "rb2505", "ExchangeID": "SHFE", "LimitPrice": 3036.0, "Volume": 1,
                 "Direction": "Buy", "Offset": "Open", "avoid_self_trade": False, "HedgeFlag": "1",
                 "advanced": None, "OrderMemo": "bench"}
        waits, working = [], []

        def cancel(oid):
            wait_until(lambda: td._OrderDict[oid]["OrderStatus"] in ("3", "5"), 10, 0.0005)
            td.cancel_order({"order_id": oid, "OrderMemo": "bench"})

        # One order and its cancel first, out of the count: the first returns after the login are
        # booked a while later, and the run starts with the last second's budget free.
        (first,) = td.insert_order(dict(order))
        cancel(first)
        wait_until(lambda: td._OrderDict[first]["OrderStatus"] == "5", 10)
        time.sleep(1.1)
        due = time.perf_counter()
        for _ in range(orders):
            # A steady pace: an order that comes late does not bring the next ones forward.
            due = max(due + 1 / rate, time.perf_counter())
            pause = due - time.perf_counter()
            if pause > 0:
                time.sleep(pause)
            t0 = time.perf_counter()
            answer = td.insert_order(dict(order))
            waits.append(time.perf_counter() - t0)
            if not isinstance(answer, dict):
                raise RuntimeError(f"order refused: {answer}")
            working.extend(answer)
            if len(working) > 5:
                cancel(working.pop(0))
        for oid in working:
            cancel(oid)
        return waits
    finally:
        owner.stop()
        sim.stop()
        shutil.rmtree(folder, ignore_errors=True)


def figures(waits: list[float]) -> tuple[float, float, float, float]:
    w = sorted(waits)
    q = statistics.quantiles(w, n=100, method="inclusive")
    return statistics.median(w) * 1e3, q[89] * 1e3, q[98] * 1e3, w[-1] * 1e3


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--orders", type=int, default=300, help="orders at the demo front's limits")
    ap.add_argument("--small-orders", type=int, default=40, help="orders in the 6/s budget")
    args = ap.parse_args(argv)
    cases = [("demo front (100/s, 10 in flight), 40 orders/s", 100, 10, 40.0, args.orders),
             ("6/s budget, 2 orders/s", 7, 10, 2.0, args.small_orders)]
    print("baseline: the same orders at the same pace against the front with its packet limits "
          "lifted (100,000/s and in flight), in this run")
    for name, pkg, pending, rate, orders in cases:
        best = {}
        for n in range(args.runs):
            for label, sc in (("lifted", scenario(LIFTED, LIFTED)), ("front", scenario(pkg, pending))):
                f = figures(run(sc, rate, orders))
                print(f"{name}, run {n + 1}, {label} limits: insert_order median {f[0]:.2f} ms, "
                      f"p90 {f[1]:.2f} ms, p99 {f[2]:.2f} ms, max {f[3]:.1f} ms", flush=True)
                if label not in best or f[2] < best[label][2]:
                    best[label] = f
        print(f"{name}: p99 at the front's limits over p99 lifted (best runs): "
              f"{best['front'][2] / best['lifted'][2]:.2f}x "
              f"({best['front'][2]:.2f} ms vs {best['lifted'][2]:.2f} ms)", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
