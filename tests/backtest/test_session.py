"""TraderBackTestApi construction, its door to the owner, its command worker, its callback
adapter, its CSV writer and the end of a session when a worker fails."""
import math
import os
import threading

import polars as pl
import pytest

from tarvesk import weftchannel as wc
from tarvesk.libs import vantrel

from backtest_kit import INFOS, driver
from session_kit import drain, stop_session, wait_until


@pytest.mark.parametrize("ids", [["rb2405"], ["rb2405", "m2405"]])
def test_construction_seeds_pushes_and_starts(make_bt, owner, tmp_path, ids):
    s = make_bt(driver({i: INFOS[i] for i in ids}), quote_queue=wc.ThreadChan(), s="A")
    pushes = drain(owner.rtn)
    assert [next(iter(p)) for p in pushes] == ["instruments", "pos", "account"]
    assert pushes[0] == {"instruments": set(ids), "return": True}
    assert list(pushes[1]["pos"]) == ids
    assert pushes[2]["account"]["Balance"] == 500_000.0 and isinstance(pushes[2]["account"], dict)
    assert owner.ans.get(timeout=2) is True and s._is_login is True
    # Folders: both ids are empty whatever the caller passed.
    assert s._logfile == f"{tmp_path}/logs///A"
    assert s.flowTrader == f"{tmp_path}/flows///FlowTrader/A"
    assert os.path.isdir(s._logfile) and os.path.isdir(s.flowTrader)
    assert (s._BrokerID, s._UserID, s._FrontID, s._SessionID) == ("", "", None, None)
    assert (s._nRequestID, s._OrderRef, s.progresss, s.Disconnected) == (0, 0, False, False)
    assert all(t.is_alive() for t in (s.newquote, s.reqoperation, s.savedata))
    assert s.threads == [s.newquote, s.testquote, s.reqoperation, s.savedata]
    assert s.sendreqqry.is_alive() and s.sendrsp.is_alive() and s.sendreqqry.name.startswith("TD_whilereq")
    assert all(t.daemon for t in s.threads)


def test_seeded_books(make_bt):
    infos = dict(INFOS, rb2405=dict(INFOS["rb2405"], InstrumentID="other"))
    drv = driver(infos, balance=123.5)
    s = make_bt(drv)
    assert s.backtest is drv and s.quote_dfs is drv.quote_dfs
    assert s._ProductPropertyDict["rb2405"]["InstrumentID"] == "rb2405"
    assert s._ProductPropertyDict["m2405"]["VolumeMultiple"] == 10
    assert sorted(s._ProductPropertyData["InstrumentID"].to_list()) == ["m2405", "rb2405"]
    for pos in s._Position.values():
        assert pos["pos_long"] == 0 and pos["pos_short"] == 0
    acct = s._AccountDict
    assert isinstance(acct, vantrel.Account)
    assert (acct["Balance"], acct["Available"], acct["PreBalance"]) == (123.5, 123.5, 123.5)
    assert all(acct[k] == 0.0 for k in ("PositionProfit", "float_profit", "CloseProfit",
                                         "CurrMargin", "risk_ratio"))
    (seed,) = s._result_data
    assert (seed["ctp_datetime"], seed["win"], seed["profit"]) == (None, None, None)
    assert seed["PreBalance"] == 123.5 and "VolumeTraded" in seed and type(seed) is dict
    assert s._OrderData.shape == (0, 0) and s._OrderDict == {} and s._CancelOrderDict == {}


def test_empty_instrument_table_still_seeds_the_account(make_bt, owner):
    s = make_bt(driver({}))
    pushes = drain(owner.rtn)
    assert pushes[0] == {"instruments": set(), "return": True}
    assert pushes[1] == {"pos": {}, "return": True}
    assert pushes[2]["account"]["Balance"] == 500_000.0
    assert s._Position == {} and s._ProductPropertyData.shape == (0, 0)
    assert owner.ans.get(timeout=2) is True


def test_without_quote_channel_nothing_is_replayed(make_bt, owner):
    s = make_bt(quote_queue=None)
    assert s.threads == [s.reqoperation, s.savedata]
    assert not hasattr(s, "newquote") and not hasattr(s, "testquote")
    assert owner.ans.get(timeout=2) is True


def test_notify_without_channels_drops_the_start_messages(make_bt, owner):
    make_bt(Notify={"ans_queue": owner.ans})
    assert owner.rtn.empty() and owner.ans.get(timeout=2) is True
    make_bt(Notify={"rtn_queue": owner.rtn, "quote_queue": owner.quote})
    assert len(drain(owner.rtn)) == 3 and owner.ans.empty()


