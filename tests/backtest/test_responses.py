"""The back-test response worker and request pump: the live ones run with the back-test's rules."""
import datetime as dt
import math
import os
import time

import polars as pl
import pytest

from tarvesk import weftchannel as wc
from tarvesk.libs import vantrel

from backtest_kit import driver
from helpers import drain, log_text, stop_session, wait_until


class Desk(vantrel.TraderBackTestApi):
    """A back-test session that keeps the requests its branches send, and a position service that
    records which ids it was asked for."""

    _ack_timeout = 0.3

    def sendreq(self, reqfuncname, kw={}):
        self.__dict__.setdefault("sent", []).append((reqfuncname, dict(kw)))

    def get_position(self, InstrumentID="", block=True, _ctp=None):
        self.__dict__.setdefault("asked", []).append(InstrumentID)
        return self._Position if not InstrumentID else self._Position.get(InstrumentID, {})


@pytest.fixture
def desk(make_bt, owner):
    s = make_bt(cls=Desk)
    drain(owner.rtn), owner.ans.get(timeout=2)
    s.sent, s.asked = [], []
    return s


def feed(s, reqfunc, rsp=None, last=True, nid=0, info=None, reqoper="查询"):
    """Puts one callback message on the response channel and returns its acknowledgement."""
    s._sendOnRspqueue.put({"rsp": rsp, "pRspInfo": info, "nRequestID": nid, "bIsLast": last,
                           "reqfunc": reqfunc, "kw": {"reqfunc": "ReqQry", "reqoper": reqoper}})
    return s._RoadOne.get(timeout=3)


# ---- frame ----

def test_stop_sentinel_ends_the_worker_without_acknowledgement(desk):
    desk._sendOnRspqueue.put("exception")
    assert wait_until(lambda: not desk.sendrsp.is_alive(), 3)
    assert desk._RoadOne.empty()


def test_error_answer_is_logged_and_acknowledged_without_its_branch(desk, capsys):
    info = {"ErrorID": 3, "ErrorMsg": "坏"}
    ack = feed(desk, "OnRspQryInstrument", {"InstrumentID": "x1"}, nid=9, info=info)
    assert ack == {"nRequestID": 9, "bIsLast": True, "pRspInfo": info}
    assert "x1" not in desk._ProductPropertyDict
    out = capsys.readouterr().out
    assert "OnRspQryInstrument查询失败,错误信息:坏,nRequestID:9,参数:{" in out
    assert '"reqfunc": "OnRspQryInstrument"' in out  # not the latest request: the whole message


def test_error_answer_of_the_latest_request_shows_its_record(desk, capsys):
    desk._nRequestID = 4
    desk._ReqID[4] = {"reqfuncname": "ReqQryOrder", "no_back": True}
    feed(desk, "OnRspQryOrder", None, nid=4, info={"ErrorID": 1, "ErrorMsg": "e"})
    assert ',参数:{"reqfuncname": "ReqQryOrder", "no_back": true}' in capsys.readouterr().out


def test_refused_login_stops_the_session(desk, owner):
    feed(desk, "OnRspUserLogin", None, last=False, info={"ErrorID": 7, "ErrorMsg": "密码错"})
    assert owner.exc.get(timeout=5) == "exception"


def test_empty_last_answer_is_logged_and_the_branch_still_runs(desk, owner):
    desk._is_login = False
    ack = feed(desk, "OnRspQryOrder", None, nid=12)
    assert ack == {"nRequestID": 12, "bIsLast": True, "pRspInfo": None}
    assert "查询失败,数据为空,当前无数据或可能有未知原因错误,参数:{'rsp': None" in log_text(desk)
    assert "查询委托单成功" in log_text(desk)
    # A missing request record is no failure, and a name outside the table is only acknowledged.
    assert feed(desk, "OnRspSomethingElse", {"a": 1}, nid=13)["nRequestID"] == 13
    assert desk.sendrsp.is_alive()


@pytest.mark.parametrize("reqfunc", [
    "OnRspAuthenticate", "OnRspUserLogin", "OnRspQrySettlementInfo", "OnRspSettlementInfoConfirm",
    "OnRspQryInstrument", "OnRspQryClassifiedInstrument", "OnRspQryTradingAccount",
    "OnRspQryInvestorPositionDetail", "OnRspQryInvestorPosition",
    "OnRspQryInvestorPositionCombineDetail", "OnRspQryDepthMarketData", "OnRspQryOrder",
    "OnRspQryTrade", "OnRspQryInstrumentMarginRate", "OnRspQryInstrumentCommissionRate",
    "OnRspQryBrokerTradingParams", "OnRspQryOptionInstrTradeCost", "OnRspQryOptionInstrCommRate"])
