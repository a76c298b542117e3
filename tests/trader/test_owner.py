"""ReqBack routing to the owner's Notify channels and the two command workers."""
import copy
import threading
import time

import pytest

from tarvesk import weftchannel as wc

from session_kit import drain, quiet, wait_until

Quiet = quiet()


class Recorder(Quiet):
    """Stands in for the getters and order operations the session does not have yet."""

    def get_symbol_marginrate(self, InstrumentID="", block=False):
        return {"call": "marginrate", "id": InstrumentID, "block": block}

    def get_symbol_order(self, InstrumentID="", OrderStatus="", CombOffsetFlag="", Direction="",
                         OrderMemo=""):
        return [InstrumentID, OrderStatus, CombOffsetFlag, Direction, OrderMemo]

    def get_position(self, InstrumentID="", block=True, _ctp=None):
        return {"via": "get_position", "id": InstrumentID}

    def get_position_ctp(self, InstrumentID=""):
        return {"via": "get_position_ctp", "id": InstrumentID}

    def get_quote(self, i):
        i["touched"] = True
        return {"InstrumentID": i["InstrumentID"]}

    def get_symbol_info(self, InstrumentID, to_dicts=True):
        return self._ProductPropertyDict[InstrumentID]  # an unknown id raises KeyError

    def spread_price(self, quote_leg1, quote_leg2):
        return (quote_leg1, quote_leg2)

    def insert_order(self, i):
        return {"inserted": i["InstrumentID"]}

    def cancel_order(self, i):
        return "cancelled " + i["order_id"]

    @property
    def get_comb_action_pos(self):
        # a method of the command table that this session does not offer
        raise AttributeError("get_comb_action_pos")


def channels():
    return {k: wc.ThreadChan() for k in ("ans_queue", "rtn_queue", "quote_queue", "ans_order_queue")}


def logged_in(make_session, front, cls):
    notify = channels()
    q = {"Reqqueue": wc.ThreadChan(), "Orderqueue": wc.ThreadChan(), "Subscribequeue": wc.ThreadChan()}
    s = make_session(front.addr, cls=cls, Notify=notify, **q)
    s._is_login = True
    return s, notify, q


@pytest.fixture
def owner(make_session, silent_front):
    return logged_in(make_session, silent_front, Recorder)


def answer(notify, key="ans_queue", timeout=5):
    return notify[key].get(timeout=timeout)


@pytest.mark.parametrize("data, rtn, keys, lands", [
    ({"order": {"1_1_1": {}}, "return": True}, True, "all", "rtn_queue"),
    ({"quote": {"LastPrice": 1.0}, "return": True}, True, "all", "quote_queue"),
    ({"quote": {}}, True, ["quote_queue"], None),
    ({"pos": {}}, True, ["ans_queue"], None),
    ({"r1": 1, "return": True}, "order", "all", "ans_order_queue"),
    ({"r1": 1, "return": True}, False, "all", "ans_queue"),
    (True, False, "all", "ans_queue"),
    ({"x": 1}, 1, "all", "ans_queue"),
    ({"x": 1}, "push", "all", "ans_queue"),
    ({"x": 1}, False, ["rtn_queue"], None),
])
def test_reqback_routing(make_session, silent_front, data, rtn, keys, lands):
    notify = channels()
    if keys != "all":
        notify = {k: v for k, v in notify.items() if k in keys}
    s = make_session(silent_front.addr, cls=Quiet, Notify=notify)
    s.ReqBack(data, rtn)
    got = {k: drain(v) for k, v in notify.items()}
    assert {k for k, v in got.items() if v} == ({lands} if lands else set())
    if lands:
        assert got[lands] == [data]


def test_reqback_gives_an_independent_copy(make_session, silent_front):
    notify = channels()
    s = make_session(silent_front.addr, cls=Quiet, Notify=notify)
    book = {"1_1_1": {"OrderStatus": "a", "trades_list": []}}
    s.ReqBack({"order": book, "return": True}, True)
    got = notify["rtn_queue"].get_nowait()
    got["order"]["1_1_1"]["OrderStatus"] = "0"
    book["1_1_1"]["trades_list"].append("t")
    assert book["1_1_1"]["OrderStatus"] == "a" and got["order"]["1_1_1"]["trades_list"] == []


