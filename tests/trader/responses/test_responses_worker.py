"""The response worker's common rules: acknowledgements, error and empty answers, the stop sentinel,
_local_req, and the login-chain branches fed message by message."""
import json

import pytest

from session_kit import drain, wait_until

EMPTY = {"ErrorID": 1, "ErrorMsg": "数据为空"}


def test_each_message_is_acknowledged_in_order(fed):
    s, feed = fed
    assert feed("OnRspError", None, 3, False) == {"nRequestID": 3, "bIsLast": False, "pRspInfo": None}
    ok = {"ErrorID": 0, "ErrorMsg": "正确"}
    ack = feed("OnRspCombActionInsert", {"InstrumentID": "x"}, 4, True, ok)
    assert list(ack) == ["nRequestID", "bIsLast", "pRspInfo"] and ack["pRspInfo"] == ok
    assert "申请组合" not in feed.log()


def test_error_answer_logs_and_changes_no_book(fed, capsys):
    s, feed = fed
    rec = feed.sent(7, reqfuncname="ReqQryTrade", Password="pw-secret", no_back=True)
    err = {"ErrorID": 90, "ErrorMsg": "CTP:查询未就绪"}
    trade = {"ExchangeID": "SHFE", "OrderSysID": "1", "TradeID": "1"}
    ack = feed("OnRspQryTrade", trade, 7, True, err, "查询成交单")
    assert ack["pRspInfo"] == err and s._TradeDict == {}
    line = next(l for l in feed.log().splitlines() if "失败,错误信息:" in l)
    assert " -OnRspQryTrade查询成交单失败,错误信息:CTP:查询未就绪,nRequestID:7,bIsLast:True,参数:" in line
    params = json.loads(line.split(",参数:", 1)[1])
    assert params["Password"] == "******" and params["reqfuncname"] == "ReqQryTrade"
    assert "pw-secret" not in feed.log() and "查询成交单失败" in capsys.readouterr().out
    # An answer to an older query carries the whole message.
    feed("OnRspQryTrade", trade, 5, True, err, "查询成交单")
    last = [l for l in feed.log().splitlines() if "nRequestID:5" in l][-1]
    assert json.loads(last.split(",参数:", 1)[1])["reqfunc"] == "OnRspQryTrade"
    assert rec["nRequestID"] == 7


def test_combination_error_adds_a_file_only_line(fed, capsys):
    s, feed = fed
    feed("OnRspCombActionInsert", {"CombDirection": "0", "InstrumentID": "SP a&b"}, 9, True,
         {"ErrorID": 3, "ErrorMsg": "不可组合"}, "申请组合")
    out = capsys.readouterr().out
    assert "申请组合失败,错误信息:不可组合" in out and "申请组合失败,{" not in out
    assert " -申请组合失败,{'CombDirection': '0', 'InstrumentID': 'SP a&b'}\n" in feed.log()


def test_error_id_zero_is_success(fed):
    s, feed = fed
    ack = feed("OnRspQryCombLeg", {"CombInstrumentID": "C", "LegID": 0, "LegInstrumentID": "a"}, 2,
               True, {"ErrorID": 0, "ErrorMsg": ""})
    assert ack["pRspInfo"]["ErrorID"] == 0 and "C" in s._CombInstrumentIDs


@pytest.mark.parametrize("logged_in", [False, True])
def test_empty_last_answer_is_marked_failed(fed, capsys, logged_in):
    s, feed = fed
    s._is_login = logged_in
    feed.sent(11, reqfuncname="ReqQryOrder", InstrumentID="rb2505")
    ack = feed("OnRspQryOrder", None, 11, True, None, "查询委托单")
    assert ack["pRspInfo"] == EMPTY
    line = " -查询委托单失败,数据为空,当前无数据或可能有未知原因错误,参数:{"
    assert line in feed.log() and "'InstrumentID': 'rb2505'" in feed.log()
    assert (line in capsys.readouterr().out) is logged_in
    # Not the last message: nothing is logged and the info stays as received.
    assert feed("OnRspQryOrder", None, 11, False, None)["pRspInfo"] is None
    assert feed.log().count(line) == 1


def test_stop_sentinel_ends_the_worker_without_acknowledgement(fed):
    s, feed = fed
    s._sendOnRspqueue.put("exception")
    s._sendOnRspqueue.put({"rsp": None, "pRspInfo": None, "nRequestID": 1, "bIsLast": True,
                           "reqfunc": "OnRspError", "kw": {"reqoper": "操作"}})
    assert wait_until(lambda: not s.sendrsp.is_alive(), 5)
    assert s._RoadOne.empty() and not s._sendOnRspqueue.empty()


def test_local_req(fed):
    s, feed = fed
    assert s._local_req(1) is False
    s._ReqID[1] = {}
    s._ReqID[2] = {}
    assert s._local_req(1) is False
    feed.sent(2)
    assert (s._local_req(2), s._local_req(1), s._local_req(2, "order"), s._local_req(2, "x")) == (
        True, False, False, False)


