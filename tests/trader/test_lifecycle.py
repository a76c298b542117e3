"""Construction, the connection watchdog, connect/disconnect handling and the shutdown."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from tarvesk import weftchannel as wc
from tarvesk.libs import vantrel

from helpers import log_text
from session_kit import drain, quiet, token_held, wait_until

Quiet = quiet()


# Construction -------------------------------------------------------------------------------

def test_construction_state_and_folders(make_session, silent_front, tmp_path, capsys):
    s = make_session(silent_front.addr, cls=Quiet, s="night")
    out = capsys.readouterr().out
    assert s._logfile == f"{tmp_path}/logs/9999/u1/night" and os.path.isdir(s._logfile)
    assert s.flowTrader == f"{tmp_path}/flows/9999/u1/FlowTrader/night"
    assert os.path.isdir(s.flowTrader)
    assert f"日志记录路径:{s._logfile}\n\n" in out and "交易API版本:" in out
    assert (s._BrokerID, s._UserID, s._AppID, s._AuthCode) == ("9999", "u1", "MVRB_vantrel_1.1", "AC-secret")
    assert s._TradeFrontAddr == [silent_front.addr] and s.lat > 0
    assert (s._FrontID, s._SessionID, s._OrderRef, s._OrderActionRef, s._nRequestID) == (
        "vantrel", "vantrel", 0, 0, 0)
    assert list(s._nRequestID_req) == [] and s._nRequestID_req.maxlen == 1
    assert s._is_login is False and s.Disconnected is False and s.progresss is False
    for book in ("_Quote", "_Position", "_OrderDict", "_TradeDict", "_ReqID", "_MiDdict"):
        assert getattr(s, book) == {}
    assert s._OrderData.shape == (0, 0) and s._UnsubQuote == set()
    assert token_held(s._TimeFrequency)
    assert [t is getattr(s, n) for t, n in zip(s.threads, ("sendreqqry", "sendrsp", "sendOnRtnOrder",
                                                          "sendOnRtnTrade", "savedata"))] == [True] * 5
    assert not hasattr(s, "newquote")


def test_quote_channel_starts_the_quote_worker(make_session, silent_front):
    s = make_session(silent_front.addr, cls=Quiet, quote_queue=wc.ThreadChan(),
                     Reqqueue=wc.ThreadChan(), Orderqueue=wc.ThreadChan())
    assert len(s.threads) == 8 and s.newquote in s.threads and s.newquote.is_alive()


def test_rate_tables(make_session, silent_front):
    a = make_session(silent_front.addr, cls=Quiet, default_rates=True)
    b = make_session(silent_front.addr, cls=Quiet, default_rates=True)
    assert a._FTDmaxsize == b._FTDmaxsize == {"Session": 6, "ReqQry": 1, "OrderInsert": 6,
                                              "OrderAction": 6, "order_exe": 10, "ex_order_exe": 10}
    assert a._FTDmaxsize is not b._FTDmaxsize
    mine = {"ReqQry": 3, "OrderInsert": 6, "OrderAction": 6}  # every class the senders ask for
    c = make_session(silent_front.addr, cls=Quiet, _FTDmaxsize=mine)
    assert c._FTDmaxsize is mine and c._TimeFrequency.maxlen is mine


def test_broker_group_key(make_session, silent_front, tmp_path):
    key, group = next(iter(vantrel.BrokerID_Account.items()))
    s = make_session(silent_front.addr, cls=Quiet, BrokerID=key, AuthCode="")
    assert s._BrokerID == group["BrokerID"] and s._AuthCode == group["AuthCode"]
    assert s._logfile == f"{tmp_path}/logs/{key}/u1/"
    assert s.flowTrader == f"{tmp_path}/flows/{group['BrokerID']}/u1/FlowTrader/"
    t = make_session(silent_front.addr, cls=Quiet, BrokerID=key, AuthCode="MINE", AppID="app")
    assert (t._AuthCode, t._AppID) == ("MINE", "app")


def test_unknown_broker_without_auth_code(make_session, silent_front, tmp_path):
    with pytest.raises(KeyError):
        make_session(silent_front.addr, cls=Quiet, AuthCode="")
    assert not os.path.exists(tmp_path / "logs")


def test_unreachable_fronts_are_dropped_and_none_fails(make_session, silent_front, capsys, tmp_path):
    dead = "tcp://127.0.0.1:1"
    s = make_session([dead, silent_front.addr], cls=Quiet)
    assert s._TradeFrontAddr == [silent_front.addr]
    capsys.readouterr()
    with pytest.raises(RuntimeError) as e:
        make_session(dead, cls=Quiet, UserID="u2")
    out = capsys.readouterr().out
    assert " -交易地址连接失败: " + str(e.value) in out
    assert str(e.value) == "所有前置地址均无法连接，请检查网络或地址有效性。"
    assert not os.path.exists(tmp_path / "logs" / "9999" / "u2")


def test_fronts_are_registered_fastest_first(make_session, silent_front, monkeypatch):
    other = silent_front.addr.replace("127.0.0.1", "localhost")
    monkeypatch.setattr(vantrel, "select_fastest_front",
                        lambda fronts: [(other, 0.5), (silent_front.addr, 0.9)])
    s = make_session([silent_front.addr, other], cls=Quiet)
    assert s._TradeFrontAddr == [other, silent_front.addr] and s.lat == 0.5


def test_unknown_keywords_are_ignored(make_session, silent_front):
    with pytest.warns(UserWarning, match="关键字参数 no_such_parameter 不会被读取"):
        s = make_session(silent_front.addr, cls=Quiet, no_such_parameter=1)
    assert not hasattr(s, "no_such_parameter")


# Connect and disconnect callbacks --------------------------------------------------------------

def test_connect_callback_resets_books_and_starts_authentication(make_session, silent_front):
    s = make_session(silent_front.addr, cls=Quiet)
    s.lat = 12.5
    s._is_login = True
    s.Disconnected = True
    for book in ("_OrderDict", "_TradeDict", "_PositionDetailDict", "_PositionCombineDetailDict",
                 "_PositionDict", "order_ComTradeID", "_ProductPropertyDict", "_Position", "_AccountDict"):
        getattr(s, book)["k"] = {}
    s._ComTradeID = 4
    drain(s._sendReqQryqueue)
    s.OnFrontConnected()
    assert s._is_login is False and s.Disconnected is False and s._ComTradeID == 0
    for book in ("_TradeDict", "_PositionDetailDict", "_PositionCombineDetailDict", "_PositionDict",
                 "order_ComTradeID"):
        assert getattr(s, book) == {}
    # The order book waits for the login's order answer, which is booked into its records.
    assert s._OrderDict == {"k": {}}
    assert s._ProductPropertyDict and s._Position and s._AccountDict
    (_, field, label, rec), = drain(s._sendReqQryqueue)
    assert label == "请求身份认证" and rec["reqfuncname"] == "ReqAuthenticate"
    assert field.AuthCode == "AC-secret"
    assert " --交易地址连接成功,网络完成3次握手最低延时: 12.500 ms,等待身份认证\n" in log_text(s)
    # The watchdog's put completes once the token is gone: one token again, nothing logged.
    assert wait_until(lambda: not s.init_queue.is_alive())
    assert token_held(s._TimeFrequency) and "交易连接超时" not in log_text(s)


def test_disconnect_callback_logs_once_per_outage(make_session, silent_front):
    s = make_session(silent_front.addr, cls=Quiet)
    s.OnFrontDisconnected(4097)
    s.OnFrontDisconnected(4097)
    assert log_text(s).count(" -交易连接失败,错误原因:4097-网络读失败\n") == 1
    assert s.Disconnected is True and s._is_login is False
    assert s._RoadOne.empty()
    # A query on the road is woken; one that finished is not.
    s._ReqID[5] = {"on_road": True}
    s._nRequestID_req.append(5)
    s.OnFrontDisconnected(8193)
    assert drain(s._RoadOne) == ["Disconnected"]
    s._ReqID[5]["on_road"] = False
    s.OnFrontDisconnected(8193)
    assert s._RoadOne.empty()
    s.OnFrontConnected()
    s.OnFrontDisconnected(99999)
    assert log_text(s).count(" -交易连接失败,错误原因:") == 2


# Watchdog and shutdown -------------------------------------------------------------------------

class Impatient(vantrel.TraderApi):
    _connect_timeout = 0.5


def test_watchdog_shuts_the_session_down(make_session, silent_front, capsys):
    owner = wc.ThreadChan()
    s = make_session(silent_front.addr, cls=Impatient, VTexception_queue=owner,
                     Reqqueue=wc.ThreadChan(), Orderqueue=wc.ThreadChan())
    assert owner.get(timeout=10) == "exception"
    assert wait_until(lambda: not s.exception.is_alive())
    text = log_text(s)
    assert text.count(" -交易连接超时,请检查网络\n") == 2  # the line, then inside the shutdown text
    assert "------------------------------+\n" in text
    assert wait_until(lambda: not any(t.is_alive() for t in s.threads + [s.sendreqqry_order]))
    assert owner.empty()
    out = capsys.readouterr().out
    assert out.rstrip().endswith("交易接口释放")
    with open(s._logfile + "/PositionTest.json", encoding="utf-8") as f:
        assert f.read() == '{\n    "Position": {},\n    "MiDdict": {},\n    "Account": {}\n}'


def test_shutdown_reads_only_the_first_report(make_session, silent_front, capsys):
    s = make_session(silent_front.addr, cls=Quiet)
    s._exception_queue.put("first failure")
    s._exception_queue.put("second failure")
    assert wait_until(lambda: not s.exception.is_alive())
    text = log_text(s)
    assert "first failure" in text and "second failure" not in text
    assert capsys.readouterr().out.count("交易接口释放") == 1
    assert s._exception_queue.get_nowait() == "second failure"


def test_shutdown_stops_live_workers_once(make_session, silent_front):
    chans = {k: wc.ThreadChan() for k in ("Reqqueue", "Orderqueue", "quote_queue")}
    s = make_session(silent_front.addr, **chans)
    workers = s.threads + [s.sendreqqry_order]
    assert all(t.is_alive() for t in workers)
    s._exception_queue.put("stop")
    assert wait_until(lambda: not any(t.is_alive() for t in workers))
    # The owner's channels outlive the session (a new one may read them): nothing is left there.
    for ch in ("_Reqqueue", "_Orderqueue", "_quote_queue"):
        assert getattr(s, ch).empty(), ch
    # The session's own channels die with it. A worker waiting for the first login ends on the stop
    # flag, and may still count as alive when its stop sentinel is put: that one sentinel can stay
    # behind, never a second one nor anything else.
    for ch in ("_sendReqQryqueue", "_sendReqQryqueue_order", "_sendOnRspqueue", "_OnRtnOrderqueue",
               "_OnRtnTradequeue", "_save_data_queue"):
        chan, left = getattr(s, ch), []
        while not chan.empty():
            left.append(chan.get_nowait())
        assert left in ([], ["exception"]), (ch, left)


def test_workers_holding_an_item_for_the_login_end_with_the_session(make_session, silent_front):
    s = make_session(silent_front.addr, Reqqueue=wc.ThreadChan(), Orderqueue=wc.ThreadChan())
    s._Reqqueue.put({"reqfuncname": "get_account", "ReqID": 1})
    s._Orderqueue.put({"reqfuncname": "insert_order", "ReqID": 2})
    s.sendreq("ReqOrderInsert", {"InstrumentID": "rb", "ExchangeID": "SHFE", "Direction": "Buy",
                                 "HedgeFlag": "1", "Offset": "Open", "Volume": 1, "LimitPrice": 1.0,
                                 "advanced": None, "OrderMemo": ""})
    s._exception_queue.put("stop")
    held = [s.reqoperation, s.orderoperation, s.sendreqqry_order]
    assert wait_until(lambda: not any(t.is_alive() for t in held), timeout=5)


def test_log_json_keeps_other_members(make_session, silent_front):
    s = make_session(silent_front.addr, cls=Quiet)
    path = s._logfile + "/PositionTest.json"
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"Keep": [1, 2], "Account": {"old": 1}, "Tail": None}, f)
    s._AccountDict.update({"Balance": 1.5, "名称": "账户", "nan": float("nan"), "ok": True})
    s._Position["rb2410"] = {"pos_long": 2, "ids": []}
    s.log_json()
    text = open(path, encoding="utf-8").read()
    data = json.loads(text)
    assert list(data) == ["Keep", "Account", "Tail", "Position", "MiDdict"]
    assert data["Account"]["Balance"] == 1.5 and data["MiDdict"] == {}
    assert "\\u540d\\u79f0" in text and "NaN" in text and '"ids": []' in text
    assert not text.endswith("\n")


def test_log_json_never_loses_a_file_it_cannot_read(make_session, silent_front):
    s = make_session(silent_front.addr, cls=Quiet)
    path = s._logfile + "/PositionTest.json"
    with open(path, "w", encoding="utf-8") as f:
        f.write("not json [")
    s.log_json()
    assert open(path + ".bak", encoding="utf-8").read() == "not json ["
    assert list(json.load(open(path, encoding="utf-8"))) == ["Position", "MiDdict", "Account"]
    # A value that cannot be written leaves the file as it was.
    s._AccountDict["bad"] = object()
    before = open(path, encoding="utf-8").read()
    with pytest.raises(TypeError):
        s.log_json()
    assert open(path, encoding="utf-8").read() == before


class CountingApi:
    """Wraps the real API object and counts the lifecycle calls made on it."""

    def __init__(self, api):
        self.api, self.calls = api, []

    def Release(self):
        self.calls.append("Release")
        self.api.Release()

    def Join(self):
        self.calls.append("Join")

    def __getattr__(self, name):
        return getattr(self.api, name)


def test_join_after_release_leaves_the_released_object_alone(make_session, silent_front, capsys):
    s = make_session(silent_front.addr, cls=Quiet)
    s.CTradeApi = CountingApi(s.CTradeApi)
    s.Release()
    s.Release()
    s._Join()
    assert s.CTradeApi.calls == ["Release"]
    s._exception_queue.put("stop")
    assert wait_until(lambda: not s.exception.is_alive())
    assert s.CTradeApi.calls == ["Release"]
    assert capsys.readouterr().out.rstrip().endswith("交易接口释放")


def test_join_before_release_reaches_the_api(make_session, silent_front):
    s = make_session(silent_front.addr, cls=Quiet)
    s.CTradeApi = CountingApi(s.CTradeApi)
    s._Join()
    assert s.CTradeApi.calls == ["Join"]


def test_a_script_can_end_while_its_session_runs(silent_front, tmp_path):
    script = textwrap.dedent(f"""
        from tarvesk import weftchannel as wc
        from tarvesk.libs import vantrel
        s = vantrel.TraderApi("9999", "u1", "pw", AuthCode="AC", TradeFrontAddr="{silent_front.addr}",
                              flowfile=r"{tmp_path}", Reqqueue=wc.ThreadChan(), Orderqueue=wc.ThreadChan())
        s.sendreq("ReqQryInstrument", {{}})
        print("constructed")
    """)
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    assert "constructed" in r.stdout


def test_a_failing_worker_ends_the_session(make_session, silent_front, capsys):
    owner = wc.ThreadChan()
    s = make_session(silent_front.addr, VTexception_queue=owner, Reqqueue=wc.ThreadChan())
    s._sendReqQryqueue.put(("not", "a", "request"))
    assert owner.get(timeout=10) == "exception"
    assert wait_until(lambda: not s.exception.is_alive())
    text = log_text(s)
    assert "------------------------------+\nException in thread TD_whilereq" in text
    assert "ValueError: a queued request holds 4 members, not 3" in text
    assert not s.sendreqqry.is_alive() and not s.reqoperation.is_alive()
    assert capsys.readouterr().out.rstrip().endswith("交易接口释放")
