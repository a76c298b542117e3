"""Cancels, and order answers that reach their own caller only: late answers, outages, disconnects."""
import re
import threading
import time

import pytest

from tarvesk.libs import vantrel
from tarvesk import weftchannel as wc

from entry_kit import log_text, order, sent_orders
from session_kit import wait_until

STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})?"


def book(desk, oid, status, sysid="  123"):
    desk._OrderDict[oid] = {"order_id": oid, "InstrumentID": "rb2505", "ExchangeID": "SHFE",
                            "OrderSysID": sysid, "OrderStatus": status, "Direction": "0",
                            "CombOffsetFlag": "0", "LimitPrice": 3300.0, "VolumeTotal": 1}


def cancels(desk):
    return [f for name, f, _ in desk.CTradeApi.sent if name == "ReqOrderAction"]


@pytest.mark.parametrize("status", ["0", "2", "4", "5"])
def test_finished_order_is_not_cancelled(desk, status, capsys):
    book(desk, "1_1001_7", status)
    req = {"order_id": "1_1001_7", "OrderMemo": ""}
    result = desk.cancel_order(req)
    assert re.fullmatch(STAMP + re.escape(" -委托单已结束,不可重复撤单,参数:" + str(req) + "\n"), result)
    assert req == {"order_id": "1_1001_7", "OrderMemo": ""} and cancels(desk) == []
    assert result in capsys.readouterr().out and result in log_text(desk)


@pytest.mark.parametrize("status", ["a", "1", "3"])
def test_working_order_is_cancelled_with_the_books_fields(desk, status):
    book(desk, "1_1001_7", status)
    req = {"order_id": "1_1001_7", "OrderMemo": "", "OrderSysID": "stale", "InstrumentID": "x"}
    assert desk.cancel_order(req) == {"1_1001_7": "vantrel撤单已报送"}
    (field,) = cancels(desk)
    assert (field.OrderSysID, field.InstrumentID, field.ExchangeID) == ("  123", "rb2505", "SHFE")
    assert (field.FrontID, field.SessionID, field.OrderRef, field.OrderMemo) == (1, 1001, "7", "vantrel")
    assert req["OrderSysID"] == "  123" and req["wait_return"] is True
    assert req["reqfuncname"] == "ReqOrderAction" and "nRequestID" in req


def test_unknown_order_id_is_answered_in_words(desk):
    req = {"order_id": "1_1001_404", "OrderMemo": ""}
    result = desk.cancel_order(req)
    assert isinstance(result, str) and "委托单不存在:1_1001_404" in result and cancels(desk) == []


def test_refused_cancel_returns_the_senders_text(desk, capsys):
    book(desk, "1_1001_7", "3")
    desk.CTradeApi.codes["ReqOrderAction"] = -3
    capsys.readouterr()
    result = desk.cancel_order({"order_id": "1_1001_7", "OrderMemo": ""})
    assert f"撤单:{vantrel.error[-3]},nRequestID:" in result
    log = log_text(desk)
    assert " -撤单错误,错误信息:" + result in log and "请检查委托单" in log
    out = capsys.readouterr().out
    assert result in out and "撤单错误,错误信息" not in out


def test_refused_order_returns_the_senders_text(desk, capsys):
    desk.CTradeApi.codes["ReqOrderInsert"] = -2
    o = order()
    result = desk.insert_order(o)
    assert f"报单:{vantrel.error[-2]},nRequestID:{o['nRequestID']}" in result
    assert " -报单错误,错误信息:" + result in log_text(desk)
    assert "报单错误,错误信息" not in capsys.readouterr().out


def test_order_held_in_an_outage_is_withdrawn_not_sent_later(desk, capsys):
    desk._order_timeout = 0.4
    desk._is_login = False
    held = order()
    result = desk.insert_order(held)
    assert re.fullmatch(STAMP + re.escape(" -报单错误,获取回报超时,参数:" + str(held) + "请检查网络\n"),
                        result)
    assert result in capsys.readouterr().out
    desk._is_login = True
    desk._order_timeout = 5  # the sender notices the login within a second
    # the next caller gets its own answer, never the late one of the order given up on
    nxt = order(Volume=3)
    answer = desk.insert_order(nxt)
    assert list(answer) == [nxt["order_id"]] and nxt["order_id"] != held["order_id"]
    time.sleep(0.3)
    assert [f.VolumeTotalOriginal for f in sent_orders(desk)] == [3]
    assert held["order_id"] not in desk._OrderDict


