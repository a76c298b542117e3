"""Book branches of the response worker fed message by message: instruments, snapshots, account,
position details, orders, trades, positions, combinations and rates."""
import datetime as dt
import math
import os

import polars as pl
import pytest

from session_kit import drain
from response_records import instrument


def today(days=0):
    return dt.date.today() + dt.timedelta(days=days)


# Instrument table --------------------------------------------------------------------------------

@pytest.mark.parametrize("expire, rest, pre, last_day", [
    ("", 0, 0, ""),
    (0, 0, None, None),
    (-3, -3, None, None),
    ("20240301", None, None, "20240229"),
    ("20250301", None, None, "20250228"),
    ("20260115", None, None, "20251231"),
])
def test_expiry_keys(fed, expire, rest, pre, last_day):
    s, feed = fed
    if isinstance(expire, int):
        # A day from today, read when the test runs: a run that crosses midnight after collecting
        # the cases must not compare yesterday's date with today's count.
        expire = today(expire).strftime("%Y%m%d")
    feed("OnRspQryInstrument", instrument("x1", "x", ExpireDate=expire), 1, True)
    rec = s._ProductPropertyDict["x1"]
    assert list(rec)[-4:-1] == ["expire_rest_days", "pre_expire_days", "last_day_pre_expire_month"]
    if expire:
        e = dt.datetime.strptime(expire, "%Y%m%d").date()
        prev = e.replace(day=1) - dt.timedelta(days=1)
        assert rec["expire_rest_days"] == (e - today()).days
        assert rec["pre_expire_days"] == (prev - today()).days
        assert rec["last_day_pre_expire_month"] == prev.strftime("%Y%m%d")
    for got, want in ((rec["expire_rest_days"], rest), (rec["pre_expire_days"], pre),
                      (rec["last_day_pre_expire_month"], last_day)):
        assert want is None or got == want


@pytest.mark.parametrize("options_type, product_class, cls", [
    ("1", "2", "CALL"), ("1", "3", "CALL"), ("2", "2", "PUT"), ("", "3", "COMB"), ("", "1", "FUTURE"),
    ("", "4", "SPOT"), ("", "5", "EFP"), ("", "7", "TAS"), ("", "I", "MI"), ("", "2", None),
    ("0", "6", None)])
def test_instrument_class(fed, options_type, product_class, cls):
    s, feed = fed
    feed("OnRspQryInstrument", instrument("x1", "x", OptionsType=options_type,
                                          ProductClass=product_class), 1, True)
    assert s._ProductPropertyDict["x1"].get("ins_class") == cls


def test_instrument_answers_merge_write_and_push(fed, owner):
    s, feed = fed
    feed("OnRspQryInstrument", instrument("a1", "a"), 1, False)
    feed("OnRspQryInstrument", instrument("b1", "b"), 1, True)
    assert drain(owner["rtn_queue"]) == [{"instruments": {"a1", "b1"}, "return": True}]
    s._ProductPropertyDict["a1"]["LongMarginRatioByMoney"] = 0.07
    first = s._ProductPropertyDict["a1"]
    feed("OnRspQryInstrument", instrument("a1", "a", ProductClass="2", PriceTick=2.0), 2, True)
    rec = s._ProductPropertyDict["a1"]
    assert rec is first and rec["PriceTick"] == 2.0 and rec["ins_class"] == "FUTURE"
    assert rec["LongMarginRatioByMoney"] == 0.07 and list(s._ProductPropertyDict) == ["a1", "b1"]
    path = os.path.join(s._logfile, "ProductProperty.csv")
    written = pl.read_csv(path, schema_overrides={"InstrumentID": pl.String})
    assert written.columns[-1] == "LongMarginRatioByMoney" and written["PriceTick"].to_list() == [2.0, 1.0]
    assert written["LongMarginRatioByMoney"].to_list() == [0.07, None]
    # Classified answers: CTP members only; the last message rewrites with the current table.
    feed("OnRspQryClassifiedInstrument", instrument("c1", "c"), 3, False)
    feed("OnRspQryClassifiedInstrument", None, 3, True)
    assert "expire_rest_days" not in s._ProductPropertyDict["c1"]
    assert s._ProductPropertyData.height == 3 and s._ProductPropertyData["ins_class"][2] is None
    assert drain(owner["rtn_queue"])[-1]["instruments"] == {"a1", "b1", "c1"}
    assert not os.path.exists(path + ".tmp")


