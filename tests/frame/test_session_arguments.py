"""Constructor arguments of both live sessions are checked before anything is made."""
import asyncio
import os
import re
import threading
from types import SimpleNamespace

import pytest

from helpers import AwaitablePut

SESSIONS = [("TraderApi", "TradeFrontAddr"), ("MdApi", "MdFrontAddr")]
FRONT = "tcp://127.0.0.1:1"  # never reached: every case fails before the front is tried


def build(vantrel, cls, front_name, tmp_path, **over):
    args = {"BrokerID": "9999", "UserID": "u1", "Password": "pw", "AppID": "app", "AuthCode": "ac",
            front_name: FRONT, "s": "", "flowfile": str(tmp_path)}
    args.update(over)
    return getattr(vantrel, cls)(**args)


@pytest.mark.parametrize("cls, front_name", SESSIONS)
@pytest.mark.parametrize("arg, value, error", [
    ("BrokerID", 9999, TypeError),
    ("UserID", 101, TypeError),
    ("Password", 123456, TypeError),
    ("AppID", 1, TypeError),
    ("AuthCode", 123, TypeError),
    ("front", 5, TypeError),
    ("front", ["tcp://127.0.0.1:1", 2], TypeError),
    ("flowfile", 3, TypeError),
    ("BrokerID", "a/b", ValueError),
    ("BrokerID", "a\\b", ValueError),
    ("BrokerID", "..", ValueError),
    ("BrokerID", "99\x0099", ValueError),
    ("UserID", "../u1", ValueError),
    ("UserID", "..", ValueError),
    ("UserID", "u\x001", ValueError),
    ("s", "x/y", ValueError),
    ("s", "..", ValueError),
    ("s", "x\\y", ValueError),
    ("s", "x\x00", ValueError),
    ("flowfile", "base\x00/elsewhere", ValueError),
])
def test_bad_argument_is_named_and_nothing_is_made(vantrel, tmp_path, capsys, cls, front_name, arg, value, error):
    name = front_name if arg == "front" else arg
    with pytest.raises(error, match=f"参数 {name} "):
        build(vantrel, cls, front_name, tmp_path, **{name: value})
    assert os.listdir(tmp_path) == []
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("cls, front_name", SESSIONS)
@pytest.mark.parametrize("front", ["", []])
def test_empty_front_outside_the_broker_groups_is_refused(vantrel, tmp_path, cls, front_name, front):
    assert "nogroup" not in vantrel.BrokerID_Account
    with pytest.raises(ValueError, match=f"参数 {front_name} 为空") as err:
        build(vantrel, cls, front_name, tmp_path, BrokerID="nogroup", **{front_name: front})
    assert "'nogroup'" in str(err.value)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("folder, suffix", [("logs\x00/other", ""), ("logs", "\x00x")])
def test_log_folder_or_suffix_with_a_nul_is_refused(vantrel, tmp_path, folder, suffix):
    with pytest.raises(ValueError, match="NUL"):
        vantrel.logs_txt("line", str(tmp_path / folder), False, suffix)
    assert os.listdir(tmp_path) == []


class Putter:
    def put(self, item):
        pass


class Getter:
    def get(self, timeout=None):
        return None


TRADER_RATES = {"Session": 6, "ReqQry": 1, "OrderInsert": 6, "OrderAction": 6}


