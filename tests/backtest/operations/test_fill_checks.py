"""What back-test order entry refuses before anything is booked (the live session's order checks,
the signal quote, prices the fill would take), and how the fills that pass keep the books right:
the signal time of a snapshot, combination prices, option margins at a new day, CZCE self-trades."""
import copy
import math
from datetime import datetime, time

import pytest

from tarvesk import weftchannel as wc
from tarvesk.weftstruct import Quote

from backtest_kit import driver as replay_driver
from ops_kit import INFOS, Drawer, driver, order, quoted

# rb2405 quoted inside 3460..3980, tick 1.0; m2405 and m2409 priced for the spread SP m2405&m2409.
QUOTES = {
    "rb2405": {"InstrumentID": "rb2405", "LastPrice": 3700.0, "UpperLimitPrice": 3980.0,
               "LowerLimitPrice": 3460.0, "PreSettlementPrice": 3700.0},
    "m2405": {"InstrumentID": "m2405", "LastPrice": 3000.0, "UpperLimitPrice": 3300.0,
              "LowerLimitPrice": 2700.0, "PreSettlementPrice": 2990.0},
    "m2409": {"InstrumentID": "m2409", "LastPrice": 2950.0, "UpperLimitPrice": 3300.0,
              "LowerLimitPrice": 2600.0, "PreSettlementPrice": 2940.0},
}
SPREAD = "SP m2405&m2409"


def without(d, *keys):
    return {k: v for k, v in d.items() if k not in keys}


@pytest.mark.parametrize("iid, change, drop_quotes, text", [
    # each fault named by its key, with the value sent and what was expected, as live
    ("rb2405", dict(Volume=0), (), "报单:输入价格或下单数量错误,不合法的键:Volume,发送的值:0,应为:大于0的整数(int),"),
    ("rb2405", dict(Volume=2**31), (), "不合法的键:Volume,发送的值:2147483648,应为:不超过2147483647的整数(int),"),
    ("rb2405", dict(Volume=10**30), (), "不合法的键:Volume,发送的值:" + str(10**30) + ",应为:不超过2147483647"),
    ("rb2405", dict(LimitPrice="3700"), (),
     "报单:输入价格或下单数量错误,不合法的键:LimitPrice,发送的值:'3700',应为:一个有限的价格(float 或 int),"),
    ("rb2405", dict(LimitPrice=10**400), (),
     "不合法的键:LimitPrice,发送的值:" + "1" + "0" * 39 + "...(401个字符),应为:一个有限的价格(float 或 int),"),
    ("rb2405", dict(LimitPrice=None), (),
     "报单:限价为空,回测不成交市价单,不合法的键:LimitPrice,发送的值:None,应为:一个价格(float 或 int),"),
    ("rb2405", dict(Offset="CloseYesterday"), (),
     "不合法的键:Offset,发送的值:'CloseYesterday',应为:'Open'、'Close' 或 'CloseToday'"),
    ("z" * 100_000, dict(ExchangeID="SHFE"), (), "不合法的键:InstrumentID,发送的值:'" + "z" * 39 + "...(100000个字符)"),
    ("rb2405", dict(Volume=0), (), "输入价格或下单数量错误"),
    ("rb2405", dict(Volume=-1), (), "输入价格或下单数量错误"),
    ("rb2405", dict(Volume=1.5), (), "报单失败,输入参数不合法"),
    ("rb2405", dict(Volume="1"), (), "不合法的键:Volume,发送的值:'1',应为:大于0的整数(int)"),
    ("rb2405", dict(Direction="Long"), (), "报单失败,输入参数不合法"),
    ("rb2405", dict(ExchangeID="DCE"), (), "不合法的键:ExchangeID,发送的值:'DCE',应为:合约所在的交易所 'SHFE'"),
    # the instrument file has no order-volume columns: no bound, and the text says so
    ("rb2405", dict(Volume="1"), (), "最小限价单数量:不限,最大限价单数量:不限"),
    ("rb2405", dict(HedgeFlag="9"), (), "不合法的键:HedgeFlag,发送的值:'9'"),
    ("rb2405", dict(MinVolume=10**30), (), "不合法的键:MinVolume,发送的值:" + str(10**30)),
    ("rb2405", dict(LimitPrice=3700.5), (), "报单价格不是最小变动价位整数倍"),
    ("rb2405", dict(LimitPrice=4980.0), (), "报单价格超过停板价范围"),
    ("rb2405", dict(LimitPrice=1.0), (), "报单价格超过停板价范围"),
    ("rb2405", dict(LimitPrice=math.nan), (), "报单失败,输入参数不合法"),
    ("rb2405", dict(LimitPrice=math.inf), (), "输入价格或下单数量错误"),
    ("rb2405", dict(LimitPrice=-math.inf), (), "输入价格或下单数量错误"),
    ("rb2405", dict(LimitPrice=0.0), (), "输入价格或下单数量错误"),
    ("rb2405", dict(_signal_quote=None), (), "报单须带键'_signal_quote'"),
    ("rb2405", dict(_signal_quote={"TradingDay": "20240102"}), (), "报单须带键'_signal_quote'"),
    ("zz9999", dict(ExchangeID="SHFE"), (),
     "报单失败,不支持的合约,不合法的键:InstrumentID,发送的值:'zz9999',应为:会话合约表中的合约\n"),
    ("rb2405", {}, ("rb2405",), "获取合约行情快照失败,无法检查价格,合约:rb2405"),
    (SPREAD, dict(LimitPrice=50.0), ("m2409",), "组合腿m2409没有可用价格"),
    (SPREAD, dict(LimitPrice=49.0), (), "组合腿价差50.0高于报单限价49.0"),
    (SPREAD, dict(LimitPrice=51.0, Direction="Sell"), (), "组合腿价差50.0低于报单限价51.0"),
])
def test_refused_before_anything_is_booked(make_bt, iid, change, drop_quotes, text):
    s = make_bt(driver())
    for k, q in QUOTES.items():
        if k not in drop_quotes:
            s._Quote[k] = dict(q)
    base = order(iid if iid in INFOS else "rb2405", "Buy", "Open", 3700.0 if iid != SPREAD else 50.0)
    go = dict(base, InstrumentID=iid, **change)
    if go["_signal_quote"] is None:
        del go["_signal_quote"]
    books = copy.deepcopy((s._Position, dict(s._AccountDict), s._result_data))
    refused = s.insert_order(go)
    assert isinstance(refused, str) and text in refused, refused
    assert len(refused) < 1000  # a long value is cut, not echoed
    assert s._OrderDict == {} and s._TradeDict == {} and s._OrderRef == 0 and s._nRequestID == 0
    assert (s._Position, dict(s._AccountDict), s._result_data) == books