# Snapshots -----------------------------------------------------------------------------------------

def depth(iid, exchange="SHFE", volume=10, turnover=1_000_000.0, **kw):
    rec = {"AskPrice1": 3301.0, "AskVolume1": 0, "AveragePrice": 1.0, "BidPrice1": 3300.0,
           "BidVolume1": 5, "ClosePrice": 1.0, "ExchangeID": exchange, "HighestPrice": 3310.0,
           "InstrumentID": iid, "LastPrice": 3305.0, "LowestPrice": 3290.0, "OpenPrice": 3295.0,
           "TradingDay": "x", "ActionDay": "x", "Turnover": turnover, "UpdateTime": "10:00:01",
           "Volume": volume}
    for lvl in range(2, 6):
        rec.update({f"AskPrice{lvl}": 1.0, f"AskVolume{lvl}": 1, f"BidPrice{lvl}": 1.0,
                    f"BidVolume{lvl}": 1})
    rec.update(kw)
    return rec


@pytest.mark.parametrize("exchange, volume, turnover, tick, avg, decs", [
    ("SHFE", 10, 1_000_000.0, 0.2, 10_000.0, 1),
    ("", 10, 1_000_000.0, 0.01, 10_000.0, 2),
    ("CZCE", 100, 1_000_000.0, 1.0, 10_000.0, 1),
    ("SHFE", 10, 0.0, 5, math.nan, 0),
    ("SHFE", 0, 1_000.0, 0.00001, math.nan, 0),
    ("SHFE", 10, 1_000_000.0, 0.0005, 10_000.0, 4),
])
def test_snapshot_record(fed, exchange, volume, turnover, tick, avg, decs):
    s, feed = fed
    s._ProductPropertyDict["x1"] = instrument("x1", "x", PriceTick=tick)
    feed.sent(3, InstrumentID="x1", wait_return=True)
    feed("OnRspQryDepthMarketData", depth("x1", exchange, volume, turnover), 3, True)
    q = s._DepthMarketData["x1"]
    assert (math.isnan(q["AveragePrice"]) if math.isnan(avg) else q["AveragePrice"] == avg)
    assert q["price_decs"] == decs and q["ins_class"] == "FUTURE"
    assert (q["TradingDay"], q["ActionDay"]) == ("20250107", today().strftime("%Y%m%d"))
    assert math.isnan(q["AskPrice1"]) and q["BidPrice1"] == 3300.0
    assert math.isnan(q["LastPrice"]) == (volume == 0)
    assert list(q)[-2:] == ["price_decs", "ins_class"]
    answer = s._query_answer(3, 1)
    assert list(answer) == list(q) and answer["price_decs"] == decs
    assert answer is not q and s._quote_queue.get(timeout=1) is not q


@pytest.mark.parametrize("options_type, product_class, cls", [
    ("1", "2", "CALL"), (1, "2", "CALL"), (2, "2", "PUT"), ("", "3", "COMB"), ("", "4", "FUTURE")])
def test_snapshot_class_from_the_table(fed, options_type, product_class, cls):
    s, feed = fed
    s._ProductPropertyDict["x1"] = instrument("x1", "x", OptionsType=options_type,
                                              ProductClass=product_class)
    feed.sent(3, InstrumentID="x1")
    feed("OnRspQryDepthMarketData", depth("x1", UpdateTime=""), 3, True)
    q = s._DepthMarketData["x1"]
    assert q["ins_class"] == cls and len(q["UpdateTime"]) == 8


