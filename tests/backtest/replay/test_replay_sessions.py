"""The back-test spread quote, MdBackTestApi, and a whole replay over the sample data with held
positions, checked row by row."""
import math
import os
import pathlib

import pytest

from tarvesk import weftchannel as wc
from tarvesk.backtest import BackTest
from tarvesk.libs import vantrel

from backtest_kit import driver
from session_kit import drain, wait_until

KEYS = ["LastPrice"] + [f"{k}{i}" for i in range(1, 6) for k in ("AskPrice", "BidPrice", "AskVolume", "BidVolume")]


def leg(last, ask, bid, ask_vol, bid_vol, lower, upper, **kw):
    q = {"LastPrice": last, "LowerLimitPrice": lower, "UpperLimitPrice": upper}
    for i in range(1, 6):
        q.update({f"AskPrice{i}": ask, f"BidPrice{i}": bid, f"AskVolume{i}": ask_vol, f"BidVolume{i}": bid_vol})
    q.update(kw)
    return q


@pytest.mark.parametrize("leg1, leg2, expect", [
    (leg(519, 520, 518, 5, 7, 400, 600), leg(479, 480, 478, 4, 2, 380, 580),
     {"LastPrice": 40, "AskPrice1": 42, "BidPrice1": 38, "AskVolume1": 2, "BidVolume1": 4}),
    (leg(400, 600, 400, 1, 1, 400, 600), leg(380, 580, 380, 1, 1, 380, 580),
     {"LastPrice": 20, "AskPrice1": 220, "BidPrice1": -180}),  # prices on the limits are valid
    (leg(500, 500, 500, 3, 3, 400, 600), leg(500, 500, 500, 3, 3, 380, 580, BidPrice3=590),
     {"AskPrice3": math.nan, "BidPrice3": 0, "AskVolume3": 3}),
    (leg(5.0, 5.2, 5.0, 1, 1, 0, 10), leg(4.0, 4.2, 4.1, 1, 1, 0, 10), {"AskPrice1": 1.1000000000000005}),
    (leg(500, 500, 500, 3, 3, 0, 0), leg(500, 500, 500, 0, 9, 0, 600),
     {"LastPrice": math.nan, "AskPrice1": math.nan, "AskVolume1": 3, "BidVolume1": 0}),
])
def test_spread_price(make_bt, leg1, leg2, expect):
    got = make_bt().spread_price(leg1, leg2)
    assert list(got) == KEYS
    for k, v in expect.items():
        assert got[k] == v or (math.isnan(v) and math.isnan(got[k])), k


def test_spread_price_needs_every_volume(make_bt):
    q = leg(1, 1, 1, 1, 1, 0, 2)
    del q["BidVolume2"]
    with pytest.raises(KeyError):
        make_bt().spread_price(q, leg(1, 1, 1, 1, 1, 0, 2))


def test_md_backtest_session(tmp_path):
    ans, rtn = wc.ThreadChan(), wc.ThreadChan()
    drv = driver()
    md = vantrel.MdBackTestApi(drv, Notify={"ans_queue": ans, "rtn_queue": rtn}, s="x",
                               flowfile=str(tmp_path) + "/", BrokerID="9999", Password="pw")
    assert ans.get_nowait() is True and ans.empty() and rtn.empty()
    assert md._logfile == f"{tmp_path}//logs///Md/x" and md.flowTrader == f"{tmp_path}//flows///FlowMd/x"
    assert os.path.isdir(tmp_path / "logs" / "Md" / "x") and os.path.isdir(tmp_path / "flows" / "FlowMd" / "x")
    assert md.quote_dfs is drv.quote_dfs and (md._BrokerID, md._Password, md._UserID) == ("", "", "")
    assert md._TimeFrequency.get_nowait() == 1 and md._RoadOne.empty() and md.threads == []
    assert md._nReason == {4097: "网络读失败", 4098: "网络写失败", 8193: "接收心跳超时", 8194: "发送心跳失败",
                           8195: "收到错误报文"}
    assert (md._is_login, md.Disconnected, md.blsProductionMode) == (False, False, True)
    data = {"a": 1}
    md.ReqBack(data, "order")
    md.ReqBack(data, 0)
    assert rtn.get_nowait() is data and ans.get_nowait() is data
    assert md._Join() is None
    other = vantrel.MdBackTestApi(drv, flowfile=str(tmp_path))
    assert other._Notify is vantrel.MdBackTestApi(drv, flowfile=str(tmp_path))._Notify


def test_a_whole_replay_keeps_the_balance_identity_on_every_row(make_bt, owner, tmp_path):
    data = pathlib.Path(__file__).resolve().parents[3] / "data" / "backtest"
    bt = BackTest([data / "rb2405.csv", data / "m2405.parquet"], data / "instruments.csv",
                  balance=1_000_000.0, result_file=tmp_path / "out")
    s = make_bt(bt, quote_queue=wc.ThreadChan())
    # Positions as fills would have left them, set before the worker marks anything.
    s._Position["rb2405"].update(pos_long=3, open_price_long=3700.0, position_price_long=3705.0,
                                 margin_rate_long=0.1, pos_short=1, open_price_short=3730.0,
                                 position_price_short=3730.0, margin_rate_short=0.1,
                                position_profit_long=0.0, float_profit_long=0.0,
                                position_profit_short=0.0, float_profit_short=0.0)
    s._Position["m2405"].update(pos_short=2, open_price_short=3160.0, position_price_short=3150.0,
                                margin_rate_short=0.12, position_profit_short=0.0, float_profit_short=0.0)
    s._AccountDict.update(CloseProfit=1500.0, Commission=37.5, CashIn=10.0)
    accounts, quotes = [], 0
    while True:
        q = owner.quote.get(timeout=10)
        if "backtestfinished" in q:
            break
        quotes += 1
        accounts += [p["account"] for p in drain(owner.rtn) if "account" in p]
    accounts += [p["account"] for p in drain(owner.rtn) if "account" in p]
    assert quotes > 5000 and len(accounts) >= quotes
    assert wait_until(lambda: (tmp_path / "out" / "backtest_result.csv").exists(), 10)
    rows = [r for r in s._result_data[1:]]
    assert len(rows) == 3 + 1  # a row per day, then the closing row
    assert rows[-1]["Commission"] == 37.5 and rows[-1]["Balance"] == accounts[-1]["Balance"]
    for r in rows:  # day rows carry Commission 0.0; their balance is the account's
        assert r["Balance"] == r["PreBalance"] + r["PositionProfit"] + r["CloseProfit"] + 10.0 - 37.5
    for a in accounts:
        assert not math.isnan(a["Balance"]) and not math.isnan(a["risk_ratio"])
        assert a["Balance"] == a["PreBalance"] + a["PositionProfit"] + a["CloseProfit"] + a["CashIn"] - a["Commission"]
    # Each day only the instrument quoted first is re-based; m2405 opens every sample day.
    assert accounts[-1]["CurrMargin"] == 0.12 * 2 * 3160.0 * 10 == sum(p["margin"] for p in s._Position.values())