def test_every_branch_takes_an_empty_last_answer(desk, reqfunc):
    desk._nRequestID = 3  # the latest request has no record
    for rsp in (None, {}):
        assert feed(desk, reqfunc, rsp, nid=3)["nRequestID"] == 3
    assert desk.sendrsp.is_alive()


# ---- login chain ----

def test_login_chain_requests(desk):
    feed(desk, "OnRspAuthenticate", {"x": 1}, last=False)
    assert desk.sent == []
    feed(desk, "OnRspAuthenticate", {"x": 1})
    desk._OrderRef = 50
    feed(desk, "OnRspUserLogin", {"FrontID": 3, "SessionID": 77, "TradingDay": "20240305",
                                  "MaxOrderRef": "40"})
    assert (desk._FrontID, desk._SessionID, desk.TradingDay, desk._OrderRef) == (3, 77, "20240305", 50)
    feed(desk, "OnRspUserLogin", {"FrontID": 3, "SessionID": 77, "TradingDay": "20240305",
                                  "MaxOrderRef": "120"})
    assert desk._OrderRef == 120
    feed(desk, "OnRspQrySettlementInfo", {"Content": "x"})
    # The instrument mirror is filled from the driver: no cache read, no instrument query.
    feed(desk, "OnRspSettlementInfoConfirm", {"ConfirmDate": "20240305"})
    assert [name for name, _ in desk.sent] == [
        "ReqUserLogin", "ReqSettlementInfoConfirm", "ReqSettlementInfoConfirm",
        "ReqSettlementInfoConfirm", "ReqQryBrokerTradingParams", "ReqQryOrder", "ReqQryTrade",
        "ReqQryInvestorPosition", "ReqQryInvestorPositionCombineDetail",
        "ReqQryInvestorPositionDetail", "ReqQryTradingAccount"]
    assert all(kw == {"no_back": True} for _, kw in desk.sent[4:])


CACHE = ("InstrumentID,ExchangeID,ProductID,ProductClass,VolumeMultiple,PriceTick,ExpireDate\n"
         "c2409,DCE,c,1,10,1.0,20240913\n")


def confirm_with_cache(desk, text=CACHE, age=None):
    desk._ProductPropertyData = pl.DataFrame()
    path = f"{desk._logfile}/ProductProperty.csv"
    if text is not None:
        with open(path, "w") as f:
            f.write(text)
        if age is not None:
            os.utime(path, (time.time() - age, time.time() - age))
    feed(desk, "OnRspSettlementInfoConfirm", {"ConfirmDate": "x"})
    return [name for name, _ in desk.sent]


def cutoff_behind_now():
    """Seconds from a write just before the latest of today's 08:00 and 20:00 that lies behind
    now; a day and more when neither has come yet."""
    now = dt.datetime.now()
    for hour in (20, 8):
        cut = now.replace(hour=hour, minute=0, second=0, microsecond=0)
        if cut < now - dt.timedelta(seconds=5):
            return (now - cut).total_seconds() + 60
    return 2 * 86400


@pytest.mark.parametrize("case, loaded", [
    ("missing", False), ("two days old", False), ("before a cut-over", False),
    ("just written", True), ("header only", False), ("not csv", False)])
def test_instrument_cache_staleness_and_bad_files(desk, capsys, case, loaded):
    text, age = {"missing": (None, None), "two days old": (CACHE, 2 * 86400),
                 "before a cut-over": (CACHE, cutoff_behind_now()), "just written": (CACHE, 1),
                 "header only": (CACHE.splitlines()[0] + "\n", 1),
                 "not csv": ("a,b\n1,2,3,4\n\x00\x01", 1)}[case]
    sent = confirm_with_cache(desk, text, age)
    assert ("ReqQryInstrument" in sent) is not loaded
    assert ("c2409" in desk._ProductPropertyDict) is loaded
    assert ("本地读取合约属性失败,重新请求,错误原因:" in capsys.readouterr().out) is (case == "not csv")


# ---- instrument and account ----

