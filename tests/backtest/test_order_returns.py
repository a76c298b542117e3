"""The back-test order-return worker, run on a thread of its own as a session that is fed order
returns would run it."""
import os

import pytest

from tarvesk import weftchannel as wc
from tarvesk.libs import vantrel

from session_kit import drain, wait_until


class Desk(vantrel.TraderBackTestApi):
    def sendreq(self, reqfuncname, kw={}):
        self.__dict__.setdefault("sent", []).append((reqfuncname, dict(kw)))


@pytest.fixture
def desk(make_bt, owner):
    s = make_bt(cls=Desk)
    drain(owner.rtn), owner.ans.get(timeout=2)
    s.sent = []
    w = wc.WorkThread(target=s._checkOnRtnOrder, exception_queue=s._exception_queue)
    w.start()
    s.order_worker = w
    yield s
    s._OnRtnOrderqueue.put("exception")
    assert wait_until(lambda: not w.is_alive(), 3)


def rtn(status="3", ref="7", **kw):
    rec = {"FrontID": 1, "SessionID": 2, "OrderRef": ref, "OrderStatus": status,
           "InstrumentID": "rb2405", "StatusMsg": "s"}
    rec.update(kw)
    return rec


def put(s, reqfunc, rsp, info=None):
    s._OnRtnOrderqueue.put({"rsp": rsp, "pRspInfo": info, "nRequestID": None, "bIsLast": None,
                            "reqfunc": reqfunc, "kw": {"reqfunc": ""}})


def test_order_returns_update_the_book_answer_once_and_push(desk, owner):
    desk._nRequestID = 6
    desk._ReqID[6] = {"order_id": "1_2_7", "reqfunc": "OrderInsert", "wait_return": True}
    first = rtn("3")
    put(desk, "OnRtnOrder", first)
    put(desk, "OnRtnOrder", rtn("0", VolumeTraded=1))
    pushes = []
    assert wait_until(lambda: pushes.extend(drain(owner.rtn)) or len(pushes) == 2)
    assert [p["order"]["1_2_7"]["OrderStatus"] for p in pushes] == ["3", "0"]
    assert desk._OrderDict["1_2_7"] is first and first["VolumeTraded"] == 1
    assert desk._query_answer(6, 2) == {"1_2_7": first}
    acks = drain(desk._RoadOne)
    assert acks == [{"nRequestID": 6, "bIsLast": True, "pRspInfo": None}]
    assert desk.sent == [("ReqQryTradingAccount", {"no_back": True, "no_log": True}),
                         ("ReqQryInvestorPosition", {"InstrumentID": "rb2405", "no_back": True,
                                                     "no_log": True})]
    # Each return asked the CSV writer to save the orders.
    assert wait_until(lambda: os.path.exists(desk._logfile + "/order.csv"))


def test_refusals_are_logged_and_a_refused_cancel_is_kept(desk, capsys):
    put(desk, "OnErrRtnOrderInsert", rtn(), {"ErrorID": 1, "ErrorMsg": "资金不足"})
    put(desk, "OnErrRtnOrderAction", rtn(), {"ErrorID": 2, "ErrorMsg": "已成交"})
    put(desk, "OnErrRtnOrderAction", rtn(ActionFlag="0"), {"ErrorID": 2, "ErrorMsg": "已成交"})
    put(desk, "OnRtnInstrumentStatus", {"InstrumentID": "rb2405"})
    put(desk, "OnRtnOrder", None)
    assert wait_until(lambda: desk._CancelOrderDict.get("1_2_7", {}).get("ActionFlag") == "0")
    out = capsys.readouterr().out
    assert "-OnErrRtnOrderInsert报单失败,错误信息:资金不足,委托单信息:{'FrontID': 1" in out
    assert out.count("OnErrRtnOrderAction撤单失败,错误信息:已成交") == 2
    assert desk._OrderDict == {} and desk.sent == []


def test_stop_waiting_before_login_ends_the_worker_and_keeps_the_rest(make_bt):
    s = make_bt()
    s._is_login = False
    w = wc.WorkThread(target=s._checkOnRtnOrder)
    s._OnRtnOrderqueue.put({"rsp": None})
    s._OnRtnOrderqueue.put("exception")
    w.start()
    assert wait_until(lambda: not w.is_alive(), 5)
    assert s._OnRtnOrderqueue.get(timeout=1) == {"rsp": None}
