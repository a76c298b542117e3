"""Order returns and combination actions against the simulated front: the session's order, lot and
leg-record books after each step against the front's own books."""
import glob
import json
import os
import time

import pytest

from tarvesk import weftchannel as wc
from tarvesk.simfront import SimFront

from order_kit import live_class
from session_kit import stop_session, wait_until

DEMO = os.path.join(os.path.dirname(__file__), "..", "..", "..", "data", "sim", "demo.json")
SP = "SP m2505&m2509"
SPD = "SPD SR505&SR509"
BOOK = {"BidPrice1": 3309.0, "BidVolume1": 5, "AskPrice1": 3311.0, "AskVolume1": 3}


def scenario():
    sc = json.load(open(DEMO, encoding="utf-8"))
    sc["instruments"] += [
        {"InstrumentID": "SR509", "ExchangeID": "CZCE", "ProductID": "SR", "VolumeMultiple": 10},
        {"InstrumentID": SPD, "ExchangeID": "CZCE", "ProductID": "SPD", "ProductClass": "3"}]
    sc["depth"].append({"InstrumentID": "SR509", "PreSettlementPrice": 5950.0,
                        "UpperLimitPrice": 6366.0, "LowerLimitPrice": 5534.0})
    for day, tid in (("20250107", "      400001"), ("20250107", "      400002")):
        sc["position_details"] += [
            {"InstrumentID": "m2505", "Direction": "0", "OpenDate": day, "TradeID": tid,
             "Volume": 1, "OpenPrice": 2900.0},
            {"InstrumentID": "m2509", "Direction": "1", "OpenDate": day, "TradeID": tid,
             "Volume": 1, "OpenPrice": 2940.0}]
    sc["position_details"].append({"InstrumentID": "SR509", "Direction": "1", "OpenDate": "20250103",
                                   "TradeID": "      200032", "Volume": 2, "OpenPrice": 5950.0})
    return sc


