"""The checks of an order's own instrument, at their boundaries, and what a refusal leaves behind."""
import datetime
import math
import re
import time

import pytest

from entry_kit import NAN, log_text, order, sent_orders

STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})?"


def sent(result):
    return isinstance(result, dict)


# Each case: order fields, quote fields of rb2505, instrument fields of rb2505, then the expected
# outcome: "sent" or a piece of the refusal text.
CASES = [
    # volume against the limit-order bounds (500 / 1)
    ({"Volume": 500}, {}, {}, "sent"),
    ({"Volume": 501}, {}, {}, ":报单数量超过限价单最大下单量,限价单最大下单量:500,报单参数:"),
    ({"Volume": 1}, {}, {}, "sent"),
    ({"Volume": 0}, {}, {}, ":输入价格或下单数量错误,不合法的键:Volume,发送的值:0,应为:大于0的整数(int),报单参数:"),
    ({"Volume": 1}, {}, {"MinLimitOrderVolume": 2}, ":报单数量小于限价单最小下单量,限价单最小下单量:2,报单参数:"),
    ({"Volume": 0}, {}, {"MinLimitOrderVolume": 0}, ":输入价格或下单数量错误,不合法的键:Volume,发送的值:0,"),
    ({"LimitPrice": "3300"}, {}, {}, ":输入价格或下单数量错误,不合法的键:LimitPrice,发送的值:'3300',应为:"),
    # limit prices, both inclusive
    ({"LimitPrice": 3564.0}, {}, {}, "sent"),
    ({"LimitPrice": 3036}, {}, {}, "sent"),
    ({"LimitPrice": 3565.0}, {}, {}, ":报单价格超过停板价范围,涨停价:3564.0,跌停价:3036.0,报单参数:"),
    ({"LimitPrice": 3035.0}, {}, {}, ":报单价格超过停板价范围,涨停价:3564.0,跌停价:3036.0"),
    # equal limits: the locked price only
    ({"LimitPrice": 3300.0}, {"UpperLimitPrice": 3300.0, "LowerLimitPrice": 3300.0}, {}, "sent"),
    ({"LimitPrice": 3299.0}, {"UpperLimitPrice": 3300.0, "LowerLimitPrice": 3300.0}, {},
     ":报单价格超过停板价范围,涨停价:3300.0,跌停价:3300.0"),
    # tick
    ({"LimitPrice": 3300.5}, {}, {}, ":报单价格不是最小变动价位整数倍,最小变动价位:1.0,报单参数:"),
    ({"LimitPrice": 3300.2}, {}, {"PriceTick": 0.2}, "sent"),
    ({"LimitPrice": 3300.3}, {}, {"PriceTick": 0.2}, ":报单价格不是最小变动价位整数倍,最小变动价位:0.2"),
    # banding: equal bands skip, the tighter bound applies, an inverted band refuses everything
    ({"LimitPrice": 3500.0}, {"BandingUpperPrice": 3400.0, "BandingLowerPrice": 3400.0}, {}, "sent"),
    ({"LimitPrice": 3400.0}, {"BandingUpperPrice": 3400.0, "BandingLowerPrice": 3200.0}, {}, "sent"),
    ({"LimitPrice": 3401.0}, {"BandingUpperPrice": 3400.0, "BandingLowerPrice": 3200.0}, {},
     ":报单价格超过上下带价范围,上带价:3400.0,下带价:3200.0,报单参数:"),
    ({"LimitPrice": 3564.0}, {"BandingUpperPrice": 9999.0, "BandingLowerPrice": 1.0}, {}, "sent"),
    ({"LimitPrice": 3300.0}, {"BandingUpperPrice": 3200.0, "BandingLowerPrice": 3400.0}, {},
     ":报单价格超过上下带价范围,上带价:3200.0,下带价:3400.0"),
    # market orders: their own volume bounds (30 / 1), no price checks
    ({"LimitPrice": None, "Volume": 30}, {}, {}, "sent"),
    ({"LimitPrice": None, "Volume": 31}, {}, {}, ":报单数量超过市价单最大下单量,市价单最大下单量:30,报单参数:"),
    ({"LimitPrice": None, "Volume": 0}, {}, {}, ":输入价格或下单数量错误,不合法的键:Volume,发送的值:0,"),
    ({"LimitPrice": None, "Volume": 1}, {}, {"MinMarketOrderVolume": 2}, ":报单数量小于市价单最小下单量,市价单最小下单量:2,报单参数:"),
    ({"LimitPrice": None, "Volume": 600}, {}, {"MaxMarketOrderVolume": 600}, "sent"),
]


