"""The trade-return worker against hand-worked books."""
import glob
import re
import time

import pytest

from trade_kit import (TODAY, YESTERDAY, BookingWithOrderReturns, instrument, leg_record,
                       lot_record)
from session_kit import wait_until


def log_text(s):
    return "".join(open(p, encoding="utf-8").read() for p in glob.glob(s._logfile + "/*.txt"))


def test_opening_fill_makes_a_lot_in_table_order(desk):
    s = desk.s
    desk.order("rb2505", "SHFE", "  11", direction="0", traded=2)
    pushes = desk.book(desk.trade("rb2505", "SHFE", "  11", "   901", "0", "0", 2, 3500.0))
    lot = desk.lot("rb2505", TODAY, "0", "   901", "0")
    assert list(lot) == [
        "BrokerID", "InvestorID", "HedgeFlag", "Direction", "OpenDate", "TradeID", "Volume",
        "OpenPrice", "TradingDay", "SettlementID", "TradeType", "ExchangeID",
        "CloseProfitByDate", "CloseProfitByTrade", "PositionProfitByDate",
        "PositionProfitByTrade", "Margin", "ExchMargin", "MarginRateByMoney",
        "MarginRateByVolume", "LastSettlementPrice", "SettlementPrice", "CloseVolume",
        "CloseAmount", "TimeFirstVolume", "InvestUnitID", "SpecPosiType", "InstrumentID",
        "CombInstrumentID"]
    # 2 x (3500 x 10 x 0.1 + 0) and 2 x (3500 x 10 x 0.08)
    assert lot["Margin"] == 7000.0 and lot["ExchMargin"] == 5600.0
    assert type(lot["CloseProfitByDate"]) is int and lot["TimeFirstVolume"] == 0
    trade = s._TradeDict["SHFE_  11_   901"]
    assert list(trade)[-2:] == ["FrontID_SessionID", "trade_id"]
    assert trade["FrontID_SessionID"] == "7_11"
    assert pushes[-1] == {"trade": {"SHFE_  11_   901": trade}, "return": True}
    assert [p for p in pushes if "pos" in p] == [{"pos": {"rb2505": {**Booking_rates(),
                                                                    "instrument": "rb2505"}},
                                                  "return": True}]
    order = s._OrderDict["1_1_  11"]
    assert order["trade_price"] == 3500.0 and len(order["trades_list"]) == 1
    assert "1_1_  11" not in s._order_trade
    # The trade as booked, then its order, each in the host's text form.
    assert re.search(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})? -收到成交回报:" + re.escape(str(trade))
                     + r",\n对应委托单:\{'order_id': '1_1_  11', .*\}\n\n-{30}\n", log_text(s))


def Booking_rates():
    return {"margin_rate_long": 0.1, "margin_rate_short": 0.1, "margin_volume_long": 0,
            "margin_volume_short": 0}


@pytest.mark.parametrize("exchange, tfv", [("DCE", 3), ("GFEX", 3), ("SHFE", 0), ("CZCE", 0),
                                           ("CFFEX", 0)])
def test_time_first_volume_of_an_open(desk, exchange, tfv):
    iid = {"DCE": "m2505", "GFEX": "m2505", "SHFE": "rb2505", "CZCE": "SR505",
           "CFFEX": "IF2503"}[exchange]
    desk.s._ProductPropertyDict[iid]["ExchangeID"] = exchange
    desk.order(iid, exchange, "5", traded=3)
    desk.book(desk.trade(iid, exchange, "5", "77", "1", "0", 3, 100.0))
    assert desk.lot(iid, TODAY, "1", "77", "0")["TimeFirstVolume"] == tfv


