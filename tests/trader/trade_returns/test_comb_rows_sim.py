"""Spread fills against the simulated front, then the owner's whole combination-detail query, then
the sale: the session files each combination leg once, under the front's ComTradeID, so its rows and
positioncombine.csv equal the front's rows, and after the sale none reads held."""
import csv
import os

import pytest

from tarvesk.simfront import SimFront

from helpers import log_text
from sim_books import Desk, Owner, scenario, settled, spread, wait_until

ANSWERED = "查询账户组合持仓明细成功"


def rows(records):
    """Each leg row as the front and the session both name it, with what it holds."""
    return sorted((str(r["ComTradeID"]), r["InstrumentID"], int(r["LegID"]), str(r["OpenDate"]),
                   str(r["TradeID"]), int(r["TotalAmt"])) for r in records)


def session_rows(td):
    with td.data_lock:
        return rows(td._PositionCombineDetailDict.values())


def front_rows(sim):
    return rows(r for r in sim.book("combine_details") if r["InvestorID"] == sim.user_id)


def whole_query(td):
    """The owner's unfiltered combination-detail query, waited for until its answer is booked."""
    before = log_text(td).count(ANSWERED)
    td.sendreq("ReqQryInvestorPositionCombineDetail", {})
    assert wait_until(lambda: log_text(td).count(ANSWERED) > before, 20), "no answer booked"


def csv_rows(td):
    """positioncombine.csv read back as text fields, keyed the way a leg is named."""
    with open(os.path.join(td._logfile, "positioncombine.csv"), encoding="utf-8") as f:
        return [(r["ComTradeID"].strip(), r["InstrumentID"], r["LegID"], r["OpenDate"],
                 r["TradeID"].strip(), r["TotalAmt"]) for r in csv.DictReader(f)]


# (product, spread orders opened before the query, lots of each, opened after the query)
CASES = [("m", 1, 1, 0), ("m", 2, 1, 1), ("si", 1, 2, 1)]


@pytest.mark.timeout(120)
@pytest.mark.parametrize("product, before, lots, after", CASES)
def test_spread_fill_query_and_sale_keep_one_row_per_leg(tmp_path, product, before, lots, after):
    sim = SimFront(scenario()).start()
    owner = None
    try:
        owner = Owner(sim, tmp_path)
        td = owner.td
        desk = Desk(sim, owner, product)
        sp = spread(desk.near, desk.far[0])
        for _ in range(before):
            desk.order(sp, "Buy", "Open", lots)
        assert settled(owner, sim, desk) == []
        whole_query(td)
        assert session_rows(td) == front_rows(sim)
        # the file holds each leg once, as the front does
        assert sorted((c, i, int(g), d, t, int(a)) for c, i, g, d, t, a in csv_rows(td)) == [
            (c.strip(), i, g, d, t.strip(), a) for c, i, g, d, t, a in front_rows(sim)]
        # a fill after the answer goes on under the names the front gives
        for _ in range(after):
            desk.order(sp, "Buy", "Open", lots)
        held = (before + after) * lots
        desk.order(sp, "Sell", "Close", held)
        assert settled(owner, sim, desk) == []
        assert wait_until(lambda: all(r[-1] == 0 for r in session_rows(td)), 10), session_rows(td)
        whole_query(td)
        assert session_rows(td) == front_rows(sim)
        assert all(r[-1] == 0 for r in front_rows(sim))
    finally:
        if owner is not None:
            assert owner.stop() == []
        sim.stop()


@pytest.mark.timeout(120)
def test_an_orders_fills_after_the_answer_take_the_fronts_number(tmp_path):
    sim = SimFront(scenario()).start()
    owner = None
    try:
        owner = Owner(sim, tmp_path)
        td = owner.td
        desk = Desk(sim, owner, "m")
        sp = spread(desk.near, desk.far[0])

        def legs_offer(lots):
            """The near month's ask and the far month's bid, `lots` deep."""
            for iid, side in ((desk.near, "AskVolume1"), (desk.far[0], "BidVolume1")):
                bid, ask = desk.book[iid]
                book = dict(BidPrice1=bid, BidVolume1=100, AskPrice1=ask, AskVolume1=100)
                book[side] = lots
                sim.push_tick(InstrumentID=iid, LastPrice=(bid + ask) / 2, Volume=100, **book)

        legs_offer(1)
        answer = owner.insert(sp, desk.exchange, desk.book[sp][1], 3, "Buy", "Open")
        assert isinstance(answer, dict), answer
        assert settled(owner, sim, desk) == []
        assert sum(r[-1] for r in front_rows(sim)) == 2  # one lot of each leg filled, two rest
        whole_query(td)
        assert session_rows(td) == front_rows(sim)
        # the rest of the order fills: its rows are filed under the number the answer gave
        legs_offer(100)
        assert settled(owner, sim, desk) == []
        assert wait_until(lambda: sum(r[-1] for r in session_rows(td)) == 6, 10), session_rows(td)
        assert session_rows(td) == front_rows(sim)
    finally:
        if owner is not None:
            assert owner.stop() == []
        sim.stop()