class Slotted(dict):
    """A record class without state of its own: copied as a dict of its kind."""
    __slots__ = ()


class OwnOrder(dict):
    """A record class that lists its keys in an order of its own."""
    __slots__ = ()

    def __iter__(self):
        return iter(sorted(super().__iter__(), reverse=True))


def with_a_hole():
    d = {"a": 1.5, "b": "x", "c": 3, "gone": 0.0}
    del d["gone"]
    d["d"] = None
    return d


@pytest.mark.parametrize("value", [
    with_a_hole(),                                              # a dict that lost a key
    {"pos": {"rb": {"pos_long": 2, "float_profit_long": 1.5}}},  # nested dicts
    {"trades_list": [{"TradeID": "1", "Volume": 1}], "n": 1},   # a list of dicts
    Slotted(b=2.0, a=1.0),                                      # a record class
    OwnOrder(a=1, b={"x": [1, 2]}),                              # iterates in its own order
    {"tags": {"x", "y"}, "v": 1.0},                             # not a plain value: deep-copied
    {(1, 2): "tuple key", "v": 1.0},                            # a key that is not a plain value
])
def test_reqback_copy_is_a_deep_copy_of_the_same_shape(make_session, silent_front, value):
    notify = channels()
    s = make_session(silent_front.addr, cls=Quiet, Notify=notify)
    s.ReqBack({"x": value, "return": True}, True)
    got = notify["rtn_queue"].get_nowait()["x"]
    expected = copy.deepcopy(value)

    def shape(v):
        if isinstance(v, dict):
            return (type(v), [(k, shape(w)) for k, w in dict.items(v)])
        if isinstance(v, list):
            return (list, [shape(w) for w in v])
        return (type(v), v)

    assert shape(got) == shape(expected)

    def containers(v):
        out = [v] if isinstance(v, (dict, list, set)) else []
        for w in (dict.values(v) if isinstance(v, dict) else v if isinstance(v, list) else ()):
            out += containers(w)
        return out

    # No container of the copy is one of the original's: the owner may change its copy freely.
    mine = {id(c) for c in containers(value)}
    assert all(id(c) not in mine for c in containers(got))


def test_reqback_order_answer_without_its_channel_raises(make_session, silent_front):
    s = make_session(silent_front.addr, cls=Quiet, Notify={})
    s.ReqBack({"x": 1}, True)
    s.ReqBack(True, False)
    with pytest.raises(KeyError):
        s.ReqBack({"x": 1}, "order")


def test_query_commands_by_name(owner):
    s, notify, q = owner
    s._Quote.update({"a": {"LastPrice": 1}, "b": {"LastPrice": 2}})
    cmds = [
        {"reqfuncname": "get_symbol_marginrate", "ReqID": 1, "InstrumentID": "rb2410"},
        {"reqfuncname": "get_symbol_order", "ReqID": 2, "InstrumentID": "rb", "OrderStatus": "Alive",
         "CombOffsetFlag": "Open", "Direction": "Buy", "OrderMemo": "m"},
        {"reqfuncname": "get_position", "ReqID": 3, "InstrumentID": "rb", "_ctp": None},
        {"reqfuncname": "get_position", "ReqID": 4, "InstrumentID": "rb", "_ctp": 1},
        {"reqfuncname": "spread_price", "ReqID": 5, "leg1": "a", "leg2": "b"},
        {"reqfuncname": "get_quote", "ReqID": ("t", 6), "InstrumentID": "rb"},
        {"reqfuncname": "get_symbol_marginrate", "ReqID": 1, "InstrumentID": "second"},
    ]
    for c in cmds:
        q["Reqqueue"].put(c)
    got = [answer(notify) for _ in cmds]
    assert [list(a) for a in got] == [[c["ReqID"], "return"] for c in cmds]
    vals = [list(a.values())[0] for a in got]
    assert vals[0] == {"call": "marginrate", "id": "rb2410", "block": True}
    assert vals[1] == ["rb", "Alive", "Open", "Buy", "m"]
    assert vals[2]["via"] == "get_position" and vals[3]["via"] == "get_position_ctp"
    assert vals[4] == ({"LastPrice": 1}, {"LastPrice": 2})
    assert vals[5] == {"InstrumentID": "rb"} and cmds[5]["touched"] is True
    assert vals[6]["id"] == "second"
    assert all(a["return"] is True for a in got)


