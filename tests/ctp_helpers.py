"""Helpers for tests that drive the binding against the simulated fronts: a recording callback object, the
login steps and the client fixtures (a test module imports the fixtures it uses)."""
from __future__ import annotations

import threading
import time

import pytest

import tarvesk.libs.thostmduserapi as mdapi
import tarvesk.libs.thosttraderapi as tdapi


class Recorder:
    """Keeps every callback as (name, args) in arrival order; tests wait for the ones they need."""

    def __init__(self):
        self.events: list[tuple[str, tuple]] = []
        self.cv = threading.Condition()
        self.threads: set[int] = set()

    def record(self, name, *args):
        with self.cv:
            self.threads.add(threading.get_ident())
            self.events.append((name, args))
            self.cv.notify_all()

    def of(self, name):
        with self.cv:
            return [args for n, args in self.events if n == name]

    def wait(self, name, count=1, timeout=5.0, where=None):
        """Waits until `count` callbacks of `name` (that satisfy `where(args)`) have come; returns their args."""
        deadline = time.monotonic() + timeout
        with self.cv:
            while True:
                got = [args for n, args in self.events if n == name and (where is None or where(args))]
                if len(got) >= count:
                    return got
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"waited {timeout}s for {count} x {name}, got {len(got)}; "
                                         f"seen: {[n for n, _ in self.events][-20:]}")
                self.cv.wait(left)

    def answer(self, name, request_id, timeout=5.0):
        """All callbacks of one answer (same request id) up to the one with bIsLast true."""
        got = self.wait(name, timeout=timeout, where=lambda a: a[2] == request_id and a[3])
        assert len(got) == 1
        return [a for a in self.of(name) if a[2] == request_id]


def _spi_class(base):
    ns = {}
    for name in dir(base):
        if name.startswith("On"):
            ns[name] = (lambda n: lambda self, *args: self.rec.record(n, *args))(name)
    ns["__init__"] = lambda self, rec: setattr(self, "rec", rec)
    return type("Recording" + base.__name__, (base,), ns)


RecordingTraderSpi = _spi_class(tdapi.CThostFtdcTraderSpi)
RecordingMdSpi = _spi_class(mdapi.CThostFtdcMdSpi)


class _Client:
    """An API object with a recording callback object, registered with the given front; with `connect` it is
    started and connected. Usable as a context manager that releases it."""

    def __init__(self, api, spi_class, front, connect):
        self.rec = Recorder()
        self.spi = spi_class(self.rec)
        self.api = api
        self.api.RegisterSpi(self.spi)
        self.api.RegisterFront(front)
        self.connect = connect

    def start(self):
        if self.connect:
            self.api.Init()
            self.rec.wait("OnFrontConnected")

    def close(self):
        self.api.Release()
        self.api.Join()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class TraderClient(_Client):
    """A trader API object with a recording callback object, connected to the given front."""

    def __init__(self, front, tmp_path, connect=True):
        super().__init__(tdapi.CThostFtdcTraderApi.CreateFtdcTraderApi(str(tmp_path) + "/"), RecordingTraderSpi,
                         front, connect)
        self.api.SubscribePrivateTopic(tdapi.THOST_TERT_QUICK)
        self.api.SubscribePublicTopic(tdapi.THOST_TERT_QUICK)
        self.next_id = 0
        self.start()

    def rid(self):
        self.next_id += 1
        return self.next_id

    def request(self, name, **members):
        """Builds the request's field from members, sends it and returns (return code, request id)."""
        field_cls = getattr(tdapi, REQUEST_FIELDS[name])
        field = field_cls()
        for key, value in members.items():
            setattr(field, key, value)
        rid = self.rid()
        return getattr(self.api, name)(field, rid), rid

    def ask(self, name, callback, **members):
        rc, rid = self.request(name, **members)
        assert rc == 0, f"{name} returned {rc}"
        return self.rec.answer(callback, rid)

    def login(self, sim, confirm=True):
        self.ask("ReqAuthenticate", "OnRspAuthenticate", BrokerID=sim.broker_id, UserID=sim.user_id,
                 AppID=sim.app_id, AuthCode=sim.auth_code)
        (rsp,) = self.ask("ReqUserLogin", "OnRspUserLogin", BrokerID=sim.broker_id, UserID=sim.user_id,
                          Password=sim.password)
        assert rsp[1].ErrorID == 0, rsp[1].ErrorMsg
        if confirm:
            self.ask("ReqSettlementInfoConfirm", "OnRspSettlementInfoConfirm", BrokerID=sim.broker_id,
                     InvestorID=sim.user_id)
        return rsp[0]