@pytest.mark.parametrize("reqfunc", ["OnRspAuthenticate", "OnRspUserLogin"])
def test_refused_login_stops_the_session_not_the_process(fed, reqfunc):
    s, feed = fed
    feed.sent(1, reqfuncname="ReqUserLogin")
    ack = feed(reqfunc, None, 1, True, {"ErrorID": 3, "ErrorMsg": "CTP:不合法的登录"}, "请求账户登录")
    assert ack["pRspInfo"]["ErrorID"] == 3  # the query sender is not left waiting
    assert s._VTexception_queue.get(timeout=10) == "exception"
    assert wait_until(lambda: not s.exception.is_alive() and not s.sendrsp.is_alive(), 10)
    assert "失败,错误信息:CTP:不合法的登录" in feed.log()


@pytest.mark.parametrize("reqfunc, table_loaded, stops", [
    ("OnRspSettlementInfoConfirm", True, True),
    ("OnRspQryInvestorPositionDetail", True, True),
    ("OnRspQryTradingAccount", True, True),
    ("OnRspQryInstrument", False, True),
    ("OnRspQryInstrument", True, False),
    ("OnRspQryOrder", True, False),
])
def test_error_mid_chain_tells_the_owner(fed, reqfunc, table_loaded, stops):
    s, feed = fed
    if table_loaded:
        s._ProductPropertyDict["rb2505"] = {"InstrumentID": "rb2505"}
    feed.sent(4, no_back=True)
    feed(reqfunc, None, 4, True, {"ErrorID": 5, "ErrorMsg": "CTP:拒绝"}, "请求确认结算单")
    if stops:
        assert s._VTexception_queue.get(timeout=10) == "exception"
        assert "初始化中断,请求确认结算单失败:CTP:拒绝" in feed.log()
    else:
        assert feed("OnRspError", None, 5, False)["nRequestID"] == 5
        assert s._VTexception_queue.empty() and s.sendrsp.is_alive()


def test_error_after_login_or_for_a_waiting_caller_does_not_stop(fed):
    s, feed = fed
    feed.sent(4, wait_return=True)
    feed("OnRspQryTradingAccount", None, 4, True, {"ErrorID": 5, "ErrorMsg": "x"})
    s._is_login = True
    feed.sent(5)
    feed("OnRspQryTradingAccount", None, 5, True, {"ErrorID": 5, "ErrorMsg": "x"})
    assert feed("OnRspError", None, 6, False)["nRequestID"] == 6 and s._VTexception_queue.empty()


# Login chain branches --------------------------------------------------------------------------

def login_answer(max_ref="3"):
    return {"FrontID": 1, "MaxOrderRef": max_ref, "SessionID": 1001, "TradingDay": "20250108"}


def test_chain_steps_act_only_on_the_last_message(fed):
    s, feed = fed
    for name in ("OnRspAuthenticate", "OnRspUserLogin", "OnRspSettlementInfoConfirm",
                 "OnRspQrySettlementInfo"):
        feed(name, login_answer() if name == "OnRspUserLogin" else {"x": 1}, 1, False)
    assert feed.queued() == [] and s._FrontID == "vantrel"
    feed("OnRspAuthenticate", {"AppID": "a"}, 1, True)
    assert [n for n, _ in feed.queued()] == ["ReqUserLogin"]
    feed("OnRspQrySettlementInfo", None, 2, True)
    assert [n for n, _ in feed.queued()] == ["ReqSettlementInfoConfirm"]


@pytest.mark.parametrize("start, max_ref, after", [(0, "3", 3), (12, "1", 12), (0, " 7 ", 7),
                                                   (5, "", 5)])
def test_login_answer_sets_ids_and_order_ref(fed, capsys, start, max_ref, after):
    s, feed = fed
    s._OrderRef = start
    feed("OnRspUserLogin", login_answer(max_ref), 1, True)
    assert (s._FrontID, s._SessionID, s.TradingDay, s._OrderRef) == (1, 1001, "20250108", after)
    assert [n for n, _ in feed.queued()] == ["ReqSettlementInfoConfirm"]
    assert " -账户登录成功,等待初始化\n" in capsys.readouterr().out


