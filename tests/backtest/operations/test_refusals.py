"""Every refusal of back-test order entry leaves one way: returned as the answer, not logged, the
caller's dict left with its `_signal_quote` and shown with it, in the live session's words; a
refused dict resent with fewer lots fills. And a fill holds back the margin its funds check
costed, at the position's rates as read."""
import copy
import pathlib
from datetime import datetime, time

import pytest

from tarvesk.libs import vantrel

from ops_kit import driver, order, quoted

# rb2405 (SHFE) and m2405 (DCE), quoted with a last price; tick 1.0.
QUOTES = {
    "rb2405": {"InstrumentID": "rb2405", "LastPrice": 3700.0, "UpperLimitPrice": 3980.0,
               "LowerLimitPrice": 3460.0, "PreSettlementPrice": 3700.0,
               "ctp_datetime": datetime(2024, 1, 2, 9, 29)},
    "m2405": {"InstrumentID": "m2405", "LastPrice": 3000.0, "UpperLimitPrice": 3300.0,
              "LowerLimitPrice": 2700.0, "PreSettlementPrice": 2990.0},
}


def quoted_session(make_bt, **kw):
    s = make_bt(driver(**kw))
    for k, q in QUOTES.items():
        s._Quote[k] = dict(q)
    return s


def logged(s):
    """Every line the session wrote to its daily log."""
    return "".join(p.read_text(encoding="utf-8") for p in pathlib.Path(s._logfile).glob("*.txt"))


# (kind, session set-up, the order sent, the words of the refusal)
REFUSALS = [
    ("order check", {}, order("rb2405", "Buy", "Open", 3700.5), "报单价格不是最小变动价位整数倍"),
    ("missing quote", {"drop": "rb2405"}, order("rb2405", "Buy", "Open", 3700.0),
     "获取合约行情快照失败,无法检查价格,合约:rb2405"),
    ("market closed", {"sessions": {"rb2405": [(time(21), time(23))]}},
     order("rb2405", "Buy", "Open", 3700.0), "回测只成交交易时段内的报单"),
    ("unmarketable", {}, order("rb2405", "Buy", "Open", 3600.0), "回测只成交能立即成交的报单"),
    # one contract of rb2405 at 3700 holds 3700.0 of margin and 2.0 of fee
    ("funds", {"balance": 3000.0}, order("rb2405", "Buy", "Open", 3700.0),
     ":可用资金不足,可用资金:3000.0,下单保证金/权利金3702.0,下单参数:"),
    # the back-test's worked example: a close-today buy on SHFE without short contracts
    ("closable", {}, order("rb2405", "Buy", "CloseToday", 3700.0),
     ":rb2405空头平今仓数量超过可用今持仓量,可用:0,报单参数:"),
]


@pytest.mark.parametrize("kind, setup, sent, words", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_every_refusal_is_returned_unlogged_with_the_dict_as_sent(make_bt, capsys, kind, setup,
                                                                   sent, words):
    drv = driver(balance=setup.get("balance", 500_000.0))
    if "sessions" in setup:
        drv.trading_sessions = setup["sessions"]
    s = make_bt(drv)
    for k, q in QUOTES.items():
        if k != setup.get("drop"):
            s._Quote[k] = dict(q)
    signal = copy.deepcopy(sent["_signal_quote"])
    refused = s.insert_order(sent)
    assert isinstance(refused, str) and words in refused, refused
    # The caller's dict keeps its signal quote, and the text shows the dict with it.
    assert sent["_signal_quote"] == signal and sent["wait_return"] is True
    assert refused.endswith(",报单参数:" + str(sent) + "\n") or refused.endswith(
        ",下单参数:" + str(sent) + "\n"), refused
    assert "'_signal_quote': " in refused and "'wait_return': True" in refused
    # Returned only: no line printed, none in the daily log.
    assert words not in capsys.readouterr().out
    assert words not in logged(s)
    assert s._OrderDict == {} and s._TradeDict == {}


@pytest.mark.parametrize("first, then", [
    # an open beyond the funds (two lots cost 7404.0), then one lot (3702.0)
    (order("rb2405", "Buy", "Open", 3700.0, 2), 1),
    # a close of two lots of a one-lot long, then one lot
    (order("m2405", "Sell", "Close", 3000.0, 2), 1),
])
def test_a_refused_dict_resent_with_fewer_lots_fills(make_bt, first, then):
    s = quoted_session(make_bt, balance=5000.0)
    if first["Offset"] == "Close":
        assert isinstance(s.insert_order(order("m2405", "Buy", "Open", 3000.0, 1)), dict)
    assert isinstance(s.insert_order(first), str)
    first["Volume"] = then
    filled = s.insert_order(first)
    assert isinstance(filled, dict), filled
    (rec,) = filled.values()
    assert rec["VolumeTraded"] == then


class HalfMargin(vantrel.TraderBackTestApi):
    """A session whose margin rates are 50%, where the instrument file says 10%."""

    def get_symbol_marginrate(self, InstrumentID, block=True):
        return {"LongMarginRatioByMoney": 0.5, "ShortMarginRatioByMoney": 0.5,
                "LongMarginRatioByVolume": 0, "ShortMarginRatioByVolume": 0,
                "LongMarginRatio": 0.5, "ShortMarginRatio": 0.5}


def test_a_fill_holds_back_what_its_check_costed_at_the_rates_read(make_bt):
    # 150 lots of m2405 at 101 (multiple 10) at 50%: 75,750 of margin and 225 of fee.
    s = quoted(make_bt(driver(balance=100_000.0), cls=HalfMargin))
    pos = s.get_position("m2405")
    assert (pos["margin_rate_long"], pos["margin_rate_short"]) == (0.5, 0.5)
    assert isinstance(s.insert_order(order("m2405", "Buy", "Open", 101.0, 150)), dict)
    acct = s.get_account()
    assert (pos["margin_long"], pos["margin"], acct["CurrMargin"]) == (75_750.0,) * 3
    assert (pos["margin_rate_long"], pos["margin_rate_short"]) == (0.5, 0.5)
    assert acct["Available"] == 100_000.0 - 225.0 - 75_750.0
    # The second buy costs as much again: more than is left.
    refused = s.insert_order(order("m2405", "Buy", "Open", 101.0, 150))
    assert isinstance(refused, str) and ":可用资金不足,可用资金:24025.0,下单保证金/权利金75975.0" in refused
    assert pos["pos_long"] == 150