class MdClient(_Client):
    def __init__(self, front, tmp_path, connect=True):
        super().__init__(mdapi.CThostFtdcMdApi.CreateFtdcMdApi(str(tmp_path) + "/md_", False, False), RecordingMdSpi,
                         front, connect)
        self.start()

    def login(self, sim, user=None, password=None):
        f = mdapi.CThostFtdcReqUserLoginField()
        f.BrokerID = sim.broker_id
        f.UserID = sim.user_id if user is None else user
        f.Password = sim.password if password is None else password
        assert self.api.ReqUserLogin(f, 1) == 0
        return self.rec.wait("OnRspUserLogin")[-1]

    def subscribe(self, *ids):
        assert self.api.SubscribeMarketData([i.encode() for i in ids], len(ids)) == 0


@pytest.fixture
def client(sim, tmp_path):
    """A trader client connected to the simulated trading front, not logged in."""
    with TraderClient(sim.td_front, tmp_path) as c:
        yield c


@pytest.fixture
def logged_in(sim, client):
    client.login(sim)
    return client


@pytest.fixture
def md(sim, tmp_path):
    """A market-data client connected to the simulated market-data front, not logged in."""
    with MdClient(sim.md_front, tmp_path) as c:
        yield c


@pytest.fixture
def md_in(sim, md):
    (rsp, info, rid, last) = md.login(sim)
    assert info.ErrorID == 0 and rsp.TradingDay == "20250107" and last
    return md


REQUEST_FIELDS = {
    "ReqAuthenticate": "CThostFtdcReqAuthenticateField",
    "ReqUserLogin": "CThostFtdcReqUserLoginField",
    "ReqUserLogout": "CThostFtdcUserLogoutField",
    "ReqQrySettlementInfo": "CThostFtdcQrySettlementInfoField",
    "ReqSettlementInfoConfirm": "CThostFtdcSettlementInfoConfirmField",
    "ReqQryInstrument": "CThostFtdcQryInstrumentField",
    "ReqQryClassifiedInstrument": "CThostFtdcQryClassifiedInstrumentField",
    "ReqQryTradingAccount": "CThostFtdcQryTradingAccountField",
    "ReqQryInvestorPosition": "CThostFtdcQryInvestorPositionField",
    "ReqQryInvestorPositionDetail": "CThostFtdcQryInvestorPositionDetailField",
    "ReqQryInvestorPositionCombineDetail": "CThostFtdcQryInvestorPositionCombineDetailField",
    "ReqQryDepthMarketData": "CThostFtdcQryDepthMarketDataField",
    "ReqQryOrder": "CThostFtdcQryOrderField",
    "ReqQryTrade": "CThostFtdcQryTradeField",
    "ReqOrderInsert": "CThostFtdcInputOrderField",
    "ReqOrderAction": "CThostFtdcInputOrderActionField",
    "ReqQryInstrumentMarginRate": "CThostFtdcQryInstrumentMarginRateField",
    "ReqQryInstrumentCommissionRate": "CThostFtdcQryInstrumentCommissionRateField",
    "ReqQryBrokerTradingParams": "CThostFtdcQryBrokerTradingParamsField",
    "ReqQryOptionInstrTradeCost": "CThostFtdcQryOptionInstrTradeCostField",
    "ReqQryOptionInstrCommRate": "CThostFtdcQryOptionInstrCommRateField",
    "ReqCombActionInsert": "CThostFtdcInputCombActionField",
    "ReqQryCombLeg": "CThostFtdcQryCombLegField",
    "ReqExecOrderInsert": "CThostFtdcInputExecOrderField",
}
