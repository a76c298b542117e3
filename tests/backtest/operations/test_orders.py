"""Back-test order entry, the immediate fill, the look-ups, order risk, trade commission and
combination positions."""
import math
from datetime import datetime

import pytest

from tarvesk.libs import vantrel

from ops_kit import INFOS, driver, order, quoted


@pytest.fixture
def make_bt(make_bt):
    """Sessions whose instruments have quotes in the book."""
    return lambda *a, **kw: quoted(make_bt(*a, **kw))


@pytest.fixture
def bt(make_bt):
    return make_bt(driver(draw_line=True))


def test_dce_open_then_close(bt, owner):
    while not owner.rtn.empty():
        owner.rtn.get()
    opened = bt.insert_order(order("m2405", "Buy", "Open", 3000.0, 2))
    (oid, rec), = opened.items()
    assert oid == "0_0_1" and rec["OrderSysID"] == "1_1" and rec["Direction"] == "0"
    assert rec["win"] is None and rec["profit"] == 0.0 and rec["OrderStatus"] == "0"
    (trade,) = rec["trades_list"]
    assert trade["trade_id"] == "DCE_1_1_1" and trade["TradeDate"] == "20240102"
    pos = bt.get_position("m2405")
    assert (pos["pos_long"], pos["pos_long_today"], pos["open_price_long"]) == (2, 2, 3000.0)
    assert pos["margin_long"] == 6000.0 and pos["margin"] == 6000.0
    acct = bt.get_account()
    assert (acct["CurrMargin"], acct["Commission"], acct["Balance"]) == (6000.0, 3.0, 499997.0)
    assert acct["Available"] == 493997.0 and acct["risk_ratio"] == 6000.0 / 499997.0

    closed = bt.insert_order(order("m2405", "Sell", "Close", 3100.0, 2))
    rec2 = closed["0_0_2"]
    assert (rec2["win"], rec2["profit"], rec2["CombOffsetFlag"]) == (1, 2000.0, "1")
    assert (pos["pos_long"], pos["margin"], pos["open_price_long"]) == (0, 0.0, 0.0)
    assert (acct["CloseProfit"], acct["Commission"], acct["Balance"]) == (2000.0, 6.0, 501994.0)
    assert acct["risk_ratio"] == 0.0 and acct["CurrMargin"] == 0.0
    assert bt.get_trade_commission() == 6.0 == acct["Commission"]
    row = bt._result_data[-1]
    assert (row["Direction"], row["CombOffsetFlag"], row["VolumeTraded"]) == ("Sell", "Close", 2)
    assert bt.backtest.points[-1] == {"current_datetime": datetime(2024, 1, 2, 9, 30),
                                      "current_balance": 501994.0, "pre_balance": 500000.0,
                                      "current_risk_ratio": 0.0}
    assert len(bt.backtest.points) == 2
    pushes = [next(iter(p)) for p in [owner.rtn.get(timeout=2) for _ in range(8)]]
    assert pushes == ["pos", "account", "order", "trade"] * 2
    risk = bt.get_order_risk("m2405")
    assert list(risk) == ["cancel_count", "open_volume", "order_count", "self_trade_count",
                          "order_exe", "otr", "repeat"]
    assert (risk["order_count"], risk["open_volume"], risk["otr"], risk["repeat"]) == (2, 2, 0.0, 0)
    assert bt.get_trade_of_order("0_0_1") is rec["trades_list"]
    assert bt.get_id_order("whatever", "0_0_2") is rec2 and bt.get_id_order("", "none") is None
    assert bt.get_order_of_trade("DCE_2_2_2")["order_id"] == "0_0_2"
    assert [o["order_id"] for o in bt.get_symbol_order("m2405", "Finished", "Close")] == ["0_0_2"]
    assert bt.get_symbol_order("m2405", "Alive") == [] and len(bt.get_symbol_trade("m2405")) == 2


