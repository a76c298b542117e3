"""Constructor arguments of both live sessions are checked before anything is made."""
import os

import pytest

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