# SHFE: a lot of yesterday (5 at 100, settled 104) and one of today (5 at 100); closes by offset.
@pytest.mark.parametrize("offset, today_left, older_left, cpd, cpt", [
    ("3", 3, 5, 200.0, 200.0),   # close today: today's lot, 2 x (110 - 100) x 10
    ("4", 5, 3, 120.0, 200.0),   # close yesterday: the older lot, by date from 104
    ("1", 5, 3, 120.0, 200.0),
    ("2", 5, 5, None, None),     # no SHFE lot passes this flag
])
def test_shfe_close_today_and_yesterday(desk, offset, today_left, older_left, cpd, cpt):
    s = desk.s
    s._PositionDetailDict["rb2505" + YESTERDAY + "0" + "1" + "0"] = lot_record(
        "rb2505", "SHFE", "0", YESTERDAY, "1", 5, 100.0, 500.0, tfv=0, profit=50.0, settle=104.0)
    s._PositionDetailDict["rb2505" + TODAY + "0" + "2" + "0"] = lot_record(
        "rb2505", "SHFE", "0", TODAY, "2", 5, 100.0, 500.0, tfv=0, profit=50.0)
    desk.order("rb2505", "SHFE", "8", direction="1", offset=offset, traded=2)
    desk.book(desk.trade("rb2505", "SHFE", "8", "30", "1", offset, 2, 110.0))
    today = desk.lot("rb2505", TODAY, "0", "2", "0")
    older = desk.lot("rb2505", YESTERDAY, "0", "1", "0")
    assert (today["Volume"], older["Volume"]) == (today_left, older_left)
    closed = today if today_left == 3 else older if older_left == 3 else None
    if closed is None:
        assert today["Margin"] == older["Margin"] == 500.0
        return
    assert closed["Margin"] == 300.0 and closed["ExchMargin"] == 300.0
    assert closed["PositionProfitByDate"] == 30.0 and closed["SettlementPrice"] == 110.0
    assert (closed["CloseProfitByDate"], closed["CloseProfitByTrade"]) == (cpd, cpt)


def test_close_larger_than_the_lots_drops_the_rest(desk):
    s = desk.s
    s._PositionDetailDict["IF2503" + YESTERDAY + "1" + "5" + "0"] = lot_record(
        "IF2503", "CFFEX", "1", YESTERDAY, "5", 3, 4000.0, 900.0, tfv=0)
    desk.order("IF2503", "CFFEX", "9", direction="0", offset="1", traded=5)
    desk.book(desk.trade("IF2503", "CFFEX", "9", "31", "0", "1", 5, 3990.0))
    lot = desk.lot("IF2503", YESTERDAY, "1", "5", "0")
    assert lot["Volume"] == 0 and lot["Margin"] == 0.0
    assert lot["CloseProfitByTrade"] == 3 * (4000.0 - 3990.0) * 300


def test_dce_lot_of_four_closed_by_one(desk):
    s = desk.s
    s._PositionDetailDict["m2505" + YESTERDAY + "0" + "3" + "0"] = lot_record(
        "m2505", "DCE", "0", YESTERDAY, "3", 4, 3000.0, 800.0, profit=40.0)
    desk.order("m2505", "DCE", "12", direction="1", offset="1", traded=1)
    desk.book(desk.trade("m2505", "DCE", "12", "40", "1", "1", 1, 3010.0))
    lot = desk.lot("m2505", YESTERDAY, "0", "3", "0")
    assert (lot["TimeFirstVolume"], lot["Volume"]) == (3, 3)
    assert lot["Margin"] == 600.0 and lot["PositionProfitByDate"] == 30.0
    assert lot["CloseProfitByDate"] == 100.0


