"""Closes on DCE and GFEX, combines and splits against the simulated front: after every step the
session's books equal the front's (orders, trades, lots, leg records, positions), and the close
profit the session's lots carry, which its account sums after a booking pass, equals the front's.

Where the two sides book a close's profit on different lots of one instrument (the session's
first-open-first-close pass counts TimeFirstVolume, which a combine leaves on the single lot, while
the front books on the lot whose volume it takes), the sums per instrument are compared. The cases
open every lot of an instrument at one price, so those sums do not depend on which lot took it.
"""
import json
import os
import pathlib
import sys

import pytest

from tarvesk.simfront import SimFront

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "faults"))
from fault_kit import Owner, book_mismatches, wait_until  # noqa: E402

DEMO = os.path.join(os.path.dirname(__file__), "..", "..", "..", "data", "sim", "demo.json")

# product -> (exchange, near month, far months, tick, multiplier, book of the near month)
PRODUCTS = {"m": ("DCE", "m2505", ("m2509", "m2601"), 1.0),
            "si": ("GFEX", "si2505", ("si2509", "si2601"), 5.0)}


def spread(near, far):
    return f"SP {near}&{far}"


def scenario():
    """The demo scenario without held lots or combinations of the products above, a second and a
    third month of each, and their spreads with the near month."""
    sc = json.load(open(DEMO, encoding="utf-8"))
    products = {near: far for _, near, far, _ in PRODUCTS.values()}
    held = set(products) | {f for fars in products.values() for f in fars}
    sc["position_details"] = [d for d in sc["position_details"] if d["InstrumentID"] not in held]
    sc["combine_details"] = []
    sc["investors"][0]["account"]["PreBalance"] = 1e8
    sc["comb_legs"] = []
    by_id = {i["InstrumentID"]: i for i in sc["instruments"]}
    depth = {d["InstrumentID"]: d for d in sc["depth"]}
    sp = by_id["SP m2505&m2509"]
    for near, fars in products.items():
        for far in fars:
            if far not in by_id:
                ins = dict(by_id[near], InstrumentID=far, ExpireDate="20260115")
                sc["instruments"].append(ins)
                sc["depth"].append(dict(depth[near], InstrumentID=far))
            comb = spread(near, far)
            if comb not in by_id:
                sc["instruments"].append(dict(sp, InstrumentID=comb,
                                              ExchangeID=by_id[near]["ExchangeID"]))
            sc["comb_legs"] += [
                {"CombInstrumentID": comb, "LegID": 0, "LegInstrumentID": near, "Direction": "0",
                 "LegMultiple": 1},
                {"CombInstrumentID": comb, "LegID": 1, "LegInstrumentID": far, "Direction": "1",
                 "LegMultiple": 1}]
    return sc


class Desk:
    """One product's months on the front, with the quotes the steps trade at."""

    def __init__(self, sim, owner, product):
        self.sim, self.owner = sim, owner
        self.exchange, self.near, self.far, self.tick = PRODUCTS[product]
        self.mid = {self.near: 3000.0, self.far[0]: 3040.0, self.far[1]: 3080.0}
        if product == "si":
            self.mid = {k: v * 4 for k, v in self.mid.items()}
        self.move(0)

    def move(self, ticks):
        """Moves every month's book `ticks` ticks from where it started (bid and ask one tick
        either side of the middle), and the spreads' books with them."""
        self.book = {}
        for iid, mid in self.mid.items():
            mid += ticks * self.tick
            self.book[iid] = (mid - self.tick, mid + self.tick)
            self.tick_of(iid, mid, *self.book[iid], mid - 1000 * self.tick,
                         mid + 1000 * self.tick)
        for far in self.far:
            (nb, na), (fb, fa) = self.book[self.near], self.book[far]
            self.book[spread(self.near, far)] = (nb - fa, na - fb)
            self.tick_of(spread(self.near, far), nb - fb, nb - fa, na - fb,
                         -1000 * self.tick, 1000 * self.tick)

    def tick_of(self, iid, last, bid, ask, lower, upper):
        self.sim.push_tick(InstrumentID=iid, LastPrice=last, Volume=100, BidPrice1=bid,
                           BidVolume1=100, AskPrice1=ask, AskVolume1=100, LowerLimitPrice=lower,
                           UpperLimitPrice=upper)

    def order(self, iid, direction, offset, volume=1):
        """Takes the best price on the other side: fills at once."""
        bid, ask = self.book[iid]
        answer = self.owner.insert(iid, self.exchange, ask if direction == "Buy" else bid, volume,
                                   direction, offset)
        assert isinstance(answer, dict), answer

    def action(self, comb, way, volume=1):
        answer = self.owner.command(self.owner.req, "insert_comb_action", InstrumentID=comb,
                                    ExchangeID=self.exchange, Volume=volume, Direction="Buy",
                                    CombDirection=way, HedgeFlag="1")
        assert answer is True, answer