def test_default_dicts_are_shared_and_sendreq_does_nothing(make_bt):
    # No command channel: no command worker either, since it could only fail.
    t1 = make_bt(Reqqueue=None, Notify={}, Subscribequeue=None)
    t2 = vantrel.TraderBackTestApi("", "", "", driver(), flowfile=t1._flowfile)
    t3 = vantrel.TraderBackTestApi("", "", "", driver(), flowfile=t1._flowfile)
    try:
        assert t1.reqoperation is None
        assert t2._Notify == {} and t2._Notify is t3._Notify and t2._FTDmaxsize is t3._FTDmaxsize
        assert t2._FTDmaxsize == {"Session": 6, "ReqQry": 1, "OrderInsert": 6, "OrderAction": 6,
                                  "order_exe": 10, "ex_order_exe": 10}
        assert t2.sendreq("ReqQryTradingAccount", {"x": 1}) is None and t2._Join() is None
        assert t2._sendReqQryqueue.empty() and t2._ReqID == {}
    finally:
        stop_session(t2)
        stop_session(t3)


@pytest.mark.parametrize("data, rtn, where", [
    ({"quote": {"InstrumentID": "rb2405"}, "return": True}, True, "quote"),
    ({"backtestfinished": "backtestfinished", "return": True}, True, "quote"),
    ({"pos": {}, "return": True}, True, "rtn"),
    ({"order": {}, "return": True}, "order", "rtn"),
    ({1: "x", "return": True}, False, "ans"),
    (True, None, "ans"),
])
def test_reqback_routes_by_truth(make_bt, owner, data, rtn, where):
    s = make_bt()
    drain(owner.rtn), owner.ans.get(timeout=2)
    s.ReqBack(data, rtn)
    got = getattr(owner, where).get(timeout=1)
    assert got == data and (got is not data or data is True)
    assert all(getattr(owner, c).empty() for c in ("ans", "rtn", "quote"))


def test_reqback_copies_deeply(make_bt, owner):
    s = make_bt()
    drain(owner.rtn), owner.ans.get(timeout=2)
    inner = {"Balance": 1.0}
    s.ReqBack({"account": inner, "return": True}, True)
    inner["Balance"] = 2.0
    assert owner.rtn.get(timeout=1)["account"]["Balance"] == 1.0


def answer(owner, timeout=3):
    return owner.ans.get(timeout=timeout)


def test_command_table(make_bt, owner):
    s = make_bt()
    drain(owner.rtn), answer(owner)
    owner.req.put({"reqfuncname": "get_position", "InstrumentID": "rb2405", "_ctp": None,
                   "ReqID": "p"})
    assert answer(owner)["p"]["InstrumentID"] == "rb2405"
    # A name outside the fixed table is refused in the answer, never looked up on the session.
    for name in ("get_position_ctp", "__init__", "_ReqOperation", "cancel_order"):
        owner.req.put({"reqfuncname": name, "ReqID": name})
        got = answer(owner)
        assert list(got) == [name, "return"] and "未知的方法" in got[name]
    # A command without a key of its row is refused with the key, and the worker goes on.
    owner.req.put({"reqfuncname": "get_position", "InstrumentID": "rb2405", "ReqID": 7})
    got = answer(owner)[7]
    assert "找不到键" in got and "_ctp" in got


class Recorder(vantrel.TraderBackTestApi):
    """A session whose operations only record how the command worker called them."""

    def get_position(self, *a, **k):
        return ("get_position", a, k)

    def get_position_ctp(self, *a, **k):
        return ("get_position_ctp", a, k)

    def get_symbol_order(self, *a, **k):
        return ("get_symbol_order", a, k)

    def get_frozen_margin(self, *a, **k):
        return ("get_frozen_margin", a, k)

    def insert_order(self, cmd):
        return ("insert_order", cmd["LimitPrice"])

    def spread_price(self, q1, q2):
        return (q1["LastPrice"], q2["LastPrice"])


