"""The login chain against the simulated fronts: instrument cache, books after login, look-ups,
answers to waiting callers, refusals, errors mid-chain and a reconnect."""
import copy
import glob
import json
import math
import os
import time

import polars as pl
import pytest

from tarvesk import weftchannel as wc
from tarvesk.libs import vantrel
from tarvesk.simfront import SimFront

from helpers import fast_rates
from session_kit import drain, stop_session, wait_until

DEMO = os.path.join(os.path.dirname(__file__), "..", "..", "..", "data", "sim", "demo.json")


def rich_scenario():
    sc = json.load(open(DEMO, encoding="utf-8"))
    sc["position_details"] += [
        {"InstrumentID": "sc2503", "Direction": "0", "OpenDate": "20250103", "TradeID": "      100002",
         "Volume": 0, "OpenPrice": 560.0},
        {"InstrumentID": "m2505-P-3000", "Direction": "1", "OpenDate": "20250106",
         "TradeID": "      300040", "Volume": 0, "OpenPrice": 90.0},
    ]
    base = {"BrokerID": "9999", "InvestorID": "sim001", "FrontID": 1, "SessionID": 900,
            "CombHedgeFlag": "1", "OrderPriceType": "2", "TimeCondition": "3", "VolumeCondition": "1"}
    sc["orders"] = [
        dict(base, InstrumentID="rb2505", ExchangeID="SHFE", OrderRef="5", OrderSysID="      1001",
             OrderStatus="0", Direction="0", CombOffsetFlag="0", VolumeTotalOriginal=5, VolumeTraded=5,
             LimitPrice=3510.0, OrderMemo="alpha", InsertDate="20250107", InsertTime="09:00:59"),
        dict(base, InstrumentID="cu2503", ExchangeID="SHFE", OrderRef="6", OrderSysID="      1002",
             OrderStatus="3", Direction="1", CombOffsetFlag="1", VolumeTotalOriginal=1, VolumeTraded=0,
             LimitPrice=74500.0, OrderMemo="beta", InsertDate="20250107", InsertTime="09:02:00"),
        dict(base, InstrumentID="SP m2505&m2509", ExchangeID="DCE", OrderRef="7",
             OrderSysID="      1003", OrderStatus="0", Direction="0", CombOffsetFlag="0",
             VolumeTotalOriginal=1, VolumeTraded=1, LimitPrice=-30.0, OrderMemo="",
             InsertDate="20250106", InsertTime="21:00:00"),
    ]
    tb = {"BrokerID": "9999", "InvestorID": "sim001", "TradeType": "0", "HedgeFlag": "1",
          "OffsetFlag": "0"}
    sc["trades"] = [
        dict(tb, InstrumentID="rb2505", ExchangeID="SHFE", OrderSysID="      1001", TradeID="         9",
             Direction="0", Volume=2, Price=3500.0, TradeDate="20250107", TradeTime="09:01:00",
             OrderRef="5"),
        dict(tb, InstrumentID="rb2505", ExchangeID="SHFE", OrderSysID="      1001", TradeID="        10",
             Direction="0", Volume=3, Price=3510.0, TradeDate="20250106", TradeTime="21:00:05",
             OrderRef="5"),
        dict(tb, InstrumentID="m2505", ExchangeID="DCE", OrderSysID="      1003", TradeID="        11",
             Direction="0", Volume=1, Price=2960.0, TradeDate="20250106", TradeTime="21:00:01",
             OrderRef="7"),
        dict(tb, InstrumentID="m2509", ExchangeID="DCE", OrderSysID="      1003", TradeID="        12",
             Direction="1", Volume=1, Price=2990.0, TradeDate="20250106", TradeTime="21:00:01",
             OrderRef="7"),
    ]
    return sc


class Owner:
    def __init__(self):
        self.ans, self.rtn, self.quotes = wc.ThreadChan(), wc.ThreadChan(), wc.ThreadChan()
        self.notify = {"ans_queue": self.ans, "rtn_queue": self.rtn, "quote_queue": wc.ThreadChan(),
                       "ans_order_queue": wc.ThreadChan()}
        self.subs, self.exc = wc.ThreadChan(), wc.ThreadChan()