@pytest.mark.parametrize("cls, front_name, arg, value, error", [
    ("TraderApi", "TradeFrontAddr", "Reqqueue", "x", TypeError),
    ("TraderApi", "TradeFrontAddr", "Reqqueue", Putter(), TypeError),      # the worker reads it
    ("TraderApi", "TradeFrontAddr", "Orderqueue", 5, TypeError),
    ("TraderApi", "TradeFrontAddr", "Subscribequeue", Getter(), TypeError),  # the session writes it
    ("TraderApi", "TradeFrontAddr", "quote_queue", Putter(), TypeError),
    ("TraderApi", "TradeFrontAddr", "VTexception_queue", "owner", TypeError),
    ("TraderApi", "TradeFrontAddr", "Notify", ["ans_queue"], TypeError),
    ("TraderApi", "TradeFrontAddr", "Notify", {"ans_queue": "chan"}, TypeError),
    ("TraderApi", "TradeFrontAddr", "Notify", {"ans_queue": Putter(), "rtn_queue": Getter()}, TypeError),
    ("TraderApi", "TradeFrontAddr", "MarketDataqueue", Putter(), TypeError),
    ("TraderApi", "TradeFrontAddr", "MarketDataqueue", [Putter(), 3], TypeError),
    ("TraderApi", "TradeFrontAddr", "_FTDmaxsize", [6, 1], TypeError),
    ("TraderApi", "TradeFrontAddr", "_FTDmaxsize", dict(TRADER_RATES, ReqQry="1"), TypeError),
    ("TraderApi", "TradeFrontAddr", "_FTDmaxsize", dict(TRADER_RATES, ReqQry=True), TypeError),
    ("TraderApi", "TradeFrontAddr", "_FTDmaxsize", dict(TRADER_RATES, OrderInsert=0), ValueError),
    ("TraderApi", "TradeFrontAddr", "_FTDmaxsize", dict(TRADER_RATES, Session=-1), ValueError),
    ("TraderApi", "TradeFrontAddr", "_FTDmaxsize", dict(TRADER_RATES, ReqQry=float("nan")), ValueError),
    ("TraderApi", "TradeFrontAddr", "_FTDmaxsize", {"Session": 6, "ReqQry": 1}, ValueError),
    ("MdApi", "MdFrontAddr", "Subscribequeue", Putter(), TypeError),      # the session reads it
    ("MdApi", "MdFrontAddr", "quote_queue", Getter(), TypeError),         # the session writes it
    ("MdApi", "MdFrontAddr", "Notify", {"ans_queue": 1}, TypeError),
    ("MdApi", "MdFrontAddr", "_FTDmaxsize", {"Session": 6}, ValueError),
    ("MdApi", "MdFrontAddr", "_FTDmaxsize", {"ReqQry": "fast"}, TypeError),
])
def test_channels_and_rate_tables_are_checked_with_the_other_arguments(
        vantrel, tmp_path, capsys, cls, front_name, arg, value, error):
    with pytest.raises(error, match=f"参数 {arg}"):
        build(vantrel, cls, front_name, tmp_path, **{arg: value})
    assert os.listdir(tmp_path) == []
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("cls, front_name, arg, value, named", [
    ("TraderApi", "TradeFrontAddr", "Notify", {"rtn_queue": asyncio.Queue()}, "Notify['rtn_queue']"),
    ("TraderApi", "TradeFrontAddr", "VTexception_queue", asyncio.Queue(), "VTexception_queue"),
    ("TraderApi", "TradeFrontAddr", "MarketDataqueue", [Putter(), asyncio.Queue()], "MarketDataqueue"),
    ("MdApi", "MdFrontAddr", "quote_queue", asyncio.Queue(), "quote_queue"),
    ("MdApi", "MdFrontAddr", "Notify", {"ans_queue": asyncio.Queue(maxsize=5)}, "Notify['ans_queue']"),
])
def test_a_channel_whose_put_is_a_coroutine_function_is_refused_by_name(
        vantrel, tmp_path, capsys, cls, front_name, arg, value, named):
    # Its put only makes a coroutine that the session's threads cannot await: nothing would arrive.
    with pytest.raises(TypeError, match=re.escape(f"参数 {named} 的 put() 是协程函数")):
        build(vantrel, cls, front_name, tmp_path, **{arg: value})
    assert os.listdir(tmp_path) == []
    assert capsys.readouterr().out == ""


def backtest_session(vantrel, cls, tmp_path, **over):
    """A back-test session over a driver with nothing in it, up to its first push (each case
    fails there or before)."""
    drv = SimpleNamespace(symbol_infos={}, balance=1.0, quote_dfs=[])
    if cls == "TraderBackTestApi":
        return vantrel.TraderBackTestApi("", "", "", drv, flowfile=str(tmp_path), **over)
    return vantrel.MdBackTestApi(drv, flowfile=str(tmp_path), **over)


# The back-test twins check the same channels as the live ones, by the same names: the market-data
# twin puts LoginReady on Notify["ans_queue"] before its constructor returns, and the owner would
# wait for it for ever.
@pytest.mark.parametrize("cls, arg, value, named, method", [
    ("MdBackTestApi", "Notify", {"ans_queue": asyncio.Queue()}, "Notify['ans_queue']", "put"),
    ("MdBackTestApi", "Notify", {"ans_queue": Getter()}, "Notify['ans_queue']", None),
    ("MdBackTestApi", "quote_queue", asyncio.Queue(), "quote_queue", "put"),
    ("MdBackTestApi", "Subscribequeue", asyncio.Queue(), "Subscribequeue", "get"),
    ("TraderBackTestApi", "Notify", {"rtn_queue": asyncio.Queue()}, "Notify['rtn_queue']", "put"),
    ("TraderBackTestApi", "VTexception_queue", asyncio.Queue(), "VTexception_queue", "put"),
])
def test_a_back_test_refuses_a_channel_it_cannot_use_by_name(
        vantrel, tmp_path, capsys, cls, arg, value, named, method):
    said = f"参数 {named} 的 {method}() 是协程函数" if method else f"参数 {named} 必须是有 put() 的通道"
    with pytest.raises(TypeError, match=re.escape(said)):
        backtest_session(vantrel, cls, tmp_path, **{arg: value})
    assert os.listdir(tmp_path) == []
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("cls, key", [("MdBackTestApi", "ans_queue"),
                                      ("TraderBackTestApi", "rtn_queue"),    # before the workers
                                      ("TraderBackTestApi", "ans_queue")])   # LoginReady, after them