def leg_totals(records):
    out = {}
    for r in records:
        key = (r["CombInstrumentID"], r["InstrumentID"], r["LegID"], r["Direction"])
        out[key] = out.get(key, 0) + r["TotalAmt"]
    return {k: v for k, v in out.items() if v}


def close_profits(lots, instruments):
    out = {}
    for d in lots:
        if d["InstrumentID"] in instruments:
            out[d["InstrumentID"]] = out.get(d["InstrumentID"], 0.0) + d["CloseProfitByDate"]
    return {k: round(v, 6) for k, v in out.items()}


def mismatches(owner, sim, desk):
    """What differs between the session's books and the front's."""
    td = owner.td
    bad = [b for b in book_mismatches(td, sim) if not b.startswith("account ")]
    user = sim.user_id
    with td.data_lock:
        legs = [dict(r) for r in td._PositionCombineDetailDict.values()]
        lots = [dict(d) for d in td._PositionDetailDict.values()]
    front_legs = [r for r in sim.book("combine_details") if r["InvestorID"] == user]
    if leg_totals(legs) != leg_totals(front_legs):
        bad.append(f"leg records: {leg_totals(legs)} != front {leg_totals(front_legs)}")
    months = set(desk.mid)
    front_lots = [d for d in sim.book("position_details") if d["InvestorID"] == user]
    mine, theirs = close_profits(lots, months), close_profits(front_lots, months)
    if {k: v for k, v in mine.items() if v} != {k: v for k, v in theirs.items() if v}:
        bad.append(f"close profit by instrument: {mine} != front {theirs}")
    (acct,) = [a for a in sim.book("accounts") if a["AccountID"] == user]
    booked = sum(d["CloseProfitByDate"] for d in lots)
    if abs(booked - acct["CloseProfit"]) > 1e-6:
        bad.append(f"close profit of the lots {booked} != front account {acct['CloseProfit']}")
    return bad


def settled(owner, sim, desk, timeout=15):
    wait_until(lambda: (owner.take(), mismatches(owner, sim, desk) == [])[1], timeout)
    return mismatches(owner, sim, desk)


# Each case: a product and its steps; the books are compared after every step.
CASES = {
    # a spread combined from two single lots, then closed: the count stays on the single lots,
    # the volume went to the combination's lots
    "close_after_combine": [
        ("order", "near", "Buy", "Open"), ("order", "far0", "Sell", "Open"),
        ("action", "sp0", "Comb"), ("move", 3),
        ("order", "sp0", "Sell", "Close")],
    # two spreads share the near month; the newer one is closed
    "close_one_of_two_spreads_sharing_a_leg": [
        ("order", "sp0", "Buy", "Open"), ("order", "sp1", "Buy", "Open"),
        ("move", 5), ("order", "sp1", "Sell", "Close")],
    # a lot carrying close profit is half combined, then split again: the profit moves with the
    # volume and the account's sum stays
    "combine_and_split_keep_close_profit": [
        ("order", "near", "Buy", "Open", 3), ("order", "far0", "Sell", "Open"), ("move", 20),
        ("order", "near", "Sell", "Close"), ("action", "sp0", "Comb"),
        ("action", "sp0", "UnComb"), ("order", "far1", "Buy", "Open")],
}


@pytest.mark.timeout(120)
@pytest.mark.parametrize("product", sorted(PRODUCTS))
@pytest.mark.parametrize("case", sorted(CASES))
def test_close_profit_is_booked_once_and_kept(tmp_path, case, product):
    sim = SimFront(scenario()).start()
    owner = None
    try:
        owner = Owner(sim, tmp_path)
        desk = Desk(sim, owner, product)
        names = {"near": desk.near, "far0": desk.far[0], "far1": desk.far[1],
                 "sp0": spread(desk.near, desk.far[0]), "sp1": spread(desk.near, desk.far[1])}
        for step in CASES[case]:
            kind, args = step[0], step[1:]
            if kind == "move":
                desk.move(args[0])
                continue
            if kind == "order":
                desk.order(names[args[0]], *args[1:])
            else:
                desk.action(names[args[0]], *args[1:])
            assert settled(owner, sim, desk) == [], step
        (acct,) = [a for a in sim.book("accounts") if a["AccountID"] == sim.user_id]
        assert acct["CloseProfit"] != 0.0   # the case did book a close
    finally:
        alive = owner.stop() if owner else []
        sim.stop()
    assert alive == []