def test_snapshot_filters_and_answers(fed):
    s, feed = fed
    s._ProductPropertyDict["x1"] = instrument("x1", "x")
    s._ProductPropertyDict["x2"] = instrument("x2", "x")
    feed.sent(3, InstrumentID="x1", no_back=True, wait_return=True)
    feed("OnRspQryDepthMarketData", depth("x2"), 3, False)   # another instrument of the answer
    feed("OnRspQryDepthMarketData", depth("x1"), 3, True)
    assert list(s._DepthMarketData) == ["x1"] and s._query_answer(3, 0.2) is None
    feed.sent(4, InstrumentID="x1", wait_return=True)
    feed("OnRspQryDepthMarketData", depth("x1", Volume=20), 2, True)  # an earlier query's answer
    assert s._DepthMarketData["x1"]["Volume"] == 10
    book_entry = s._DepthMarketData["x1"]
    feed("OnRspQryDepthMarketData", depth("x1", volume=20), 4, True)
    assert s._DepthMarketData["x1"] is book_entry and book_entry["Volume"] == 20
    assert s._query_answer(4, 1)["Volume"] == 20
    assert len(drain(s._quote_queue)) == 2


def test_answers_never_reach_another_request(fed):
    s, feed = fed
    s._ProductPropertyDict["x1"] = instrument("x1", "x")
    assert s._query_answer(5, 0.05) is None          # the caller of 5 gave up
    feed.sent(5, InstrumentID="x1", wait_return=True)
    feed("OnRspQryDepthMarketData", depth("x1"), 5, True)
    feed.sent(6, reqfuncname="ReqQryInstrumentMarginRate", wait_return=True)
    feed("OnRspQryInstrumentMarginRate", {"InstrumentID": "x1", "LongMarginRatioByMoney": 0.1,
                                          "LongMarginRatioByVolume": 0.0, "ShortMarginRatioByMoney": 0.1,
                                          "ShortMarginRatioByVolume": 0.0}, 6, True)
    assert s._query_answer(6, 1)["LongMarginRatioByMoney"] == 0.1
    assert s._query_answer(5, 0.05) is None          # its late answer was dropped
    # Without no_back the answer is handed over, wait_return or not; with it, none is left behind.
    rate = {"InstrumentID": "x1", "LongMarginRatioByMoney": 0.2, "LongMarginRatioByVolume": 0.0,
            "ShortMarginRatioByMoney": 0.2, "ShortMarginRatioByVolume": 0.0}
    feed.sent(7, reqfuncname="ReqQryInstrumentMarginRate")
    feed("OnRspQryInstrumentMarginRate", rate, 7, True)
    assert s._query_answer(7, 1)["LongMarginRatioByMoney"] == 0.2
    feed.sent(8, reqfuncname="ReqQryInstrumentMarginRate", no_back=True)
    feed("OnRspQryInstrumentMarginRate", dict(rate, LongMarginRatioByMoney=0.3), 8, True)
    assert s._query_answer(8, 0.05) is None and s._ProductPropertyDict["x1"]["LongMarginRatioByMoney"] == 0.3
    feed.sent(9, InstrumentID="x1")
    feed("OnRspQryDepthMarketData", depth("x1"), 9, True)
    assert s._query_answer(9, 1)["InstrumentID"] == "x1"


def test_volume_zero(fed):
    s, _ = fed
    q = depth("x", volume=0, BidVolume1=3, AskVolume3=0)
    assert s._volume_zero(q) is q
    for k in ("LastPrice", "AveragePrice", "OpenPrice", "ClosePrice", "HighestPrice", "LowestPrice",
              "Turnover", "AskPrice1", "AskPrice3"):
        assert math.isnan(q[k]), k
    assert q["BidPrice1"] == 3300.0 and q["Volume"] == 0
    q = depth("x", volume=120, AskVolume3=0, AskVolume1=2)
    s._volume_zero(q)
    assert [k for k, v in q.items() if isinstance(v, float) and math.isnan(v)] == ["AskPrice3"]
    with pytest.raises(KeyError):
        s._volume_zero({"Volume": 1})