def test_disconnect_ends_the_wait_and_withdraws_the_order(desk):
    desk._order_timeout = 20
    desk._is_login = False
    held, out = order(), []
    t = threading.Thread(target=lambda: out.append(desk.insert_order(held)))
    t.start()
    assert wait_until(lambda: "nRequestID" in held)
    started = time.monotonic()
    desk.OnFrontDisconnected(0x1001)
    t.join(5)
    assert time.monotonic() - started < 5
    assert " -报单错误,获取回报超时,参数:" in out[0]
    desk._is_login = True
    after = order(Volume=4)
    assert list(desk.insert_order(after)) == [after["order_id"]]
    assert [f.VolumeTotalOriginal for f in sent_orders(desk)] == [4]


def test_order_sent_after_a_reconnection_carries_the_new_session(desk):
    desk._order_timeout = 10
    desk._is_login = False
    o, out = order(), []
    t = threading.Thread(target=lambda: out.append(desk.insert_order(o)))
    t.start()
    assert wait_until(lambda: "order_id" in o)
    assert o["order_id"] == "1_1001_%s" % o["OrderRef"]
    desk._FrontID, desk._SessionID = 2, 2002
    desk._is_login = True
    t.join(5)
    oid = "2_2002_%s" % o["OrderRef"]
    assert list(out[0]) == [oid] and o["order_id"] == oid and (o["FrontID"], o["SessionID"]) == (2, 2002)
    assert desk._OrderDict[oid]["OrderStatus"] == "a"


