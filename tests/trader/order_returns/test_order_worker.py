"""The order-return worker fed by hand: the login wait and the stop sentinel, refused inserts and
cancels, error returns, and order returns of this and of other sessions."""
import json
import time

import pytest

from tarvesk import weftchannel as wc
from tarvesk.weftstruct import Order

from order_kit import Desk, FRONT, SESSION
from session_kit import wait_until


def order_return(ref="3", status="3", front=FRONT, session=SESSION, **kw):
    rec = {"BrokerID": "9999", "CombOffsetFlag": "0", "Direction": "0", "ExchangeID": "DCE",
           "FrontID": front, "InstrumentID": "m2505", "LimitPrice": 2960.0, "OrderRef": ref,
           "OrderStatus": status, "OrderSysID": "      88", "SessionID": session,
           "StatusMsg": "未成交", "VolumeTotalOriginal": 2, "VolumeTraded": 0}
    rec.update(kw)
    return rec


# The worker's life ------------------------------------------------------------------------------

def test_stop_sentinel_before_login_ends_the_worker(make_session, silent_front):
    s = make_session(silent_front.addr, cls=Desk, VTexception_queue=wc.ThreadChan())
    s._OnRtnOrderqueue.put({"reqfunc": "OnRtnOrder"})
    s._OnRtnOrderqueue.put("exception")
    # items ahead of the sentinel go round to the tail once a second until it is reached
    assert wait_until(lambda: not s.sendOnRtnOrder.is_alive(), 6)
    assert s._OrderDict == {}


def test_messages_wait_for_the_login_and_a_sentinel_still_ends_the_wait(desk):
    s, feed = desk
    feed.settle()
    s._is_login = False  # a disconnect
    feed("OnRtnOrder", order_return())
    time.sleep(1.5)
    assert s._OrderDict == {}  # held until the login chain ran again
    s._is_login = True
    assert feed.push()["order"]["1_7_3"]["OrderStatus"] == "3"
    s._is_login = False
    s._OnRtnOrderqueue.put("exception")
    assert wait_until(lambda: not s.sendOnRtnOrder.is_alive(), 5)


def test_instrument_status_and_unknown_callbacks_change_nothing(desk):
    s, feed = desk
    feed("OnRtnInstrumentStatus", {"InstrumentID": "m2505"})
    feed("OnRtnSomethingElse", order_return())
    feed.settle()
    assert s._OrderDict == {} and feed.pushes() == [] and feed.saves() == []


# Refusals ---------------------------------------------------------------------------------------

INSERT_ERROR = {"ErrorID": 22, "ErrorMsg": "CTP:资金不足"}


def input_order(ref="5"):
    return {"BrokerID": "9999", "CombOffsetFlag": "0", "Direction": "1", "ExchangeID": "DCE",
            "InstrumentID": "m2509", "LimitPrice": 2990.0, "OrderRef": ref, "RequestID": 12,
            "UserForceClose": 0, "VolumeTotalOriginal": 4, "IsSwapOrder": 0, "NotAnOrderField": "x"}


def test_refused_insert_of_an_unknown_order_files_an_order_record(desk, capsys):
    s, feed = desk
    feed.sent(12, InstrumentID="m2509", order_id="1_7_5", reqfuncname="ReqOrderInsert",
              OrderMemo="测试")
    feed("OnRspOrderInsert", input_order(), 12, True, INSERT_ERROR, "报单")
    rec = feed.push()["order"]["1_7_5"]
    assert rec == s._OrderDict["1_7_5"]
    assert list(rec) == list(Order())  # exactly the fields of the record type
    assert (rec["OrderStatus"], rec["StatusMsg"], rec["order_id"]) == ("5", "CTP:资金不足", "1_7_5")
    assert (rec["InstrumentID"], rec["VolumeTotalOriginal"], rec["LimitPrice"]) == ("m2509", 4, 2990.0)
    assert "NotAnOrderField" not in rec and rec["VolumeTraded"] == 0
    line = next(l for l in feed.log().splitlines() if "报单失败" in l)
    head, params = line.split(",参数:", 1)
    assert head.endswith(" -OnRspOrderInsert报单失败,错误信息:CTP:资金不足,nRequestID:12")
    assert json.loads(params)["OrderMemo"] == "测试" and "测试" in params  # not escaped
    assert "OnRspOrderInsert报单失败" in capsys.readouterr().out