def start(sim, folder, owner, **kw):
    kw.setdefault("Password", sim.password)
    kw.setdefault("AuthCode", sim.auth_code)
    kw.setdefault("_FTDmaxsize", fast_rates())
    return vantrel.TraderApi(sim.broker_id, sim.user_id, AppID=sim.app_id,
                             TradeFrontAddr=sim.td_front, flowfile=str(folder), Notify=owner.notify,
                             Subscribequeue=owner.subs, quote_queue=owner.quotes,
                             VTexception_queue=owner.exc, **kw)


def log_of(s):
    return "".join(open(p, encoding="utf-8").read() for p in glob.glob(s._logfile + "/*.txt"))


@pytest.fixture(scope="module")
def rich(tmp_path_factory):
    """A session logged in against the rich scenario: (sim, session, owner, stdout-free log)."""
    sim = SimFront(rich_scenario()).start()
    owner = Owner()
    s = start(sim, tmp_path_factory.mktemp("rich"), owner)
    assert owner.ans.get(timeout=30) is True
    yield sim, s, owner
    stop_session(s)
    sim.stop()


# The chain --------------------------------------------------------------------------------------------

def test_chain_order_and_state(rich):
    sim, s, owner = rich
    names = [r["name"] for r in sim.requests(front="td")]
    head = ["ReqAuthenticate", "ReqUserLogin", "ReqSettlementInfoConfirm", "ReqQryInstrument",
            "ReqQryBrokerTradingParams", "ReqQryOrder", "ReqQryTrade", "ReqQryInvestorPosition",
            "ReqQryInvestorPositionCombineDetail", "ReqQryInvestorPositionDetail",
            "ReqQryInstrumentMarginRate", "ReqQryInstrumentCommissionRate", "ReqQryOptionInstrCommRate"]
    assert names[:len(head)] == head and names[-1] == "ReqQryTradingAccount"
    tail = names[len(head):-1]
    assert tail.count("ReqQryDepthMarketData") == 6  # the six held instruments
    assert "ReqQryOptionInstrTradeCost" in tail
    assert (s._is_login, s.progresss, s._FrontID, s._SessionID, s.TradingDay) == (
        True, False, 1, 1001, "20250107")
    assert s._OrderRef == 7 and s._FTDmaxsize["Session"] == 99 and s._FTDmaxsize["ReqQry"] == 99
    # The last line follows LoginReady.
    assert wait_until(lambda: " -初始化完成\n" in log_of(s), 5)
    log = log_of(s)
    for line in (" -身份认证成功\n", " -账户登录成功,等待初始化\n", " -确认结算单成功\n",
                 " -查询委托单成功\n", " -查询成交单成功\n", " -查询账户持仓明细成功\n",
                 " -查询账户组合持仓明细成功\n", " -查询账户资金成功\n", " -初始化完成\n"):
        assert line in log, line
    assert sim.password not in log and sim.auth_code not in log


def test_pushes_to_the_owner(rich):
    sim, s, owner = rich
    pushes = drain(owner.rtn)
    kinds = [next(iter(p)) for p in pushes]
    assert kinds[:3] == ["instruments", "order", "trade"] and kinds[-1] == "account"
    assert pushes[0]["instruments"] == set(s._ProductPropertyDict) and len(pushes[0]["instruments"]) == 13
    assert set(pushes[1]["order"]) == set(s._OrderDict)
    assert pushes[-1]["account"]["float_profit"] == s._AccountDict["float_profit"]
    assert set(owner.subs.get(timeout=1)["Subscribe"]) == {p["InstrumentID"] for p in s._PositionDict.values()}
    assert owner.ans.empty()