@pytest.mark.parametrize("cmd, expected", [
    ({"reqfuncname": "get_position", "InstrumentID": "x", "_ctp": None}, ("get_position", ("x",), {})),
    ({"reqfuncname": "get_position", "InstrumentID": "x", "_ctp": False},
     ("get_position_ctp", ("x",), {})),
    ({"reqfuncname": "get_position", "InstrumentID": "x", "_ctp": ""},
     ("get_position_ctp", ("x",), {})),
    ({"reqfuncname": "get_symbol_order", "InstrumentID": "x", "OrderStatus": "Alive",
      "CombOffsetFlag": "", "OrderMemo": "m", "Direction": "Buy"},
     ("get_symbol_order", ("x", "Alive", "", "m"), {})),
    ({"reqfuncname": "get_frozen_margin", "InstrumentID": "x"},
     ("get_frozen_margin", ("x",), {"block": True})),
    ({"reqfuncname": "insert_order", "LimitPrice": 3700.0}, ("insert_order", 3700.0)),
    ({"reqfuncname": "spread_price", "leg1": "a", "leg2": "b"}, (10.0, 4.0)),
])
def test_commands_take_their_arguments_from_the_table(make_bt, owner, cmd, expected):
    s = make_bt(cls=Recorder)
    s._Quote.update({"a": {"LastPrice": 10.0}, "b": {"LastPrice": 4.0}})
    drain(owner.rtn), answer(owner)
    owner.req.put(dict(cmd, ReqID=1))
    assert answer(owner) == {1: expected, "return": True}


def test_subscriptions(make_bt, owner):
    s = make_bt()
    drain(owner.rtn), answer(owner)
    s._Quote.update({"rb2405": {}, "x1": {}, "x2": {}})
    s._DepthMarketData["x1"] = {}
    owner.req.put({"UnSubscribe": ["rb2405", "x1", "nope"], "ReqID": 1})
    assert owner.subs.get(timeout=2) == {"UnSubscribe": ["x1"]}
    assert "x1" not in s._Quote and "x1" not in s._DepthMarketData and s._UnsubQuote == {"x1"}
    assert "rb2405" in s._Quote  # held by the driver's position: stays
    # Held only: nothing to forward.
    owner.req.put({"UnSubscribe": ["rb2405"]})
    sub = {"Subscribe": ["x1"], "ReqID": 2}
    owner.req.put(sub)
    assert owner.subs.get(timeout=2) == sub
    # A later subscription does not readmit an id unsubscribed by command.
    assert s._UnsubQuote == {"x1"} and owner.ans.empty()


def test_commands_wait_for_the_ready_flag(make_bt, owner):
    s = make_bt()
    drain(owner.rtn), answer(owner)
    s._is_login = False
    owner.req.put({"reqfuncname": "get_position", "InstrumentID": "", "_ctp": None, "ReqID": 3})
    assert not wait_until(lambda: not owner.ans.empty(), 0.5)
    s._is_login = True
    assert set(answer(owner)[3]) == {"rb2405", "m2405"}


class FakeRecord:
    def __init__(self, **fields):
        self.__dict__.update(fields)

    def method(self):
        pass


@pytest.mark.parametrize("reqfunc, channel", [
    ("OnRtnOrder", "_OnRtnOrderqueue"), ("OnErrRtnOrderAction", "_OnRtnOrderqueue"),
    ("OnErrRtnOrderInsert", "_OnRtnOrderqueue"), ("OnRtnInstrumentStatus", "_OnRtnOrderqueue"),
    ("OnRtnTrade", "_OnRtnTradequeue"), ("OnRtnTradingNotice", "_sendOnRspqueue"),
    ("OnRspOrderInsert", "_sendOnRspqueue"), ("OnRtnCombAction", "_sendOnRspqueue"),
])
def test_to_dict_routes_by_callback_name(make_bt, reqfunc, channel):
    s = make_bt(cls=type("NoWorker", (vantrel.TraderBackTestApi,), {"_checkrsp": lambda self: None}))
    rec = FakeRecord(InstrumentID="rb2405", BrokerID="b", _Hidden=1, lower=2)
    s.to_dict(rec, None, None, None, reqfunc)
    msg = getattr(s, channel).get(timeout=1)
    assert msg == {"rsp": {"BrokerID": "b", "InstrumentID": "rb2405"}, "pRspInfo": None,
                   "nRequestID": None, "bIsLast": None, "reqfunc": reqfunc, "kw": {"reqfunc": ""}}
    assert list(msg["rsp"]) == ["BrokerID", "InstrumentID"]


def test_csv_writer_writes_the_order_book_without_trade_lists(make_bt):
    s = make_bt()
    order = str(s._logfile) + "/order.csv"
    s._save_data_queue.put("order")
    s._save_data_queue.put("trade")
    assert wait_until(lambda: s._save_data_queue.empty())
    assert not os.path.exists(order)
    with s.data_lock:
        s._OrderDict["1_1_1"] = {"order_id": "1_1_1", "LimitPrice": 1.0, "trades_list": [{"a": 1}]}
        s._OrderDict["1_1_2"] = {"order_id": "1_1_2", "LimitPrice": None, "trades_list": []}
    s._save_data_queue.put("order")
    assert wait_until(lambda: os.path.exists(order))
    assert wait_until(lambda: open(order).read() == "order_id,LimitPrice\n1_1_1,1.0\n1_1_2,\n")
    assert s._OrderData.columns == ["order_id", "LimitPrice", "trades_list"]