def test_instrument_days_count_from_this_moment(desk):
    today = dt.date.today()
    expiries = {"e0": today, "e1": today + dt.timedelta(days=1),
                "e40": today + dt.timedelta(days=40)}
    for i, (iid, day) in enumerate(expiries.items()):
        feed(desk, "OnRspQryInstrument", {"InstrumentID": iid, "ExpireDate": day.strftime("%Y%m%d")},
             last=i == 2)
    feed(desk, "OnRspQryInstrument", {"InstrumentID": "none", "ExpireDate": ""})
    book = desk._ProductPropertyDict
    # Now is past midnight, so a day that has not begun yet counts one less than the calendar.
    assert (book["e0"]["expire_rest_days"], book["e1"]["expire_rest_days"]) == (-1, 0)
    d40 = today + dt.timedelta(days=40)
    ref = d40.replace(day=1) - dt.timedelta(days=1)
    assert book["e40"]["pre_expire_days"] == (ref - today).days - 1
    assert (book["none"]["expire_rest_days"], book["none"]["pre_expire_days"]) == (0, 0)
    assert "ins_class" not in book["e0"] and "last_day_pre_expire_month" not in book["e0"]
    assert os.path.exists(f"{desk._logfile}/ProductProperty.csv")
    assert desk._ProductPropertyData.height == len(book)


def test_account_answer(desk, owner):
    feed(desk, "OnRspQryTradingAccount", {"Balance": 1000.0, "CurrMargin": 250.0,
                                          "PositionProfit": 9.0, "float_profit": 3.0})
    acct = desk._AccountDict
    assert acct["risk_ratio"] == 0.25 and acct["float_profit"] == 3.0 and acct["local_timestamp"] > 0
    assert drain(owner.rtn)[-1]["account"]["Balance"] == 1000.0 and owner.ans.empty()
    # Not ready yet: the first last answer finishes the start.
    desk._is_login = False
    feed(desk, "OnRspQryTradingAccount", {"Balance": 0.0, "CurrMargin": 5.0})
    assert acct["risk_ratio"] == 0.0 and desk._is_login is True
    assert owner.ans.get(timeout=1) is True
    assert [next(iter(p)) for p in drain(owner.rtn)] == ["account", "pos"]
    assert desk.sent == [("ReqQryDepthMarketData", {"InstrumentID": i, "no_back": True})
                         for i in ("rb2405", "m2405")]


# ---- positions ----

def detail(tid, day="20240305", volume=1, iid="rb2405", tt="0"):
    return {"InstrumentID": iid, "OpenDate": day, "Direction": "0", "TradeID": tid,
            "TradeType": tt, "Volume": volume}


def test_position_details_sort_by_day_then_padded_trade_id(desk, owner):
    for i, d in enumerate([detail("          12"), detail("           9"),
                           detail("           1", day="20240306"), detail(" 5", day="20231229")]):
        feed(desk, "OnRspQryInvestorPositionDetail", d, last=i == 3)
    assert desk._PositionDetailData["TradeID"].to_list() == [" 5", "           9", "          12",
                                                             "           1"]
    header = open(f"{desk._logfile}/positiondetail.csv").readline()
    assert "_num" not in header
    assert set(drain(owner.rtn)[-1]["pos"]) == {"rb2405", "m2405"}
    assert desk.asked == ["rb2405"]


def test_position_detail_follow_up_queries_before_login(desk):
    desk._ProductPropertyDict["o1"] = {"InstrumentID": "o1", "OptionsType": "1", "StrikePrice": 3000.0}
    desk._ProductPropertyDict["o2"] = {"InstrumentID": "o2", "OptionsType": 2, "StrikePrice": 3100.0}
    desk._is_login = False
    for i, d in enumerate([detail("1", volume=0), detail("2", iid="o1", volume=0),
                           detail("3", iid="o2", volume=3), detail("4", iid="m2405", volume=3)]):
        feed(desk, "OnRspQryInvestorPositionDetail", d, last=i == 3)
    names = [(n, kw.get("InstrumentID")) for n, kw in desk.sent]
    assert names == [("ReqQryInstrumentMarginRate", None), ("ReqQryInstrumentCommissionRate", None),
                     ("ReqQryOptionInstrCommRate", None), ("ReqQryInstrumentMarginRate", "rb2405"),
                     ("ReqQryInstrumentCommissionRate", "rb2405"),
                     ("ReqQryOptionInstrTradeCost", "o1"), ("ReqQryOptionInstrCommRate", "o1"),
                     ("ReqQryOptionInstrTradeCost", "o2")]
    assert desk.sent[5][1] == {"InstrumentID": "o1", "InputPrice": 3000.0, "UnderlyingPrice": 0,
                               "HedgeFlag": "1", "no_back": True}