# Rates ----------------------------------------------------------------------------------------------

MARGIN = {"LongMarginRatioByMoney": 0.1, "LongMarginRatioByVolume": 1.0,
          "ShortMarginRatioByMoney": 0.2, "ShortMarginRatioByVolume": 2.0}


def rates_table(s):
    for iid, product in (("A1", "A"), ("A2", "A"), ("B1", "B")):
        s._ProductPropertyDict[iid] = instrument(iid, product)


@pytest.mark.parametrize("answer_id, changed", [("A1", {"A1"}), ("A", {"A1", "A2"}), ("Z", set())])
def test_margin_answer_by_instrument_or_product(fed, answer_id, changed):
    s, feed = fed
    rates_table(s)
    feed.sent(3, wait_return=True)
    feed("OnRspQryInstrumentMarginRate", dict(MARGIN, InstrumentID=answer_id, HedgeFlag="1"), 3, True)
    got = {iid for iid, r in s._ProductPropertyDict.items() if "LongMarginRatioByMoney" in r}
    assert got == changed
    answer = s._query_answer(3, 1)
    assert list(answer) == ["LongMarginRatioByMoney", "ShortMarginRatioByMoney",
                            "LongMarginRatioByVolume", "ShortMarginRatioByVolume"]
    assert answer["ShortMarginRatioByMoney"] == 0.2


def test_multi_message_rates_and_option_keys(fed):
    s, feed = fed
    rates_table(s)
    feed.sent(3, wait_return=True)
    for n, last in ((1, False), (2, False), (3, True)):
        feed("OnRspQryInstrumentMarginRate", dict(MARGIN, InstrumentID="A1", LongMarginRatioByMoney=n / 10),
             3, last)
    assert s._query_answer(3, 1)["LongMarginRatioByMoney"] == 0.3 and s._query_answer(3, 0.05) is None
    comm = {k: float(i) for i, k in enumerate(
        ["OpenRatioByMoney", "OpenRatioByVolume", "CloseRatioByMoney", "CloseRatioByVolume",
         "CloseTodayRatioByMoney", "CloseTodayRatioByVolume", "StrikeRatioByMoney",
         "StrikeRatioByVolume"])}
    feed.sent(4, wait_return=True, no_back=False)
    feed("OnRspQryOptionInstrCommRate", dict(comm, InstrumentID="B1", InvestorID="u"), 4, True)
    assert list(s._query_answer(4, 1)) == list(comm)
    assert s._ProductPropertyDict["B1"]["StrikeRatioByVolume"] == 7.0
    feed.sent(5, wait_return=True)
    feed("OnRspQryBrokerTradingParams", {"Algorithm": "1"}, 5, True)
    feed("OnRspQryOptionInstrTradeCost", None, 5, True)
    # An empty answer tells the waiting getter so with zeros (its outcome is a failure); the
    # record is left without rates.
    zeros = dict.fromkeys(["FixedMargin", "MiniMargin", "Royalty", "ExchFixedMargin", "ExchMiniMargin"], 0.0)
    assert s._query_answer(5, 0.05) == zeros and "FixedMargin" not in s._ProductPropertyDict["B1"]


# Account ---------------------------------------------------------------------------------------------

def account(**kw):
    rec = {"Balance": 1000.0, "CurrMargin": 100.0, "Deposit": 50.0, "PreBalance": 900.0,
           "Withdraw": 20.0}
    rec.update(kw)
    return rec


def detail(iid, direction="0", volume=1, open_price=100.0, open_date="20250106", trade_id="  1",
           **kw):
    rec = {"Direction": direction, "InstrumentID": iid, "LastSettlementPrice": 95.0,
           "OpenDate": open_date, "OpenPrice": open_price, "PositionProfitByDate": -1.0,
           "PositionProfitByTrade": -1.0, "SettlementPrice": 105.0, "TradeID": trade_id,
           "TradeType": "0", "Volume": volume}
    rec.update(kw)
    return rec