def test_books_after_login(rich):
    sim, s, owner = rich
    details = s._PositionDetailDict
    assert "rb2505202501060      1000110" in details and "sc2503202501030      1000020" in details
    assert details["sc2503202501030      1000020"]["Volume"] == 0 and len(details) == 8
    assert s._PositionDetailData["TradeID"].to_list()[0] == "      100002"
    orders = s._OrderDict
    assert set(orders) == {"1_900_5", "1_900_6", "1_900_7"}
    assert all(o["trades_list"] == [] and "trade_price" not in o for o in orders.values())
    trades = s._TradeDict
    assert set(trades) == {"SHFE_      1001_         9", "SHFE_      1001_        10",
                           "DCE_      1003_        11", "DCE_      1003_        12"}
    assert {t["FrontID_SessionID"] for t in trades.values()} == {"1_1001"}
    assert s._TradeData["TradeID"].to_list()[-1] == "         9"
    assert set(s._PositionDict) == {p["InstrumentID"] + p["PosiDirection"] + p["PositionDate"]
                                    for p in sim.book("positions")}
    combos = s._PositionCombineDetailDict
    assert set(combos) == {"           120250106" + "0" + "      300021",
                           "           120250106" + "1" + "      300022"}
    assert s._ComTradeID == 1
    table = s._ProductPropertyDict
    assert table["rb2505"]["LongMarginRatioByMoney"] == 0.07 and table["m2509"]["LongMarginRatioByMoney"] == 0.08
    assert table["m2505-C-3000"]["FixedMargin"] == 1600.0 and table["m2505-C-3000"]["StrikeRatioByVolume"] == 1.0
    assert table["SR505"]["OpenRatioByVolume"] == 3.0 and table["IF2503"]["ins_class"] == "FUTURE"
    snaps = s._DepthMarketData
    assert set(snaps) == {"rb2505", "cu2503", "SR505", "m2505", "m2509", "m2505-C-3000"}
    assert snaps["m2505-C-3000"]["ins_class"] == "CALL" and math.isnan(snaps["rb2505"]["LastPrice"])
    expected = 0.0
    for d in sim.book("position_details"):
        ins = next(i for i in sim.book("instruments") if i["InstrumentID"] == d["InstrumentID"])
        sign = 1 if d["Direction"] == "0" else -1
        expected += d["Volume"] * ins["VolumeMultiple"] * (d["SettlementPrice"] - d["OpenPrice"]) * sign
    assert s._AccountDict["float_profit"] == pytest.approx(expected)
    assert s._AccountDict["static_balance"] == 1_000_000.0 and s._AccountData.height == 1


def test_csv_snapshots(rich):
    sim, s, owner = rich
    read = lambda n: pl.read_csv(os.path.join(s._logfile, n), infer_schema_length=0)
    assert read("positiondetail.csv").height == 8
    assert read("positiondetail.csv")["TradeID"].to_list()[0] == "      100002"
    assert read("order.csv").columns[-1] == "order_id" and read("order.csv").height == 3
    assert read("trade.csv").columns[-2:] == ["trade_id", "FrontID_SessionID"]
    assert read("positions.csv").height == len(s._PositionDict)
    assert read("positioncombine.csv")["LegID"].to_list() == ["0", "1"]
    prop = read("ProductProperty.csv")
    assert prop.columns[-4:] == ["expire_rest_days", "pre_expire_days", "last_day_pre_expire_month",
                                 "ins_class"]
    assert prop.height == 13


def test_lookups_after_login(rich):
    sim, s, owner = rich
    assert [o["order_id"] for o in s.get_symbol_order("", "Alive")] == ["1_900_6"]
    assert [o["order_id"] for o in s.get_symbol_order("", "", "Close", "Sell", "beta")] == ["1_900_6"]
    assert [t["TradeID"] for t in s.get_trade_of_order("1_900_5")] == ["         9", "        10"]
    assert len(s.get_trade_of_order("1_900_7")) == 2
    assert s.get_order_of_trade("SHFE_      1001_        10")["order_id"] == "1_900_5"
    assert [r["order_id"] for r in s.get_symbol_order2("", "Finished")] == ["1_900_5", "1_900_7"]
    assert [r["TradeID"] for r in s.get_symbol_trade2("rb2505")] == ["        10", "         9"]
    assert len(s.get_trade_of_order2("1_900_5")) == 2 and s.get_trade_of_order2("1_900_7") == []
    assert s.get_id_order("", "1_900_6") is s._OrderDict["1_900_6"]