def test_close_at_the_open_price_loses(bt):
    bt.insert_order(order("m2405", "Sell", "Open", 3000.0, 1))
    done = bt.insert_order(order("m2405", "Buy", "CloseToday", 3000.0, 1))
    rec = next(iter(done.values()))
    assert (rec["win"], rec["profit"]) == (-1, 0.0)


def test_shfe_close_today_refusal_and_counter_gap(bt):
    bt.insert_order(order("rb2405", "Sell", "Open", 3500.0, 1, day="20240102"))
    # The next trading day the short is an earlier one: close-today finds nothing.
    refused = bt.insert_order(order("rb2405", "Buy", "CloseToday", 3400.0, 1, day="20240103"))
    assert isinstance(refused, str) and refused.endswith("\n")
    assert ":rb2405空头平今仓数量超过可用今持仓量,可用:0,报单参数:" in refused
    assert "'wait_return': True" in refused
    done = bt.insert_order(order("rb2405", "Buy", "Close", 3400.0, 1, day="20240103"))
    rec = next(iter(done.values()))
    assert rec["OrderSysID"] == "3_3" and rec["profit"] == 1000.0
    again = bt.insert_order(order("rb2405", "Buy", "Close", 3400.0, 1, day="20240103"))
    assert "空头平昨仓数量超过可用昨持仓量,可用:0" in again


def test_funds_equal_to_available_pass(make_bt):
    # Cost of 1 contract at 1000: margin 0.1 × 1000 × 10 = 1000.0 plus fee 1.5.
    s = make_bt(driver(balance=1001.5))
    assert isinstance(s.insert_order(order("m2405", "Buy", "Open", 1000.0, 1)), dict)
    s2 = make_bt(driver(balance=1001.4))
    text = s2.insert_order(order("m2405", "Buy", "Open", 1000.0, 1))
    assert ":可用资金不足,可用资金:1001.4,下单保证金/权利金1001.5,下单参数:" in text


# A figure that is no number covers nothing, as live (tests/trader/orders/test_funds_and_closing.py):
# one lot of m2405 at 1000 holds 0.1 × 1000 × 10 = 1000.0 of margin and 1.5 of fee.
@pytest.mark.parametrize("book, field, available, cost", [
    ("account", "Balance", "nan", "1001.5"),
    ("position", "margin_rate_long", "500000.0", "nan"),
])
def test_a_figure_that_is_no_number_covers_no_order(make_bt, book, field, available, cost):
    s = make_bt(driver())
    (s._AccountDict if book == "account" else s.get_position("m2405"))[field] = math.nan
    refused = s.insert_order(order("m2405", "Buy", "Open", 1000.0, 1))
    assert isinstance(refused, str), refused
    assert ":可用资金不足,可用资金:%s,下单保证金/权利金%s,下单参数:" % (available, cost) in refused
    assert s._OrderDict == {} and s._TradeDict == {} and s.get_position("m2405")["pos_long"] == 0


def test_option_fill_books_premium_and_seller_margin(bt):
    bought = bt.insert_order(order("au2406C500", "Buy", "Open", 10.0, 2))
    pos = bt.get_position("au2406C500")
    assert pos["margin_long"] == 20000.0  # 2 × 10 × 1000 of premium
    bt.insert_order(order("au2406C500", "Sell", "Open", 10.0, 1))
    assert pos["margin_short"] == 12000.0  # 10 × 1000 + FixedMargin 2000
    bt.insert_order(order("au2406C500", "Sell", "CloseToday", 11.0, 1))
    # Open 2 + 1 at 2.0, close-today at 0.5: the account pays what the commission says.
    assert bt.get_trade_commission("au2406C500") == 6.5 == bt.get_account()["Commission"]
    assert next(iter(bought.values()))["trades_list"][0]["OffsetFlag"] == "0"