@pytest.mark.parametrize("fields,quote_fields,instrument_fields,expected", CASES)
def test_instrument_checks(desk, fields, quote_fields, instrument_fields, expected, capsys):
    desk.quotes["rb2505"].update(quote_fields)
    desk._ProductPropertyDict["rb2505"].update(instrument_fields)
    o = order(**fields)
    result = desk.insert_order(o)
    if expected == "sent":
        assert sent(result), result
        assert len(sent_orders(desk)) == 1
        return
    assert isinstance(result, str) and sent_orders(desk) == []
    assert re.match(STAMP + " -报单" + re.escape(expected), result), result
    assert result.endswith(str(o) + "\n") and "_signal_quote" not in o and o["wait_return"] is True
    assert result in log_text(desk) and result in capsys.readouterr().out


# Each case: the order's fields, the key named, and what the text says was expected.
MALFORMED = [
    ({"LimitPrice": NAN}, "LimitPrice", "一个价格或 None(市价单)"),
    ({"Volume": 2.0}, "Volume", "大于0的整数(int)"),
    ({"Volume": "1"}, "Volume", "大于0的整数(int)"),
    ({"Volume": True}, "Volume", "大于0的整数(int)"),
    ({"Direction": "buy"}, "Direction", "'Buy' 或 'Sell'"),
    ({"Offset": "CloseYesterday"}, "Offset", "'Open'、'Close' 或 'CloseToday'"),
    ({"ExchangeID": "DCE"}, "ExchangeID", "合约所在的交易所 'SHFE'"),
    ({"HedgeFlag": "9"}, "HedgeFlag", "'1'(speculation)、'2'(arbitrage)、'3'(hedge) 之一"),
    ({"HedgeFlag": ""}, "HedgeFlag", "'1'(speculation)、'2'(arbitrage)、'3'(hedge) 之一"),
    ({"HedgeFlag": "1" * 10_000}, "HedgeFlag", "'1'(speculation)、'2'(arbitrage)、'3'(hedge) 之一"),
    ({"HedgeFlag": None}, "HedgeFlag", "'1'(speculation)、'2'(arbitrage)、'3'(hedge) 之一"),
    ({"HedgeFlag": 1}, "HedgeFlag", "'1'(speculation)、'2'(arbitrage)、'3'(hedge) 之一"),
    ({"MinVolume": 10**30}, "MinVolume", "None 或 1 到 Volume(1)之间的整数"),
    ({"MinVolume": -1}, "MinVolume", "None 或 1 到 Volume(1)之间的整数"),
    ({"MinVolume": 0}, "MinVolume", "None 或 1 到 Volume(1)之间的整数"),
    ({"MinVolume": 1.5}, "MinVolume", "None 或 1 到 Volume(1)之间的整数"),
    ({"MinVolume": "x"}, "MinVolume", "None 或 1 到 Volume(1)之间的整数"),
    ({"MinVolume": 3, "Volume": 2}, "MinVolume", "None 或 1 到 Volume(2)之间的整数"),
]


@pytest.mark.parametrize("fields, key, expected", MALFORMED)
def test_malformed_order_text(desk, fields, key, expected):
    """A malformed field is refused with the fixed text, then the key, the value sent (a long one
    cut short) and what was expected; nothing is sent."""
    o = order(**fields)
    result = desk.insert_order(o)
    shown = {"LimitPrice": 3300.0, "Volume": 1, "Direction": "Buy", "Offset": "Open"}
    shown.update({k: v for k, v in fields.items() if k in shown})
    sent_text = repr(fields[key])
    if len(sent_text) > 60:
        sent_text = sent_text[:40] + "...(%d个字符)" % len(fields[key])
    prefix = (" -报单失败,输入参数不合法,价格:%s,数量:%s,最小限价单数量:1,最大限价单数量:500,"
              "最小市价单数量:1, 最大市价单数量:30, ,跌停价:3036.0,涨停价:3564.0,价格最小跳:1.0,"
              "交易方向:%s,开平:%s,合约交易所:SHFE" % (shown["LimitPrice"], shown["Volume"],
                                                 shown["Direction"], shown["Offset"]))
    reason = ",不合法的键:%s,发送的值:%s,应为:%s" % (key, sent_text, expected)
    assert re.fullmatch(STAMP + re.escape(prefix + reason), result), result
    # checks 1 and 2 leave the signal quote in place
    assert "_signal_quote" in o and sent_orders(desk) == []


@pytest.mark.parametrize("fields", [{"MinVolume": None}, {"MinVolume": 1}, {"MinVolume": 2, "Volume": 2},
                                    {"HedgeFlag": "2"}, {"HedgeFlag": "3"}])
def test_well_formed_min_volume_and_hedge_flag_are_sent(desk, fields):
    result = desk.insert_order(order(**fields))
    assert sent(result), result
    (f,) = sent_orders(desk)
    assert f.CombHedgeFlag == fields.get("HedgeFlag", "1")
    if fields.get("MinVolume"):
        assert f.MinVolume == fields["MinVolume"]


UNKNOWN = ",不合法的键:InstrumentID,发送的值:%s,应为:会话合约表中的合约\n"


@pytest.mark.parametrize("iid, shown", [("zz9999", "'zz9999'"), (2505, "2505"), (None, "None"),
                                        ("z" * 100_000, "'" + "z" * 39 + "...(100000个字符)")])