def request(s, name, **rec):
    rec["wait_return"] = True
    s.sendreq(name, rec)
    return rec, s._BackSuccFail.get(timeout=15)


def test_answers_to_waiting_callers(rich):
    sim, s, owner = rich
    rec, outcome = request(s, "ReqQryDepthMarketData", InstrumentID="IF2503")
    assert outcome is True
    quote = s._query_answer(rec["nRequestID"], 5)
    assert quote["InstrumentID"] == "IF2503" and quote["price_decs"] == 1
    assert "IF2503" in s._DepthMarketData
    # the held positions were marked at the login's snapshots meanwhile: those pushes go first
    assert wait_until(lambda: s._quote_queue.empty(), 5)
    time.sleep(0.2)
    drain(owner.rtn)
    rec, outcome = request(s, "ReqQryTradingAccount")
    assert outcome is True and s._query_answer(rec["nRequestID"], 5)["AccountID"] == "sim001"
    assert next(iter(owner.rtn.get(timeout=5))) == "account"


@pytest.mark.parametrize("name, frame, marker", [
    ("ReqQryTradingAccount", "_AccountData", "AccountID"),
    ("ReqQryInvestorPosition", "_PositionData", "PosiDirection"),
])
def test_book_frames_are_built_without_data_lock(rich, monkeypatch, name, frame, marker):
    """Order entries wait for data_lock: an answer's frame (whose build lets the GIL go) is built
    without it, and the frame set is the book as answered."""
    sim, s, owner = rich
    real = pl.DataFrame
    held = []

    def build(data=None, *a, **kw):
        if isinstance(data, list) and data and isinstance(data[0], dict) and marker in data[0]:
            held.append(s.data_lock._is_owned())
        return real(data, *a, **kw)

    monkeypatch.setattr(pl, "DataFrame", build)
    before = getattr(s, frame)
    rec, outcome = request(s, name)
    assert outcome is True
    assert wait_until(lambda: getattr(s, frame) is not before, 5)
    assert held and not any(held)
    monkeypatch.undo()
    book = [s._AccountDict] if frame == "_AccountData" else list(s._PositionDict.values())
    assert getattr(s, frame).to_dicts() == real(book, infer_schema_length=None).to_dicts()


def test_comb_legs_and_requeried_orders(rich):
    sim, s, owner = rich
    rec, outcome = request(s, "ReqQryCombLeg", LegInstrumentID="")
    assert outcome is True
    legs = s._CombInstrumentIDs["SP m2505&m2509"]
    assert [(l["LegID"], l["LegInstrumentID"]) for l in legs] == [(0, "m2505"), (1, "m2509")]
    rec, outcome = request(s, "ReqQryOrder")
    assert outcome is True
    assert s._OrderDict["1_900_5"]["trade_price"] == (2 * 3500.0 + 3 * 3510.0) / 5
    assert s._OrderDict["1_900_7"]["trade_price"] == 2960.0 - 2990.0
    assert len(s._OrderDict["1_900_5"]["trades_list"]) == 2


# Cache file, refusals, errors, reconnect ------------------------------------------------------------------

def login_once(sim, folder, capsys=None, **kw):
    owner = Owner()
    sim.clear_requests()
    s = start(sim, folder, owner, **kw)
    ready = owner.ans.get(timeout=30)
    instrument_queries = len(sim.requests("ReqQryInstrument"))
    return s, owner, ready, instrument_queries