def test_concurrent_callers_each_get_their_own_answer(desk):
    results = {}

    def place(volume):
        o = order(Volume=volume)
        results[volume] = (o, desk.insert_order(o))

    threads = [threading.Thread(target=place, args=(v,)) for v in range(1, 9)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert len(results) == 8
    for volume, (o, answer) in results.items():
        (oid, rec), = answer.items()
        assert oid == o["order_id"] and rec["VolumeTotalOriginal"] == volume


def test_a_direct_request_still_answers_on_the_channel(desk):
    # sendreq used on its own (no waiting order operation): the answer goes where it always went
    rec = order(wait_return=True)
    rec.pop("_signal_quote")
    desk.sendreq("ReqOrderInsert", rec)
    assert list(desk._ReturnData_order.get(timeout=5)) == [rec["order_id"]]


class OwnDict(dict):
    """A caller's record of a dict type of its own."""


@pytest.mark.parametrize("extra, kind", [
    ({}, dict),
    ({"_signal_quote": {"LastPrice": 3300.0}}, dict),  # a key the request drops
    ({"reqfunc": "stale", "product": "stale", "nRequestID": -1}, dict),  # values rewritten
    ({"_signal_quote": {"LastPrice": 3300.0}, "reqfunc": "stale"}, OwnDict),
], ids=["added", "dropped", "rewritten", "own-type"])
def test_the_callers_record_shows_the_request_as_it_was_sent(desk, extra, kind):
    o = order()
    del o["_signal_quote"]
    o = kind(o, **extra)
    answer = desk.insert_order(o)
    assert isinstance(answer, dict), answer
    filed = desk._ReqID[o["nRequestID"]]
    assert filed is not o and type(o) is kind
    # the same keys in the same order (the caller's first, then the ones the request added)
    assert list(o.items()) == list(filed.items())
    assert o["reqfunc"] == "OrderInsert" and o["product"] == "rb2505" and o["nRequestID"] > 0
    assert "_signal_quote" not in o


def test_a_cancel_shows_its_request_in_the_callers_record(desk):
    book(desk, "1_1001_7", "3")
    req = {"order_id": "1_1001_7", "OrderMemo": "", "reqfuncname": "stale"}
    assert desk.cancel_order(req) == {"1_1001_7": "vantrel撤单已报送"}
    assert list(req.items()) == list(desk._ReqID[req["nRequestID"]].items())
    assert req["reqfuncname"] == "ReqOrderAction"


def nested(depth, kind=list):
    value = kind()
    for _ in range(depth):
        value = kind([value])
    return value


class Pair(tuple):
    pass


@pytest.mark.parametrize("extra, refused", [
    (nested(198), False),
    (nested(199), True),
    (Pair([nested(198)]), True),
    ({"k": nested(198)}, True),
    (frozenset([nested(198, tuple)]), True),
], ids=["list-at-the-limit", "list-past-it", "tuple-type-past-it", "dict-past-it", "set-past-it"])
def test_an_order_nested_too_deep_is_refused_before_anything_is_sent(desk, extra, refused):
    o = order(extra=extra)
    result = desk.insert_order(o)
    if refused:
        assert isinstance(result, str) and "报单错误,参数嵌套超过200层,无法复制,未报送" in result
        assert sent_orders(desk) == [] and "nRequestID" not in o
    else:
        assert isinstance(result, dict), result
        assert len(sent_orders(desk)) == 1


class ForwardingChan:
    """An order channel of the caller's own: puts go on to the session's channel, whose sender
    reads them; `idle` and `nudge` say what it has of the real channel's hints."""

    def __init__(self, real, idle="missing", nudge="missing"):
        self.real = real
        if idle != "missing":
            self._idle = idle
        if nudge != "missing":
            self._nudge = nudge

    def put(self, item):
        self.real.put(item)


def no_idle():
    raise AttributeError("inner")


def sending_threads(desk, chan):
    """The threads that sent an order placed with `chan` as the session's order channel."""
    threads = []
    api = desk.CTradeApi

    class Noting:
        def __getattr__(self, name):
            inner = getattr(api, name)
            if name != "ReqOrderInsert":
                return inner

            def send(field, rid):
                threads.append(threading.current_thread())
                return inner(field, rid)
            return send
    real = desk._sendReqQryqueue_order
    desk.CTradeApi = Noting()
    desk._sendReqQryqueue_order = chan
    try:
        o = order()
        answer = desk.insert_order(o)
        assert list(answer) == [o["order_id"]]
    finally:
        desk.CTradeApi = api
        desk._sendReqQryqueue_order = real
    return threads


@pytest.mark.parametrize("idle, nudge, own_thread", [
    ("missing", "missing", False),
    (None, None, False),
    (lambda: False, lambda: None, False),
    (lambda: True, "missing", True),
], ids=["no-hints", "hints-none", "busy", "idle"])
def test_an_order_channel_without_the_senders_hints_still_carries_the_order(desk, idle, nudge,
                                                                             own_thread):
    real = desk._sendReqQryqueue_order
    assert wait_until(real._idle)
    threads = sending_threads(desk, ForwardingChan(real, idle, nudge))
    assert (threads == [threading.current_thread()]) is own_thread


@pytest.mark.parametrize("idle", [False, True])
def test_an_order_channel_of_a_thread_chan_kind_gives_its_own_hints(desk, idle):
    real = desk._sendReqQryqueue_order
    assert wait_until(real._idle)
    asked = []

    class Own(wc.ThreadChan):
        def put(self, item):
            real.put(item)

        def _idle(self):
            asked.append("idle")
            return idle

        def _nudge(self):
            asked.append("nudge")

    threads = sending_threads(desk, Own())
    assert (threads == [threading.current_thread()]) is idle
    assert "idle" in asked and ("nudge" in asked) is not idle


def test_an_error_inside_the_idle_hint_is_the_callers(desk):
    real = desk._sendReqQryqueue_order
    desk._sendReqQryqueue_order = ForwardingChan(real, no_idle)
    try:
        with pytest.raises(AttributeError, match="inner"):
            desk.insert_order(order())
        assert sent_orders(desk) == []
    finally:
        desk._sendReqQryqueue_order = real