def position(direction, date, use, exch=10):
    return {"InstrumentID": "rb2405", "PosiDirection": direction, "PositionDate": date,
            "UseMargin": use, "ExchangeMargin": exch}


def test_position_margin_sums(desk, owner):
    rows = [position("2", "1", 100), position("2", "2", 50), position("3", "1", 30)]
    for i, r in enumerate(rows):
        feed(desk, "OnRspQryInvestorPosition", r, last=i == 2)
    pos = desk._Position["rb2405"]
    assert (pos["margin_long"], pos["margin_short"], pos["exch_margin"], pos["margin"]) == (150, 30, 30, 180)
    assert set(drain(owner.rtn)[-1]["pos"]) == {"rb2405", "m2405"}
    assert os.path.exists(f"{desk._logfile}/positions.csv")
    # A combination id goes to the position service; its margins are not summed here.
    feed(desk, "OnRspQryInvestorPosition", dict(position("2", "1", 7), InstrumentID="SP a&b"))
    assert desk.asked == ["SP a&b"] and "SP a&b" not in desk._Position


def test_every_instrument_of_a_position_answer_gets_fresh_margins(desk):
    feed(desk, "OnRspQryInvestorPosition", position("2", "1", 100), last=False)
    feed(desk, "OnRspQryInvestorPosition", dict(position("3", "1", 40), InstrumentID="m2405"),
         last=False)
    feed(desk, "OnRspQryInvestorPosition", None)
    assert desk._Position["rb2405"]["margin"] == 100 and desk._Position["m2405"]["margin"] == 40


def test_position_without_short_side_sums_to_integer_zero(desk):
    feed(desk, "OnRspQryInvestorPosition", dict(position("2", "1", 100.5), InstrumentID="m2405"))
    pos = desk._Position["m2405"]
    assert pos["margin_short"] == 0 and type(pos["margin_short"]) is int and pos["margin"] == 100.5


def comb(com, leg, tid, day="20240305", cid="SP rb2405&m2405"):
    return {"ComTradeID": com, "OpenDate": day, "LegID": leg, "TradeID": tid,
            "CombInstrumentID": cid}


def test_combination_details(desk, owner):
    desk._ProductPropertyDict["SP rb2405&m2405"] = {"InstrumentID": "SP rb2405&m2405"}
    recs = [comb("          12", 0, "1"), comb("           7", 1, "2"),
            comb("           9", 0, "3", cid="SP x&y")]
    for i, r in enumerate(recs):
        feed(desk, "OnRspQryInvestorPositionCombineDetail", r, last=i == 2)
    assert desk._PositionCombineDetailData["ComTradeID"].to_list() == ["           7", "          12"]
    assert desk.asked == ["SP x&y", "x", "y"]
    assert set(drain(owner.rtn)[-1]["pos"]) == {"rb2405", "m2405"}


# ---- snapshots, orders, trades, rates ----

def snapshot(**kw):
    rec = {"InstrumentID": "rb2405", "Volume": 20, "Turnover": 1_200_000.0, "UpdateTime": "",
           "LastPrice": 3700.0, "ExchangeID": "SHFE"}
    rec.update(kw)
    return rec


def test_snapshot_of_the_latest_request_is_completed_stored_pushed_and_answered(desk, owner):
    desk._nRequestID = 5
    desk._ReqID[5] = {"InstrumentID": "rb2405", "wait_return": True}
    desk._quote_queue = wc.ThreadChan()
    desk.TradingDay = "20240306"
    feed(desk, "OnRspQryDepthMarketData", snapshot(), nid=5)
    q = desk._Quote["rb2405"]
    assert q is desk._DepthMarketData["rb2405"]
    assert (q["AveragePrice"], q["TradingDay"], q["price_decs"], q["ins_class"]) == (6000.0, "20240306", 1, "FUTURE")
    assert q["UpdateTime"] != "" and q["ActionDay"] == dt.date.today().strftime("%Y%m%d")
    assert desk._quote_queue.get(timeout=1)["AveragePrice"] == 6000.0
    assert owner.quote.get(timeout=1)["quote"]["AveragePrice"] == 6000.0
    assert desk._query_answer(5, 1)["AveragePrice"] == 6000.0


