"""The trader binding against the simulated trading front, through real loopback sockets."""
import inspect
import threading

import pytest

import tarvesk.libs.thosttraderapi as tdapi
from ctp_helpers import REQUEST_FIELDS, TraderClient, client, logged_in  # noqa: F401  (fixtures)


def test_login_chain(sim, client):
    rec = client.rec
    (auth,) = client.ask("ReqAuthenticate", "OnRspAuthenticate", BrokerID=sim.broker_id, UserID=sim.user_id,
                         AppID=sim.app_id, AuthCode=sim.auth_code)
    assert auth[0].UserID == sim.user_id and auth[1].ErrorID == 0 and auth[3] is True
    login = client.login(sim, confirm=False)
    assert (login.FrontID, login.TradingDay, login.BrokerID, login.UserID) == (1, "20250107", "9999", "sim001")
    assert isinstance(login.SessionID, int) and login.SessionID > 0
    assert int(login.MaxOrderRef.strip()) >= 0
    (confirm,) = client.ask("ReqSettlementInfoConfirm", "OnRspSettlementInfoConfirm", BrokerID=sim.broker_id,
                            InvestorID=sim.user_id)
    assert confirm[0].InvestorID == sim.user_id and confirm[1].ErrorID == 0
    assert client.api.GetTradingDay() == "20250107"
    info = tdapi.CThostFtdcFrontInfoField()
    client.api.GetFrontInfo(info)
    assert (info.FrontAddr, info.QryFreq, info.FTDPkgFreq) == (sim.td_front, 100, 100)
    # callbacks come on the binding's own thread, never on the caller's
    assert threading.get_ident() not in rec.threads and len(rec.threads) == 1


@pytest.mark.parametrize("step, members, error_id", [
    ("auth", {"AuthCode": "wrong"}, 63),
    ("auth", {"AppID": "other_app"}, 63),
    ("login", {"Password": "wrong-password"}, 3),
    ("login", {"UserID": "nobody"}, 3),
    ("login-unauthenticated", {}, 62),
])
def test_wrong_credentials_are_refused(sim, client, step, members, error_id):
    auth = dict(BrokerID=sim.broker_id, UserID=sim.user_id, AppID=sim.app_id, AuthCode=sim.auth_code)
    login = dict(BrokerID=sim.broker_id, UserID=sim.user_id, Password=sim.password)
    if step == "auth":
        (rsp,) = client.ask("ReqAuthenticate", "OnRspAuthenticate", **{**auth, **members})
    else:
        if step == "login":
            client.ask("ReqAuthenticate", "OnRspAuthenticate", **auth)
        (rsp,) = client.ask("ReqUserLogin", "OnRspUserLogin", **{**login, **members})
        assert rsp[0] is None
    assert rsp[1].ErrorID == error_id and rsp[1].ErrorMsg.startswith("CTP:")
    # still not logged in: a query is refused
    (q,) = client.ask("ReqQryTradingAccount", "OnRspQryTradingAccount")
    assert q[0] is None and q[1].ErrorID == 4
    # the front keeps no secret in what it reports back
    seen = repr(sim.requests())
    assert "Password" in seen or "AuthCode" in seen
    for secret in (sim.password, sim.auth_code, "wrong-password", "wrong"):
        assert secret not in seen


# single lots, plus the carried spread margined once on its dearer leg
SUM_MARGIN = 3300 * 10 * 3 * 0.07 + 74000 * 5 * 0.08 + 5900 * 10 * 2 * 0.07 + max(2950 * 10 * 0.07, 2985 * 10 * 0.08)


