"""The back-test trade-return worker: intake, duplicates, the order's trades and price, the
after-trade pushes and the account."""
import threading
import time

import pytest

from bt_trades import (DAY, add_lot, lot, pushes, put_order, run, trade, trade_id)


def test_open_books_the_trade_the_lot_and_the_order(bt, owner):
    t = trade("rb2405", "0", "0", 3500.0, 2, "11")
    put_order(bt, "o1", "rb2405", "1", 2)
    pushes(owner)
    run(bt, t)
    tid = trade_id(t)
    assert bt._TradeDict[tid] is t
    assert t["trade_id"] == tid and t["FrontID_SessionID"] == "None_None"
    order = bt._OrderDict["o1"]
    assert order["trades_list"] == [t] and order["trade_price"] == 3500.0
    rec = bt._PositionDetailDict["rb24052024010201" + "10"]
    assert list(rec) == ["BrokerID", "InvestorID", "HedgeFlag", "Direction", "OpenDate", "TradeID",
                         "Volume", "OpenPrice", "TradingDay", "SettlementID", "TradeType",
                         "ExchangeID", "CloseProfitByDate", "CloseProfitByTrade",
                         "PositionProfitByDate", "PositionProfitByTrade", "Margin", "ExchMargin",
                         "MarginRateByMoney", "MarginRateByVolume", "LastSettlementPrice",
                         "SettlementPrice", "CloseVolume", "CloseAmount", "TimeFirstVolume",
                         "InvestUnitID", "SpecPosiType", "InstrumentID", "CombInstrumentID"]
    # 2 x (3500 x 10 x 0.1 + 0) and 2 x (3500 x 10 x 0.12); SHFE has no first-open volume.
    assert rec["Margin"] == 7000.0 and rec["ExchMargin"] == 8400.0
    assert rec["TimeFirstVolume"] == 0 and type(rec["CloseProfitByDate"]) is int
    out = pushes(owner)
    kinds = [next(k for k in p if k != "return") for p in out]
    assert kinds == ["pos", "account", "trade"]
    assert out[0]["pos"]["rb2405"]["margin"] == 7000.0
    assert out[2] == {"trade": {tid: t}, "return": True}
    acc = bt._AccountDict
    # The account after the trade: its margin, and the balance and what is available from it.
    assert acc["CurrMargin"] == 7000.0
    assert acc["Balance"] == 500_000.0 - acc["Commission"]
    assert acc["Available"] == acc["Balance"] - 7000.0
    assert acc["risk_ratio"] == 7000.0 / acc["Balance"]
    assert acc["local_timestamp"] > 0


def test_a_repeated_trade_changes_nothing(bt, owner):
    t = trade("rb2405", "0", "0", 3500.0, 2, "11")
    put_order(bt, "o1", "rb2405", "1", 2)
    run(bt, t)
    pushes(owner)
    books = (dict(bt._PositionDetailDict), list(bt._OrderDict["o1"]["trades_list"]))
    again = trade("rb2405", "0", "0", 3600.0, 5, "11")
    run(bt, again)
    assert pushes(owner) == [] and bt._TradeDict[trade_id(t)] is t
    assert (dict(bt._PositionDetailDict), list(bt._OrderDict["o1"]["trades_list"])) == books


def test_nul_trade_type_books_as_zero_and_empty_items_are_skipped(bt):
    t = trade("rb2405", "1", "0", 3500.0, 1, "12", ttype="\x00")
    put_order(bt, "o1", "rb2405", "1", 1)
    bt._OnRtnTradequeue.put({"rsp": None})
    bt._OnRtnTradequeue.put({"rsp": {}})
    run(bt, t)
    assert t["TradeType"] == "0"
    assert "rb24052024010211" + "20" in bt._PositionDetailDict


def test_order_in_status_a_keeps_its_list_and_price(bt):
    t = trade("rb2405", "0", "0", 3500.0, 1, "13")
    o = put_order(bt, "o1", "rb2405", "1", 1, status="a")
    o["trade_price"] = 1.5
    run(bt, t)
    assert o["trades_list"] == [] and o["trade_price"] == 1.5
    assert "rb24052024010201" + "30" in bt._PositionDetailDict


def test_trade_waits_for_its_order_without_polling_and_the_sentinel_ends_the_wait(bt):
    t = trade("rb2405", "0", "0", 3500.0, 1, "14")
    bt._OnRtnTradequeue.put({"rsp": t})
    done = threading.Event()
    worker = threading.Thread(target=lambda: (bt._checkOnRtnTrade(), done.set()))
    worker.start()
    time.sleep(0.3)
    assert not done.is_set() and trade_id(t) in bt._TradeDict
    put_order(bt, "o1", "rb2405", "1", 1)
    deadline = time.monotonic() + 5
    while not bt._PositionDetailDict and time.monotonic() < deadline:
        time.sleep(0.02)
    assert bt._PositionDetailDict
    # A second trade whose order never comes: the stop sentinel behind it ends the worker.
    bt._OnRtnTradequeue.put({"rsp": trade("rb2405", "0", "0", 3500.0, 1, "15", sysid="9")})
    time.sleep(0.2)
    bt._OnRtnTradequeue.put("exception")
    worker.join(5)
    assert done.is_set()