class LaterDatetime(datetime):
    """A datetime subclass, as data frames' own time types are."""


@pytest.mark.parametrize("at, day, time", [
    (datetime(2024, 1, 2, 21, 5), "20240102", "21:05:00"),
    (datetime(2024, 12, 31, 9, 7, 3, 999999), "20241231", "09:07:03"),
    (datetime(1000, 1, 1), "10000101", "00:00:00"),
    (datetime(9999, 12, 31, 23, 59, 59), "99991231", "23:59:59"),
    (LaterDatetime(2024, 3, 4, 5, 6, 7), "20240304", "05:06:07"),
    (datetime(999, 5, 6, 7, 8, 9), datetime(999, 5, 6).strftime("%Y%m%d"), "07:08:09"),
])
def test_a_snapshot_as_signal_dates_the_fill_by_its_datetime(make_bt, at, day, time):
    s = quoted(make_bt(driver()))
    done = s.insert_order(dict(order("m2405", "Buy", "Open", 3000.0),
                               _signal_quote={"TradingDay": "20240103", "datetime": at}))
    (rec,) = done.values()
    (trade,) = rec["trades_list"]
    assert (trade["TradeDate"], trade["TradeTime"]) == (day, time)
    assert (day, time) == (at.strftime("%Y%m%d"), at.strftime("%H:%M:%S"))
    assert s._result_data[-1]["ctp_datetime"] == at and s.get_position("m2405")["pos_long"] == 1


def test_a_combination_fills_its_legs_at_their_prices_within_the_limit(make_bt):
    s = make_bt(driver())
    s._Quote.update(copy.deepcopy(QUOTES))
    (rec,) = s.insert_order(order(SPREAD, "Buy", "Open", 52.0)).values()
    assert [(t["InstrumentID"], t["Price"]) for t in rec["trades_list"]] == [("m2405", 3000.0),
                                                                           ("m2409", 2950.0)]


def test_an_option_keeps_its_margin_at_a_new_day(make_bt, owner):
    """The new-day re-base recomputes a future's margin from its ratio; an option has none."""
    s = make_bt(replay_driver(INFOS), quote_queue=wc.ThreadChan())
    assert "backtestfinished" in owner.quote.get(timeout=5)
    s._Quote["au2406C500"] = Quote().update(
        InstrumentID="au2406C500", TradingDay="20240102", LastPrice=10.0, UpperLimitPrice=20.0,
        LowerLimitPrice=0.02, PreSettlementPrice=10.0, datetime=datetime(2024, 1, 2, 9)).to_dict()
    s.insert_order(order("au2406C500", "Buy", "Open", 10.0, 2))
    s.insert_order(order("au2406C500", "Sell", "Open", 10.0, 1))
    pos = s._Position["au2406C500"]
    assert (pos["margin_long"], pos["margin_short"], pos["margin"]) == (20000.0, 12000.0, 32000.0)
    for n, (day, price) in enumerate((("20240102", 10.0), ("20240103", 11.0))):
        s._quote_queue.put(Quote().update(
            InstrumentID="au2406C500", TradingDay=day, LastPrice=price, UpperLimitPrice=20.0,
            LowerLimitPrice=0.02, PreSettlementPrice=10.0, datetime=datetime(2024, 1, 2, 9, n + 1)).to_dict())
        assert "quote" in owner.quote.get(timeout=5)
    assert (pos["margin_long"], pos["margin_short"], pos["margin"]) == (20000.0, 12000.0, 32000.0)
    assert s._AccountDict["CurrMargin"] == 32000.0