def test_dce_leg_lot_profit_is_booked_once(desk):
    """A combination-derived lot reached by the first pass and through its leg record."""
    s = desk.s
    comb = "SP m2505&m2509"
    s._PositionDetailDict["m2505" + TODAY + "0" + "7" + "4"] = lot_record(
        "m2505", "DCE", "0", TODAY, "7", 2, 3000.0, 0, trade_type="4", profit=20.0)
    s._PositionDetailDict["m2509" + TODAY + "1" + "8" + "4"] = lot_record(
        "m2509", "DCE", "1", TODAY, "8", 2, 3100.0, 0, trade_type="4")
    s._PositionCombineDetailDict["1" + TODAY + "0" + "7"] = leg_record(
        "1", 0, "m2505", comb, "0", TODAY, "7", 2, 600.0, "DCE")
    s._PositionCombineDetailDict["1" + TODAY + "1" + "8"] = leg_record(
        "1", 1, "m2509", comb, "1", TODAY, "8", 2, 0, "DCE")
    desk.order("m2505", "DCE", "13", direction="1", offset="1", traded=1)
    pushes = desk.book(desk.trade("m2505", "DCE", "13", "41", "1", "1", 1, 3003.0))
    lot4 = desk.lot("m2505", TODAY, "0", "7", "4")
    assert (lot4["TimeFirstVolume"], lot4["Volume"]) == (1, 1)
    assert lot4["CloseProfitByDate"] == 30.0          # 1 x 3 x 10, once
    assert lot4["PositionProfitByDate"] == 10.0
    assert s._PositionCombineDetailDict["1" + TODAY + "0" + "7"]["TotalAmt"] == 1
    # the other leg breaks out 1 into a single lot with margin at its open price
    assert s._PositionCombineDetailDict["1" + TODAY + "1" + "8"]["TotalAmt"] == 1
    single = desk.lot("m2509", TODAY, "1", "8", "0")
    assert single["Volume"] == 1 and single["TradeType"] == "0" and single["TimeFirstVolume"] == 0
    assert single["Margin"] == pytest.approx(3100.0 * 10 * 0.1)
    assert single["PositionProfitByDate"] == 0.0
    assert ("m2509", True) in s.rate_calls            # fetched before the lock
    pushed = {k for p in pushes if "pos" in p for k in p["pos"]}
    assert pushed == {"m2505", comb, "m2509"}


def test_combination_open_puts_the_margin_on_leg_one(desk):
    s = desk.s
    comb = "SP m2505&m2509"
    desk.order(comb, "DCE", "20", direction="0", offset="0", traded=2)
    desk.send(desk.trade("m2505", "DCE", "20", "50", "0", "0", 2, 500.0, trade_type="4"))
    assert wait_until(lambda: "1_1_20" in s._order_trade)
    time.sleep(0.1)
    assert not s._PositionDetailDict   # waits for leg 2
    pushes = desk.book(desk.trade("m2509", "DCE", "20", "51", "1", "0", 2, 400.0, trade_type="4"))
    leg1 = s._PositionCombineDetailDict["1" + TODAY + "0" + "50"]
    leg2 = s._PositionCombineDetailDict["1" + TODAY + "1" + "51"]
    # margins 1000 (2 x 500 x 10 x 0.1) and 800 (2 x 400 x 10 x 0.1) go to leg 1 only
    assert (leg1["Margin"], leg1["ExchMargin"]) == (1000.0, 800.0)
    assert (leg2["Margin"], leg2["ExchMargin"]) == (0, 0)
    assert list(leg1)[:4] == ["BrokerID", "ComTradeID", "CombInstrumentID", "Direction"]
    assert (leg1["TotalAmt"], leg1["LegMultiple"], leg1["LegID"]) == (2, 1, 0)
    assert leg2["MarginRateByMoney"] == 0.1 and leg2["MarginRateByVolume"] == 0.0
    for iid, d, tid in (("m2505", "0", "50"), ("m2509", "1", "51")):
        lot = desk.lot(iid, TODAY, d, tid, "4")
        assert (lot["Margin"], lot["ExchMargin"], lot["TimeFirstVolume"]) == (0, 0, 2)
    assert s._ComTradeID == 1 and s.order_ComTradeID["1_1_20"] == "1"
    assert s._OrderDict["1_1_20"]["trade_price"] == pytest.approx(100.0)
    assert {k for p in pushes if "pos" in p for k in p["pos"]} == {comb, "m2505", "m2509"}