def test_trade_commission_close_split(bt):
    rates = {"OpenRatioByMoney": 0, "OpenRatioByVolume": 0, "CloseRatioByMoney": 0, "CloseRatioByVolume": 2.0,
             "CloseTodayRatioByMoney": 0, "CloseTodayRatioByVolume": 5.0}

    def t(tid, direction, flag, volume, time):
        return {"InstrumentID": "m2405", "Direction": direction, "OffsetFlag": flag,
                "TradeID": tid, "Volume": volume, "Price": 100.0, "TradeDate": "20240102",
                "TradeTime": time}

    trades = {"a": t("1", "0", "0", 3, "09:00:00"), "b": t("2", "1", "1", 2, "09:01:00"),
              "c": t("3", "1", "1", 4, "09:02:00"), "d": t("4", "1", "1", 1, "09:03:00")}
    calc = bt._calculate_trade_commission
    assert calc(trades, "0", "0", "", 10, rates) == 23.0
    assert calc(trades, "0", "0", "3", 10, rates) == 11.0
    assert calc(trades, "0", "0", "1", 10, rates) == 0
    assert calc(trades, "0", "0", "9", 10, rates) == 0
    assert calc(trades, "1", "0", "", 10, rates) == 0
    ordered = bt.sort_by_datetime_and_tradeid([trades["d"], trades["a"]], "trade")
    assert ordered == [trades["a"], trades["d"]] and "_TradeID" not in trades["a"]


def test_czce_round_trip_is_no_self_trade(bt):
    bt.insert_order(order("SR405", "Buy", "Open", 6000.0, 1))
    bt.insert_order(order("SR405", "Sell", "Close", 6001.0, 1))
    assert bt.get_order_risk("SR405")["self_trade_count"] == 0
    assert bt.get_order_risk("SR405")["otr"] == 0.0


def test_combination_closes_through_its_legs(make_bt):
    s = make_bt(driver())
    s._Quote["m2405"] = {"LastPrice": 3000.0, "UpperLimitPrice": 3300.0, "LowerLimitPrice": 2700.0,
                         "PreSettlementPrice": 2990.0}
    s._Quote["m2409"] = {"LastPrice": 2950.0, "UpperLimitPrice": 3300.0, "LowerLimitPrice": 2600.0,
                         "PreSettlementPrice": 2940.0}
    s.insert_order(order("SP m2405&m2409", "Buy", "Open", 50.0, 1))
    leg1, leg2 = s.get_position("m2405"), s.get_position("m2409")
    assert (leg1["pos_long"], leg1["open_price_long"]) == (1, 3000.0)
    assert (leg2["pos_short"], leg2["open_price_short"]) == (1, 2950.0)
    s._Quote["m2405"]["LastPrice"] = 3100.0
    done = s.insert_order(order("SP m2405&m2409", "Sell", "Close", 150.0, 1))
    rec = next(iter(done.values()))
    assert (rec["profit"], rec["win"]) == (1000.0, 1)
    assert leg1["pos_long"] == 0 and leg2["pos_short"] == 0
    # Two legs opened and closed at 1.5 each, charged on the legs' own trades.
    assert s.get_account()["Commission"] == 6.0 == s.get_trade_commission()
    legs = rec["trades_list"]
    assert [(t["InstrumentID"], t["Direction"], t["Price"]) for t in legs] == [
        ("m2405", "1", 3100.0), ("m2409", "0", 2950.0)]
    assert [t["trade_id"] for t in legs] == ["DCE_2_2_2", "DCE_2_2_2_2"]


