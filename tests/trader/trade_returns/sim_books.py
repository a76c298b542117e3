"""The simulated front with two more months and their spreads on DCE and GFEX, an owner's desk
that trades them at the book, and the comparison of the session's books with the front's: orders,
trades, lots, positions, leg records, and the close profit the lots carry (which the session's
account sums after a booking pass).

Where the two sides book a close's profit on different lots of one instrument (the session's
first-open-first-close pass counts TimeFirstVolume, which a combine leaves on the single lot, while
the front books on the lot whose volume it takes), the sums per instrument are compared; a case
that opens every lot of an instrument at one price makes those sums independent of the lot.
"""
import json
import os
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "faults"))
import fault_kit  # noqa: E402
from fault_kit import Owner, book_mismatches, wait_until  # noqa: E402,F401  (Owner: for the tests)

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
        return answer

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


def close_profits(lots, instruments, field="CloseProfitByDate"):
    out = {}
    for d in lots:
        if d["InstrumentID"] in instruments:
            out[d["InstrumentID"]] = out.get(d["InstrumentID"], 0.0) + d[field]
    return {k: round(v, 6) for k, v in out.items()}


def lot_key(d):
    return (d["InstrumentID"], d["Direction"], str(d["TradeID"]).strip(), d["TradeType"])


def mark_as_front(owner, sim):
    """Gives the session's lots the position profit the front's lots carry at the last price, as
    the session's own marks would."""
    front = {lot_key(d): d["PositionProfitByDate"] for d in sim.book("position_details")
             if d["InvestorID"] == sim.user_id}
    with owner.td.data_lock:
        for d in owner.td._PositionDetailDict.values():
            if lot_key(d) in front:
                d["PositionProfitByDate"] = front[lot_key(d)]


def position_profits(owner, sim, iid):
    """The position profit the open lots of one instrument carry, the session's and the front's."""
    with owner.td.data_lock:
        lots = [dict(d) for d in owner.td._PositionDetailDict.values() if d["Volume"]]
    front = [d for d in sim.book("position_details")
             if d["InvestorID"] == sim.user_id and d["Volume"]]
    return (close_profits(lots, {iid}, "PositionProfitByDate"),
            close_profits(front, {iid}, "PositionProfitByDate"))


def mismatches(owner, sim, desk=None, positions=True):
    """What differs between the session's books and the front's; with a desk, close profit is
    compared per instrument of its product only. `positions` false leaves out the position
    figures."""
    td = owner.td
    skip = ("account ",) if positions else ("account ", "position ")
    bad = [b for b in book_mismatches(td, sim) if not b.startswith(skip)]
    user = sim.user_id
    with td.data_lock:
        legs = [dict(r) for r in td._PositionCombineDetailDict.values()]
        lots = [dict(d) for d in td._PositionDetailDict.values()]
    front_legs = [r for r in sim.book("combine_details") if r["InvestorID"] == user]
    if leg_totals(legs) != leg_totals(front_legs):
        bad.append(f"leg records: {leg_totals(legs)} != front {leg_totals(front_legs)}")
    months = set(desk.mid) if desk else {d["InstrumentID"] for d in lots}
    front_lots = [d for d in sim.book("position_details") if d["InvestorID"] == user]
    # Bound and single apart: before a split is booked the session holds the same trades' volumes,
    # bound, and a whole answer being booked record by record passes through that state too.
    if lot_kinds(lots) != lot_kinds(front_lots):
        bad.append(f"lots by kind: {lot_kinds(lots)} != front {lot_kinds(front_lots)}")
    mine, theirs = close_profits(lots, months), close_profits(front_lots, months)
    if {k: v for k, v in mine.items() if v} != {k: v for k, v in theirs.items() if v}:
        bad.append(f"close profit by instrument: {mine} != front {theirs}")
    (acct,) = [a for a in sim.book("accounts") if a["AccountID"] == user]
    booked = sum(d["CloseProfitByDate"] for d in lots)
    if abs(booked - acct["CloseProfit"]) > 1e-6:
        bad.append(f"close profit of the lots {booked} != front account {acct['CloseProfit']}")
    return bad


def lot_kinds(rows):
    out = {}
    for d in rows:
        if d.get("Volume"):
            key = (d["InstrumentID"], d["Direction"], str(d["TradeID"]).strip(),
                   str(d.get("TradeType")))
            out[key] = out.get(key, 0) + d["Volume"]
    return out


def settled(owner, sim, desk, timeout=15, positions=True):
    wait_until(lambda: (owner.take(), mismatches(owner, sim, desk, positions) == [])[1], timeout)
    return mismatches(owner, sim, desk, positions)


def keep_order_book(td, lost=lambda: False):
    """An order-return worker for a session subclass: keeps the order book from the order returns
    alone, dropping those that come while `lost()` holds."""
    while True:
        msg = td._OnRtnOrderqueue.get()
        if isinstance(msg, str) and msg == "exception":
            return
        rsp = msg.get("rsp")
        if lost() or msg.get("reqfunc") != "OnRtnOrder" or not rsp:
            continue
        oid = "%s_%s_%s" % (rsp["FrontID"], rsp["SessionID"], rsp["OrderRef"])
        with td.data_lock:
            if oid in td._OrderDict:
                td._OrderDict[oid].update(rsp)
            else:
                td._OrderDict[oid] = dict(rsp, order_id=oid)
