"""Orders against the simulated trading front: a fill, a resting order cancelled, a refusal by the
front, refusals by the checks (nothing reaches the front), and the order command channel; the
session's books are compared with the front's."""
import glob

import pytest

from tarvesk import weftchannel as wc
from tarvesk import weftstruct as ws
from tarvesk.libs import vantrel

from session_kit import stop_session, wait_until

NEEDED = ("get_quote", "get_symbol_marginrate", "get_symbol_commission", "get_frozen_pos",
          "get_frozen_margin", "get_frozen_commission", "get_position_ctp")
pytestmark = pytest.mark.skipif(not all(hasattr(vantrel.TraderApi, n) for n in NEEDED),
                                reason="needs the fee, frozen-amount and position services")

MARKET = {"InstrumentID": "rb2505", "LastPrice": 3300.0, "Volume": 10, "BidPrice1": 3299.0,
          "BidVolume1": 20, "AskPrice1": 3301.0, "AskVolume1": 20, "UpperLimitPrice": 3564.0,
          "LowerLimitPrice": 3036.0, "PreSettlementPrice": 3300.0}


@pytest.fixture(scope="module")
def live(tmp_path_factory):
    from tarvesk.simfront import SimFront
    import pathlib
    sim = SimFront(pathlib.Path(__file__).parents[3] / "data" / "sim" / "demo.json").start()
    notify = {"ans_queue": wc.ThreadChan(), "rtn_queue": wc.ThreadChan(),
              "quote_queue": wc.ThreadChan(), "ans_order_queue": wc.ThreadChan()}
    orders = wc.ThreadChan()
    s = vantrel.TraderApi(sim.broker_id, sim.user_id, sim.password, AppID=sim.app_id,
                          AuthCode=sim.auth_code, TradeFrontAddr=sim.td_front, Notify=notify,
                          Orderqueue=orders, flowfile=str(tmp_path_factory.mktemp("orders")))
    assert notify["ans_queue"].get(timeout=30) is True
    sim.push_tick(MARKET)
    yield sim, s, notify, orders
    stop_session(s)
    sim.stop()


def order(**kw):
    o = {"InstrumentID": "rb2505", "ExchangeID": "SHFE", "LimitPrice": 3301.0, "Volume": 1,
         "Direction": "Buy", "Offset": "Open", "avoid_self_trade": False, "HedgeFlag": "1",
         "advanced": None, "OrderMemo": "sim-test"}
    o.update(kw)
    return o


def front_order(sim, ref):
    for o in sim.book("orders"):
        if o["OrderRef"].strip() == str(ref):
            return o
    return None


def test_insert_fill_books_agree(live):
    sim, s, _, _ = live
    o = order()
    answer = s.insert_order(o)
    (oid, rec), = answer.items()
    assert oid == "%s_%s_%s" % (s._FrontID, s._SessionID, o["OrderRef"])
    assert wait_until(lambda: s._OrderDict[oid]["OrderStatus"] == "0", 10)
    front = front_order(sim, o["OrderRef"])
    mine = s._OrderDict[oid]
    assert front["OrderStatus"] == "0" and front["VolumeTraded"] == mine["VolumeTraded"] == 1
    assert front["OrderSysID"] == mine["OrderSysID"]

    def trades(book):
        return sorted((t["TradeID"], t["Price"], t["Volume"]) for t in book
                      if t["OrderSysID"] == mine["OrderSysID"] and t["ExchangeID"] == "SHFE")
    assert wait_until(lambda: trades(s._TradeDict.values()), 10)
    assert trades(s._TradeDict.values()) == trades(sim.book("trades")) == [
        (trades(sim.book("trades"))[0][0], 3301.0, 1)]


def test_resting_order_is_cancelled(live):
    sim, s, _, _ = live
    o = order(LimitPrice=3036.0)
    (oid, rec), = s.insert_order(o).items()
    assert wait_until(lambda: s._OrderDict[oid]["OrderStatus"] == "3", 10)
    assert s.cancel_order(dict(s._OrderDict[oid])) == {oid: "vantrel撤单已报送"}
    assert wait_until(lambda: s._OrderDict[oid]["OrderStatus"] == "5", 10)
    assert front_order(sim, o["OrderRef"])["OrderStatus"] == "5"
    again = s.cancel_order(dict(s._OrderDict[oid]))
    assert " -委托单已结束,不可重复撤单,参数:" in again


