"""Construction, the watchdog, the request pump, owner delivery and the failure reports."""
from __future__ import annotations

import os
import re
import socket
import time

import pytest

from md_helpers import drain, get, held, log_text, make_md, md, sent_ids, stop_session, wait_for  # noqa: F401
from tarvesk.weftchannel import ThreadChan


@pytest.fixture
def vantrel():
    from tarvesk.libs import vantrel

    return vantrel


@pytest.fixture
def dead_front():
    """A loopback address on which nothing listens."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return f"tcp://127.0.0.1:{port}"


def test_broker_group_fills_in_the_account(make_md, vantrel, sim, monkeypatch, tmp_path):
    monkeypatch.setitem(vantrel.BrokerID_Account, "simgroup", {
        "BrokerID": sim.broker_id, "AuthCode": "GROUPCODE", "TradeFrontAddr": [sim.td_front],
        "MdFrontAddr": [sim.md_front]})
    md = make_md(BrokerID="simgroup", AuthCode="", MdFrontAddr="", AppID="", s="x1")
    assert (md._BrokerID, md._AuthCode, md._AppID) == (sim.broker_id, "GROUPCODE", "MVRB_vantrel_1.1")
    assert md._MdFrontAddr == [sim.md_front] and md.brokerID == "simgroup" and md.mdFrontAddr == ""
    assert md._logfile == f"{tmp_path}/logs/simgroup/{sim.user_id}/Md/x1"
    assert md.flowTrader == f"{tmp_path}/flows/{sim.broker_id}/{sim.user_id}/FlowMd/x1"
    assert os.path.isdir(md._logfile) and os.path.isdir(md.flowTrader)
    assert get(md._Notify["ans_queue"]) is True


def test_plain_broker_without_auth_code_fails_before_anything(vantrel, sim, tmp_path, capsys):
    with pytest.raises(KeyError):
        vantrel.MdApi("nogroup", sim.user_id, sim.password, MdFrontAddr=sim.md_front, flowfile=str(tmp_path))
    assert capsys.readouterr().out == "" and os.listdir(tmp_path) == []


def test_front_selection(make_md, sim, dead_front):
    md = make_md(MdFrontAddr=[dead_front, sim.md_front, sim.td_front], s="")
    assert sorted(md._MdFrontAddr) == sorted([sim.md_front, sim.td_front])
    assert isinstance(md.lat, float) and md.lat >= 0
    assert md._logfile.endswith("/Md/") and md.flowTrader.endswith("/FlowMd/")
    one = make_md(MdFrontAddr=sim.md_front)
    assert one._MdFrontAddr == [sim.md_front]


def test_no_front_answers(vantrel, sim, dead_front, tmp_path, capsys):
    with pytest.raises(RuntimeError, match="所有前置地址均无法连接"):
        vantrel.MdApi(sim.broker_id, sim.user_id, sim.password, AuthCode="x", MdFrontAddr=[dead_front],
                      flowfile=str(tmp_path))
    assert re.search(r"\d{2}:\d{2}:\d{2} -行情地址连接失败: 所有前置地址均无法连接", capsys.readouterr().out)


@pytest.mark.parametrize("mode,count", [(True, 4), (False, 4), (1, 3), (0, 3), (None, 3)])
def test_production_mode_reaches_the_api_only_as_a_bool(make_md, vantrel, monkeypatch, mode, count):
    api_class = vantrel.mdapi.CThostFtdcMdApi
    real = api_class.CreateFtdcMdApi
    seen = []

    def create(*args):
        seen.append(args)
        return real(*args)

    monkeypatch.setattr(api_class, "CreateFtdcMdApi", staticmethod(create))
    md = make_md(ProductionMode=mode, bIsUsingUdp=False, bIsMulticast=False)
    assert len(seen) == 1 and len(seen[0]) == count and seen[0][0] == md.flowTrader
    assert md.blsProductionMode is mode
    assert get(md._Notify["ans_queue"]) is True


def test_shared_defaults_and_ignored_arguments(vantrel, sim, tmp_path):
    with pytest.warns(UserWarning, match="关键字参数 unknown 不会被读取"):
        sessions = [vantrel.MdApi(sim.broker_id, sim.user_id, sim.password, AuthCode="x",
                                  MdFrontAddr=sim.md_front, flowfile=str(tmp_path), backtest=object(),
                                  unknown=1) for _ in range(2)]
    try:
        a, b = sessions
        assert a._Notify is b._Notify and a._FTDmaxsize is b._FTDmaxsize
        assert a._FTDmaxsize == {"Session": 6, "ReqQry": 1, "OrderInsert": 6, "OrderAction": 6}
        # without a subscription channel the worker is simply not there; nothing is reported
        wait_for(lambda: not a.CheckSubscribeMarketData.is_alive(), what="the worker to end")
        wait_for(lambda: a._is_login and b._is_login, what="login")
        assert "行情工作线程异常" not in log_text(a)
        assert [t.name for t in a.threads] == ["_SubscribeMarketData-_SubscribeMarketData", "MD_whilereq-_whilereq"]
    finally:
        for s in sessions:
            s.Release()
            s._sendReqQryqueue.put("exception")
            s._exception_queue.put("exception")


class RaisingChan:
    def put(self, item, timeout=None):
        raise TimeoutError("full")


def test_watchdog_reports_once(md, capsys, monkeypatch):
    monkeypatch.setattr(md, "_TimeFrequency", RaisingChan())
    with pytest.raises(Exception, match="行情连接超时,请检查网络") as err:
        md.init_notify()
    assert re.match(r"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{6})? -行情连接超时,请检查网络\n$", str(err.value))
    assert str(err.value) in log_text(md) and str(err.value) in capsys.readouterr().out


@pytest.mark.parametrize("channel, bad, line", [
    ("_sendReqQryqueue", "not a request", "行情请求错误"),
    ("_Subscribequeue", ["not", "a", "dict"], "订阅消息错误,消息必须是dict"),
    ("_Subscribequeue", None, "订阅消息错误,消息必须是dict"),
    ("_Subscribequeue", "rb2505", "订阅消息错误,消息必须是dict"),
    ("_Subscribequeue", {"Subscribe": None}, "订阅消息错误,合约代码必须是字符串或字符串列表"),
    ("_Subscribequeue", {"Subscribe": [None]}, "订阅消息错误,合约代码必须是字符串或字符串列表"),
    ("_Subscribequeue", {"UnSubscribe": [1]}, "订阅消息错误,合约代码必须是字符串或字符串列表"),
])
def test_bad_item_is_logged_and_the_workers_go_on(md, channel, bad, line):
    getattr(md, channel).put(bad)
    wait_for(lambda: line in log_text(md), what="the log line of the bad item")
    md._Subscribequeue.put({"Subscribe": ["cu2503"]})
    # the subscription worker queues it and the pump sends it
    wait_for(lambda: "cu2503" in sent_ids(md), what="a later subscription to go out")
    assert md.sendreqqry.is_alive() and md.CheckSubscribeMarketData.is_alive()
    assert md._Notify["ans_queue"].empty()


def test_worker_failure_reaches_the_owner(md):
    api = md.CMdApi
    md.CMdApi = object()  # the worker cannot reach the API any more
    try:
        md._Subscribequeue.put({"Subscribe": ["x1"]})
        msg = get(md._Notify["ans_queue"])
    finally:
        md.CMdApi = api
    assert msg["return"] is False and "_SubscribeMarketData" in msg["error"] and "行情工作线程异常" in msg["error"]
    assert "行情工作线程异常" in log_text(md)


class Recorder:
    def __init__(self, code=0):
        self.code, self.calls = code, []

    def __call__(self, ids, n):
        self.calls.append((time.monotonic(), ids, n))
        return self.code


def test_pump_paces_with_the_gate_only(make_md):
    md = make_md(_FTDmaxsize={"Session": 6, "ReqQry": 1, "OrderInsert": 6, "OrderAction": 6})
    assert get(md._Notify["ans_queue"]) is True
    wait_for(lambda: md._TimeFrequency.enable_reqtime({"reqfunc": "ReqQry"}), what="an open gate")
    rec = Recorder()
    md._sendReqQryqueue.put((rec, "订阅行情", {"InstrumentIDList": ["a"], "ReqID": 7}))
    md._sendReqQryqueue.put((rec, "订阅行情", {"InstrumentIDList": ["b", "c"]}))
    wait_for(lambda: len(rec.calls) == 2, timeout=5, what="both sends")
    assert rec.calls[1][0] - rec.calls[0][0] >= 0.9
    assert [c[1:] for c in rec.calls] == [([b"a"], 1), ([b"b", b"c"], 2)]
    first = [p for p in md._ReqID.values() if p.get("ReqID") == 7]
    assert first == [{"InstrumentIDList": ["a"], "ReqID": 7, "reqfunc": "ReqQry", "product": ""}]
    line = "-订阅行情:发送成功,参数:{'InstrumentIDList': ['a'], 'ReqID': 7, 'reqfunc': 'ReqQry', 'product': ''}\n"
    assert line in log_text(md)


def test_pump_drops_a_refused_request(md, capsys):
    refused, ok = Recorder(-2), Recorder(0)
    ids_before = dict(md._ReqID)
    md._sendReqQryqueue.put((refused, "退订行情", {"InstrumentIDList": ["a"]}))
    md._sendReqQryqueue.put((ok, "订阅行情", {"InstrumentIDList": ["b"]}))
    wait_for(lambda: ok.calls, what="the next request")
    assert len(refused.calls) == 1
    line = "-退订行情:未处理请求超过许可数,参数:{'InstrumentIDList': ['a'], 'reqfunc': 'ReqQry', 'product': ''}"
    assert line in log_text(md) and line in capsys.readouterr().out
    new = {k: v for k, v in md._ReqID.items() if k not in ids_before}
    assert list(new.values()) == [{"InstrumentIDList": ["b"], "reqfunc": "ReqQry", "product": ""}]


def test_pump_holds_requests_while_logged_out(md):
    rec = Recorder()
    md._is_login = False
    for i in "xyz":
        md._sendReqQryqueue.put((rec, "订阅行情", {"InstrumentIDList": [i]}))
    time.sleep(1.2)
    assert rec.calls == []
    md._is_login = True
    wait_for(lambda: len(rec.calls) == 3, what="the held requests")
    assert [c[1] for c in rec.calls] == [[b"x"], [b"y"], [b"z"]]


def test_release_before_login_frees_the_workers(make_md, sim):
    """A subscription queued while the front refuses every connection: released and given the stop
    item, the session's workers end instead of waiting for a login that never comes."""
    sim.refuse_connections(True)
    try:
        md = make_md()
        md._login_poll = 0.05
        md._Subscribequeue.put({"Subscribe": ["rb2505"]})
        md._sendReqQryqueue.put((Recorder(), "订阅行情", {"InstrumentIDList": ["rb2505"]}))
        wait_for(lambda: md._Subscribequeue.empty() and md._sendReqQryqueue.empty(),
                 what="both workers holding their item")
        stop_session(md)  # joins every worker; fails on one still waiting for the login
        assert not md._is_login
    finally:
        sim.refuse_connections(False)


