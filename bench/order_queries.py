"""insert_order while the session's own queries queue: 300 back-to-back orders, each cancelled five
orders later, against the simulated front with a query limit of 100 a second and, as the baseline in
the same run, of 1,000 a second (where the session's account and position queries never wait).
Every settled order asks for the account and the position; an order call must not wait behind
them. Prints the call's median, p90, p99 and max for both limits and the p99 ratio.

    python bench/order_queries.py [--orders 300] [--runs 1]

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


def scenario(qry_freq: int) -> dict:
    sc = json.loads((REPO / "data" / "sim" / "demo.json").read_text(encoding="utf-8"))
    sc["qry_freq"] = qry_freq
    sc["ftd_pkg_freq"] = 100000  # orders and cancels are not held by the packet limit
    sc["max_pending"] = 100000
    return sc


def run(qry_freq: int, orders: int) -> list[float]:
    from tarvesk.simfront import SimFront

    sim = SimFront(scenario(qry_freq)).start()
    folder = tempfile.mkdtemp(prefix="tarvesk-order-queries-")
    gate = {"Session": 100000, "ReqQry": 1, "OrderInsert": 100000, "OrderAction": 100000,
            "order_exe": 10, "ex_order_exe": 10}
    owner = Owner(sim, folder, _FTDmaxsize=gate)
    td = owner.td
    try:
        td._Quote["rb2505"] = td.get_quote({"InstrumentID": "rb2505"})
        order = {"InstrumentID": "rb2505", "ExchangeID": "SHFE", "LimitPrice": 3036.0, "Volume": 1,
                 "Direction": "Buy", "Offset": "Open", "avoid_self_trade": False, "HedgeFlag": "1",
                 "advanced": None, "OrderMemo": "bench"}
        waits, working = [], []
        for _ in range(orders):
            t0 = time.perf_counter()
            answer = td.insert_order(dict(order))
            waits.append(time.perf_counter() - t0)
            if not isinstance(answer, dict):
                raise RuntimeError(f"order refused: {answer}")
            working.extend(answer)
            if len(working) > 5:
                oid = working.pop(0)
                wait_until(lambda: td._OrderDict[oid]["OrderStatus"] in ("3", "5"), 10, 0.0005)
                td.cancel_order({"order_id": oid, "OrderMemo": "bench"})
        for oid in working:
            wait_until(lambda: td._OrderDict[oid]["OrderStatus"] in ("3", "5"), 10)
            td.cancel_order({"order_id": oid, "OrderMemo": "bench"})
        return waits
    finally:
        owner.stop()
        sim.stop()
        shutil.rmtree(folder, ignore_errors=True)


def figures(waits: list[float]) -> tuple[float, float, float, float]:
    w = sorted(waits)
    q = statistics.quantiles(w, n=100)
    return statistics.median(w) * 1e3, q[89] * 1e3, q[98] * 1e3, w[-1] * 1e3


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--orders", type=int, default=300)
    ap.add_argument("--runs", type=int, default=1)
    args = ap.parse_args(argv)
    print("baseline: the same orders against a front whose query limit is 1,000 a second, in this run")
    best = {}
    for n in range(args.runs):
        for qry in (1000, 100):
            f = figures(run(qry, args.orders))
            print(f"run {n + 1}, query limit {qry}/s: insert_order median {f[0]:.2f} ms, p90 {f[1]:.2f} ms, "
                  f"p99 {f[2]:.2f} ms, max {f[3]:.1f} ms", flush=True)
            if qry not in best or f[2] < best[qry][2]:
                best[qry] = f
    print(f"p99 at 100/s over p99 at 1,000/s (best runs): {best[100][2] / best[1000][2]:.2f}x "
          f"({best[100][2]:.2f} ms vs {best[1000][2]:.2f} ms)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