def test_confirmation_queues_the_initial_queries(fed):
    s, feed = fed
    s._PositionDetailDict["k"] = {}
    s._PositionCombineDetailDict["k"] = {}
    s._PositionDict["k"] = {}
    feed("OnRspSettlementInfoConfirm", {"ConfirmDate": "x"}, 3, True)
    queued = feed.queued()
    assert [n for n, _ in queued] == ["ReqQryInstrument", "ReqQryBrokerTradingParams", "ReqQryOrder",
                                      "ReqQryTrade"]
    assert s._PositionDetailDict == {} and s._PositionCombineDetailDict == {} and s._PositionDict == {}
    ids = {n: rec["nRequestID"] for n, rec in queued}
    # The lots and positions are asked for once the order and trade answers have come whole, so
    # every trade answer of the chain comes before the lots; a failed answer is asked again first.
    feed("OnRspQryOrder", None, ids["ReqQryOrder"], True, {"ErrorID": 9, "ErrorMsg": "CTP:未就绪"})
    (again,) = feed.queued()
    assert again[0] == "ReqQryOrder" and again[1]["no_back"] is True
    feed("OnRspQryTrade", None, ids["ReqQryTrade"], True)
    assert feed.queued() == []
    feed("OnRspQryOrder", None, again[1]["nRequestID"], True)
    assert [n for n, _ in feed.queued()] == ["ReqQryInvestorPosition",
                                             "ReqQryInvestorPositionCombineDetail",
                                             "ReqQryInvestorPositionDetail"]
    # The silent front's API reports no flow limits: both limits fall to 1.
    assert (s._FTDmaxsize["Session"], s._FTDmaxsize["ReqQry"]) == (1, 1)
    # A loaded table is kept: no instrument query on the next confirmation.
    s._ProductPropertyData = __import__("polars").DataFrame([{"InstrumentID": "a"}])
    feed("OnRspSettlementInfoConfirm", None, 4, True)
    queued = feed.queued()
    assert [n for n, _ in queued] == ["ReqQryBrokerTradingParams", "ReqQryOrder", "ReqQryTrade"]
    assert all(rec.get("no_back") is True for _, rec in queued)


# Instrument cache file ---------------------------------------------------------------------------

CACHE = ("CombinationType,ExchangeID,ExpireDate,InstrumentID,LongMarginRatioByMoney,OptionsType,"
         "PriceTick,ProductClass,ProductID,VolumeMultiple,last_day_pre_expire_month\n"
         ",SHFE,20250515,rb2505,0.07,,1.0,1,rb,10,20250430\n"
         ",DCE,,001,,null,0.5,1,x,5,\n")


def latest_cutover():
    import datetime as dt
    now = dt.datetime.now()
    for hour in (18, 6):
        cut = now.replace(hour=hour, minute=0, second=0, microsecond=0)
        if cut < now:
            return cut.timestamp()
    return None


def confirm_with_cache(fed, owner, content, age):
    import os
    import time
    s, feed = fed
    path = os.path.join(s._logfile, "ProductProperty.csv")
    if content is not None:
        open(path, "w", encoding="utf-8").write(content)
        stamp = age() if callable(age) else time.time() - age
        os.utime(path, (stamp, stamp))
    feed("OnRspSettlementInfoConfirm", None, 1, True)
    names = [n for n, _ in feed.queued()]
    return names[0] == "ReqQryInstrument", drain(owner["rtn_queue"])


@pytest.mark.parametrize("age, used", [(0, True), (-3600, True), (25 * 3600, False),
                                       (23.9 * 3600, None)])
def test_cache_freshness(fed, owner, age, used):
    if used is None:   # a day old but written before the latest cut-over that has passed
        cut = latest_cutover()
        if cut is None:
            pytest.skip("no cut-over has passed yet today")
        age = lambda: cut - 60
        used = False
    queried, pushes = confirm_with_cache(fed, owner, CACHE, age)
    assert queried is not used
    s, _ = fed
    if used:
        assert pushes == [{"instruments": {"rb2505", "001"}, "return": True}]
        assert s._ProductPropertyData.height == 2


def test_cache_records(fed, owner):
    queried, _ = confirm_with_cache(fed, owner, CACHE, 0)
    s, _ = fed
    rb, other = s._ProductPropertyDict["rb2505"], s._ProductPropertyDict["001"]
    assert queried is False and list(rb)[0] == "CombinationType"
    assert rb["CombinationType"] is None and rb["OptionsType"] is None and rb["ExpireDate"] == "20250515"
    assert rb["LongMarginRatioByMoney"] == 0.07 and rb["last_day_pre_expire_month"] == 20250430
    # No rate known is not a cached rate: the key stays out, so the rate is asked for.
    assert "LongMarginRatioByMoney" not in other and other["OptionsType"] is None
    assert s._ProductPropertyData["LongMarginRatioByMoney"].to_list() == [0.07, None]


@pytest.mark.parametrize("content", [
    "InstrumentID,VolumeMultiple\n\"open,1\n",
    CACHE.replace("VolumeMultiple", "Multiple"),
    CACHE.replace(",10,", ",ten,"),
    CACHE.replace(",001,", ",,"),
])
def test_cache_that_does_not_parse_is_not_trusted(fed, owner, capsys, content):
    queried, pushes = confirm_with_cache(fed, owner, content, 0)
    s, feed = fed
    assert queried and pushes == [] and s._ProductPropertyDict == {}
    assert s._ProductPropertyData.is_empty()
    assert " -本地读取合约属性失败,重新请求,错误原因:\n" in capsys.readouterr().out


def test_cache_with_header_only(fed, owner, capsys):
    queried, pushes = confirm_with_cache(fed, owner, CACHE.splitlines()[0] + "\n", 0)
    s, feed = fed
    assert queried and pushes == [] and s._ProductPropertyData.columns[0] == "CombinationType"
    assert "失败" not in capsys.readouterr().out
