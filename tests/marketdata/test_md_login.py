"""Connection and login: the login request, LoginReady, refused logins, outages and re-subscription."""
from __future__ import annotations

import re
import time

import pytest

from md_helpers import drain, get, held, log_text, make_md, md, queued_until_mark, subscribe, wait_for  # noqa: F401

STAMP = r"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}"


def test_login_posts_login_ready(make_md, sim, capsys):
    md = make_md()
    assert get(md._Notify["ans_queue"]) is True
    assert md._is_login is True and md.Disconnected is False
    assert md.TradingDay == sim.trading_day
    (login,) = sim.requests("ReqUserLogin", front="md")
    assert login["nRequestID"] == 1 and login["record"]["UserID"] == sim.user_id
    out = capsys.readouterr().out
    assert re.search(STAMP + r" -行情地址连接成功,网络完成3次握手最低延时: \d+\.\d{3} ms\n\n", out)
    assert "行情API版本:" in out and "行情登录成功" in out
    assert "请求登录行情账户" not in out  # a sent request is only logged
    text = log_text(md)
    assert re.search(STAMP + r"(\.\d{6})? -请求登录行情账户:发送成功\n", text)
    assert "行情登录成功\n\n------------------------------\n" in text
    assert sim.password not in text and sim.password not in out
    md.init_queue.join(5)  # the watchdog ends once the connection freed its slot
    assert not md.init_queue.is_alive()
    assert drain(md._Notify["ans_queue"]) == []  # ... quietly: no failure report


def test_refused_login_is_logged_and_reported(make_md, capsys):
    md = make_md(Password="wrong")
    msg = get(md._Notify["ans_queue"])
    assert msg["return"] is False and "登录行情账户失败,错误信息:" in msg["error"]
    assert "登录行情账户失败,错误信息:" in log_text(md) and "登录行情账户失败" in capsys.readouterr().out
    assert md._is_login is False and not hasattr(md, "TradingDay")
    assert "wrong" not in log_text(md)


def test_no_answer_channel_still_logs_in(make_md):
    md = make_md(Notify={})
    wait_for(lambda: md._is_login, what="login")


def test_outage_lines_and_second_login(md, sim, held):
    before = log_text(md)
    for _ in range(4):
        md.OnFrontDisconnected(4097)
    assert md._is_login is False and md.Disconnected is True
    new = log_text(md)[len(before):]
    assert len(re.findall(STAMP + r" -行情连接失败,错误原因:4097-网络读失败\n", new)) == 1
    md.OnRspUserLogin(None, None, 0, False)  # no error, not last: nothing at all
    assert md._is_login is False
    md._Quote["q1"] = {}
    md.OnFrontConnected()  # the library would call it after reconnecting
    assert get(md._Notify["ans_queue"]) is True and md.Disconnected is False
    assert [i[2]["InstrumentIDList"] for i in queued_until_mark(md, held)] == [["q1"]]
    md.OnFrontDisconnected(8195)
    assert "8195-收到错误报文" in log_text(md)


def test_second_success_answer_sends_nothing(md, held):
    md._Quote["q1"] = {}
    md.OnRspUserLogin(None, None, 9, True)
    assert log_text(md).count("行情登录成功") == 2
    assert drain(md._Notify["ans_queue"]) == [] and queued_until_mark(md, held) == []


def test_error_answer_is_a_failure_whether_or_not_last(md):
    from tarvesk.libs import vantrel

    md._is_login = False
    info = vantrel.mdapi.CThostFtdcRspInfoField()
    info.ErrorID, info.ErrorMsg = 3, "不合法的登录"
    md.OnRspUserLogin(None, info, 2, False)
    assert md._is_login is False
    assert get(md._Notify["ans_queue"])["error"].endswith("登录行情账户失败,错误信息:不合法的登录\n")