def test_snapshot_of_another_request_is_pushed_as_received(desk, owner):
    desk._nRequestID = 5
    feed(desk, "OnRspQryDepthMarketData", snapshot(Volume=0), nid=4)
    assert desk._Quote == {} and desk._DepthMarketData == {}
    pushed = owner.quote.get(timeout=1)["quote"]
    assert "AveragePrice" not in pushed and pushed["Volume"] == 0


def order(status="0", iid="rb2405", traded=3):
    return {"FrontID": 1, "SessionID": 2, "OrderRef": "7", "OrderStatus": status,
            "InstrumentID": iid, "VolumeTraded": traded, "OrderSysID": "  55", "ExchangeID": "SHFE"}


@pytest.mark.parametrize("iid, trades, traded, price", [
    ("rb2405", [("rb2405", 2, 100.0), ("rb2405", 1, 103.0)], 3, 101.0),
    ("SP a&b", [("a", 1, 5000.0), ("b", 1, 4900.0), ("c", 1, 1.0)], 1, 100.0),
    ("a&b", [("a", 1, 5000.0), ("b", 1, 4900.0)], 1, 100.0),
    ("rb2405", [("rb2405", 0, 100.0)], 0, None),
])
def test_order_answer_prices_from_the_trade_list(desk, owner, iid, trades, traded, price):
    desk._OrderDict["1_2_7"] = {"trades_list": [{"InstrumentID": i, "Volume": v, "Price": p}
                                                for i, v, p in trades]}
    feed(desk, "OnRspQryOrder", order(iid=iid, traded=traded))
    rec = desk._OrderDict["1_2_7"]
    assert rec.get("trade_price") == price and rec["order_id"] == "1_2_7"
    assert "trades_list" not in open(f"{desk._logfile}/order.csv").readline()
    assert set(owner.rtn.get(timeout=1)["order"]) == {"1_2_7"}


def test_new_order_from_a_query_has_no_trades_yet(desk):
    feed(desk, "OnRspQryOrder", order(), last=False)
    feed(desk, "OnRspQryOrder", dict(order(status="a"), OrderRef="8"))
    assert desk._OrderDict["1_2_7"]["trades_list"] == [] and "trade_price" not in desk._OrderDict["1_2_7"]
    assert "trades_list" not in desk._OrderDict["1_2_8"]
    assert desk.sendrsp.is_alive()


def test_trades_keep_the_session_of_their_order(desk, owner):
    desk._FrontID, desk._SessionID = 9, 99
    desk._OrderDict["1_2_7"] = order()
    trade = {"ExchangeID": "SHFE", "OrderSysID": "  55", "TradeID": " 1", "TradeType": "\x00",
             "TradeDate": "20240305", "TradeTime": "09:00:01"}
    other = dict(trade, OrderSysID="  66", TradeID=" 2", TradeTime="09:00:00")
    feed(desk, "OnRspQryTrade", trade, last=False)
    feed(desk, "OnRspQryTrade", other)
    book = desk._TradeDict
    assert book["SHFE_  55_ 1"]["FrontID_SessionID"] == "1_2"
    assert book["SHFE_  66_ 2"]["FrontID_SessionID"] == "9_99"
    assert book["SHFE_  55_ 1"]["TradeType"] == "0"
    assert desk._TradeData["TradeID"].to_list() == [" 2", " 1"]
    assert set(owner.rtn.get(timeout=1)["trade"]) == set(book)


def test_rates_go_to_the_instrument_or_every_instrument_of_the_product(desk):
    desk._ProductPropertyDict["rb2410"] = {"InstrumentID": "rb2410", "ProductID": "rb"}
    rate = {"LongMarginRatioByMoney": 0.1, "ShortMarginRatioByMoney": 0.12,
            "LongMarginRatioByVolume": 0.0, "ShortMarginRatioByVolume": 0.0}
    feed(desk, "OnRspQryInstrumentMarginRate", dict(rate, InstrumentID="rb"))
    assert desk._ProductPropertyDict["rb2410"]["ShortMarginRatioByMoney"] == 0.12
    assert desk._ProductPropertyDict["rb2405"]["ShortMarginRatioByMoney"] == 0.12
    assert "ShortMarginRatioByMoney" not in desk._ProductPropertyDict["m2405"]
    feed(desk, "OnRspQryInstrumentMarginRate", dict(rate, InstrumentID="m2405", LongMarginRatioByMoney=0.2))
    assert desk._ProductPropertyDict["m2405"]["LongMarginRatioByMoney"] == 0.2
    assert desk._ProductPropertyDict["rb2405"]["LongMarginRatioByMoney"] == 0.1