@pytest.mark.parametrize("request_name, callback, members, check", [
    ("ReqQryInstrument", "OnRspQryInstrument", {},
     lambda rs: len(rs) == 13 and rs[0].InstrumentID == "rb2505" and rs[-1].ProductClass == "3"),
    ("ReqQryInstrument", "OnRspQryInstrument", {"InstrumentID": "m2505-C-3000"},
     lambda rs: [(r.UnderlyingInstrID, r.StrikePrice, r.OptionsType) for r in rs] == [("m2505", 3000.0, "1")]),
    ("ReqQryInstrument", "OnRspQryInstrument", {"ExchangeID": "CZCE"}, lambda rs: [r.InstrumentID for r in rs] == ["SR505"]),
    ("ReqQryClassifiedInstrument", "OnRspQryClassifiedInstrument", {"TradingType": "0", "ClassType": "2"},
     lambda rs: sorted(r.InstrumentID for r in rs) == ["m2505-C-3000", "m2505-C-3100", "m2505-P-3000", "m2505-P-3100"]),
    ("ReqQryClassifiedInstrument", "OnRspQryClassifiedInstrument", {"ClassType": "3", "ExchangeID": "DCE"},
     lambda rs: [r.InstrumentID for r in rs] == ["SP m2505&m2509"]),
    ("ReqQryTradingAccount", "OnRspQryTradingAccount", {},
     lambda rs: len(rs) == 1 and rs[0].Balance == 1000000.0 and abs(rs[0].CurrMargin - SUM_MARGIN) < 1e-6
     and abs(rs[0].Available - (1000000.0 - SUM_MARGIN)) < 1e-6),
    ("ReqQryInvestorPosition", "OnRspQryInvestorPosition", {"InstrumentID": "rb2505"},
     lambda rs: [(r.PosiDirection, r.PositionDate, r.Position, r.YdPosition) for r in rs] == [("2", "2", 3, 3)]),
    ("ReqQryInvestorPositionDetail", "OnRspQryInvestorPositionDetail", {},
     lambda rs: len(rs) == 6 and {r.InstrumentID for r in rs} >= {"rb2505", "m2509", "m2505-C-3000"}),
    ("ReqQryInvestorPositionDetail", "OnRspQryInvestorPositionDetail", {"InstrumentID": "rb2505"},
     lambda rs: [(r.Volume, r.OpenPrice, r.Margin) for r in rs] == [(3, 3290.0, pytest.approx(6930.0))]),
    ("ReqQryInvestorPositionCombineDetail", "OnRspQryInvestorPositionCombineDetail", {"CombInstrumentID": ""},
     lambda rs: [(r.LegID, r.InstrumentID) for r in rs] == [(0, "m2505"), (1, "m2509")]),
    ("ReqQryDepthMarketData", "OnRspQryDepthMarketData", {"InstrumentID": "m2505", "ProductClass": "1"},
     lambda rs: len(rs) == 1 and rs[0].PreSettlementPrice == 2950.0 and rs[0].UpperLimitPrice == 3156.0),
    ("ReqQryOrder", "OnRspQryOrder", {}, lambda rs: rs == [None]),
    ("ReqQryTrade", "OnRspQryTrade", {}, lambda rs: rs == [None]),
    ("ReqQryInstrumentMarginRate", "OnRspQryInstrumentMarginRate", {"InstrumentID": "rb2505", "HedgeFlag": "1"},
     lambda rs: [(r.InstrumentID, r.LongMarginRatioByMoney, r.InvestorID) for r in rs] == [("rb2505", 0.07, "sim001")]),
    ("ReqQryInstrumentMarginRate", "OnRspQryInstrumentMarginRate", {"InstrumentID": "m2509", "HedgeFlag": "1"},
     lambda rs: [r.ShortMarginRatioByMoney for r in rs] == [0.08]),
    ("ReqQryInstrumentMarginRate", "OnRspQryInstrumentMarginRate", {"HedgeFlag": "1"},
     lambda rs: len(rs) == 8 and "rb" in {r.InstrumentID for r in rs}),
    ("ReqQryInstrumentMarginRate", "OnRspQryInstrumentMarginRate", {"InstrumentID": "nosuch"}, lambda rs: rs == [None]),
    ("ReqQryInstrumentMarginRate", "OnRspQryInstrumentMarginRate", {"InstrumentID": "cu", "HedgeFlag": "1"},
     lambda rs: [(r.InstrumentID, r.LongMarginRatioByMoney) for r in rs] == [("cu", 0.08)]),
    ("ReqQryInstrumentCommissionRate", "OnRspQryInstrumentCommissionRate", {"InstrumentID": "IF"},
     lambda rs: [(r.InstrumentID, r.CloseTodayRatioByMoney) for r in rs] == [("IF", 0.000345)]),
    ("ReqQryInstrumentCommissionRate", "OnRspQryInstrumentCommissionRate", {},
     lambda rs: len(rs) == 7 and all(r.BrokerID == "9999" for r in rs)),
    ("ReqQryInstrumentCommissionRate", "OnRspQryInstrumentCommissionRate", {"InstrumentID": "m2505"},
     lambda rs: [(r.InstrumentID, r.OpenRatioByVolume) for r in rs] == [("m", 1.5)]),
    ("ReqQryOptionInstrTradeCost", "OnRspQryOptionInstrTradeCost",
     {"InstrumentID": "m2505-C-3000", "HedgeFlag": "1", "InputPrice": 50.0, "UnderlyingPrice": 2950.0},
     lambda rs: [(r.InstrumentID, r.Royalty, r.FixedMargin, r.MiniMargin) for r in rs]
     == [("m2505-C-3000", 500.0, 1600.0, 1100.0)]),
    ("ReqQryOptionInstrCommRate", "OnRspQryOptionInstrCommRate", {"InstrumentID": "m2505-P-3100"},
     lambda rs: [(r.InstrumentID, r.OpenRatioByVolume, r.StrikeRatioByVolume) for r in rs] == [("m_o", 0.6, 1.0)]),
    ("ReqQryBrokerTradingParams", "OnRspQryBrokerTradingParams", {"CurrencyID": "CNY"},
     lambda rs: [(r.MarginPriceType, r.Algorithm, r.CurrencyID) for r in rs] == [("4", "1", "CNY")]),
    ("ReqQryCombLeg", "OnRspQryCombLeg", {"LegInstrumentID": "m2509"},
     lambda rs: [(r.CombInstrumentID, r.LegID, r.Direction) for r in rs] == [("SP m2505&m2509", 1, "1")]),
    ("ReqQrySettlementInfo", "OnRspQrySettlementInfo", {},
     lambda rs: "".join(r.Content for r in rs).startswith("模拟结算单")),
])
def test_query_answers(sim, logged_in, request_name, callback, members, check):
    base = {"BrokerID": sim.broker_id, "InvestorID": sim.user_id}
    fields = getattr(tdapi, REQUEST_FIELDS[request_name])._fields
    members = {**{k: v for k, v in base.items() if k in fields}, **members}
    answer = logged_in.ask(request_name, callback, **members)
    # every callback echoes the request id; only the last carries bIsLast
    assert [a[3] for a in answer] == [False] * (len(answer) - 1) + [True]
    assert all(a[1] is None or a[1].ErrorID == 0 for a in answer)
    records = [a[0] for a in answer]
    assert check(records), records


