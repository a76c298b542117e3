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
