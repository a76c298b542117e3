"""Random opens and closes against the simulated front, with a disconnect in the middle: the lots the
session books itself equal the front's own books.

One field is compared only where both sides mean the same by it: TimeFirstVolume, the
first-open-first-close count that DCE and GFEX closes consume. The session keeps it 0 on the other
exchanges, while the front keeps it equal to the open volume everywhere.
"""
import json
import os
import random

import pytest

from tarvesk import weftchannel as wc
from tarvesk.libs import vantrel
from tarvesk.simfront import SimFront

from session_kit import stop_session, wait_until
from sim_books import keep_order_book

DEMO = os.path.join(os.path.dirname(__file__), "..", "..", "..", "data", "sim", "demo.json")
INSTRUMENTS = {"rb2505": "SHFE", "sc2503": "INE", "IF2503": "CFFEX", "m2509": "DCE",
               "SR505": "CZCE", "si2505": "GFEX"}


# Request rates high enough for a few hundred orders in a few seconds.
RATES = {"Session": 1000, "ReqQry": 1000, "OrderInsert": 1000, "OrderAction": 1000,
         "order_exe": 10, "ex_order_exe": 10}


def scenario():
    sc = json.load(open(DEMO, encoding="utf-8"))
    sc["combine_details"] = []
    sc.update(qry_freq=1000, ftd_pkg_freq=1000, max_pending=1000)
    sc["investors"][0]["account"]["PreBalance"] = 1e9
    sc["position_details"] = [dict(d, TimeFirstVolume=d["Volume"]) for d in sc["position_details"]
                              if d["InstrumentID"] in INSTRUMENTS]
    return sc


class Randomised(vantrel.TraderApi):
    """The order book kept from the order returns, in place of the order-return worker."""

    def _checkOnRtnOrder(self):
        keep_order_book(self)


class Model:
    """Open volume per instrument and lot direction, today's and older, as the front closes it."""

    def __init__(self, lots):
        self.vol = {}
        for d in lots:
            self.add(d["InstrumentID"], d["Direction"], False, d["Volume"])

    def add(self, iid, d, today, v):
        key = (iid, d)
        old, new = self.vol.get(key, (0, 0))
        self.vol[key] = (old, new + v) if today else (old + v, new)

    def close(self, iid, d, offset, v):
        old, new = self.vol[(iid, d)]
        if offset == "CloseToday":
            new -= v
        elif offset == "CloseYesterday":
            old -= v
        else:
            take = min(old, v)
            old, new = old - take, new - (v - take)
        self.vol[(iid, d)] = (old, new)


def random_orders(rng, model, count):
    for _ in range(count):
        iid = rng.choice(sorted(INSTRUMENTS))
        ex = INSTRUMENTS[iid]
        side = rng.choice("01")           # "0" buys
        lot_dir = "1" if side == "0" else "0"
        old, new = model.vol.get((iid, lot_dir), (0, 0))
        volume = rng.randint(1, 3)
        choices = ["Open"]
        if ex in ("SHFE", "INE"):
            if new >= volume:
                choices.append("CloseToday")
            if old >= volume:
                choices.append("CloseYesterday")
        elif old + new >= volume:
            choices.append("Close")
        offset = rng.choice(choices + choices[1:])   # closes a little more often than opens
        if offset == "Open":
            model.add(iid, "0" if side == "0" else "1", True, volume)
        else:
            model.close(iid, lot_dir, offset, volume)
        yield iid, ex, side, offset, volume


def send_all(sim, s, rng, model, count, book):
    """Sends `count` random orders at the limit prices; each fills at once, whole, at the price of
    the book when it arrives."""
    for iid, ex, side, offset, volume in random_orders(rng, model, count):
        lower, upper, tick = book[iid]
        mid = round(rng.uniform(lower + 20 * tick, upper - 20 * tick) / tick) * tick
        sim.push_tick(InstrumentID=iid, LastPrice=mid, Volume=1, BidPrice1=mid - tick,
                      BidVolume1=100000, AskPrice1=mid + tick, AskVolume1=100000)
        s.sendreq("ReqOrderInsert", {"InstrumentID": iid, "ExchangeID": ex,
                                     "Direction": "Buy" if side == "0" else "Sell",
                                     "HedgeFlag": "1", "Offset": offset, "Volume": volume,
                                     "LimitPrice": upper if side == "0" else lower,
                                     "advanced": None, "OrderMemo": ""})