def test_records_stay_valid_and_fast_path_matches_attributes(logged_in):
    (rsp,) = logged_in.ask("ReqQryInvestorPositionDetail", "OnRspQryInvestorPositionDetail", InstrumentID="rb2505")
    rec = rsp[0]
    fields = type(rec)._fields
    assert list(fields) == sorted(fields) and fields.index("ExchMargin") < fields.index("ExchangeID")
    d = rec._asdict()
    assert list(d) == list(fields)
    # the generic path a caller uses for another binding gives the same mapping
    generic = {k: v for k, v in inspect.getmembers(rec) if k[:1].isupper()}
    assert d == generic and list(generic) == list(d)
    assert d["Volume"] == 3 and isinstance(d["Volume"], int) and isinstance(d["OpenPrice"], float)
    assert d["Direction"] == "0" and d["TradeID"] == "      100011"
    d["Volume"] = 99  # a new dict each time, not a view
    assert rec.Volume == 3 and rec._asdict() is not d


@pytest.mark.parametrize("texts", [["rb2505", "rb2505", "rb2509", "rb250", ""], ["中文", "中文", "ab", "中"]])
def test_asdict_text_follows_each_record(texts):
    """Texts are shared between records only when equal: each dict shows its own record's value."""
    recs = []
    for t in texts:
        r = tdapi.CThostFtdcInstrumentField()
        r.InstrumentID = t
        recs.append(r)
    assert [r._asdict()["InstrumentID"] for r in recs] == texts
    assert [r._asdict()["InstrumentID"] for r in reversed(recs)] == texts[::-1]