@pytest.mark.parametrize("steps", [
    [("Buy", "Open"), ("Sell", "Open")],     # two opposite opens in a row
    [("Buy", "Open"), ("Sell", "Close")],    # a round trip
    [("Sell", "Open"), ("Buy", "Open"), ("Sell", "Close"), ("Buy", "Close")],
])
def test_czce_fills_of_ones_own_are_no_self_trade(make_bt, steps):
    s = quoted(make_bt(driver()))
    for direction, offset in steps:
        assert isinstance(s.insert_order(order("SR405", direction, offset, 6000.0)), dict)
    assert s.get_order_risk("SR405")["self_trade_count"] == 0


class RaisingTable(Drawer):
    """A driver whose trading_sessions cannot be read at all."""

    @property
    def trading_sessions(self):
        raise RuntimeError("the sessions file is gone")


def unreadable(error):
    return "回测无法读取合约m2405的交易时段(BackTest.trading_sessions):" + error


ALL_DAY = [(time(0), time(23, 59, 59))]


def bad(entry, what):
    """The error of an entry that cannot be read: the entry itself, as Python shows it, and what
    it holds wrong."""
    return unreadable(f"{entry!r}不合法:{what}")


# (case, the driver's trading_sessions, the error m2405's orders are refused with, whether an
# rb2405 order fills)
@pytest.mark.parametrize("case, sessions, error, rb_fills", [
    ("a table that is no mapping", 5,
     unreadable("AttributeError: 'int' object has no attribute 'items'"), False),
    ("a table that raises", RaisingTable, unreadable("RuntimeError: the sessions file is gone"), False),
    ("m2405's entry holds a text", {"rb2405": ALL_DAY, "m2405": [(time(9), "15:00")]},
     bad((time(9), "15:00"), "收盘应为datetime.time,得到'15:00'"), True),
    ("m2405's open is a text", {"rb2405": ALL_DAY, "m2405": [("09:00", time(15))]},
     bad(("09:00", time(15)), "开盘应为datetime.time,得到'09:00'"), True),
    ("m2405's entry before a good one", {"m2405": [(time(9), None)], "rb2405": ALL_DAY},
     bad((time(9), None), "收盘应为datetime.time,得到None"), True),
    ("m2405's entry is no list", {"m2405": 7, "rb2405": ALL_DAY}, bad(7, "应为时段的列表"), True),
    ("m2405's entry is a text", {"m2405": "09:00-15:00", "rb2405": ALL_DAY},
     bad("09:00-15:00", "应为时段的列表"), True),
    ("m2405's entry is one session, not a list of them", {"m2405": (time(9), time(15)), "rb2405": ALL_DAY},
     bad(time(9), "应为(开盘, 收盘)或(开盘, 收盘, 起, 止)"), True),
    ("a session of one bell", {"m2405": [(time(9),)], "rb2405": ALL_DAY},
     bad((time(9),), "应为(开盘, 收盘)或(开盘, 收盘, 起, 止),得到1项"), True),
    ("a session of three items", {"m2405": [(time(9), time(15), datetime(2024, 3, 5))], "rb2405": ALL_DAY},
     bad((time(9), time(15), datetime(2024, 3, 5)), "应为(开盘, 收盘)或(开盘, 收盘, 起, 止),得到3项"), True),
    ("a close equal to its open", {"m2405": [(time(9), time(11, 30)), (time(13, 30), time(13, 30))],
                                   "rb2405": ALL_DAY},
     bad((time(13, 30), time(13, 30)), "收盘与开盘相同"), True),
    ("m2405's stretch of days starts at a text", {"m2405": [(time(9), time(15), "20240305", None)], "rb2405": ALL_DAY},
     bad((time(9), time(15), "20240305", None), "起应为日期时间或None,得到'20240305'"), True),
])
def test_a_sessions_table_that_cannot_be_read_refuses_every_order_it_touches(
        make_bt, case, sessions, error, rb_fills):
    drv = driver()
    if sessions is RaisingTable:
        drv = RaisingTable(**vars(drv))
    else:
        drv.trading_sessions = sessions
    s = quoted(make_bt(drv))
    for k in range(3):
        refused = s.insert_order(order("m2405", "Buy", "Open", 3000.0))
        assert isinstance(refused, str) and error + ",无法判断其市场此刻是否交易,无法成交" in refused, (k, refused)
    assert s._OrderDict == {} and s.get_position("m2405")["pos_long"] == 0
    filled = s.insert_order(order("rb2405", "Buy", "Open", 3700.0))
    assert isinstance(filled, dict) == rb_fills, filled