def test_trading_day_command_reaches_the_api(owner):
    s, notify, q = owner
    q["Reqqueue"].put({"reqfuncname": "_get_trading_day", "ReqID": "d"})
    assert answer(notify) == {"d": s.CTradeApi.GetTradingDay(), "return": True}


@pytest.mark.parametrize("cmd, why", [
    ({"reqfuncname": "no_such_method", "ReqID": 9}, "未知的方法"),
    ({"reqfuncname": "get_symbol_marginrate", "ReqID": 9}, "InstrumentID"),
    ({"reqfuncname": "get_position", "ReqID": 9, "InstrumentID": "rb"}, "_ctp"),
    ({"reqfuncname": "spread_price", "ReqID": 9, "leg1": "zz", "leg2": "zz"}, "zz"),
    ({"reqfuncname": "get_symbol_info", "ReqID": 9, "InstrumentID": "zz", "to_dicts": True}, "zz"),
    ({"reqfuncname": "get_comb_action_pos", "ReqID": 9}, "get_comb_action_pos"),
    ({"ReqID": 9}, "未知的方法"),
    ({"reqfuncname": "get_symbol_marginrate", "InstrumentID": "rb"}, "ReqID"),
    ("get_account", "命令不是字典"),
    ([1, 2], "命令不是字典"),
])
def test_bad_query_commands_are_answered_and_the_session_goes_on(owner, cmd, why):
    s, notify, q = owner
    q["Reqqueue"].put(cmd)
    q["Reqqueue"].put({"reqfuncname": "get_symbol_marginrate", "ReqID": "next", "InstrumentID": "x"})
    bad = answer(notify)
    key = cmd.get("ReqID") if isinstance(cmd, dict) else None
    assert list(bad) == [key, "return"]
    assert bad[key].startswith("命令错误,") and why in bad[key]
    assert answer(notify)["next"]["id"] == "x"
    assert s.reqoperation.is_alive() and s._exception_queue.empty()


def test_order_commands(owner):
    s, notify, q = owner
    q["Orderqueue"].put({"reqfuncname": "insert_order", "ReqID": 1, "InstrumentID": "rb2410"})
    q["Orderqueue"].put({"reqfuncname": "cancel_order", "ReqID": 2, "order_id": "1_1_1"})
    q["Orderqueue"].put({"reqfuncname": "get_quote", "ReqID": 3})
    q["Orderqueue"].put({"reqfuncname": "cancel_order", "ReqID": 4})
    got = [answer(notify, "ans_order_queue") for _ in range(4)]
    assert got[0] == {1: {"inserted": "rb2410"}, "return": True}
    assert got[1] == {2: "cancelled 1_1_1", "return": True}
    assert got[2][3].startswith("命令错误,未知的方法") and "order_id" in got[3][4]
    assert notify["ans_queue"].empty() and s.orderoperation.is_alive()


@pytest.mark.parametrize("queue, answers", [("Orderqueue", "ans_order_queue"), ("Reqqueue", "ans_queue")])
def test_a_command_without_reqid_is_answered_naming_the_key(owner, queue, answers):
    s, notify, q = owner
    name = "insert_order" if queue == "Orderqueue" else "get_symbol_marginrate"
    q[queue].put({"reqfuncname": name, "InstrumentID": "rb2410"})
    got = answer(notify, answers)
    assert list(got) == [None, "return"] and got[None] == "命令错误,找不到键:'ReqID'"


def test_commands_wait_for_the_login(owner):
    s, notify, q = owner
    s._is_login = False
    q["Reqqueue"].put({"reqfuncname": "get_symbol_marginrate", "ReqID": 1, "InstrumentID": "rb"})
    with pytest.raises(Exception):
        notify["ans_queue"].get(timeout=1.3)
    s._is_login = True
    assert answer(notify)[1]["id"] == "rb"