def test_a_back_test_refuses_a_put_that_returns_a_coroutine(vantrel, tmp_path, cls, key):
    # No look at the channel tells it: the session's first push there, made before the
    # constructor returns, finds it. The coroutine is closed (no "never awaited" warning later),
    # and no thread of the refused session is left running.
    chan = AwaitablePut()
    before = set(threading.enumerate())
    with pytest.raises(TypeError, match=re.escape(f"Notify['{key}'] 的 put() 返回了可等待对象(coroutine)")):
        backtest_session(vantrel, cls, tmp_path, Notify={key: chan})
    assert chan.all_closed()
    left = [t.name for t in threading.enumerate() if t not in before and t.is_alive()]
    assert left == []


def unread_warnings(record):
    return [str(w.message) for w in record if issubclass(w.category, UserWarning)
            and "不会被读取" in str(w.message)]


# (session, what it is given beside its usual arguments, what the one warning names)
UNREAD = [
    ("TraderApi", {"TradeFrontAdr": FRONT}, ["关键字参数 TradeFrontAdr ", "最接近的参数名是 TradeFrontAddr"]),
    ("TraderApi", {"Notify": {"ans_queu": Putter()}}, ["Notify 的键 'ans_queu' ", "最接近的键是 'ans_queue'"]),
    ("TraderApi", {"Notify": {"rtn_queue": Putter(), "zzz": Putter()}}, ["Notify 的键 'zzz' ", "没有相近的键"]),
    ("TraderApi", {"xyzzy": 1}, ["关键字参数 xyzzy ", "没有相近的参数名"]),
    ("MdApi", {"MdFrontAdr": FRONT}, ["关键字参数 MdFrontAdr ", "最接近的参数名是 MdFrontAddr"]),
    ("MdApi", {"Notify": {"ans_queu": Putter()}}, ["Notify 的键 'ans_queu' ", "最接近的键是 'ans_queue'"]),
    ("TraderBackTestApi", {"Notify": {"rtn_queu": Putter()}}, ["Notify 的键 'rtn_queu' ", "最接近的键是 'rtn_queue'"]),
    ("TraderBackTestApi", {"flowfil": "x"}, ["关键字参数 flowfil ", "最接近的参数名是 flowfile"]),
    ("TraderBackTestApi", {"Orderqueue": Putter()}, ["关键字参数 Orderqueue "]),  # Reqqueue carries orders
    ("MdBackTestApi", {"Notify": {"ans_queu": Putter()}}, ["Notify 的键 'ans_queu' ", "最接近的键是 'ans_queue'"]),
    ("MdBackTestApi", {"quote_queu": Putter()}, ["关键字参数 quote_queu ", "最接近的参数名是 quote_queue"]),
    ("MdBackTestApi", {"BrokerID": "9999", "MdFrontAdr": FRONT}, ["关键字参数 MdFrontAdr ", "最接近的参数名是 MdFrontAddr"]),
]


@pytest.mark.parametrize("cls, given, named", UNREAD, ids=[f"{c}-{next(iter(g))}" for c, g, _ in UNREAD])
def test_an_unread_key_is_named_with_the_nearest_read_one(vantrel, tmp_path, cls, given, named):
    # A folder the session refuses: the warning comes before the arguments are checked, and the
    # test makes nothing that has to be stopped.
    if cls in ("TraderApi", "MdApi"):
        front_name = "TradeFrontAddr" if cls == "TraderApi" else "MdFrontAddr"
        call = lambda: build(vantrel, cls, front_name, tmp_path, s="x/y", **given)
    elif cls == "TraderBackTestApi":
        call = lambda: vantrel.TraderBackTestApi("", "", "", object(), s="x/y", flowfile=str(tmp_path), **given)
    else:
        call = lambda: vantrel.MdBackTestApi(object(), s="x/y", flowfile=str(tmp_path), **given)
    with pytest.warns(UserWarning) as record, pytest.raises(ValueError, match="参数 s "):
        call()
    said = unread_warnings(record)
    assert len(said) == 1, said
    assert said[0].startswith(cls + ": ") and all(n in said[0] for n in named), said[0]
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("cls, front_name", SESSIONS)
def test_a_misspelt_front_is_named_before_the_empty_front_is_refused(vantrel, tmp_path, cls, front_name):
    with pytest.warns(UserWarning) as record, pytest.raises(ValueError, match=f"参数 {front_name} 为空"):
        build(vantrel, cls, front_name, tmp_path, BrokerID="nogroup", **{front_name: "",
                                                                         front_name[:-1]: FRONT})
    said = unread_warnings(record)
    assert len(said) == 1 and f"最接近的参数名是 {front_name}" in said[0], said


@pytest.mark.parametrize("cls, front_name", SESSIONS)
def test_read_keys_give_no_warning(vantrel, tmp_path, recwarn, cls, front_name):
    notify = {k: Putter() for k in ("ans_queue", "rtn_queue", "quote_queue", "ans_order_queue")}
    with pytest.raises(ValueError, match="参数 s "):
        build(vantrel, cls, front_name, tmp_path, s="x/y", Notify=notify)
    assert unread_warnings(recwarn) == []