class Owner:
    def __init__(self):
        self.ans, self.rtn = wc.ThreadChan(), wc.ThreadChan()
        self.notify = {"ans_queue": self.ans, "rtn_queue": self.rtn,
                       "quote_queue": wc.ThreadChan(), "ans_order_queue": wc.ThreadChan()}

    def push_of(self, key, ident, timeout=15):
        """The next push that carries `ident` under `key`; other pushes are passed over."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                push = self.rtn.get(timeout=max(0.01, end - time.monotonic()))
            except Exception:
                break
            if ident in push.get(key, {}):
                return push[key][ident]
        raise AssertionError("no %s push of %s" % (key, ident))


def start(sim, folder, owner):
    s = live_class()(sim.broker_id, sim.user_id, sim.password, AppID=sim.app_id,
                     AuthCode=sim.auth_code, TradeFrontAddr=sim.td_front, flowfile=str(folder),
                     Notify=owner.notify, VTexception_queue=wc.ThreadChan())
    assert owner.ans.get(timeout=30) is True
    return s


@pytest.fixture(scope="module")
def desk(tmp_path_factory):
    """The simulated front and two logged-in sessions of the same investor: (sim, a, b, owner a)."""
    sim = SimFront(scenario()).start()
    owner_a, owner_b = Owner(), Owner()
    a = start(sim, tmp_path_factory.mktemp("a"), owner_a)
    b = start(sim, tmp_path_factory.mktemp("b"), owner_b)
    yield sim, a, b, owner_a
    stop_session(b)
    stop_session(a)
    sim.stop()


def log_of(s):
    return "".join(open(p, encoding="utf-8").read() for p in glob.glob(s._logfile + "/*.txt"))


def held_lots(books):
    return sorted((d["InstrumentID"], d["OpenDate"], d["Direction"], d["TradeID"],
                   "4" if d["TradeType"] == "4" else "0", d["Volume"])
                  for d in books if d["Volume"] and d["InvestorID"] == "sim001")


def combined(records):
    return sorted((r["ComTradeID"], r["InstrumentID"], r["LegID"], r["OpenDate"], r["TradeID"],
                   r["TotalAmt"]) for r in records if r["TotalAmt"])


def assert_books_agree(sim, s):
    """Volumes exactly. Margins are not compared: the front margins a combination once, on its
    dearer leg, while the session books each leg's margin on its leg records until the next
    trade or position answer moves it."""
    with s.data_lock:
        lots = held_lots(s._PositionDetailDict.values())
        legs = combined(s._PositionCombineDetailDict.values())
    assert lots == held_lots(sim.book("position_details"))
    assert legs == combined(sim.book("combine_details"))


def comb_action(s, comb, exchange, way, volume, owner=None):
    """An own combination action as the combination service sends it; True once accepted. The
    owner's earlier pushes are dropped first, so the next position push is this action's."""
    if owner is not None:
        owner.rtn.clear()
    rec = {"InstrumentID": comb, "ExchangeID": exchange, "Volume": volume, "Direction": "Buy",
           "CombDirection": way, "HedgeFlag": "1", "wait_return": True}
    s.sendreq("ReqCombActionInsert", rec)
    return s._BackSuccFail.get(timeout=20)


def test_books_agree_after_login(desk):
    sim, a, b, owner = desk
    assert_books_agree(sim, a)


def test_own_combine_then_split_on_dce(desk):
    sim, a, b, owner = desk
    assert comb_action(a, SP, "DCE", "Comb", 2, owner) is True
    assert owner.push_of("pos", SP) is not None
    assert_books_agree(sim, a)
    assert comb_action(a, SP, "DCE", "UnComb", 1, owner) is True
    owner.push_of("pos", SP)
    assert_books_agree(sim, a)
    assert "外部申请组合" not in log_of(a)
    # the other session of the investor saw both as actions of another program
    assert wait_until(lambda: log_of(b).count("监测到外部申请组合,合约:" + SP) == 2, 10)
    assert wait_until(lambda: " 执行:拆分, 状态:拆分成功" in log_of(b), 5)
    assert_books_agree(sim, b)


def test_refused_split_changes_no_book(desk):
    sim, a, b, owner = desk
    before = held_lots(a._PositionDetailDict.values())
    assert comb_action(a, SP, "DCE", "UnComb", 50) is None  # more than is combined
    assert wait_until(lambda: "组合持仓不足" in log_of(a), 5)
    assert held_lots(a._PositionDetailDict.values()) == before
    assert_books_agree(sim, a)


def test_own_action_whose_rates_are_not_cached_is_answered_first(desk):
    """The rates are asked for only after the query sender has its acknowledgement: asked while
    it still waited, the question would queue behind that wait until the sender gave up."""
    sim, a, b, owner = desk
    with a.data_lock:
        for leg in ("m2505", "m2509"):
            for k in ("LongMarginRatioByMoney", "ShortMarginRatioByMoney",
                      "LongMarginRatioByVolume", "ShortMarginRatioByVolume"):
                a._ProductPropertyDict[leg].pop(k, None)
    sim.clear_requests()
    assert comb_action(a, SP, "DCE", "Comb", 1, owner) is True
    owner.push_of("pos", SP)
    # A query the session sent at its login may still reach the front after the clear: only the
    # order of the action and the rate query counts.
    names = [r["name"] for r in sim.requests(front="td")]
    assert "ReqQryInstrumentMarginRate" in names
    assert names.index("ReqCombActionInsert") < names.index("ReqQryInstrumentMarginRate")
    assert "LongMarginRatioByMoney" in a._ProductPropertyDict["m2505"]
    assert_books_agree(sim, a)


def test_combine_on_czce_by_another_session(desk):
    sim, a, b, owner = desk
    owner.rtn.clear()
    assert comb_action(b, SPD, "CZCE", "Comb", 2) is True
    owner.push_of("pos", SPD)
    line = " -监测到外部申请组合,合约:%s, 方向:多, 数量:2, 执行:合并, 状态:组合成功\n" % SPD
    assert wait_until(lambda: line in log_of(a), 10)  # written after the push
    assert_books_agree(sim, a)


def order_of(s, order_id, status, timeout=10):
    assert wait_until(lambda: s._OrderDict.get(order_id, {}).get("OrderStatus") == status, timeout)
    return s._OrderDict[order_id]


def insert(s, price, volume=1, instrument="rb2505", exchange="SHFE"):
    rec = {"InstrumentID": instrument, "ExchangeID": exchange, "Direction": "Buy",
           "HedgeFlag": "1", "Offset": "Open", "Volume": volume, "LimitPrice": price,
           "advanced": None, "OrderMemo": ""}
    s.sendreq("ReqOrderInsert", rec)
    return rec["order_id"]


def test_orders_of_this_and_another_session(desk):
    sim, a, b, owner = desk
    sim.push_tick(InstrumentID="rb2505", LastPrice=3310.0, Volume=100, **BOOK)
    resting = insert(a, 3290.0)
    rec = order_of(a, resting, "3")
    assert owner.push_of("order", resting)["order_id"] == resting
    a.sendreq("ReqOrderAction", {"InstrumentID": "rb2505", "ExchangeID": "SHFE", "order_id": resting,
                                 "OrderSysID": rec["OrderSysID"], "OrderMemo": ""})
    order_of(a, resting, "5")
    # a second cancel of the same order: refused, answered and returned as an error
    a.sendreq("ReqOrderAction", {"InstrumentID": "rb2505", "ExchangeID": "SHFE", "order_id": resting,
                                 "OrderSysID": rec["OrderSysID"], "OrderMemo": ""})
    assert wait_until(lambda: "OnErrRtnOrderAction撤单失败" in log_of(a), 10)
    assert " -OnRspOrderAction撤单失败,错误信息:" in log_of(a)

    filled = insert(a, 3311.0)
    assert order_of(a, filled, "0")["VolumeTraded"] == 1
    refused = insert(a, 3311.5)  # not on the tick
    rec = order_of(a, refused, "5")
    assert rec["StatusMsg"] and rec["StatusMsg"] != "vantrel报单已报送"
    assert owner.push_of("order", refused)["OrderStatus"] == "5"
    assert wait_until(lambda: "OnErrRtnOrderInsert报单失败" in log_of(a), 10)
    assert wait_until(lambda: " -合约rb2505的报撤单统计:" in log_of(a), 5)

    foreign = insert(b, 3291.0)
    foreign_here = "%s_%s_%s" % (b._FrontID, b._SessionID, foreign.split("_")[-1])
    assert foreign == foreign_here
    order_of(a, foreign, "3")
    assert log_of(a).count("监测到外部下单") == 1
    assert (",order_id:%s,本端-FrontID:%s-SessionID:%s\n" % (foreign, a._FrontID, a._SessionID)
            in log_of(a))

    # every order of the front's book, as the session's book has it
    front = {"%s_%s_%s" % (o["FrontID"], o["SessionID"], o["OrderRef"]): o
             for o in sim.book("orders")}
    for oid in (resting, filled, foreign):
        assert (a._OrderDict[oid]["OrderStatus"], a._OrderDict[oid]["VolumeTraded"]) == (
            front[oid]["OrderStatus"], front[oid]["VolumeTraded"])
    assert refused not in front
    assert wait_until(lambda: os.path.exists(a._logfile + "/order.csv"), 5)