def test_requests_before_login_and_unknown_requests(sim, client):
    (rsp,) = client.ask("ReqQryInstrument", "OnRspQryInstrument")
    assert rsp[0] is None and rsp[1].ErrorID == 4
    client.login(sim)
    # an order field without direction or offset is refused, never a silent success
    (rsp,) = client.ask("ReqOrderInsert", "OnRspOrderInsert", InstrumentID="rb2505", VolumeTotalOriginal=1)
    assert rsp[1].ErrorID == 15 and rsp[0].InstrumentID == "rb2505"


def test_request_while_disconnected_returns_minus_one(sim, tmp_path):
    with TraderClient(sim.td_front, tmp_path, connect=False) as c:
        rc, _ = c.request("ReqQryInstrument")
        assert rc == -1
        sim.refuse_connections(True)
        c.api.Init()
        rc, _ = c.request("ReqQryTradingAccount")
        assert rc == -1
        assert c.rec.of("OnFrontConnected") == []
        sim.refuse_connections(False)
        c.rec.wait("OnFrontConnected", timeout=5)
        rc, _ = c.request("ReqQryInstrument")
        assert rc == 0


@pytest.mark.parametrize("reason", [0x1001, 0x2003])
def test_drop_then_reconnect_and_login_again(sim, logged_in, reason):
    rec = logged_in.rec
    sim.drop_connections(reason)
    (args,) = rec.wait("OnFrontDisconnected")
    assert args == (reason,)
    assert logged_in.request("ReqQryInstrument")[0] == -1
    rec.wait("OnFrontConnected", count=2, timeout=5)
    names = [n for n, _ in rec.events]
    assert names.index("OnFrontDisconnected") < len(names) - 1 - names[::-1].index("OnFrontConnected")
    login = logged_in.login(sim)
    assert login.SessionID > rec.of("OnRspUserLogin")[0][0].SessionID


def test_delayed_and_failed_answers(sim, logged_in):
    import time
    sim.delay_next("ReqQryTradingAccount", 0.4)
    t0 = time.monotonic()
    (rsp,) = logged_in.ask("ReqQryTradingAccount", "OnRspQryTradingAccount")
    assert time.monotonic() - t0 >= 0.35 and rsp[0].Balance == 1000000.0
    sim.fail_next("ReqQryInstrument", 1234, "CTP:模拟失败")
    (rsp,) = logged_in.ask("ReqQryInstrument", "OnRspQryInstrument")
    assert rsp[0] is None and (rsp[1].ErrorID, rsp[1].ErrorMsg) == (1234, "CTP:模拟失败")
    # one-shot: the next one is answered normally
    assert len(logged_in.ask("ReqQryInstrument", "OnRspQryInstrument")) == 13


@pytest.mark.parametrize("limits, delay, expected", [
    ({"qry_freq": 2, "max_pending": 0}, False, [0, 0, -3]),   # more queries within a second than allowed
    ({"qry_freq": 0, "max_pending": 1}, True, [0, -2, -2]),   # one unanswered query is the most allowed
])
def test_flow_limits(sim, tmp_path, limits, delay, expected):
    sim.set_flow_limits(**limits)
    with TraderClient(sim.td_front, tmp_path) as c:
        c.login(sim)
        if delay:
            sim.delay_next("ReqQryInstrument", 0.5)
        assert [c.request("ReqQryInstrument")[0] for _ in range(3)] == expected
        # orders are not counted as queries
        assert c.request("ReqOrderAction", OrderSysID="x", ExchangeID="SHFE")[0] == 0


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_callback_exception_does_not_stop_delivery(sim, logged_in, monkeypatch):
    seen = []

    def boom(self, rec, info, rid, last):
        seen.append(rec.InstrumentID)
        raise RuntimeError("strategy bug")

    monkeypatch.setattr(type(logged_in.spi), "OnRspQryInstrument", boom)
    rc, _ = logged_in.request("ReqQryInstrument")
    assert rc == 0
    import time
    deadline = time.monotonic() + 5
    while len(seen) < 13 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert len(seen) == 13
    (rsp,) = logged_in.ask("ReqQryTradingAccount", "OnRspQryTradingAccount")
    assert rsp[0] is not None