def test_subscriptions(owner):
    s, notify, q = owner
    sub = q["Subscribequeue"]
    s._UnsubQuote.update({"a", "z"})
    cmd = {"Subscribe": ["a", "b"], "ReqID": 7, "reqfuncname": "get_account"}
    q["Reqqueue"].put(cmd)
    assert sub.get(timeout=5) is cmd
    assert wait_until(lambda: s._UnsubQuote == {"z"})
    s._Quote.update({"a": {}, "held": {}, "c": {}})
    s._DepthMarketData.update({"a": {}, "x": {}})
    s._Position["held"] = {}
    q["Reqqueue"].put({"UnSubscribe": ["a", "held", "nope", "c"], "ReqID": 8})
    assert sub.get(timeout=5) == {"UnSubscribe": ["a", "c"]}
    assert wait_until(lambda: s._UnsubQuote == {"z", "a", "c"})
    assert set(s._Quote) == {"held"} and set(s._DepthMarketData) == {"x"}
    q["Reqqueue"].put({"UnSubscribe": ["held"]})
    q["Reqqueue"].put({"reqfuncname": "get_symbol_marginrate", "ReqID": "after", "InstrumentID": "x"})
    assert list(answer(notify)) == ["after", "return"]
    assert sub.empty()


def test_subscriptions_without_a_channel_are_ignored(make_session, silent_front):
    notify = channels()
    s = make_session(silent_front.addr, cls=Recorder, Notify=notify, Reqqueue=wc.ThreadChan())
    s._is_login = True
    s._Quote["a"] = {}
    s._Reqqueue.put({"UnSubscribe": ["a"]})
    s._Reqqueue.put({"Subscribe": ["b"]})
    s._Reqqueue.put({"reqfuncname": "get_symbol_marginrate", "ReqID": 1, "InstrumentID": "x"})
    assert answer(notify)[1]["id"] == "x"
    assert "a" in s._Quote and s._UnsubQuote == set()


def test_no_command_channels_no_command_workers(make_session, silent_front):
    s = make_session(silent_front.addr, cls=Quiet)
    assert s.reqoperation is None and s.orderoperation is None
    assert not wait_until(lambda: not s._exception_queue.empty(), timeout=1.5)
    assert s.exception.is_alive()


class Raising(Quiet):
    """Methods that raise what a real getter may raise; get_position_ctp cannot be found."""

    def get_position(self, InstrumentID="", block=True, _ctp=None):
        return {"via": "get_position", "id": InstrumentID}

    @property
    def get_position_ctp(self):
        raise AttributeError("'Raising' object has no attribute 'get_position_ctp'")

    def get_quote(self, i):
        raise RuntimeError("quote book broken")

    def get_symbol_order(self, *args):
        return 1 / 0

    def get_symbol_marginrate(self, InstrumentID="", block=False):
        return {"id": InstrumentID}

    def insert_order(self, i):
        raise ValueError("price out of range")


@pytest.fixture
def raising(make_session, silent_front):
    return logged_in(make_session, silent_front, Raising)