def test_refused_by_the_front_with_its_error(live):
    sim, s, _, _ = live
    sim.fail_next("ReqOrderInsert", 31, "CTP:资金不足")
    o = order()
    (oid, _), = s.insert_order(o).items()
    assert wait_until(lambda: s._OrderDict[oid]["OrderStatus"] == "5", 10)
    assert s._OrderDict[oid]["StatusMsg"] == "CTP:资金不足"


def test_order_commands_are_answered_on_the_order_channel(live):
    sim, s, notify, orders = live
    orders.put(order(reqfuncname="insert_order", ReqID=41, LimitPrice=3300.5))
    answer = notify["ans_order_queue"].get(timeout=10)
    assert answer["return"] is True and "报单价格不是最小变动价位整数倍" in answer[41]
    assert "'reqfuncname': 'insert_order', 'ReqID': 41" in answer[41]


# Each case: the fields of an order the checks refuse, the key its text names and the value as the
# text shows it (a long one cut, with its full length).
REFUSED = [
    ({"advanced": "GTC"}, "advanced", "'GTC'"),
    ({"advanced": "FAK", "LimitPrice": None}, "advanced", "'FAK'"),
    ({"LimitPrice": 10**400}, "LimitPrice", "1" + "0" * 39 + "...(401个字符)"),
    ({"LimitPrice": "3301"}, "LimitPrice", "'3301'"),
    ({"LimitPrice": float("inf")}, "LimitPrice", "inf"),
    ({"Volume": 0}, "Volume", "0"),
    ({"Volume": 2**31}, "Volume", "2147483648"),
    ({"OrderMemo": 123}, "OrderMemo", "123"),
    ({"OrderMemo": "m" * 100_000}, "OrderMemo", "'" + "m" * 39 + "...(100000个字符)"),
    ({"OrderMemo": "\ud800"}, "OrderMemo", "'\\ud800'"),
    ({"InstrumentID": "z" * 100_000}, "InstrumentID", "'" + "z" * 39 + "...(100000个字符)"),
    ({"InstrumentID": 2505}, "InstrumentID", "2505"),
    ({"Offset": "CloseYesterday"}, "Offset", "'CloseYesterday'"),
]


@pytest.mark.parametrize("fields, key, shown", REFUSED)
def test_a_refused_order_names_its_key_and_nothing_reaches_the_front(live, fields, key, shown):
    sim, s, _, _ = live
    before = len(sim.requests("ReqOrderInsert")), len(sim.book("orders")), s._OrderRef
    answer = s.insert_order(order(**fields))
    assert isinstance(answer, str), answer
    assert ",不合法的键:%s,发送的值:%s,应为:" % (key, shown) in answer, answer
    assert len(answer) < 1000
    assert (len(sim.requests("ReqOrderInsert")), len(sim.book("orders")), s._OrderRef) == before


def test_an_unknown_id_asked_of_get_position_is_logged_cut(live):
    sim, s, _, _ = live
    assert s.get_position("z" * 100_000) == {}
    logged = "".join(open(p, encoding="utf-8").read() for p in glob.glob(s._logfile + "/*.txt"))
    (line,) = [ln for ln in logged.splitlines() if "z" * 40 in ln]
    assert line.endswith("合约表中没有该合约:" + "z" * 40 + "...(100000个字符)") and len(line) < 200


