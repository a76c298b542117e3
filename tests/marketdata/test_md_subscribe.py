"""Subscription management: the worker's batches, the id states, the direct methods and the answers."""
from __future__ import annotations

import time

import pytest

from md_helpers import drain, get, held, log_text, make_md, md, queued_until_mark, subscribe, wait_for  # noqa: F401


def ids_of(items):
    return [item[2]["InstrumentIDList"] for item in items]


@pytest.mark.parametrize("count,sizes", [(450, [200, 200, 50]), (200, [200]), (201, [200, 1]), (0, [])])
def test_subscription_batches(md, held, count, sizes):
    ids = [f"x{i}" for i in range(count)]
    md._Subscribequeue.put({"Subscribe": ids, "ReqID": 7, "other": 1})
    items = queued_until_mark(md, held)
    assert [len(b) for b in ids_of(items)] == sizes
    assert sum(ids_of(items), []) == ids
    for method, label, params in items:
        assert method.__name__ == "SubscribeMarketData" and method.__self__ is md.CMdApi
        assert label == "订阅行情" and list(params) == ["InstrumentIDList", "ReqID"] and params["ReqID"] == 7


def test_single_id_and_message_shapes(md, held):
    msg = {"Subscribe": "rb2505"}
    md._Subscribequeue.put(msg)
    md._Subscribequeue.put({"Subscribe": ["a1"], "UnSubscribe": ["rb2505"]})  # subscription only
    md._Subscribequeue.put({"Other": ["b1"]})  # neither key
    md._Subscribequeue.put({"Subscribe": ["c1", "c1"]})  # repeated ids are kept
    items = queued_until_mark(md, held)
    assert ids_of(items) == [["rb2505"], ["a1"], ["c1", "c1"]]
    assert msg == {"Subscribe": "rb2505"}  # the caller's message is left as it was
    assert all("ReqID" not in params for _, _, params in items)