def test_unknown_instrument_fetches_nothing(desk, iid, shown):
    o = order(InstrumentID=iid)
    result = desk.insert_order(o)
    assert re.fullmatch(STAMP + re.escape(" -报单失败,不支持的合约" + UNKNOWN % shown), result), result
    assert "wait_return" not in o and "_signal_quote" in o and desk.calls == []


def test_an_order_before_login_ready_is_told_the_session_is_not_logged_in(make_session,
                                                                          silent_front):
    s = make_session(silent_front.addr)  # reachable, never logged in: no instrument table yet
    o = order()
    result = s.insert_order(o)
    assert re.fullmatch(STAMP + re.escape(" -报单失败,交易会话尚未登录完成(LoginReady 之前),报单未发送\n"),
                        result), result
    assert "order_id" not in o and s._OrderRef == 0


def test_a_refusal_is_stamped_with_the_time_it_was_made(desk):
    # calls until the second changed once (bounded), so that the stamps cover many microsecond
    # values and both seconds
    seconds, until = set(), time.monotonic() + 3
    while len(seconds) < 2 and time.monotonic() < until:
        before = datetime.datetime.now()
        result = desk.insert_order(order(InstrumentID="zz9999"))
        after = datetime.datetime.now()
        stamp = result.split(" -", 1)[0]
        form = "%Y-%m-%d %H:%M:%S.%f" if "." in stamp else "%Y-%m-%d %H:%M:%S"
        assert before <= datetime.datetime.strptime(stamp, form) <= after, (before, stamp, after)
        assert "." not in stamp or (len(stamp) == 26 and not stamp.endswith(".000000"))
        seconds.add(stamp[:19])
    assert len(seconds) == 2


def test_market_order_on_a_combination(desk):
    o = order(InstrumentID="SP m2505&m2509", ExchangeID="DCE", LimitPrice=None, Volume=1)
    result = desk.insert_order(o)
    assert re.fullmatch(STAMP + re.escape(" -组合合约不支持市价单,报单参数:" + str(o) + "\n"), result)


def test_missing_snapshot_is_refused_in_words(desk):
    desk.quotes.pop("rb2505")
    result = desk.insert_order(order())
    assert isinstance(result, str) and "获取合约行情快照失败" in result and "rb2505" in result
    assert sent_orders(desk) == []


def rest(desk, oid, direction, price, volume_total=2):
    desk._OrderDict[oid] = {"order_id": oid, "InstrumentID": "rb2505", "ExchangeID": "SHFE",
                            "OrderStatus": "3", "Direction": direction, "CombOffsetFlag": "0",
                            "LimitPrice": price, "VolumeTotal": volume_total, "OrderMemo": ""}


@pytest.mark.parametrize("direction,price,resting,expected", [
    ("Sell", 3300.0, ("0", 3300.0), ":买一价3300.0存在未成交的挂单,未成交数量2,有自成交可能"),
    ("Sell", 3290.0, ("0", 3300.0), ":买一价3300.0存在未成交的挂单,未成交数量2,有自成交可能"),
    ("Sell", 3301.0, ("0", 3300.0), "sent"),       # above our resting bid: cannot meet it
    ("Sell", 3290.0, ("0", 3299.0), "sent"),       # our bid is not the best bid
    ("Buy", 3301.0, ("1", 3301.0), ":卖一价3301.0存在未成交的挂单,未成交数量2,有自成交可能"),
    ("Buy", 3300.0, ("1", 3301.0), "sent"),
    ("Buy", 3301.0, ("0", 3300.0), "sent"),        # same side: no self-trade
])
def test_self_trade(desk, direction, price, resting, expected):
    rest(desk, "9_9_1", *resting)
    desk._Position["rb2505"] = {**desk.get_position("rb2505"), "pos_long_his": 5, "pos_long": 5}
    result = desk.insert_order(order(Direction=direction, LimitPrice=price, avoid_self_trade=True,
                                     Offset="Open"))
    if expected == "sent":
        assert sent(result), result
    else:
        assert re.match(STAMP + " -报单" + re.escape(expected + ",报单参数:"), result), result


def test_self_trade_check_off_lets_the_order_through(desk):
    rest(desk, "9_9_1", "0", 3300.0)
    assert sent(desk.insert_order(order(Direction="Sell", LimitPrice=3300.0)))


@pytest.mark.parametrize("call, missing", [("insert_order", "InstrumentID"), ("insert_order", "LimitPrice"),
                                           ("insert_order", "OrderMemo"), ("cancel_order", "order_id")])
def test_a_direct_call_missing_a_key_is_answered_as_the_command_channel_answers_it(desk, call, missing):
    whole = order() if call == "insert_order" else {"order_id": "1_1001_1", "OrderMemo": None}
    result = getattr(desk, call)({k: v for k, v in whole.items() if k != missing})
    assert result == "命令错误,找不到键:'%s'" % missing
    assert result + ",参数:" in log_text(desk) and desk.CTradeApi.sent == []