class Booked:
    """Counts the trades the session has pushed after booking them."""

    def __init__(self, rtn):
        self.rtn, self.ids = rtn, set()

    def __call__(self, sim, s, sent):
        while not self.rtn.empty():
            push = self.rtn.get_nowait()
            self.ids.update(push.get("trade", {}))
        return len(sim.book("trades")) == sent and len(self.ids) == sent and not s._order_trade

    def state(self, sim, s):
        return "front trades %d, pushed %d, collected %s, trade book %d, orders %d" % (
            len(sim.book("trades")), len(self.ids), dict(s._order_trade), len(s._TradeDict),
            len(sim.book("orders")))


def compare_lots(sim, s):
    """The front's lots against the session's; returns the number compared."""
    mine = {(d["InstrumentID"], d["OpenDate"], d["Direction"], d["TradeID"]): d
            for d in list(s._PositionDetailDict.values()) if d["TradeType"] != "4"}
    theirs = [d for d in sim.book("position_details") if d["InvestorID"] == sim.user_id]
    assert {(f["InstrumentID"], f["OpenDate"], f["Direction"], f["TradeID"]) for f in theirs} == set(mine)
    for f in theirs:
        key = (f["InstrumentID"], f["OpenDate"], f["Direction"], f["TradeID"])
        m = mine[key]
        assert m["Volume"] == f["Volume"], key
        assert m["Margin"] == pytest.approx(f["Margin"], abs=0.01), key
        assert m["ExchMargin"] == pytest.approx(f["ExchMargin"], abs=0.01), key
        if f["ExchangeID"] in ("DCE", "GFEX"):
            assert m["TimeFirstVolume"] == f["TimeFirstVolume"], key
        assert m["CloseProfitByDate"] == pytest.approx(f["CloseProfitByDate"], abs=0.01), key
        assert m["CloseProfitByTrade"] == pytest.approx(f["CloseProfitByTrade"], abs=0.01), key
    return len(theirs)


def test_random_fills_match_the_fronts_books(tmp_path):
    sc = scenario()
    ticks = {i["InstrumentID"]: i["PriceTick"] for i in sc["instruments"]}
    book = {d["InstrumentID"]: (d["LowerLimitPrice"], d["UpperLimitPrice"], ticks[d["InstrumentID"]])
            for d in sc["depth"]}
    sim = SimFront(sc).start()
    notify = {k: wc.ThreadChan() for k in ("ans_queue", "rtn_queue", "quote_queue",
                                           "ans_order_queue")}
    s = Randomised(sim.broker_id, sim.user_id, sim.password, AppID=sim.app_id,
                   AuthCode=sim.auth_code, TradeFrontAddr=sim.td_front,
                   flowfile=str(tmp_path), Notify=notify, _FTDmaxsize=dict(RATES))
    try:
        assert notify["ans_queue"].get(timeout=30) is True
        # Rates fetched before the fills: each pass queues two queries, and a rate query waiting
        # behind hundreds of them could outlast its getter's wait on a busy machine.
        for iid in INSTRUMENTS:
            s.get_position(iid)
        settled = Booked(notify["rtn_queue"])
        rng = random.Random(20250107)
        model = Model(sc["position_details"])
        send_all(sim, s, rng, model, 150, book)
        assert wait_until(lambda: settled(sim, s, 150), 40), settled.state(sim, s)
        assert compare_lots(sim, s) > 10

        sim.drop_connections(td=True, md=False)
        assert notify["ans_queue"].get(timeout=30) is True
        send_all(sim, s, rng, model, 150, book)
        assert wait_until(lambda: settled(sim, s, 300), 40), settled.state(sim, s)
        compare_lots(sim, s)
        # the position and account answers asked for after the last pass
        (acct,) = sim.book("accounts")
        # A merged refresh may still be in flight once the query channel is empty: wait for its answer.
        fields = ("CloseProfit", "Balance", "CurrMargin", "Commission", "Available")
        assert wait_until(lambda: all(s._AccountDict.get(f) == pytest.approx(acct[f], abs=0.01)
                                      for f in fields), 20), \
            {f: (s._AccountDict.get(f), acct[f]) for f in fields}
        theirs = {(p["InstrumentID"], p["PosiDirection"], p["PositionDate"]): p["Position"]
                  for p in sim.book("positions") if p["InstrumentID"] in INSTRUMENTS}
        assert wait_until(lambda: {
            (p["InstrumentID"], p["PosiDirection"], p["PositionDate"]): p["Position"]
            for p in list(s._PositionDict.values()) if p["InstrumentID"] in INSTRUMENTS} == theirs, 20)
    finally:
        stop_session(s)
        sim.stop()