def test_resubscription_in_batches_of_200_in_cache_order(md, held):
    md._is_login = False
    for i in range(450):
        md._Quote[f"r{i}"] = {}
    md._UnsubQuote.add("r3")
    md.OnRspUserLogin(None, None, 3, True)
    assert get(md._Notify["ans_queue"]) is True
    batches = [i[2] for i in queued_until_mark(md, held)]
    assert [len(b["InstrumentIDList"]) for b in batches] == [200, 200, 50]
    assert sum((b["InstrumentIDList"] for b in batches), []) == [f"r{i}" for i in range(450)]
    assert all(list(b) == ["InstrumentIDList"] for b in batches) and "r3" not in md._UnsubQuote


class RefusingApi:
    def __init__(self, code):
        self.code = code

    def ReqUserLogin(self, field, n):
        return self.code

    def Release(self):
        pass


@pytest.mark.parametrize("code,text", [(-1, "网络连接失败"), (5, "未知错误")])
def test_refused_login_request(md, monkeypatch, capsys, code, text):
    monkeypatch.setattr(md, "CMdApi", RefusingApi(code))
    capsys.readouterr()
    md.OnFrontConnected()
    line = f"-请求登录行情账户:{text}\n"
    assert line in capsys.readouterr().out and line in log_text(md)
    assert md.Disconnected is False


def test_reconnect_subscribes_again_what_was_subscribed(md, sim):
    subscribe(md, "rb2505", "SP m2505&m2509", "m2509")  # the combination never ticks
    wait_for(lambda: {"rb2505", "m2509"} <= set(md._Quote), what="first ticks")
    md._Subscribequeue.put({"UnSubscribe": ["m2509"]})
    wait_for(lambda: sim.subscribers("m2509") == 0, what="unsubscription")
    sim.clear_requests()
    sim.drop_connections(0x1001, td=False)
    assert get(md._Notify["ans_queue"], 10) is True  # logged in again
    wait_for(lambda: sim.subscribers("rb2505") == 1 and sim.subscribers("SP m2505&m2509") == 1,
             what="re-subscription")
    assert sim.subscribers("m2509") == 0
    sent = [r["record"]["InstrumentID"] for r in sim.requests("SubscribeMarketData", front="md")]
    assert sorted(sent) == ["SP m2505&m2509", "rb2505"]
    assert log_text(md).count("行情连接失败,错误原因:4097-网络读失败") == 1
    sim.push_tick(InstrumentID="rb2505", Volume=99)
    wait_for(lambda: md._Quote["rb2505"]["Volume"] == 99, what="ticks after the reconnect")


class RefusesOnce:
    """The API object with a SubscribeMarketData that refuses its first call with `code`."""

    def __init__(self, api, code):
        self._api, self.code, self.calls = api, code, []

    def SubscribeMarketData(self, ids, count):
        self.calls.append([i.decode() for i in ids])
        if len(self.calls) == 1:
            return self.code
        return self._api.SubscribeMarketData(ids, count)

    def __getattr__(self, name):
        return getattr(self._api, name)


@pytest.mark.parametrize("code", [-1, -2, -3])
def test_refused_resubscription_is_sent_again(md, sim, monkeypatch, code):
    subscribe(md, "rb2505")
    wait_for(lambda: "rb2505" in md._Quote, what="the first tick")
    md._resubscribe_pause = 0.05
    proxy = RefusesOnce(md.CMdApi, code)
    monkeypatch.setattr(md, "CMdApi", proxy)
    sim.drop_connections(0x1001, td=False)
    assert get(md._Notify["ans_queue"], 10) is True  # logged in again
    wait_for(lambda: sim.subscribers("rb2505") == 1, what="the re-subscription after the refusal")
    assert proxy.calls == [["rb2505"], ["rb2505"]]
    # the front may see the subscription before the pump has written its line
    lines = wait_for(lambda: [ln for ln in log_text(md).splitlines() if " -订阅行情:" in ln][2:] and
                     [ln for ln in log_text(md).splitlines() if " -订阅行情:" in ln], what="the third send line")
    assert len(lines) == 3 and ["发送成功" in line for line in lines] == [True, False, True]
    sim.push_tick(InstrumentID="rb2505", Volume=77)
    wait_for(lambda: md._Quote["rb2505"]["Volume"] == 77, what="ticks after the refused re-subscription")