def test_first_account_answer_ends_initialisation(fed, owner, capsys):
    s, feed = fed
    s._ProductPropertyDict["f1"] = instrument("f1", "f", VolumeMultiple=10)
    s._ProductPropertyDict["o1"] = instrument("o1", "o", VolumeMultiple=10, OptionsType=1)
    s._PositionDetailDict.update({
        "long_today": detail("f1", open_date="20250107"),
        "short_old": detail("f1", direction="1", volume=2),
        "flat": detail("f1", volume=0),
        "option": detail("o1", volume=3)})
    s._Quote["f1"] = {"LastPrice": 110.0, "LowerLimitPrice": 90.0, "UpperLimitPrice": 110.0}
    s._Position["f1"] = {"pos_long": 1}
    s.progresss = "|"
    feed("OnRspQryTradingAccount", account(), 1, True)
    d = s._PositionDetailDict
    assert d["long_today"]["PositionProfitByTrade"] == 1 * 10 * (110.0 - 100.0)
    assert d["long_today"]["PositionProfitByDate"] == d["long_today"]["PositionProfitByTrade"]
    assert d["short_old"]["PositionProfitByTrade"] == 2 * 10 * (110.0 - 100.0) * -1
    assert d["short_old"]["PositionProfitByDate"] == (110.0 - 95.0) * 2 * 10 * -1
    assert d["flat"]["PositionProfitByTrade"] == -1.0 and d["option"]["PositionProfitByTrade"] == -1.0
    option_profit = 3 * 10 * (105.0 - 100.0)
    acct = s._AccountDict
    assert acct["float_profit"] == 100.0 - 200.0 + option_profit
    assert acct["static_balance"] == 930.0 and acct["risk_ratio"] == 0.1
    assert "option_value" not in acct and s._AccountData.shape == (1, len(acct))
    assert s._is_login is True and s.progresss is False
    pushes = drain(owner["rtn_queue"])
    assert pushes == [{"pos": {"f1": {"pos_long": 1}}, "return": True},
                      {"account": acct, "return": True}]
    assert drain(owner["ans_queue"]) == [True]
    out = capsys.readouterr().out
    assert "\r" in out and " -初始化完成\n" in out and "查询账户资金成功" not in out
    assert " -查询账户资金成功\n" in feed.log()
    # A later answer: only the account push; the float profit stays.
    feed("OnRspQryTradingAccount", account(Balance=0.0, OptionValue=-5.0), 2, True)
    assert acct["risk_ratio"] == 0.0 and acct["market_balance"] == -5.0
    assert acct["market_risk_ratio"] == 100.0 / -5.0 and acct["float_profit"] == 100.0 - 200.0 + option_profit
    assert [list(p) for p in drain(owner["rtn_queue"])] == [["account", "return"]]
    assert drain(owner["ans_queue"]) == []


def test_account_answers_in_two_messages_and_market_risk(fed):
    s, feed = fed
    feed("OnRspQryTradingAccount", account(Extra=1.0), 1, False)
    assert "risk_ratio" not in s._AccountDict and s._AccountDict["Extra"] == 1.0
    feed("OnRspQryTradingAccount", account(Balance=200.0, OptionValue=-200.0), 1, True)
    acct = s._AccountDict
    assert acct["Extra"] == 1.0 and acct["risk_ratio"] == 0.5 and acct["market_risk_ratio"] == 0.0
    assert acct["float_profit"] == 0.0
    feed.sent(9, wait_return=True)
    feed("OnRspQryTradingAccount", account(Balance=400.0), 9, True)
    answer = s._query_answer(9, 1)
    assert answer["Balance"] == 400.0 and answer is not s._AccountDict
    assert acct["option_value"] == -200.0   # kept from the record that had it