def test_frame_helpers(make_bt):
    s = make_bt()
    df = pl.DataFrame({"TradeDate": ["20240306", "20240305", None], "TradeTime": ["09:00:00", "21:00:00", "09:00:00"],
                       "v": [1, 2, 3]})
    out = s.sort_by_datetime(df)
    assert out["v"].to_list() == [3, 2, 1] and out.columns == df.columns
    a = pl.DataFrame({"x": [1], "s": ["a"], "i": pl.Series([1], dtype=pl.Int32)})
    b = pl.DataFrame({"x": [2]})
    merged = s.align_and_vstack(b, a)
    assert merged.to_dicts() == [{"x": 1, "s": "a", "i": 1}, {"x": 2, "s": "", "i": None}]


def test_a_failing_worker_stops_the_session_and_tells_the_owner(make_bt, owner):
    class Broken(vantrel.TraderBackTestApi):
        def _save_data(self):
            raise RuntimeError("boom")

    s = make_bt(cls=Broken, quote_queue=wc.ThreadChan())
    # When the failure ends a replay that is still running, the reason comes first.
    told = [owner.exc.get(timeout=5)]
    while told[-1] != "exception":
        told.append(owner.exc.get(timeout=5))
    assert all(line.startswith("回测中止:") for line in told[:-1])
    assert wait_until(lambda: not s.exception.is_alive(), 5)
    assert wait_until(lambda: not s.savedata.is_alive() and not s.newquote.is_alive(), 5)
    assert wait_until(lambda: not s.sendrsp.is_alive() and not s.sendreqqry.is_alive(), 5)


def test_session_over_the_sample_driver(make_bt, owner, tmp_path):
    import pathlib
    from tarvesk.backtest import BackTest

    data = pathlib.Path(__file__).resolve().parents[2] / "data" / "backtest"
    bt = BackTest([data / "rb2405.csv", data / "m2405.parquet"], data / "instruments.csv",
                  balance=2_000_000.0, result_file=tmp_path / "out")
    s = make_bt(bt, quote_queue=wc.ThreadChan())
    assert s.quote_dfs is bt.quote_dfs and s.backtest is bt
    assert set(s._ProductPropertyDict) == {"rb2405", "m2405"}
    assert s._ProductPropertyDict["m2405"]["OpenRatioByVolume"] == 1.5
    assert s._ProductPropertyDict["rb2405"]["ExchangeID"] == "SHFE"
    assert drain(owner.rtn)[-1]["account"]["PreBalance"] == 2_000_000.0
    assert owner.ans.get(timeout=2) is True


@pytest.mark.parametrize("name, bad", [("Reqqueue", object()), ("Subscribequeue", object()),
                                       ("quote_queue", object()), ("VTexception_queue", "chan"),
                                       ("Notify", {"ans_queue": object()})])
def test_channels_without_their_method_are_refused_naming_the_argument(make_bt, name, bad):
    """As the live session: a TypeError at construction names the argument, instead of a worker
    ending later with an AttributeError."""
    threads_before = threading.active_count()
    with pytest.raises(TypeError, match=name):
        make_bt(**{name: bad})
    assert threading.active_count() == threads_before  # nothing was started


def test_fixed_waits_are_readable_on_the_class_and_the_session(make_bt):
    s = make_bt()
    cls = vantrel.TraderBackTestApi
    assert (cls._backtest_stall_timeout, cls._shutdown_timeout) == (300.0, 15.0)
    assert (s._backtest_stall_timeout, s._shutdown_timeout) == (300.0, 15.0)
    assert (vantrel.TraderApi._shutdown_timeout, vantrel.TraderApi._ack_timeout) == (15.0, 120.0)


@pytest.mark.parametrize("command", [
    {"reqfuncname": "get_position", "InstrumentID": "rb2405", "_ctp": None},
    {"reqfuncname": "insert_order", "InstrumentID": "rb2405", "ExchangeID": "SHFE", "LimitPrice": 3700.0,
     "Volume": 1, "Direction": "Buy", "Offset": "Open", "HedgeFlag": "1", "advanced": None, "OrderMemo": ""},
])
def test_a_command_without_reqid_is_answered_naming_the_key(make_bt, owner, command):
    """The owner learns why: the answer comes under None and names the missing ReqID; nothing runs."""
    s = make_bt()
    drain(owner.rtn), answer(owner)
    owner.req.put(dict(command))
    got = answer(owner)
    assert list(got) == [None, "return"] and "找不到键" in got[None] and "ReqID" in got[None]
    assert s._OrderDict == {}