def test_refused_insert_of_a_stored_order_updates_only_its_fields(desk):
    s, feed = desk
    s._OrderDict["1_7_5"] = {"order_id": "1_7_5", "OrderStatus": "a", "StatusMsg": "vantrel报单已报送",
                             "LimitPrice": 2991.0, "OrderMemo": "keep"}
    stored = s._OrderDict["1_7_5"]
    feed.sent(12, order_id="1_7_5")
    feed("OnRspOrderInsert", input_order(), 12, True, INSERT_ERROR, "报单")
    rec = feed.push()["order"]["1_7_5"]
    assert s._OrderDict["1_7_5"] is stored
    assert stored == {"order_id": "1_7_5", "OrderStatus": "5", "StatusMsg": "CTP:资金不足",
                      "LimitPrice": 2990.0, "OrderMemo": "keep"}
    assert rec == stored


def insert_request(ref):
    return {"InstrumentID": "m2505", "ExchangeID": "DCE", "Direction": "Buy", "Offset": "Open",
            "HedgeFlag": "1", "LimitPrice": 2960.0, "Volume": 2, "OrderRef": ref, "FrontID": FRONT,
            "SessionID": SESSION, "order_id": f"{FRONT}_{SESSION}_{ref}", "OrderMemo": "mine",
            "reqfuncname": "ReqOrderInsert", "reqfunc": "ReqOrderInsert"}


# The front may answer an insert before its sender, back from the send call, has filed the local
# record: the worker files that record then, as the sender would, and takes the answer into it.
@pytest.mark.parametrize("callback", ["OnRtnOrder", "OnRspOrderInsert"])
def test_an_answer_before_the_local_record_is_taken_into_that_record(desk, callback):
    s, feed = desk
    feed.sent(21, **insert_request("3"))
    if callback == "OnRtnOrder":
        feed("OnRtnOrder", order_return(RequestID=21))
    else:
        feed("OnRspOrderInsert", input_order("3"), 21, True, INSERT_ERROR, "报单")
    rec = feed.push()["order"]["1_7_3"]
    assert rec == s._OrderDict["1_7_3"]
    assert list(rec)[:len(Order())] == list(Order())  # the local record's keys, in its order
    assert (rec["OrderMemo"], rec["trades_list"], rec["order_id"]) == ("mine", [], "1_7_3")
    assert rec["OrderStatus"] == ("3" if callback == "OnRtnOrder" else "5")


def test_refused_cancel_is_only_logged(desk, capsys):
    s, feed = desk
    s._OrderDict["1_7_5"] = {"OrderStatus": "3"}
    feed.sent(13, order_id="1_7_5", reqfuncname="ReqOrderAction")
    feed("OnRspOrderAction", {"OrderRef": "5"}, 13, True, {"ErrorID": 26, "ErrorMsg": "CTP:已成交"},
         "撤单")
    feed.settle()
    assert " -OnRspOrderAction撤单失败,错误信息:CTP:已成交,nRequestID:13,参数:" in feed.log()
    assert s._OrderDict == {"1_7_5": {"OrderStatus": "3"}} and feed.pushes() == []
    assert "撤单失败" in capsys.readouterr().out


# Error returns ----------------------------------------------------------------------------------

@pytest.mark.parametrize("reqfunc, rsp, line, stats", [
    ("OnErrRtnOrderInsert", {"InstrumentID": "m2505", "OrderRef": "9"},
     " -OnErrRtnOrderInsert报单失败,错误信息:CTP:价格非法,委托单信息:{'InstrumentID': 'm2505', 'OrderRef': '9'}\n",
     True),
    ("OnErrRtnOrderInsert", {"InstrumentID": "zz999", "OrderRef": "9"},
     " -OnErrRtnOrderInsert报单失败,错误信息:CTP:价格非法,委托单信息:{'InstrumentID': 'zz999', 'OrderRef': '9'}\n",
     False),
    ("OnErrRtnOrderAction", {"InstrumentID": "zz999", "OrderSysID": "  7"},
     " -OnErrRtnOrderAction撤单失败,错误信息:CTP:价格非法,委托单信息:{'InstrumentID': 'zz999', 'OrderSysID': '  7'}\n",
     True),
    ("OnErrRtnCombActionInsert", {"InstrumentID": "SP m2505&m2509"},
     " -OnErrRtnCombActionInsert申请组合失败,错误信息:CTP:价格非法,组合信息:{'InstrumentID': 'SP m2505&m2509'}\n",
     False),
])
def test_error_returns_log_and_count(desk, capsys, reqfunc, rsp, line, stats):
    s, feed = desk
    feed(reqfunc, rsp, pRspInfo={"ErrorID": 15, "ErrorMsg": "CTP:价格非法"})
    feed.settle()
    log = feed.log()
    assert line in log and line.strip() in capsys.readouterr().out
    stat_line = " -合约%s的报撤单统计:{'cancel_count': 1, 'open_volume': 2," % rsp["InstrumentID"]
    assert (stat_line in log) is stats
    assert s.__dict__.get("risk_calls", []) == ([rsp["InstrumentID"]] if stats else [])
    assert s._OrderDict == {} and feed.pushes() == []