@pytest.mark.parametrize("channel, cmd, key, why", [
    ("Reqqueue", {"reqfuncname": "get_position", "ReqID": 9, "InstrumentID": "rb", "_ctp": 1}, 9,
     "get_position_ctp"),
    ("Reqqueue", {"reqfuncname": "get_symbol_marginrate", "ReqID": [9], "InstrumentID": "rb"}, None, "ReqID"),
    ("Reqqueue", {"reqfuncname": "no_such_method", "ReqID": {"a": 1}}, None, "未知的方法"),
    ("Reqqueue", {"reqfuncname": "get_quote", "ReqID": 9, "InstrumentID": "rb"}, 9,
     "RuntimeError: quote book broken"),
    ("Reqqueue", {"reqfuncname": "get_symbol_order", "ReqID": 9, "InstrumentID": "rb", "OrderStatus": "",
                  "CombOffsetFlag": "", "Direction": "", "OrderMemo": ""}, 9, "ZeroDivisionError"),
    ("Reqqueue", {"Subscribe": None, "ReqID": 9}, 9, "合约代码必须是字符串或字符串列表"),
    ("Reqqueue", {"Subscribe": 5}, None, "合约代码必须是字符串或字符串列表"),
    ("Reqqueue", {"Subscribe": ["rb", None]}, None, "合约代码必须是字符串或字符串列表"),
    ("Reqqueue", {"UnSubscribe": None}, None, "合约代码必须是字符串或字符串列表"),
    ("Reqqueue", {"UnSubscribe": [1]}, None, "合约代码必须是字符串或字符串列表"),
    ("Orderqueue", {"reqfuncname": "insert_order", "ReqID": 9, "InstrumentID": "rb"}, 9,
     "ValueError: price out of range"),
    ("Orderqueue", {"reqfuncname": "insert_order", "ReqID": [9], "InstrumentID": "rb"}, None, "ReqID"),
])
def test_a_command_that_raises_is_answered_and_the_workers_go_on(raising, channel, cmd, key, why):
    import copy
    s, notify, q = raising
    before = copy.deepcopy(cmd)
    answers = "ans_order_queue" if channel == "Orderqueue" else "ans_queue"
    q[channel].put(cmd)
    bad = answer(notify, answers)
    assert list(bad) == [key, "return"] and bad["return"] is True
    assert bad[key].startswith("命令错误,") and why in bad[key]
    assert cmd == before  # the caller's message is left as it was
    assert q["Subscribequeue"].empty()
    # both workers still serve the next command
    q["Reqqueue"].put({"reqfuncname": "get_symbol_marginrate", "ReqID": "next", "InstrumentID": "x"})
    assert answer(notify)["next"] == {"id": "x"}
    q["Orderqueue"].put({"reqfuncname": "cancel_order", "ReqID": "gone"})
    assert "gone" in answer(notify, "ans_order_queue")
    assert s.reqoperation.is_alive() and s.orderoperation.is_alive() and s._exception_queue.empty()


class Sending(Quiet):
    """insert_order as a thin stand-in: the order record straight to sendreq."""

    def insert_order(self, i):
        rec = {k: i.get(k) for k in ("InstrumentID", "ExchangeID", "Direction", "HedgeFlag", "Offset", "Volume",
                                     "LimitPrice", "advanced", "OrderMemo")}
        self.sendreq("ReqOrderInsert", rec)
        return rec["order_id"]


@pytest.mark.parametrize("price, advanced", [(3500.0, "fak"), (3500.0, ""), (None, "FOK")])
def test_order_with_an_unusable_price_type_is_answered_as_refused(make_session, silent_front, price, advanced):
    notify = channels()
    orders = wc.ThreadChan()
    s = make_session(silent_front.addr, cls=Sending, Notify=notify, Orderqueue=orders)
    s._is_login = True
    base = {"reqfuncname": "insert_order", "InstrumentID": "rb2410", "ExchangeID": "SHFE", "Direction": "Buy",
            "HedgeFlag": "1", "Offset": "Open", "Volume": 1, "OrderMemo": "m"}
    orders.put(dict(base, ReqID=1, LimitPrice=price, advanced=advanced))
    got = answer(notify, "ans_order_queue")
    assert got[1].startswith("命令错误,执行出错:ValueError: 报单参数错误")
    assert s._sendReqQryqueue_order.empty() and s._OrderRef == 0
    orders.put(dict(base, ReqID=2, LimitPrice=3500.0, advanced="FAK"))
    assert answer(notify, "ans_order_queue") == {2: "vantrel_vantrel_1", "return": True}
    assert not s._sendReqQryqueue_order.empty()


# A stopped session's command channels --------------------------------------------------------

class HeldForLogin(Quiet):
    """Never logs in: the command workers hold what comes until the stop."""

    _login_poll = 0.02


STOPPED = "交易会话已停止,命令未执行"


def command_for(channel, n):
    if channel == "Reqqueue":
        return {"reqfuncname": "get_account", "ReqID": f"c{n}"}
    return {"reqfuncname": "insert_order", "ReqID": f"c{n}", "InstrumentID": "rb"}


def stopped_answers(notify, key):
    """The stopped answers on one answer channel, counted by ReqID."""
    counts = {}
    for a in drain(notify[key]):
        (rid, text), = [(k, v) for k, v in a.items() if k != "return"]
        assert text == STOPPED and a["return"] is True
        counts[rid] = counts.get(rid, 0) + 1
    return counts