def test_combination_positions(make_bt):
    s = make_bt(driver())
    assert s.get_comb_position("") == {}
    assert s.get_comb_position("m2405") == {}
    zero = s.get_comb_position("SP m2405&m2409")
    assert zero["pos_long"] == 0 and zero["OpenRatioByVolume"] == 1.5 and len(zero) == 38

    def d(iid, direction, volume, price, day):
        return {"InstrumentID": iid, "Direction": direction, "OpenDate": day, "OpenPrice": price,
                "Volume": volume, "TimeFirstVolume": volume}

    s.TradingDay = "20240102"
    s._PositionDetailDict.update({"1": d("m2405", "0", 3, 100.0, "20240102"),
                                  "2": d("m2405", "0", 2, 102.0, "20240101"),
                                  "3": d("m2409", "1", 4, 90.0, "20240101")})
    s._Quote["m2405"] = {"BidPrice1": 105.0, "AskPrice1": 106.0, "UpperLimitPrice": 110.0,
                         "LowerLimitPrice": 90.0}
    s._Quote["m2409"] = {"BidPrice1": 91.0, "AskPrice1": 92.0, "UpperLimitPrice": 99.0,
                         "LowerLimitPrice": 81.0}
    best = s.get_comb_position("SP m2405&m2409")
    assert (best["pos_long"], best["pos_long_today"], best["pos_long_his"]) == (4, 0, 4)
    assert best["open_price_long"] == 10.5 and best["float_profit_long"] == 100.0
    assert math.isnan(best["open_price_short"]) and best["pos_short"] == 0
    assert s.get_comb_position("SP m2405&m2409", False)["open_price_long"] == 11.0


MARK = 1.7976931348623157e308  # the CTP API's no-value mark


# A leg's side without a value (the mark, or an empty recorded cell) prices no combination: its
# float profit is NaN, also where the leg's other side stands at its limit and the check passes.
@pytest.mark.parametrize("leg, cells", [
    ("m2405", {"BidPrice1": MARK}), ("m2405", {"BidPrice1": None}),
    ("m2409", {"AskPrice1": MARK, "BidPrice1": 99.0}), ("m2409", {"AskPrice1": None, "BidPrice1": 99.0}),
    ("m2409", {"AskPrice1": 1.79769e308, "BidPrice1": 99.0}),
], ids=repr)
def test_a_leg_side_without_value_prices_no_combination(make_bt, leg, cells):
    s = make_bt(driver())
    s.TradingDay = "20240102"
    s._PositionDetailDict.update({
        "1": {"InstrumentID": "m2405", "Direction": "0", "OpenDate": "20240102", "OpenPrice": 100.0,
              "Volume": 2, "TimeFirstVolume": 2},
        "2": {"InstrumentID": "m2409", "Direction": "1", "OpenDate": "20240102", "OpenPrice": 90.0,
              "Volume": 2, "TimeFirstVolume": 2}})
    s._Quote["m2405"] = {"BidPrice1": 105.0, "AskPrice1": 106.0, "UpperLimitPrice": 110.0,
                         "LowerLimitPrice": 90.0}
    s._Quote["m2409"] = {"BidPrice1": 91.0, "AskPrice1": 92.0, "UpperLimitPrice": 99.0,
                         "LowerLimitPrice": 81.0}
    assert s.get_comb_position("SP m2405&m2409")["float_profit_long"] == (105.0 - 92.0 - 10.0) * 2 * 10
    s._Quote[leg].update(cells)
    pos = s.get_comb_position("SP m2405&m2409")
    assert pos["pos_long"] == 2 and math.isnan(pos["float_profit_long"]), pos["float_profit_long"]


def test_unknown_ids_are_answered_not_fatal(make_bt, owner):
    s = make_bt(driver())
    assert owner.ans.get(timeout=2) is True
    owner.req.put({"reqfuncname": "get_order_risk", "InstrumentID": "", "ReqID": 1})
    owner.req.put({"reqfuncname": "get_trade_of_order", "order_id": "zz", "ReqID": 2})
    owner.req.put({"reqfuncname": "get_frozen_pos", "InstrumentID": "m2405", "ReqID": 3})
    answers = [owner.ans.get(timeout=5) for _ in range(3)]
    assert answers[2][3]["long_frozen_his"] == 0
    assert s.reqoperation.is_alive()