def test_rate_answer_reaches_its_own_request_only(desk):
    desk._ReqID[3] = {"wait_return": True}
    desk._ReqID[4] = {"wait_return": True, "no_back": True}
    feed(desk, "OnRspQryOptionInstrCommRate", None, nid=3)
    got = desk._query_answer(3, 1)
    assert list(got) == ["OpenRatioByMoney", "OpenRatioByVolume", "CloseRatioByMoney",
                         "CloseRatioByVolume", "CloseTodayRatioByMoney", "CloseTodayRatioByVolume",
                         "StrikeRatioByMoney", "StrikeRatioByVolume"]
    assert all(v == 0 and type(v) is int for v in got.values())
    feed(desk, "OnRspQryInstrumentCommissionRate", None, nid=4)
    assert desk._query_answer(4, 0.2) is None
    feed(desk, "OnRspQryBrokerTradingParams", {"x": 1})


# ---- the request pump ----

class Pump(Desk):
    def sendreq(self, reqfuncname, kw={}):
        pass


def request(code, kw, calls):
    def send(field, nid):
        calls.append((field, nid))
        return code
    return (send, "field", "测试", kw)


def end_pump(s):
    """Stops the session and waits for its pump: a request left waiting for its acknowledgement
    prints its failure once that wait runs out, and a failed send prints after its outcome."""
    stop_session(s)
    assert wait_until(lambda: not s.sendreqqry.is_alive(), 15), "the pump did not end"


@pytest.fixture
def pump(make_bt, owner):
    s = make_bt(cls=Pump)
    drain(owner.rtn), owner.ans.get(timeout=2)
    yield s
    # The pump ends with its case: no line of it lands in a later case's output.
    end_pump(s)


def test_pump_numbers_and_files_each_request(pump):
    calls = []
    kw = {"reqfuncname": "ReqQryOrder", "wait_return": True}
    pump._sendReqQryqueue.put(request(0, kw, calls))
    assert wait_until(lambda: calls)
    assert calls == [("field", 1)] and pump._nRequestID == 1 and pump._ReqID[1] is kw
    pump._RoadOne.put({"nRequestID": 0, "bIsLast": True, "pRspInfo": {"ErrorID": 1}})
    pump._RoadOne.put({"nRequestID": 1, "bIsLast": True, "pRspInfo": None})
    assert pump._BackSuccFail.get(timeout=2) is True
    # The pump leaves one token behind per request and skips it.
    kw2 = {"reqfuncname": "ReqQryTrade"}
    pump._sendReqQryqueue.put(request(0, kw2, calls))
    assert wait_until(lambda: len(calls) == 2) and calls[1] == ("field", 2)


ERR = {"nRequestID": 1, "bIsLast": True, "pRspInfo": {"ErrorID": 3, "ErrorMsg": "e"}}


@pytest.mark.parametrize("name, code, acks, outcome, line", [
    ("ReqQryOrder", -1, [], None, "测试:网络连接失败,nRequestID:1"),
    ("ReqOrderInsert", 0, [ERR], "e", None),
    ("ReqQryOrder", 0, [ERR], None, None),
    ("ReqQryOrder", 0, ["Disconnected"], None, "测试:执行出错,数据丢失"),
    ("ReqOrderAction", 0, ["Disconnected", {"nRequestID": 1, "bIsLast": True, "pRspInfo": {}}],
     True, None),
    ("ReqQryOrder", 0, [], None, "测试:执行出错,数据丢失"),
])
def test_pump_outcomes(pump, capsys, name, code, acks, outcome, line):
    for a in acks:
        pump._RoadOne.put(a)
    pump._sendReqQryqueue.put(request(code, {"reqfuncname": name, "wait_return": True}, []))
    assert pump._BackSuccFail.get(timeout=3) == outcome
    end_pump(pump)  # every line of the request is out
    out = capsys.readouterr().out
    assert (line in out) if line else ("测试:" not in out)