def test_dce_spread_close_own_combination_first(desk):
    s = desk.s
    comb, other = "SP m2505&m2509", "SPC m2505&y2505"
    for key, rec in {
        "1" + YESTERDAY + "0" + "1": leg_record("1", 0, "m2505", comb, "0", YESTERDAY, "1", 3, 900.0, "DCE"),
        "1" + YESTERDAY + "1" + "2": leg_record("1", 1, "m2509", comb, "1", YESTERDAY, "2", 3, 0, "DCE"),
        "2" + YESTERDAY + "0" + "3": leg_record("2", 0, "m2505", other, "0", YESTERDAY, "3", 5, 500.0, "DCE"),
        "2" + YESTERDAY + "1" + "4": leg_record("2", 1, "y2505", other, "1", YESTERDAY, "4", 5, 0, "DCE"),
    }.items():
        s._PositionCombineDetailDict[key] = rec
    for iid, d, tid, vol in (("m2505", "0", "1", 3), ("m2509", "1", "2", 3), ("m2505", "0", "3", 5),
                             ("y2505", "1", "4", 5)):
        s._PositionDetailDict[iid + YESTERDAY + d + tid + "4"] = lot_record(
            iid, "DCE", d, YESTERDAY, tid, vol, 3000.0, 0, trade_type="4", tfv=0)
    desk.order(comb, "DCE", "21", direction="1", offset="1", traded=2)
    desk.send(desk.trade("m2509", "DCE", "21", "61", "0", "1", 2, 3050.0, trade_type="4"))
    desk.book(desk.trade("m2505", "DCE", "21", "60", "1", "1", 2, 3020.0, trade_type="4"))
    own1 = s._PositionCombineDetailDict["1" + YESTERDAY + "0" + "1"]
    own2 = s._PositionCombineDetailDict["1" + YESTERDAY + "1" + "2"]
    assert (own1["TotalAmt"], own2["TotalAmt"]) == (1, 1)
    assert own1["Margin"] == pytest.approx(300.0)
    assert s._PositionCombineDetailDict["2" + YESTERDAY + "0" + "3"]["TotalAmt"] == 5
    lot1 = desk.lot("m2505", YESTERDAY, "0", "1", "4")
    lot2 = desk.lot("m2509", YESTERDAY, "1", "2", "4")
    assert (lot1["Volume"], lot2["Volume"]) == (1, 1)
    assert lot1["CloseProfitByDate"] == 2 * (3020.0 - 3000.0) * 10
    assert lot2["CloseProfitByDate"] == 2 * (3000.0 - 3050.0) * 10
    assert (lot1["Margin"], lot1["SettlementPrice"]) == (0.0, 3020.0)


def test_czce_spread_close_breaks_out_and_closes_leg_two(desk):
    s = desk.s
    comb = "SPD SR505&SR509"
    s._PositionCombineDetailDict["5" + YESTERDAY + "0" + "1"] = leg_record(
        "5", 0, "SR505", comb, "0", YESTERDAY, "1", 5, 1000.0, "CZCE")
    s._PositionCombineDetailDict["5" + YESTERDAY + "1" + "2"] = leg_record(
        "5", 1, "SR509", comb, "1", YESTERDAY, "2", 5, 0, "CZCE")
    s._PositionDetailDict["SR505" + YESTERDAY + "0" + "1" + "4"] = lot_record(
        "SR505", "CZCE", "0", YESTERDAY, "1", 5, 6000.0, 0, trade_type="4", tfv=0, profit=50.0)
    s._PositionDetailDict["SR509" + YESTERDAY + "1" + "2" + "4"] = lot_record(
        "SR509", "CZCE", "1", YESTERDAY, "2", 5, 6100.0, 0, trade_type="4", tfv=0, profit=25.0)
    desk.order(comb, "CZCE", "22", direction="1", offset="1", traded=2)
    desk.send(desk.trade("SR509", "CZCE", "22", "71", "0", "1", 2, 6090.0, trade_type="4"))
    desk.book(desk.trade("SR505", "CZCE", "22", "70", "1", "1", 2, 6010.0, trade_type="4"))
    legs = s._PositionCombineDetailDict
    assert (legs["5" + YESTERDAY + "0" + "1"]["TotalAmt"], legs["5" + YESTERDAY + "1" + "2"]["TotalAmt"]) == (3, 3)
    single = desk.lot("SR509", YESTERDAY, "1", "2", "0")
    assert single["Volume"] == 0 and single["TradeType"] == "0"
    # 2/5 of the "4" lot's position profit moved over, then the single lot closed at 6090:
    # short of yesterday, settled 6100: 2 x (6100 - 6090) x 10
    assert single["CloseProfitByDate"] == pytest.approx(200.0)
    assert single["PositionProfitByDate"] == 0.0
    lot1 = desk.lot("SR505", YESTERDAY, "0", "1", "4")
    assert lot1["Volume"] == 3 and lot1["CloseProfitByDate"] == 2 * (6010.0 - 6000.0) * 10
    assert desk.lot("SR509", YESTERDAY, "1", "2", "4")["Volume"] == 3