def replayed_until(owner, iids):
    """Takes the owner's quote pushes, as a strategy would, until the replay has reached each of
    `iids`: get_quote answers only what the replay has reached."""
    seen = set()
    while not set(iids) <= seen:
        seen.add(owner.quote.get(timeout=10)["quote"]["InstrumentID"])


def test_sample_driver_round_trips_on_two_exchanges(make_bt, owner, tmp_path):
    import pathlib

    from tarvesk import weftchannel as wc
    from tarvesk.backtest import BackTest

    data = pathlib.Path(__file__).resolve().parents[3] / "data" / "backtest"
    drv = BackTest([data / "rb2405.csv", data / "m2405.parquet"], data / "instruments.csv",
                   balance=2_000_000.0, result_file=tmp_path / "out")
    s = make_bt(drv, quote_queue=wc.ThreadChan())
    replayed_until(owner, ("rb2405", "m2405"))
    for iid, word in (("rb2405", "CloseToday"), ("m2405", "Close")):
        q = s.get_quote({"InstrumentID": iid})
        assert q["InstrumentID"] == iid and q["ins_class"] == "FUTURE"
        sig = dict(q, ctp_datetime=q["datetime"])
        price = q["LastPrice"]
        go = {"InstrumentID": iid, "LimitPrice": price, "Volume": 1, "Direction": "Buy",
              "Offset": "Open", "ExchangeID": q.get("ExchangeID") or drv.symbol_infos[iid]["ExchangeID"],
              "_signal_quote": sig}
        assert isinstance(s.insert_order(go), dict)
        # Sold on a later quote 2 above: marketable there. The order is judged by the
        # instrument's own latest quote, the book's entry.
        s._Quote[iid]["LastPrice"] = price + 2
        back = dict(go, Direction="Sell", Offset=word, LimitPrice=price + 2,
                    _signal_quote=dict(sig, LastPrice=price + 2))
        rec = next(iter(s.insert_order(back).values()))
        assert rec["win"] == 1 and rec["profit"] == 20.0
    assert s.get_trade_commission() == round(s.get_account()["Commission"], 2)
    assert s.get_account()["CloseProfit"] == 40.0 and s.get_pos_margin() == 0.0


@pytest.mark.parametrize("iid, exchange, word, volume, price, fee, margin", [
    # rb2405 on SHFE: 3.7 a contract, margin 13% of 2 x 3720 x 10.
    ("rb2405", "SHFE", "CloseToday", 2, 3720.0, 7.4, 9672.0),
    # m2405 on DCE: 1.5 a contract, margin 8% of 3 x 3150 x 10.
    ("m2405", "DCE", "Close", 3, 3150.0, 4.5, 7560.0),
])
def test_sample_instruments_charge_their_fee_and_margin(make_bt, owner, tmp_path, iid, exchange, word,
                                                        volume, price, fee, margin):
    import pathlib

    from tarvesk import weftchannel as wc
    from tarvesk.backtest import BackTest

    data = pathlib.Path(__file__).resolve().parents[3] / "data" / "backtest"
    drv = BackTest([data / "rb2405.csv", data / "m2405.parquet"], data / "instruments.csv",
                   result_file=tmp_path / "out")
    s = make_bt(drv, quote_queue=wc.ThreadChan())
    replayed_until(owner, (iid,))
    q = s.get_quote({"InstrumentID": iid})
    # The instrument's own latest quote at the order's price: both sides trade at once.
    s._Quote[iid]["LastPrice"] = price
    sig = dict(q, ctp_datetime=q["datetime"], LastPrice=price)
    go = {"InstrumentID": iid, "LimitPrice": price, "Volume": volume, "Direction": "Buy",
          "Offset": "Open", "ExchangeID": exchange, "_signal_quote": sig}
    for step in (go, dict(go, Direction="Sell", Offset=word)):
        before = s.get_account()["Commission"]
        (rec,) = s.insert_order(step).values()
        (trade,) = rec["trades_list"]
        assert s.get_trade_commission(iid, trade["TradeID"]) == fee
        assert s.get_account()["Commission"] - before == pytest.approx(fee, abs=1e-9)
        if step is go:
            assert s.get_position(iid)["margin"] == pytest.approx(margin, abs=1e-6)
    acct = s.get_account()
    assert acct["Commission"] == pytest.approx(2 * fee, abs=1e-9)
    assert s.get_trade_commission() == round(acct["Commission"], 2) == 2 * fee
    assert acct["Balance"] == pytest.approx(drv.balance - 2 * fee, abs=1e-6)