@pytest.mark.parametrize("notify,rtn,where", [
    ({"ans_queue", "rtn_queue"}, False, "ans_queue"),
    ({"ans_queue", "rtn_queue"}, True, "rtn_queue"),
    ({"rtn_queue"}, False, None),
    ({"ans_queue"}, True, None),
])
def test_req_back(md, notify, rtn, where):
    md._Notify = {name: ThreadChan() for name in notify}
    data = {"x": [1]}
    assert md.ReqBack(data, rtn) is None
    for name, chan in md._Notify.items():
        got = drain(chan)
        assert got == ([data] if name == where else [])


def test_sendreq(md, sim, held):
    assert md.sendreq("Unknown") is None and held.empty()
    kw = {"InstrumentIDList": ["rb2505"], "ReqID": 4}
    md.sendreq("SubscribeMarketData", kw)
    method, label, params = held.get(timeout=2)
    assert method.__name__ == "SubscribeMarketData" and label == "订阅行情"
    assert params == {"InstrumentIDList": ["rb2505"], "ReqID": 4}
    assert kw["reqfunc"] == "ReqQry" and kw["product"] == ""
    with pytest.raises(ValueError):
        md.sendreq("SubscribeMarketData")
    first = md._nRequestID
    md.sendreq("ReqUserLogin")
    md.sendreq("ReqUserLogin")
    wait_for(lambda: len(sim.requests("ReqUserLogin", front="md")) == 3, what="the login requests")
    assert "-请求账户登录:发送成功" in log_text(md)
    # each call without kw works on a dict of its own
    assert md._ReqID[first + 1] == {"reqfunc": "ReqQry", "product": ""}
    assert md._ReqID[first + 1] is not md._ReqID[first + 2]


def test_to_dict_and_checkrsp(md):
    from tarvesk.libs import vantrel

    info = vantrel.mdapi.CThostFtdcRspInfoField()
    info.ErrorID, info.ErrorMsg = 0, ""
    drain(md._RoadOne)
    assert md.to_dict(None, info, 3, True, "OnRspSubMarketData") is None
    assert drain(md._RoadOne) == [{"nRequestID": 3, "bIsLast": True, "pRspInfo": {"ErrorID": 0, "ErrorMsg": ""}}]

    item = {"rsp": None, "pRspInfo": {"ErrorID": 5, "ErrorMsg": "订阅错"}, "nRequestID": 4, "bIsLast": True,
            "reqfunc": "OnRspSubMarketData", "kw": {"reqfunc": "ReqQry"}}
    md._sendOnRspqueue.put(item)
    md._sendOnRspqueue.put("exception")
    md._checkrsp()  # returns at the StopSentinel
    assert drain(md._RoadOne) == [{"nRequestID": 4, "bIsLast": True, "pRspInfo": item["pRspInfo"]}]
    assert "-订阅行情失败,错误信息:订阅错\n" in log_text(md)