def test_combination_trade_price_and_bad_ids(bt):
    a = trade("m2405", "0", "0", 10.0, 2, "21", ttype="4")
    b = trade("m2409", "1", "0", 4.0, 2, "22", ttype="4")
    o = put_order(bt, "o1", "SP m2405&m2409", "1", 2)
    run(bt, a, b)
    assert o["trades_list"] == [a, b] and o["trade_price"] == (20 - 8) / 2


@pytest.mark.parametrize("iid, message", [
    ("SP m2405&m2409&m2501", "too many values to unpack (expected 2)"),
    ("SP m2405", "need more than 1 value to unpack"),
    ("SP m2405&m2409 ", "need more than 1 value to unpack"),
])
def test_bad_combination_ids_raise_and_leave_the_books(bt, iid, message):
    add_lot(bt, lot("m2405", "1", "5", 3, 3000.0))
    before = {k: dict(v) for k, v in bt._PositionDetailDict.items()}
    put_order(bt, "o1", iid, "1", 1, exchange="DCE")
    with pytest.raises(ValueError) as e:
        run(bt, trade("m2405", "0", "1", 3000.0, 1, "23", ttype="4"))
    assert str(e.value) == message
    assert {k: dict(v) for k, v in bt._PositionDetailDict.items()} == before


def test_account_not_older_than_the_trade_is_left_alone(bt, owner):
    bt._AccountDict["local_timestamp"] = time.time() + 3600
    put_order(bt, "o1", "rb2405", "1", 1)
    pushes(owner)
    account = dict(bt._AccountDict)
    t = trade("rb2405", "0", "0", 3500.0, 1, "31")
    run(bt, t)
    assert dict(bt._AccountDict) == account
    kinds = [next(k for k in p if k != "return") for p in pushes(owner)]
    assert kinds == ["pos", "trade"]


def test_missing_timestamp_is_seeded(bt):
    del bt._AccountDict["local_timestamp"]
    put_order(bt, "o1", "rb2405", "1", 1)
    run(bt, trade("rb2405", "0", "0", 3500.0, 1, "32"))
    assert bt._AccountDict["local_timestamp"] > 0 and bt._AccountDict["CurrMargin"] == 3500.0


@pytest.mark.parametrize("both", [False, True])
def test_combination_open_books_the_margin_of_the_dearer_leg(bt, owner, both):
    o = put_order(bt, "o1", "SP m2405&m2409", "1", 2)
    a = trade("m2405", "0", "0", 3000.0, 2, "41", ttype="4")
    b = trade("m2409", "1", "0", 3100.0, 2, "42", ttype="4")
    pushes(owner)
    run(bt, *((a, b) if both else (a,)))
    legs, lots = bt._PositionCombineDetailDict, bt._PositionDetailDict
    first = legs["1" + DAY + "0" + "41"]
    # The first leg's own margin, 2 x 3000 x 10 x 0.1, and 2 x 3000 x 10 x 0.12; the second leg
    # is cheaper (2 x 3100 x 5 x 0.1 = 3100), so the margin stays on the first.
    assert (first["TotalAmt"], first["Margin"], first["ExchMargin"]) == (2, 6000.0, 7200.0)
    assert bt._AccountDict["CurrMargin"] == 6000.0
    assert all(v["Margin"] == 0 and k.endswith("4") for k, v in lots.items())
    pos = [next(iter(p["pos"])) for p in pushes(owner) if "pos" in p]
    if not both:
        assert len(legs) == 1 and pos == ["m2405", "SP m2405&m2409"]
        return
    second = legs["1" + DAY + "1" + "42"]
    assert (second["Margin"], second["ExchMargin"], second["LegID"]) == (0, 0, 1)
    assert first["CombInstrumentID"] == "SP m2405&m2409" and len(lots) == 2
    assert o["trade_price"] == (6000.0 - 6200.0) / 2
    assert pos == ["m2405", "SP m2405&m2409", "m2409", "SP m2405&m2409"]


def test_combination_margin_moves_to_a_dearer_second_leg(bt):
    put_order(bt, "o1", "SP m2405&m2409", "1", 2)
    run(bt, trade("m2405", "0", "0", 3000.0, 2, "43", ttype="4"),
        trade("m2409", "1", "0", 7000.0, 2, "44", ttype="4"))
    legs = bt._PositionCombineDetailDict
    first, second = legs["1" + DAY + "0" + "43"], legs["1" + DAY + "1" + "44"]
    # 2 x 7000 x 5 x 0.1 = 7000 beats 6000; the first leg gives its margin up.
    assert (first["Margin"], first["ExchMargin"]) == (0, 0)
    assert (second["Margin"], second["ExchMargin"]) == (7000.0, 8400.0)
    assert bt._AccountDict["CurrMargin"] == 7000.0


def test_before_login_items_rotate_and_the_sentinel_ends_the_worker(bt):
    bt._is_login = False
    item = {"rsp": trade("rb2405", "0", "0", 3500.0, 1, "61")}
    bt._OnRtnTradequeue.put(item)
    bt._OnRtnTradequeue.put("exception")
    bt._checkOnRtnTrade()
    assert bt._OnRtnTradequeue.get(timeout=1) is item and bt._OnRtnTradequeue.empty()
    assert bt._TradeDict == {}
    assert bt._checkOnRtnTrade.__doc__.endswith(
        "回报队列,接收所有回报,并对业务数据做相应计算\n循环中不能有耗时运算不能阻塞,否则影响其他回报进来")