def test_spi_base_and_api_surface(tmp_path):
    spi = tdapi.CThostFtdcTraderSpi()  # every callback is a no-op
    assert spi.OnRspQryInstrument(None, None, 1, True) is None
    assert spi.OnFrontDisconnected(0x1001) is None
    api = tdapi.CThostFtdcTraderApi.CreateFtdcTraderApi(str(tmp_path) + "/", False)
    assert tdapi.CThostFtdcTraderApi.GetApiVersion() == api.GetApiVersion() != ""
    assert api.Join() == 0  # never started: returns at once
    with pytest.raises(ValueError):
        api.RegisterFront("127.0.0.1:1234")
    api.Release()
    api.Release()
    assert api.Join() == 0


@pytest.mark.parametrize("member, value, error", [
    ("InstrumentID", 5, TypeError),
    ("VolumeTotalOriginal", "5", TypeError),
    ("Direction", "01", ValueError),
    ("NoSuchMember", 1, AttributeError),
])
def test_field_rejects_bad_values(member, value, error):
    f = tdapi.CThostFtdcInputOrderField()
    with pytest.raises(error):
        setattr(f, member, value)


def test_constants_carry_ctp_codes():
    expected = {"THOST_FTDC_D_Buy": "0", "THOST_FTDC_OF_CloseYesterday": "4", "THOST_FTDC_OPT_AnyPrice": "1",
                "THOST_FTDC_OPT_LimitPrice": "2", "THOST_FTDC_TC_IOC": "1", "THOST_FTDC_TC_GFD": "3",
                "THOST_FTDC_VC_AV": "1", "THOST_FTDC_VC_CV": "3", "THOST_FTDC_CC_Immediately": "1",
                "THOST_FTDC_FCC_NotForceClose": "0", "THOST_FTDC_AF_Delete": "0", "THOST_FTDC_HF_Speculation": "1",
                "THOST_FTDC_OF_Close": "1", "THOST_FTDC_ACTP_Exec": "1", "THOST_FTDC_PD_Long": "2",
                "THOST_FTDC_EOCF_AutoClose": "0", "THOST_FTDC_OST_Canceled": "5", "THOST_FTDC_OST_Unknown": "a",
                "THOST_TERT_RESTART": 0, "THOST_TERT_RESUME": 1, "THOST_TERT_QUICK": 2, "THOST_TERT_NONE": 3}
    assert {k: getattr(tdapi, k) for k in expected} == expected


def test_front_drops_a_peer_that_sends_garbage(sim, logged_in):
    import socket
    with socket.create_connection(("127.0.0.1", sim.td_port), timeout=2) as s:
        s.recv(4096)  # the greeting
        s.sendall(b"\xff\xff\xff\xffnot a frame")
        s.settimeout(2)
        rest = b""
        while chunk := s.recv(4096):
            rest += chunk
    # the well-behaved session is not disturbed
    assert len(logged_in.ask("ReqQryInstrument", "OnRspQryInstrument", ExchangeID="SHFE")) == 2


def test_release_from_inside_a_callback(sim, tmp_path, monkeypatch):
    c = TraderClient(sim.td_front, tmp_path, connect=False)
    released = threading.Event()

    def on_connected(self):
        c.api.Release()
        c.api.Join()  # on the callback thread: returns instead of waiting for itself
        released.set()

    monkeypatch.setattr(type(c.spi), "OnFrontConnected", on_connected)
    c.api.Init()
    assert released.wait(5)
    assert c.request("ReqQryInstrument")[0] == -1
    c.api.Join()


def test_interpreter_exit_with_a_live_api(sim):
    import subprocess
    import sys
    code = (
        "import tarvesk.libs.thosttraderapi as td, time\n"
        "class S(td.CThostFtdcTraderSpi):\n"
        "    def OnFrontConnected(self): print('up', flush=True)\n"
        "api = td.CThostFtdcTraderApi.CreateFtdcTraderApi('')\n"
        "s = S(); api.RegisterSpi(s); api.RegisterFront(%r); api.Init()\n"
        "time.sleep(0.3)\n" % sim.td_front)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=20)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "up"


def test_repr_masks_secrets_but_the_record_keeps_them():
    f = tdapi.CThostFtdcReqUserLoginField()
    f.UserID, f.Password = "sim001", "top-secret"
    a = tdapi.CThostFtdcReqAuthenticateField()
    a.AuthCode = "code-123"
    assert "top-secret" not in repr(f) and "sim001" in repr(f) and "code-123" not in repr(a)
    assert f.Password == "top-secret" and f._asdict()["Password"] == "top-secret"