def test_instrument_cache(sim, tmp_path, capsys):
    s, owner, ready, n = login_once(sim, tmp_path)
    assert ready is True and n == 1
    table = {k: dict(v) for k, v in s._ProductPropertyDict.items()}
    stop_session(s)
    path = os.path.join(s._logfile, "ProductProperty.csv")
    good = open(path, encoding="utf-8").read()

    s, owner, ready, n = login_once(sim, tmp_path)          # fresh: read back
    assert ready is True and n == 0
    assert set(s._ProductPropertyDict) == set(table)
    rb = s._ProductPropertyDict["rb2505"]
    assert rb["ExpireDate"] == "20250515" and rb["VolumeMultiple"] == 10 and rb["OptionsType"] is None
    assert isinstance(rb["last_day_pre_expire_month"], int)
    assert next(iter(drain(owner.rtn)[0])) == "instruments"
    stop_session(s)

    old = time.time() - 25 * 3600                               # stale: queried again
    os.utime(path, (old, old))
    s, owner, ready, n = login_once(sim, tmp_path)
    assert ready is True and n == 1
    stop_session(s)

    for broken in ("InstrumentID,VolumeMultiple\n\"unclosed,1\nx", good.replace("VolumeMultiple", "Vm")):
        open(path, "w", encoding="utf-8").write(broken)
        capsys.readouterr()
        s, owner, ready, n = login_once(sim, tmp_path)
        assert ready is True and n == 1
        assert " -本地读取合约属性失败,重新请求,错误原因:\n" in capsys.readouterr().out
        assert len(s._ProductPropertyDict) == 13 and s._ProductPropertyData.height == 13
        stop_session(s)


STOPS = [
    # what goes wrong, constructor arguments, front failure, text the owner's answer holds
    ("authentication", {"AuthCode": "wrong"}, None, "失败,错误信息:"),
    ("login", {"Password": "wrong"}, None, "失败,错误信息:"),
    ("settlement confirm", {}, "ReqSettlementInfoConfirm", "初始化中断"),
    ("position details", {}, "ReqQryInvestorPositionDetail", "初始化中断"),
]


@pytest.mark.parametrize("what, kw, fail, text", STOPS, ids=[s[0] for s in STOPS])
def test_stopped_login_chain_tells_the_owner_and_ends_every_worker(sim, tmp_path, capsys, what, kw, fail, text):
    if fail:
        sim.fail_next(fail, 42, "CTP:模拟失败")
    owner = Owner()
    owner.req, owner.orders = wc.ThreadChan(), wc.ThreadChan()
    s = start(sim, tmp_path, owner, Reqqueue=owner.req, Orderqueue=owner.orders, **kw)
    try:
        assert owner.exc.get(timeout=30) == "exception"
        answer = owner.ans.get(timeout=10)
        assert list(answer) == ["error", "return"] and answer["return"] is False
        assert text in answer["error"] and answer["error"] in log_of(s)
        if fail:
            assert "CTP:模拟失败" in answer["error"]
        workers = list(s.threads) + [s.reqoperation, s.orderoperation, s.savedata, s.exception]
        assert len(workers) >= 9
        for w in workers:
            assert wait_until(lambda: not w.is_alive(), 10), w.name
        assert owner.ans.empty() and s._is_login is False  # told once
        # the owner's command channels get no stray stop item
        assert owner.req.empty() and owner.orders.empty()
    finally:
        stop_session(s)


def test_reconnect_rebuilds_the_books(tmp_path):
    sim = SimFront(rich_scenario()).start()
    try:
        s, owner, ready, n = login_once(sim, tmp_path)
        assert ready is True
        before = {name: set(getattr(s, name)) for name in
                  ("_OrderDict", "_TradeDict", "_PositionDict", "_PositionDetailDict",
                   "_PositionCombineDetailDict")}
        drain(owner.rtn)
        sim.clear_requests()
        sim.drop_connections(td=True, md=False)
        assert owner.ans.get(timeout=30) is True
        assert s._is_login is True and sim.requests("ReqQryInstrument") == []
        for name, keys in before.items():
            assert set(getattr(s, name)) == keys, name
        pushes = [next(iter(p)) for p in drain(owner.rtn)]
        assert "instruments" not in pushes and pushes[-1] == "account"
        stop_session(s)
    finally:
        sim.stop()