def test_duplicate_and_empty_returns_change_nothing(desk):
    s = desk.s
    desk.order("rb2505", "SHFE", "30", traded=1)
    rsp = desk.trade("rb2505", "SHFE", "30", "90", "0", "0", 1, 3500.0)
    desk.book(dict(rsp))
    before = log_text(s).count("收到成交回报")
    desk.s._OnRtnTradequeue.put({"rsp": None})
    desk.s._OnRtnTradequeue.put({"rsp": {}})
    desk.send(dict(rsp))
    desk.order("rb2505", "SHFE", "31", traded=1)
    desk.book(desk.trade("rb2505", "SHFE", "31", "91", "0", "0", 1, 3500.0))
    assert log_text(s).count("收到成交回报") == before + 1
    assert len(s._PositionDetailDict) == 2 and len(s._TradeDict) == 2


def test_nul_trade_type_is_stored_as_zero(desk):
    desk.order("rb2505", "SHFE", "32", traded=1)
    desk.book(desk.trade("rb2505", "SHFE", "32", "92", "0", "0", 1, 3500.0, trade_type="\x00"))
    assert desk.s._TradeDict["SHFE_32_92"]["TradeType"] == "0"
    assert desk.lot("rb2505", TODAY, "0", "92", "0")["TradeType"] == "0"


def test_trade_before_its_order_waits_without_blocking_later_trades(desk):
    s = desk.s
    desk.send(desk.trade("rb2505", "SHFE", "40", "93", "0", "0", 1, 3500.0))
    desk.order("sc2505", "INE", "41", traded=1)
    desk.book(desk.trade("sc2505", "INE", "41", "94", "0", "0", 1, 500.0))
    assert "SHFE_40_93" in s._TradeDict and not any(k.startswith("rb2505") for k in s._PositionDetailDict)
    desk.order("rb2505", "SHFE", "40", traded=1)
    desk.pushes()
    assert desk.lot("rb2505", TODAY, "0", "93", "0")["Volume"] == 1


class WalkCountingBook(dict):
    """An order book that counts the walks over the whole of it (a look-up's miss walks it)."""
    walks = 0

    def items(self):
        self.walks += 1
        return super().items()


def order_return(iid, sys_id, ref, status="3", traded=0):
    """An order return of another session (front 2, session 99)."""
    return {"reqfunc": "OnRtnOrder", "pRspInfo": None, "nRequestID": 0, "bIsLast": True,
            "kw": {}, "rsp": {"BrokerID": "9999", "InvestorID": "u1", "InstrumentID": iid,
                              "ExchangeID": "SHFE", "OrderSysID": sys_id, "OrderRef": ref,
                              "FrontID": 2, "SessionID": 99, "Direction": "0",
                              "CombOffsetFlag": "0", "LimitPrice": 100.0, "OrderStatus": status,
                              "VolumeTotalOriginal": 1, "VolumeTraded": traded,
                              "VolumeTotal": 1 - traded, "StatusMsg": ""}}