@pytest.mark.parametrize("channel, answers_on", [("Reqqueue", "ans_queue"),
                                                 ("Orderqueue", "ans_order_queue")])
@pytest.mark.parametrize("when", ["after the stop", "racing the stop"])
# A dict that looks like a subscription is a command like any other on the order channel.
def test_commands_on_a_stopped_session_are_answered_once(make_session, silent_front, channel,
                                                         answers_on, when):
    notify = channels()
    q = {"Reqqueue": wc.ThreadChan(), "Orderqueue": wc.ThreadChan()}
    s = make_session(silent_front.addr, cls=HeldForLogin, Notify=notify, **q)
    chan = q[channel]
    workers = s.threads + [s.sendreqqry_order, s.reqoperation, s.orderoperation, s.exception]
    workers_ended = threading.Event()
    puts = {"commands": 0, "subscriptions": 0}

    def put_racing():
        # Puts on until the stop has ended every worker, and some more after that.
        after = 0
        while after < 20:
            n = puts["commands"] + puts["subscriptions"]
            if n % 7 == 3:
                chan.put({"Subscribe": ["rb"], "ReqID": f"s{n}"})
                puts["subscriptions"] += 1
            else:
                (chan.put_nowait if n % 2 else chan.put)(command_for(channel, n))
                puts["commands"] += 1
            if n == 30:
                s._exception_queue.put("owner done")
            if workers_ended.is_set():
                after += 1
            time.sleep(0.0005)  # pacing only: the answers are counted after the join

    if when == "racing the stop":
        putter = threading.Thread(target=put_racing)
        putter.start()
        assert wait_until(lambda: not any(t.is_alive() for t in workers), 20)
        workers_ended.set()
        putter.join()
        wanted = {f"c{n}" for n in range(puts["commands"] + puts["subscriptions"]) if n % 7 != 3}
        wanted |= {f"s{n}" for n in range(puts["commands"] + puts["subscriptions"])
                   if n % 7 == 3 and channel == "Orderqueue"}
    else:
        chan.put(command_for(channel, 0))  # held for the login, answered at the stop
        s._exception_queue.put("owner done")
        assert wait_until(lambda: not any(t.is_alive() for t in workers), 20)
        chan.put(command_for(channel, 1))
        chan.put_nowait(command_for(channel, 2))
        chan.put({"Subscribe": ["rb"], "ReqID": "s3"})
        chan.put("exception")  # the stop itself is no command
        chan.put(12345)  # not a dict: answered under None
        wanted = {"c0", "c1", "c2", None} | ({"s3"} if channel == "Orderqueue" else set())
    counts = stopped_answers(notify, answers_on)
    assert counts == dict.fromkeys(wanted, 1)
    assert chan.empty() and not any(t.is_alive() for t in workers)
    other = "ans_order_queue" if answers_on == "ans_queue" else "ans_queue"
    assert notify[other].empty()


def test_a_new_session_reads_the_channel_a_stopped_one_answered(make_session, silent_front):
    first, first_notify, q = logged_in(make_session, silent_front, Recorder)
    first._exception_queue.put("owner done")
    assert wait_until(lambda: not first.reqoperation.is_alive() and not first.orderoperation.is_alive())
    q["Reqqueue"].put({"reqfuncname": "get_symbol_marginrate", "ReqID": 1, "InstrumentID": "a"})
    assert stopped_answers(first_notify, "ans_queue") == {1: 1}
    notify = channels()
    second = make_session(silent_front.addr, cls=Recorder, Notify=notify, **q)
    second._is_login = True
    q["Reqqueue"].put({"reqfuncname": "get_symbol_marginrate", "ReqID": 2, "InstrumentID": "b"})
    assert answer(notify)[2]["id"] == "b"
    q["Orderqueue"].put({"reqfuncname": "cancel_order", "ReqID": 3, "order_id": "1_1_1"})
    assert answer(notify, "ans_order_queue") == {3: "cancelled 1_1_1", "return": True}
    assert first_notify["ans_queue"].empty() and first_notify["ans_order_queue"].empty()