def deep(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


@pytest.mark.parametrize("msg", [
    {"Subscribe": ["d1"], "extra": deep(12000)},
    {"UnSubscribe": ["rb2505"], "ReqID": deep(12000)},
    {"Subscribe": ["d1"], "extra": deep(201)},
    deep(12000),
], ids=["subscribe-12000", "unsubscribe-12000", "subscribe-201", "bare-12000"])
def test_a_message_nested_too_deep_is_refused_and_the_worker_goes_on(md, held, msg):
    md._Subscribequeue.put(msg)
    md._Subscribequeue.put({"Subscribe": ["after"], "extra": deep(100)})
    assert ids_of(queued_until_mark(md, held)) == [["after"]]
    assert "订阅消息错误,消息嵌套超过200层,未处理" in log_text(md)


def test_cached_ids_are_skipped_and_unsubscription_acts_at_once(md, held):
    md._Quote["k1"] = {"InstrumentID": "k1"}
    md._UnsubQuote.add("u1")
    md._Subscribequeue.put({"Subscribe": ["k1", "u1"]})
    items = queued_until_mark(md, held)
    assert ids_of(items) == [["u1"]]
    assert "u1" not in md._UnsubQuote  # left as soon as its batch was queued, before any send

    md._Subscribequeue.put({"UnSubscribe": ["k1", "never"], "ReqID": 3})
    (method, label, params), = queued_until_mark(md, held)
    assert method.__name__ == "UnSubscribeMarketData" and label == "退订行情"
    assert params == {"InstrumentIDList": ["k1"], "ReqID": 3}
    assert "k1" not in md._Quote and "k1" in md._UnsubQuote and "never" not in md._UnsubQuote


def test_unsubscribing_an_id_that_has_not_ticked_takes_effect(md, held):
    md._Subscribequeue.put({"Subscribe": ["p1"]})
    md._Subscribequeue.put({"UnSubscribe": ["p1"]})
    items = queued_until_mark(md, held)
    assert [(m.__name__, ids) for (m, _, _), ids in zip(items, ids_of(items))] == [
        ("SubscribeMarketData", ["p1"]), ("UnSubscribeMarketData", ["p1"])]
    assert "p1" in md._UnsubQuote and "p1" not in md._subsymbols


def test_a_subscription_lifts_a_stale_mute(md, held):
    # A tick that raced its unsubscription left the id both cached and unsubscribed.
    md._Quote["s1"] = {"InstrumentID": "s1"}
    md._UnsubQuote.add("s1")
    md._Subscribequeue.put({"Subscribe": ["s1"]})
    assert ids_of(queued_until_mark(md, held)) == [["s1"]]
    assert "s1" not in md._UnsubQuote and "s1" not in md._Quote


def test_messages_wait_for_login_and_keep_their_order(md, held):
    md._is_login = False
    md._Subscribequeue.put({"Subscribe": ["w1"]})
    md._Subscribequeue.put({"Subscribe": ["w2"]})
    time.sleep(1.3)
    assert held.empty()
    md._is_login = True
    assert ids_of(queued_until_mark(md, held)) == [["w1"], ["w2"]]


def test_subscribe_and_unsubscribe_through_the_front(md, sim):
    subscribe(md, "m2505")
    assert get(md._quote_queue)["InstrumentID"] == "m2505"
    assert sim.subscribers("m2505") == 1
    md._Subscribequeue.put({"UnSubscribe": ["m2505"]})
    wait_for(lambda: sim.subscribers("m2505") == 0, what="unsubscription at the front")
    assert "m2505" not in md._Quote and "m2505" in md._UnsubQuote
    acks = []  # one per answer: the subscription's and the unsubscription's
    wait_for(lambda: acks.extend(drain(md._RoadOne)) or len(acks) >= 2, what="both answers")
    assert len(acks) == 2 and all(a["pRspInfo"] is None or a["pRspInfo"]["ErrorID"] == 0 for a in acks)


def test_owner_subscribing_again_is_not_muted(md, sim):
    subscribe(md, "cu2503")
    get(md._quote_queue)
    md._Subscribequeue.put({"UnSubscribe": ["cu2503"]})
    wait_for(lambda: sim.subscribers("cu2503") == 0, what="unsubscription at the front")
    md.SubscribeMarketData(["cu2503"])
    wait_for(lambda: sim.subscribers("cu2503") == 1, what="subscription at the front")
    assert get(md._quote_queue)["InstrumentID"] == "cu2503"
    assert "cu2503" not in md._UnsubQuote


def test_refused_subscription_answer_is_logged_and_not_kept(md, capsys):
    md._Subscribequeue.put({"Subscribe": ["zz9999"]})
    wait_for(lambda: "行情订阅失败,合约码:zz9999,错误信息:" in log_text(md), what="the failure line")
    assert "行情订阅失败,合约码:zz9999" in capsys.readouterr().out
    wait_for(lambda: "zz9999" not in md._subsymbols, what="the refused id to leave")
    acks = drain(md._RoadOne)
    assert any(a["pRspInfo"] and a["pRspInfo"]["ErrorID"] != 0 for a in acks)


def test_answer_callbacks(md, capsys):
    from tarvesk.libs import vantrel

    inst = vantrel.mdapi.CThostFtdcSpecificInstrumentField()
    inst.InstrumentID = "a1"
    info = vantrel.mdapi.CThostFtdcRspInfoField()
    info.ErrorID, info.ErrorMsg = 16, "bad"
    md._Quote["a1"] = {}
    drain(md._RoadOne)
    before = log_text(md)

    md.OnRspSubMarketData(inst, None, 5, True)
    md.OnRspUnSubMarketData(inst, info, 6, False)
    assert "a1" in md._Quote  # a refused unsubscription changes nothing
    md.OnRspUnSubMarketData(inst, None, 7, True)
    assert "a1" not in md._Quote
    assert drain(md._RoadOne) == [
        {"nRequestID": 5, "bIsLast": True, "pRspInfo": None},
        {"nRequestID": 6, "bIsLast": False, "pRspInfo": {"ErrorID": 16, "ErrorMsg": "bad"}},
        {"nRequestID": 7, "bIsLast": True, "pRspInfo": None},
    ]
    new = log_text(md)[len(before):]
    assert "-退订行情失败,合约码:a1,错误信息:bad" in new and "行情订阅失败" not in new
    md.OnRspError(info, 8, True)
    assert drain(md._RoadOne) == [] and log_text(md)[len(before):] == new


class FakeApi:
    def __init__(self, code):
        self.code, self.calls = code, []

    def SubscribeMarketData(self, ids, n):
        self.calls.append(("sub", ids, n))
        return self.code

    UnSubscribeMarketData = SubscribeMarketData

    def Release(self):
        pass


@pytest.mark.parametrize("code,text", [(0, "发送成功"), (-3, "表示每秒发送请求数超过许可数"), (7, "未知错误")])
def test_direct_subscribe(make_md, monkeypatch, code, text):
    md = make_md(_FTDmaxsize={"Session": 6, "ReqQry": 1, "OrderInsert": 6, "OrderAction": 6})
    assert get(md._Notify["ans_queue"]) is True
    fake = FakeApi(code)
    monkeypatch.setattr(md, "CMdApi", fake)
    wait_for(lambda: md._TimeFrequency.enable_reqtime({"reqfunc": "ReqQry"}), what="an open gate")
    n = md._nRequestID
    assert md.UnSubscribeMarketData(["rb2505", "合约"]) is None
    assert fake.calls == [("sub", [b"rb2505", "合约".encode()], 2)] and md._nRequestID == n + 1
    assert f"-退订行情,合约:['rb2505', '合约']-{text}" in log_text(md)
    # only a request that went out counts at the gate
    assert md._TimeFrequency.enable_reqtime({"reqfunc": "ReqQry"}) == (code != 0)


def test_acknowledgements_kept_are_bounded(md):
    from tarvesk.libs import vantrel

    inst = vantrel.mdapi.CThostFtdcSpecificInstrumentField()
    inst.InstrumentID = "a1"
    drain(md._RoadOne)
    for n in range(1, 601):  # one answer per subscription batch, as after many reconnects
        (md.OnRspSubMarketData if n % 2 else md.OnRspUnSubMarketData)(inst, None, n, True)
    kept = drain(md._RoadOne)
    assert 0 < len(kept) <= 256
    # what is kept is the latest answers, in order
    assert [a["nRequestID"] for a in kept] == list(range(601 - len(kept), 601))