def test_a_memo_the_front_carries_whole_is_sent_whole(live):
    sim, s, _, _ = live
    memo = "备" * (65535 // 3)  # 65,535 bytes of UTF-8: the longest text the front carries
    (oid, _), = s.insert_order(order(LimitPrice=3036.0, OrderMemo=memo)).items()
    assert wait_until(lambda: s._OrderDict[oid]["OrderStatus"] == "3", 10)
    assert s._OrderDict[oid]["OrderMemo"] == memo
    s.cancel_order(dict(s._OrderDict[oid]))
    assert wait_until(lambda: s._OrderDict[oid]["OrderStatus"] == "5", 10)


def _funds_refusal(answer):
    assert isinstance(answer, str) and "可用资金不足" in answer, answer
    return answer.split(" -", 1)[1]


def _funds_settled(sim, s):
    """Waits until the session's account holds the front's frozen amounts. The account answers and
    the order returns are taken in by different workers, so an answer the front gave while an
    earlier order rested can land after that order's cancel; the funds check counts the larger of
    the session's own frozen figures and the account's until the refresh after the cancel lands."""
    # answered after every account answer the front gave before it
    assert s.get_account_ctp({}) is not None

    def same():
        front = next(a for a in sim.book("accounts") if a["AccountID"] == sim.user_id)
        return all(s._AccountDict.get(k) == front[k] for k in ("FrozenMargin", "FrozenCommission"))
    assert wait_until(same, 10), (s._AccountDict, sim.book("accounts"))


def _more(real, **changes):
    def service(*a, **kw):
        got = real(*a, **kw)
        return dict(got, **changes) if isinstance(got, dict) else got
    return service


# What each service set on the session answers instead, and what the order then gets.
STAND_INS = {
    "get_quote": (lambda real: lambda i: None, "获取合约行情快照失败"),
    "get_symbol_marginrate": (lambda real: real, None),
    "get_symbol_commission": (lambda real: _more(real, OpenRatioByVolume=1e12), "可用资金不足"),
    "get_position": (lambda real: _more(real, margin_volume_long=1e12), "可用资金不足"),
    "get_frozen_margin": (lambda real: lambda *a, **kw: 1e12, "可用资金不足"),
    "get_frozen_commission": (lambda real: lambda *a, **kw: 1e12, "可用资金不足"),
    "get_frozen_pos": (lambda real: real, None),
}


@pytest.mark.parametrize("where", ["session", "class"])
@pytest.mark.parametrize("name", sorted(STAND_INS))
def test_a_service_set_on_the_session_is_the_one_the_checks_ask(live, monkeypatch, name, where):
    sim, s, _, _ = live
    make, outcome = STAND_INS[name]
    real = getattr(s, name)
    asked = []

    def stand_in(*a, **kw):
        asked.append(a)
        return make(real)(*a, **kw)

    def put(service):
        # set on the session, or on its class (where a method is given the session first)
        if where == "class":
            monkeypatch.setattr(type(s), name, lambda self, *a, **kw: service(*a, **kw))
        else:
            monkeypatch.setattr(s, name, service, raising=False)

    # the quote book holds the instrument, as the session's own quote service would answer it
    if "rb2505" not in s._Quote:
        monkeypatch.setitem(s._Quote, "rb2505", ws.Quote().update(MARKET).to_dict())
    # passed through unchanged, it gives the answer the session's own service gives
    _funds_settled(sim, s)
    big = order(LimitPrice=3036.0, Volume=500)
    own = _funds_refusal(s.insert_order(dict(big)))
    try:
        put(lambda *a, **kw: real(*a, **kw))
        assert _funds_refusal(s.insert_order(dict(big))) == own
        put(stand_in)
        answer = s.insert_order(order(LimitPrice=3036.0))
    finally:
        monkeypatch.undo()
    assert asked
    if outcome is not None:
        assert isinstance(answer, str) and outcome in answer, answer
        return
    (oid, _), = answer.items()
    assert wait_until(lambda: s._OrderDict[oid]["OrderStatus"] == "3", 10)
    s.cancel_order(dict(s._OrderDict[oid]))
    assert wait_until(lambda: s._OrderDict[oid]["OrderStatus"] == "5", 10)


def test_orders_a_session_sends_are_counted_by_its_rate_gate(live, monkeypatch):
    sim, s, _, _ = live
    gate, probe = s._TimeFrequency, {"reqfunc": "OrderInsert"}
    # room for one order a second, whatever else the session sends meanwhile
    monkeypatch.setitem(s._FTDmaxsize, "OrderInsert", 1)
    monkeypatch.setitem(s._FTDmaxsize, "Session", 1_000_000)
    assert wait_until(lambda: gate.enable_reqtime(probe), 5)  # earlier orders left the window
    (oid, _), = s.insert_order(order(LimitPrice=3036.0)).items()
    # the send took the room: a further order waits
    assert not gate.enable_reqtime(probe)
    monkeypatch.undo()
    assert wait_until(lambda: s._OrderDict[oid]["OrderStatus"] == "3", 10)
    s.cancel_order(dict(s._OrderDict[oid]))
    assert wait_until(lambda: s._OrderDict[oid]["OrderStatus"] == "5", 10)


def a_resting_order(live):
    """The id of an order of ours that rests on the front (bought below the ask)."""
    sim, s, _, _ = live
    answer = s.insert_order(order(LimitPrice=3290.0, OrderMemo="rests"))
    assert isinstance(answer, dict), answer
    oid = next(iter(answer))
    # The front has it (and counted its request) before the call under test is made.
    assert wait_until(lambda: front_order(sim, oid.split("_")[-1]) is not None, 10)
    return oid


# Each case: a call with an argument the session cannot use, and what its answer must say.
BAD_CALLS = [
    ("cancel_order", lambda oid: {"order_id": oid, "OrderMemo": 123},
     ",不合法的键:OrderMemo,发送的值:123,应为:文本(str)或 None"),
    ("cancel_order", lambda oid: {"order_id": oid, "OrderMemo": ["m"]},
     ",不合法的键:OrderMemo,发送的值:['m'],应为:文本(str)或 None"),
    ("cancel_order", lambda oid: {"order_id": oid, "OrderMemo": "\ud800"},
     ",不合法的键:OrderMemo,发送的值:'\\ud800',应为:可以 UTF-8 编码的文本"),
    ("insert_order", lambda oid: "rb2505", "报单失败,参数应为字典(dict),发送的是str:'rb2505'"),
    ("insert_order", lambda oid: [order()], "报单失败,参数应为字典(dict),发送的是list:[{"),
    ("cancel_order", lambda oid: oid, "撤单失败,参数应为字典(dict),发送的是str:'" ),
]


@pytest.mark.parametrize("method, argument, said", BAD_CALLS)
def test_a_bad_call_is_answered_naming_its_fault(live, method, argument, said):
    sim, s, _, _ = live
    oid = a_resting_order(live)
    before = len(sim.requests("ReqOrderAction")), len(sim.requests("ReqOrderInsert"))
    answer = getattr(s, method)(argument(oid))
    assert isinstance(answer, str) and said in answer, answer
    # Nothing reached the front, and the order still rests there.
    assert (len(sim.requests("ReqOrderAction")), len(sim.requests("ReqOrderInsert"))) == before
    assert s._OrderDict[oid]["OrderStatus"] not in ("5", "0")


# A refused value too long to show whole is described by its own kind and length.
NOT_DICTS = [
    ("list", lambda: [order()], "...(1项的list)"),
    ("tuple", lambda: (order(), order(), order()), "...(3项的tuple)"),
    ("text", lambda: "rb2505" * 50, "...(300个字符)"),
    ("bytes", lambda: b"x" * 100, "...(100字节的bytes)"),
    ("int", lambda: 10**100, "...(101个字符)"),
]


@pytest.mark.parametrize("kind, argument, length", NOT_DICTS, ids=[c[0] for c in NOT_DICTS])
def test_a_long_refused_value_is_described_by_its_kind_and_length(live, kind, argument, length):
    _, s, _, _ = live
    value = argument()
    answer = s.insert_order(value)
    assert isinstance(answer, str), answer
    shown = answer.split("发送的是" + type(value).__name__ + ":", 1)[1].strip()
    assert shown == repr(value)[:40] + length, answer


@pytest.mark.parametrize("memo", [123, ["m"]], ids=["int", "list"])
def test_a_cancel_command_with_a_bad_memo_is_answered_naming_the_key(live, memo):
    sim, s, notify, orders = live
    oid = a_resting_order(live)
    orders.put({"reqfuncname": "cancel_order", "ReqID": 42, "order_id": oid, "OrderMemo": memo})
    answer = notify["ans_order_queue"].get(timeout=10)
    assert answer["return"] is True
    assert ",不合法的键:OrderMemo,发送的值:%r,应为:文本(str)或 None" % (memo,) in answer[42], answer
    assert "TypeError" not in answer[42]