def test_account_answer_from_before_a_drop_does_not_end_the_next_login(tmp_path):
    """The response worker may reach an account answer of the dropped link only after the drop;
    the session is ready again only when the new link's own chain ends."""
    sim = SimFront(rich_scenario()).start()
    try:
        s, owner, ready, _ = login_once(sim, tmp_path)
        assert ready is True
        asked_before = s._nRequestID
        sim.refuse_connections(True)
        sim.drop_connections(td=True, md=False)
        assert wait_until(lambda: s.Disconnected is True)
        for balance in (123.0, 456.0):
            s._sendOnRspqueue.put({
                "rsp": dict(s._AccountDict, Balance=balance), "pRspInfo": None,
                "nRequestID": asked_before, "bIsLast": True, "reqfunc": "OnRspQryTradingAccount",
                "kw": {"reqfunc": "ReqQry", "reqoper": "查询账户资金"}})
        assert wait_until(lambda: s._AccountDict.get("Balance") == 456.0)
        assert s._is_login is False and owner.ans.empty()
        sim.refuse_connections(False)
        assert owner.ans.get(timeout=30) is True
        assert s._is_login is True and s._AccountDict["Balance"] != 456.0
        stop_session(s)
    finally:
        sim.stop()


def test_two_sessions_of_one_account_share_a_folder(tmp_path):
    import threading
    sim = SimFront(rich_scenario()).start()
    try:
        s, owner, ready, n = login_once(sim, tmp_path)
        assert ready is True
        stop_session(s)
        csvs = sorted(f for f in os.listdir(s._logfile) if f.endswith(".csv"))
        assert "positiondetail.csv" in csvs and "order.csv" in csvs
        # Anything at a fixed temporary name would make a second writer collide with the first.
        for f in csvs:
            os.mkdir(os.path.join(s._logfile, f + ".tmp"))
        os.remove(os.path.join(s._logfile, "ProductProperty.csv"))  # both sessions write it again
        started = [None, None]

        def one(i):
            owner = Owner()
            started[i] = (start(sim, tmp_path, owner), owner)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        try:
            for s2, owner in started:
                assert owner.ans.get(timeout=30) is True
                assert s2._logfile == s._logfile
            time.sleep(0.3)
            assert all(owner.exc.empty() for _, owner in started)
            assert all(s2.sendrsp.is_alive() for s2, _ in started)
        finally:
            for s2, _ in started:
                stop_session(s2)
        assert sorted(f for f in os.listdir(s._logfile) if f.endswith(".csv")) == csvs
        assert sorted(f for f in os.listdir(s._logfile) if f.endswith(".tmp")) == [f + ".tmp" for f in csvs]
        assert pl.read_csv(os.path.join(s._logfile, "ProductProperty.csv")).height == 13
    finally:
        sim.stop()


def test_cache_file_with_an_empty_text_is_read_back(sim, tmp_path, capsys):
    s, owner, ready, n = login_once(sim, tmp_path)
    assert ready is True and n == 1
    stop_session(s)
    path = os.path.join(s._logfile, "ProductProperty.csv")
    df = pl.read_csv(path, infer_schema_length=0)
    blank = pl.when(pl.col("InstrumentID") == "rb2505").then(pl.lit("")).otherwise(pl.col("ProductID"))
    df.with_columns(blank.alias("ProductID")).write_csv(path)
    capsys.readouterr()
    s, owner, ready, n = login_once(sim, tmp_path)
    try:
        assert ready is True and n == 0
        assert "本地读取合约属性失败" not in capsys.readouterr().out
        assert len(s._ProductPropertyDict) == 13
        assert s._ProductPropertyDict["rb2505"]["ProductID"] in ("", None)
        assert s._ProductPropertyDict["cu2503"]["ProductID"] == "cu"
    finally:
        stop_session(s)