def test_error_return_without_record_writes_nothing(desk):
    s, feed = desk
    feed("OnErrRtnOrderAction", None, pRspInfo={"ErrorID": 1, "ErrorMsg": "空记录"})
    feed("OnErrRtnOrderInsert", {}, pRspInfo={"ErrorID": 1, "ErrorMsg": "空记录"})
    feed.settle()
    assert "空记录" not in feed.log()


# Order returns ----------------------------------------------------------------------------------

def test_first_return_of_an_own_order_merges_into_the_sent_record(desk, capsys):
    s, feed = desk
    local = {"order_id": "1_7_3", "OrderStatus": "a", "StatusMsg": "vantrel报单已报送",
             "OrderMemo": "mine", "trades_list": []}
    s._OrderDict["1_7_3"] = local
    feed("OnRtnOrder", order_return(status="3"))
    push = feed.push()
    assert push == {"order": {"1_7_3": s._OrderDict["1_7_3"]}, "return": True}
    assert s._OrderDict["1_7_3"] is local and local["OrderMemo"] == "mine"
    assert local["OrderStatus"] == "3" and local["OrderSysID"] == "      88"
    assert feed.saves() == ["order"] and feed.queued() == []
    assert "外部下单" not in feed.log() + capsys.readouterr().out
    assert "报撤单统计" not in feed.log()


@pytest.mark.parametrize("offset, direction, word", [
    ("0", "0", "开多"), ("0", "1", "开空"), ("1", "0", "平空"), ("3", "1", "平多")])
def test_order_of_another_session_is_filed_and_logged_once(desk, capsys, offset, direction, word):
    s, feed = desk
    rsp = order_return(ref="11", front=2, session=99, CombOffsetFlag=offset, Direction=direction)
    feed("OnRtnOrder", rsp)
    first = feed.push()["order"]["2_99_11"]
    assert s._OrderDict["2_99_11"] == dict(rsp, order_id="2_99_11") == first
    feed("OnRtnOrder", order_return(ref="11", front=2, session=99, status="5", StatusMsg="已撤单"))
    assert feed.push()["order"]["2_99_11"]["OrderStatus"] == "5"
    line = (" -监测到外部下单,合约m2505,方向:%s,数量:2,价格:2960.0,状态:未成交,"
            "order_id:2_99_11,本端-FrontID:1-SessionID:7\n" % word)
    assert feed.log().count("监测到外部下单") == 1 and line in feed.log()
    assert line.strip() in capsys.readouterr().out


@pytest.mark.parametrize("status, settles", [
    ("a", True), ("0", True), ("2", True), ("4", True), ("5", True),
    ("1", False), ("3", False), ("b", False), ("c", False)])
def test_finished_states_refresh_account_and_position(desk, status, settles):
    s, feed = desk
    feed("OnRtnOrder", order_return(status=status))
    assert feed.push()["order"]["1_7_3"]["OrderStatus"] == status
    assert feed.saves() == ["order"]
    queued = feed.queued()
    if settles:
        assert [(q["reqfuncname"], q.get("InstrumentID"), q["no_back"], q["no_log"])
                for q in queued] == [("ReqQryTradingAccount", None, True, True),
                                     ("ReqQryInvestorPosition", "m2505", True, True)]
        line = (" -OnRtnOrder合约m2505的报撤单统计:{'cancel_count': 1, 'open_volume': 2, "
                "'order_count': 3, 'self_trade_count': 0, 'order_exe': 0, 'otr': 0.5, 'repeat': 0}\n")
        assert line in feed.log()
    else:
        assert queued == [] and "报撤单统计" not in feed.log()


def test_empty_order_return_changes_nothing(desk):
    s, feed = desk
    feed("OnRtnOrder", None)
    feed("OnRtnOrder", {})
    feed.settle()
    assert s._OrderDict == {} and feed.pushes() == [] and feed.saves() == []

