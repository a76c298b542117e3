"""The module tables: exact contents and order."""
import json
import os
import re
import subprocess
import sys

import pytest

IPV4 = r"(?:\d{1,3}\.){3}\d{1,3}"


def test_code_tables(vantrel):
    assert list(vantrel.disconnectedreason.items()) == [
        (4097, "网络读失败"),
        (4098, "网络写失败"),
        (8193, "接收心跳超时"),
        (8194, "发送心跳失败"),
        (8195, "收到错误报文"),
    ]
    assert "4097" not in vantrel.disconnectedreason
    assert list(vantrel.HedgeFlag.items()) == [("speculation", "1"), ("arbitrage", "2"), ("hedge", "3")]
    assert list(vantrel.error.items()) == [
        (0, "发送成功"),
        (-1, "网络连接失败"),
        (-2, "未处理请求超过许可数"),
        (-3, "表示每秒发送请求数超过许可数"),
    ]
    assert vantrel.error.get(-4, "未知错误") == "未知错误"


def test_hedge_codes_match_the_binding(vantrel):
    td = vantrel.tdapi
    if not hasattr(td, "THOST_FTDC_HF_Speculation"):
        pytest.skip("the binding in use carries no hedge-flag constants")
    assert vantrel.HedgeFlag["speculation"] == td.THOST_FTDC_HF_Speculation


ENV_PORTS = {"7x24": (10130, 10131), "电信1": (10201, 10211), "电信2": (10202, 10212), "移动": (10203, 10213)}


def test_envs(vantrel):
    envs = vantrel.envs
    assert list(envs) == ["7x24", "电信1", "电信2", "移动"]
    hosts = {}
    for name, (td_port, md_port) in ENV_PORTS.items():
        e = envs[name]
        assert list(e) == ["td", "md", "user_id", "password", "broker_id", "authcode", "appid", "user_product_info"]
        td = re.fullmatch(rf"tcp://({IPV4}):{td_port}", e["td"])
        md = re.fullmatch(rf"tcp://({IPV4}):{md_port}", e["md"])
        assert td and md and td.group(1) == md.group(1)
        hosts[name] = td.group(1)
        assert (e["user_id"], e["password"], e["user_product_info"]) == ("", "", "")
        assert (e["broker_id"], e["authcode"], e["appid"]) == ("9999", "7391846205173928", "simnow_client_test")
    assert hosts["7x24"] == hosts["电信1"] == hosts["电信2"] != hosts["移动"]


def _hosts(addresses, port):
    out = []
    for a in addresses:
        m = re.fullmatch(rf"tcp://({IPV4}):{port}", a)
        assert m, a
        out.append(m.group(1))
    return out


def test_broker_groups(vantrel):
    groups = vantrel.BrokerID_Account
    assert list(groups) == ["L岚川期货_仿真", "L岚川期货_主席", "C澄岳期货_主席"]
    for key, g in groups.items():
        assert re.fullmatch(r"[A-Z].+期货_(仿真|主席)", key)
        assert list(g) == ["BrokerID", "AuthCode", "TradeFrontAddr", "MdFrontAddr"]
        assert re.fullmatch(r"\d{4}", g["BrokerID"])
        assert re.fullmatch(r"[A-Z0-9]{16}", g["AuthCode"])
    assert [g["AuthCode"] for g in groups.values()] == ["19840307QWPX5813", "TY8HWRRM39XCVP6J", "RWQEPLX84MVKY27C"]

    sim = groups["L岚川期货_仿真"]
    assert _hosts(sim["TradeFrontAddr"], 33205) == _hosts(sim["MdFrontAddr"], 33213)
    assert len(sim["TradeFrontAddr"]) == 1

    main = groups["L岚川期货_主席"]
    td = _hosts(main["TradeFrontAddr"], 42205)
    assert len(td) == 16 and len(set(td)) == 16
    assert _hosts(main["MdFrontAddr"], 42213) == td

    other = groups["C澄岳期货_主席"]
    td = _hosts(other["TradeFrontAddr"], 41207)
    assert len(td) == 8 and len(set(td)) == 8
    assert _hosts(other["MdFrontAddr"], 41215) == td[:7]


def test_a_bare_broker_id_is_not_a_group_key(vantrel):
    for g in vantrel.BrokerID_Account.values():
        assert g["BrokerID"] not in vantrel.BrokerID_Account


def _import_with_authcodes(setting):
    env = {**os.environ, "PYTHONIOENCODING": "utf-8", "TARVESK_AUTHCODES": setting}
    code = (
        "import json, tarvesk.libs.vantrel as v\n"
        "print('RESULT ' + json.dumps({'envs': {k: e['authcode'] for k, e in v.envs.items()},"
        " 'groups': {k: g['AuthCode'] for k, g in v.BrokerID_Account.items()}}))\n"
    )
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)


def test_auth_codes_come_from_the_setting_when_given(vantrel):
    group = next(iter(vantrel.BrokerID_Account))
    env_name = next(iter(vantrel.envs))
    proc = _import_with_authcodes(json.dumps({group: "CODE-FROM-SETTING", env_name: "ENV-CODE"}))
    line = [ln for ln in proc.stdout.splitlines() if ln.startswith("RESULT ")]
    assert line, proc.stderr
    out = json.loads(line[-1][len("RESULT "):])
    assert out["groups"][group] == "CODE-FROM-SETTING"
    assert out["envs"][env_name] == "ENV-CODE"
    # Untouched entries keep their defaults.
    for other, code in out["groups"].items():
        if other != group:
            assert code == vantrel.BrokerID_Account[other]["AuthCode"]


@pytest.mark.parametrize(
    "setting, message",
    [
        ("{not json", "not valid JSON"),
        ("[1, 2]", "must be a JSON object"),
        ('{"no such group": "x"}', "unknown group: no such group"),
        ('{"7x24": 5}', "every code must be a string"),
    ],
)
def test_bad_auth_code_setting_is_a_clear_import_error(setting, message):
    proc = _import_with_authcodes(setting)
    assert proc.returncode != 0
    assert message in proc.stderr