def test_trades_waiting_for_their_orders_do_not_walk_the_book_at_every_order_change(make_desk):
    """Twenty trades come before their orders while the book holds thousands and orders change
    hundreds of times: the waiting trades are looked up in the index of the session's stores, and
    the whole book is walked at most once every 50 ms for all of them (for orders stored by other
    means), not once per trade and order change. Each is booked when its order comes, whichever
    way it comes."""
    desk = make_desk(BookingWithOrderReturns)
    s = desk.s
    s._OrderDict = book = WalkCountingBook(
        ("3_3_%d" % k, {"order_id": "3_3_%d" % k, "InstrumentID": "rb2505", "ExchangeID": "SHFE",
                        "OrderSysID": "B%d" % k, "Direction": "0", "CombOffsetFlag": "0",
                        "OrderStatus": "5", "VolumeTraded": 0}) for k in range(3000))
    iids = ["w%02d" % k for k in range(20)]
    for iid in iids:
        s._ProductPropertyDict[iid] = instrument(iid, "SHFE")
    for k, iid in enumerate(iids):
        desk.send(desk.trade(iid, "SHFE", "L%d" % k, "T%d" % k, "0", "0", 1, 100.0))
    assert wait_until(lambda: all("SHFE_L%d_T%d" % (k, k) in s._TradeDict for k in range(20)))
    walks, start = book.walks, time.monotonic()
    # Hundreds of order changes, each waking the worker.
    for n in range(300):
        s._OnRtnOrderqueue.put(order_return("rb2505", "X1", "1", traded=0))
    assert wait_until(lambda: "2_99_1" in s._OrderDict and s._OnRtnOrderqueue.empty())
    walked, took = book.walks - walks, time.monotonic() - start
    assert walked <= took / 0.05 + 2, (walked, took)
    assert not any(k.startswith(tuple(iids)) for k in s._PositionDetailDict)
    # The orders come by the session's order returns, which file them in the index ...
    for k, iid in enumerate(iids[:10]):
        s._OnRtnOrderqueue.put(order_return(iid, "L%d" % k, str(100 + k), status="0", traded=1))
    # ... or are stored by hand, where only a walk finds them.
    for k, iid in enumerate(iids[10:], 10):
        desk.order(iid, "SHFE", "L%d" % k, traded=1)
    booked = lambda: [k for k in s._PositionDetailDict if k.startswith(tuple(iids))]
    assert wait_until(lambda: len(booked()) == 20)
    assert all(desk.lot(iid, TODAY, "0", "T%d" % k, "0")["Volume"] == 1
               for k, iid in enumerate(iids))


def test_stop_sentinel_ends_the_worker_while_a_trade_waits(desk):
    s = desk.s
    desk.send(desk.trade("rb2505", "SHFE", "42", "95", "0", "0", 1, 3500.0))
    assert wait_until(lambda: "SHFE_42_95" in s._TradeDict)
    s._OnRtnTradequeue.put("exception")
    assert wait_until(lambda: not s.sendOnRtnTrade.is_alive(), 5)


def test_trade_before_the_order_update_keeps_the_trades_list(desk):
    s = desk.s
    earlier = [{"trade_id": "SHFE_43_1"}]
    desk.order("rb2505", "SHFE", "43", traded=0, trades_list=earlier, trade_price=3400.0)
    desk.book(desk.trade("rb2505", "SHFE", "43", "96", "0", "0", 1, 3500.0))
    assert s._OrderDict["1_1_43"]["trades_list"] is earlier
    assert s._OrderDict["1_1_43"]["trade_price"] == 3400.0


def test_account_counts_the_new_margin_at_once(desk):
    s = desk.s
    desk.order("rb2505", "SHFE", "44", traded=2)
    pushes = desk.book(desk.trade("rb2505", "SHFE", "44", "97", "0", "0", 2, 3500.0))
    acc = s._AccountDict
    assert acc["CurrMargin"] == 7000.0
    assert acc["Commission"] == 1.5
    assert acc["Balance"] == 100000.0 - 1.5
    assert acc["Available"] == 100000.0 - 1.5 - 7000.0
    assert acc["risk_ratio"] == pytest.approx(7000.0 / 99998.5)
    # the session's own working-out is no answer: the account keeps the last answer's stamp
    assert acc["local_timestamp"] == 0.0
    assert any("account" in p for p in pushes)
    queued = [item[3]["reqfuncname"] for item in list(iter_queue(s._sendReqQryqueue))]
    assert queued == ["ReqQryInvestorPosition", "ReqQryTradingAccount"]