def test_dce_spread_open_and_close_match_the_front(tmp_path):
    """A spread order on DCE, opened and partly closed: leg records and lots equal the front's.

    The legs hold no single lots here: a spread close on DCE takes single lots of its legs before
    their combinations by the session's rules, while the front takes the combination's legs."""
    sc = scenario()
    sc["position_details"] = [d for d in sc["position_details"]
                              if d["InstrumentID"] not in ("m2505", "m2509")]
    sim = SimFront(sc).start()
    notify = {k: wc.ThreadChan() for k in ("ans_queue", "rtn_queue", "quote_queue",
                                           "ans_order_queue")}
    s = Randomised(sim.broker_id, sim.user_id, sim.password, AppID=sim.app_id,
                   AuthCode=sim.auth_code, TradeFrontAddr=sim.td_front,
                   flowfile=str(tmp_path), Notify=notify, _FTDmaxsize=dict(RATES))
    try:
        assert notify["ans_queue"].get(timeout=30) is True
        for iid in ("m2505", "m2509"):
            s.get_position(iid)
        settled = Booked(notify["rtn_queue"])
        for iid, bid, ask in (("m2505", 2949.0, 2951.0), ("m2509", 2984.0, 2986.0)):
            sim.push_tick(InstrumentID=iid, LastPrice=ask - 1, Volume=10, AskPrice1=ask,
                          AskVolume1=100, BidPrice1=bid, BidVolume1=100)
        spread = "SP m2505&m2509"
        for direction, offset, volume, price in (("Buy", "Open", 3, -30.0),
                                                 ("Sell", "Close", 2, -40.0)):
            s.sendreq("ReqOrderInsert", {"InstrumentID": spread, "ExchangeID": "DCE",
                                         "Direction": direction, "HedgeFlag": "1",
                                         "Offset": offset, "Volume": volume, "LimitPrice": price,
                                         "advanced": None, "OrderMemo": ""})
        assert wait_until(lambda: settled(sim, s, 4), 20)
        mine = {(d["InstrumentID"], d["LegID"]): d for d in s._PositionCombineDetailDict.values()}
        theirs = {(d["InstrumentID"], d["LegID"]): d for d in sim.book("combine_details")
                  if d["InvestorID"] == sim.user_id}
        assert set(mine) == set(theirs) == {("m2505", 0), ("m2509", 1)}
        for k in theirs:
            assert mine[k]["TotalAmt"] == theirs[k]["TotalAmt"] == 1
        assert sum(d["Margin"] for d in mine.values()) == pytest.approx(
            sum(d["Margin"] for d in theirs.values()), abs=0.01)
        lots = {(d["InstrumentID"], d["TradeType"]): d for d in s._PositionDetailDict.values()
                if d["OpenDate"] == sc["trading_day"]}
        for f in sim.book("position_details"):
            if f["OpenDate"] != sc["trading_day"]:
                continue
            m = lots[(f["InstrumentID"], f["TradeType"])]
            assert m["Volume"] == f["Volume"] == 1
            assert m["CloseProfitByDate"] == pytest.approx(f["CloseProfitByDate"], abs=0.01)
    finally:
        stop_session(s)
        sim.stop()