def test_order_file_after_a_burst_of_fills_holds_every_order(bt):
    import os
    import time

    import polars as pl

    for k in range(40):
        bt.insert_order(order("m2405", "Buy", "Open", 3000.0 + k))
    # Requests queued ahead of the stop are still served before the writer ends.
    bt._save_data_queue.put("order")
    bt._save_data_queue.put("exception")
    end = time.monotonic() + 10
    while bt.savedata.is_alive() and time.monotonic() < end:
        time.sleep(0.01)
    assert not bt.savedata.is_alive()
    written = pl.read_csv(os.path.join(bt._logfile, "order.csv"))
    assert written["LimitPrice"].to_list() == [3000.0 + k for k in range(40)]
    assert bt._OrderData.height == 40 and "trades_list" in bt._OrderData.columns


@pytest.mark.parametrize("direction, offset, limit, fills", [
    # m2405's own last price is 3000: a buy at or above it and a sell at or below it trade at
    # once, at their limit; one that would rest in a book the back-test does not keep is refused.
    # The signal is another instrument's quote, whose last price (3700) decides nothing.
    ("Buy", "Open", 3000.0, True),
    ("Buy", "Open", 3001.0, True),
    ("Buy", "Open", 2999.0, False),
    ("Sell", "Open", 3000.0, True),
    ("Sell", "Open", 2999.0, True),
    ("Sell", "Open", 3001.0, False),
])
def test_only_an_order_that_trades_at_once_fills(bt, direction, offset, limit, fills):
    before = (dict(bt.get_account()), bt._nRequestID, len(bt._result_data), dict(bt._OrderDict))
    bt._Quote["m2405"]["LastPrice"] = 3000.0
    answer = bt.insert_order(order("m2405", direction, offset, limit, InstrumentID="rb2405",
                                   LastPrice=3700.0))
    if fills:
        (rec,) = answer.values()
        assert rec["LimitPrice"] == limit == bt._result_data[-1]["LimitPrice"]
        return
    word = "买入" if direction == "Buy" else "卖出"
    side = "低于" if direction == "Buy" else "高于"
    assert isinstance(answer, str) and " -报单:回测只成交能立即成交的报单:" in answer
    assert f"{word}限价{limit!r}{side}合约m2405的最新价3000.0,无法成交,报单参数:" in answer
    # Nothing booked, counted or written.
    assert (dict(bt.get_account()), bt._nRequestID, len(bt._result_data), dict(bt._OrderDict)) == before


@pytest.mark.parametrize("last", [None, 1.7976931348623157e308, 1.79769e308],
                         ids=["empty", "no-value mark", "mark six digits"])
def test_an_own_last_price_without_value_leaves_every_limit_marketable(bt, last):
    """m2405's last price holds no value: neither side would rest. The signal, another
    instrument's quote at 3700, refuses nothing."""
    bt._Quote["m2405"]["LastPrice"] = last
    for direction in ("Buy", "Sell"):
        answer = bt.insert_order(order("m2405", direction, "Open", 3000.0, InstrumentID="rb2405",
                                       LastPrice=3700.0))
        assert isinstance(answer, dict), answer
    assert bt.get_position("m2405")["pos_long"] == bt.get_position("m2405")["pos_short"] == 1