def test_option_buy_pays_its_premium(desk):
    s = desk.s
    desk.order("m2505-C-3000", "DCE", "45", traded=2)
    desk.book(desk.trade("m2505-C-3000", "DCE", "45", "98", "0", "0", 2, 50.0))
    lot = desk.lot("m2505-C-3000", TODAY, "0", "98", "0")
    assert (lot["Margin"], lot["ExchMargin"]) == (0.0, 0.0)
    assert s._AccountDict["CashIn"] == -1000.0
    desk.order("m2505-C-3000", "DCE", "46", direction="1", traded=1)
    desk.book(desk.trade("m2505-C-3000", "DCE", "46", "99", "1", "0", 1, 60.0))
    short = desk.lot("m2505-C-3000", TODAY, "1", "99", "0")
    assert short["Margin"] == short["ExchMargin"] == 60.0 * 10 + 100.0
    assert s._AccountDict["CashIn"] == -1000.0 + 600.0


def iter_queue(q):
    while not q.empty():
        yield q.get_nowait()


def test_a_reconnect_during_a_pass_does_not_end_the_worker(desk):
    """The connect handler clears the order and trade books while a pass runs: the fill is left
    to the books the new login brings from the broker, which hold it, and still pushed once."""
    s = desk.s

    def clearing_lookup(order_id):
        s._OrderDict.clear()
        s._TradeDict.clear()
        return []

    s.get_trade_of_order = clearing_lookup
    desk.order("rb2505", "SHFE", "47", traded=1)
    pushes = desk.book(desk.trade("rb2505", "SHFE", "47", "100", "0", "0", 1, 3500.0))
    assert not s._PositionDetailDict
    assert list(pushes[-1]["trade"]) == ["SHFE_47_100"]
    assert s.sendOnRtnTrade.is_alive()


def test_a_reconnect_inside_a_combination_open_pass(desk):
    """The books are cleared after the first leg's fill was booked: the pass ends without a
    KeyError, books nothing more, and the worker goes on with the next order."""
    s = desk.s
    comb = "SP m2505&m2509"
    base_position = s.get_position

    def position(InstrumentID="", block=True, _ctp=None):
        if InstrumentID == "m2509" and not _ctp:    # the second leg's fill of the pass
            with s.data_lock:
                for book in (s._OrderDict, s._TradeDict, s._PositionDetailDict,
                             s._PositionCombineDetailDict):
                    book.clear()
        return base_position(InstrumentID, block, _ctp)

    s.get_position = position
    desk.order(comb, "DCE", "23", direction="0", offset="0", traded=1)
    desk.send(desk.trade("m2505", "DCE", "23", "60", "0", "0", 1, 500.0, trade_type="4"))
    pushes = desk.book(desk.trade("m2509", "DCE", "23", "61", "1", "0", 1, 400.0, trade_type="4"))
    assert set(pushes[-1]["trade"]) == {"DCE_23_60", "DCE_23_61"}
    assert not s._PositionDetailDict and not s._PositionCombineDetailDict
    s.get_position = base_position
    desk.order("rb2505", "SHFE", "48", traded=1)
    desk.book(desk.trade("rb2505", "SHFE", "48", "101", "0", "0", 1, 3500.0))
    assert desk.lot("rb2505", TODAY, "0", "101", "0")["Volume"] == 1
    assert s.sendOnRtnTrade.is_alive()


def test_an_account_answer_during_the_fee_calls_is_kept(desk):
    """The broker's account answer lands while the pass asks for the fill's commission: it counts
    the fill already, so the pass leaves the account as the answer gave it."""
    s = desk.s
    answer = {"Commission": 1.5, "CurrMargin": 7000.0, "Balance": 99998.5,
              "Available": 92998.5, "CloseProfit": 0.0}

    def commission(InstrumentID="", TradeID="", block=False):
        with s.data_lock:          # what the response worker does with an account answer
            s._AccountDict.update(answer, local_timestamp=time.time())
        return 1.5

    s.get_trade_commission = commission
    desk.order("rb2505", "SHFE", "49", traded=2)
    desk.book(desk.trade("rb2505", "SHFE", "49", "102", "0", "0", 2, 3500.0))
    assert {k: s._AccountDict[k] for k in answer} == answer
