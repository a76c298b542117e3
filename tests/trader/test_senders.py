"""The query sender and the order sender against the simulated fronts, through real sockets."""
import glob
import json
import math
import os
import sys
import threading

import pytest

from tarvesk import weftchannel as wc
from tarvesk import weftstruct as ws
from tarvesk.libs import vantrel

from helpers import Refusing, log_text
from session_kit import LoginChain, login, sim_session, token_held, wait_until


@pytest.fixture
def s(make_session, sim):
    s = sim_session(make_session, sim)
    login(s)
    return s


def outcome(s, timeout=10):
    return s._BackSuccFail.get(timeout=timeout)


# Query sender -------------------------------------------------------------------------------

def test_query_answered_completely(s, sim):
    rec = {"wait_return": True}
    s.sendreq("ReqQryInstrument", rec)
    assert outcome(s) is True
    rid = rec["nRequestID"]
    assert rec["on_road"] is False and list(s._nRequestID_req) == [rid]
    text = log_text(s)
    assert f" -查询合约属性:发送成功,nRequestID:{rid},参数:{{'wait_return': True" in text
    assert f" -查询合约属性:收到响应/回报,bIsLast:True,nRequestID:{rid},rspinfo:" in text
    assert [r["nRequestID"] for r in sim.requests("ReqQryInstrument")] == [rid]
    answers = [m for m in s.answers if m["nRequestID"] == rid]
    assert answers[-1]["bIsLast"] is True and len(answers) == len(sim.scenario["instruments"])


def test_error_answer_gives_none(s, sim):
    sim.fail_next("ReqQryTradingAccount", 31, "CTP:模拟失败")
    s.sendreq("ReqQryTradingAccount", {"wait_return": True})
    assert outcome(s) is None
    assert "rspinfo:{'ErrorID': 31, 'ErrorMsg': 'CTP:模拟失败'}" in log_text(s)
    s.sendreq("ReqQryTradingAccount", {"wait_return": True})
    assert outcome(s) is True


class _Text(str):
    def __repr__(self):
        return "<text>"


class _Number(float):
    pass


# Values a record may hold, with the text repr() gives each.
SHOWN_VALUES = [
    "plain text", "", "it's", 'say "hi"', "both ' and \"", "back\\slash", "tab\there", "line\nbreak",
    "\x7f", "中文备注", "caf\u00e9", 0, -7, 2**63, -(2**63) - 1, 12345678901234567890,
    0.1, -0.0, 1e16, 1e-05, 3300.0, 1.7976931348623157e308, float("nan"), float("inf"), -float("inf"),
    True, False, None, [1, "a"], {"x": 1.5}, (2,), _Text("x"), _Number(2.5),
]


def test_send_line_shows_the_record_as_repr(s):
    """The record's text in each send line is repr() of the record as it was sent."""
    s._FTDmaxsize.update(ReqQry=1000)  # one query a second would make this a half-minute test
    sent = []
    for value in SHOWN_VALUES:
        rec = {"wait_return": True, "memo": value, 7: "key not a text"}
        s.sendreq("ReqQryInstrument", rec)
        assert outcome(s) is True
        sent.append((value, dict(rec, on_road=True)))
    text = log_text(s)
    missing = [value for value, shown in sent
               if f",nRequestID:{shown['nRequestID']},参数:{shown!r}\n" not in text]
    assert missing == []


def test_send_line_after_the_day_file_was_removed_goes_to_a_new_file(s):
    """A removed log file is not written on: the next send line starts the day's file again."""
    s._FTDmaxsize.update(ReqQry=1000)
    first = {"wait_return": True, "memo": "first"}
    s.sendreq("ReqQryInstrument", first)
    assert outcome(s) is True
    [day_file] = glob.glob(os.path.join(s._logfile, "*.txt"))
    assert f",nRequestID:{first['nRequestID']},参数:" in log_text(s)
    os.remove(day_file)
    second = {"wait_return": True, "memo": "second"}
    s.sendreq("ReqQryInstrument", second)
    assert outcome(s) is True
    text = log_text(s)
    assert f",nRequestID:{second['nRequestID']},参数:{dict(second, on_road=True)!r}\n" in text
    assert "'memo': 'first'" not in text


# Prices as order lines show them, each twice: floats a bit apart, of either sign, and the sizes of
# text float repr gives.
PRICES = [0.0, -0.0, 0.1, 0.30000000000000004, 5e-324, -1.2345678901234567e-308, 1e16, 1e-05,
          1.7976931348623157e308, float("inf"), float("nan")] + \
         [3000.0 + k * 0.2 for k in range(250)] + [-3000.0 - k * 0.25 for k in range(50)]


def test_send_lines_show_the_same_prices_again_and_again(s):
    s._FTDmaxsize.update(ReqQry=1000)
    sent = []
    for turn in range(2):
        for at in range(0, len(PRICES), 50):
            rec = {"wait_return": True, **{f"p{k}": v for k, v in enumerate(PRICES[at:at + 50])}}
            s.sendreq("ReqQryInstrument", rec)
            assert outcome(s) is True
            sent.append(f",nRequestID:{rec['nRequestID']},参数:{dict(rec, on_road=True)!r}\n")
    text = log_text(s)
    assert [line for line in sent if line not in text] == []


def _near(x):
    return [math.nextafter(x, -math.inf), x, math.nextafter(x, math.inf)]


# Numbers of a few decimals, as prices and rates are, of either sign, with their neighbours, and
# the edges where repr starts to show an exponent or runs out of whole numbers.
SHORT_DECIMALS = [float(f"{whole}.{frac}") * sign
                  for whole in (0, 1, 9, 3036, 123456, 987654321, 4503599627)
                  for frac in ("0", "5", "25", "125", "0625", "3", "07", "001", "1234567",
                               "98765432")
                  for sign in (1, -1)] + \
    [v for x in (5e-05, 9e-05, 1.5e-05, 1e-4, 1e-3, 0.0001234, 0.3, 2.675, 1.005, 1e15,
                 4503599627370495.5, 4503599627370496.0, 4503599627370497.0, 9007199254740993.0,
                 1e16)
     for v in _near(x)] + [0.1 * k for k in range(1, 60)] + [3036.0 + k / 8 for k in range(40)]


def test_send_lines_show_numbers_of_few_decimals_as_repr(s):
    s._FTDmaxsize.update(ReqQry=1000)
    sent = []
    for at in range(0, len(SHORT_DECIMALS), 50):
        rec = {"wait_return": True,
               **{f"p{k}": v for k, v in enumerate(SHORT_DECIMALS[at:at + 50])}}
        s.sendreq("ReqQryInstrument", rec)
        assert outcome(s) is True
        sent.append(f",nRequestID:{rec['nRequestID']},参数:{dict(rec, on_road=True)!r}\n")
    text = log_text(s)
    assert [line for line in sent if line not in text] == []


# Records of one size and first key, in turn: the same keys in another order, other values at
# the same places, a secret, a value that is not a scalar, a key that equals another one's text.
LAYOUT_TURNS = [
    {"wait_return": True, "a": 1, "b": "x"},
    {"wait_return": True, "a": [1], "b": "x"},
    {"wait_return": True, "a": 1, "b": "x"},
    {"wait_return": True, "b": "x", "a": 1},
    {"wait_return": True, "a": 2.5, "b": "x"},
    {"wait_return": True, "a": 2.5, "Password": "secret-pw"},
    {"wait_return": True, "a": [1], "b": "x"},
    {"wait_return": True, "a": 1, "b": "中文"},
    {"wait_return": True, 1: "one", "b": "x"},
    {"wait_return": True, True: "one", "b": "x"},
    {"wait_return": True, "a": 1, "b": "x"},
]


# Records of the same keys in turn whose values change at one place or at several, to longer and
# shorter texts, at the first and the last place, to something not a scalar and back.
VALUE_TURNS = [
    {"wait_return": True, "a": 1, "b": "x", "c": 2.5, "d": None},
    {"wait_return": True, "a": 123456789, "b": "x", "c": 2.5, "d": None},
    {"wait_return": True, "a": 7, "b": "a longer text than before", "c": 2.5, "d": None},
    {"wait_return": True, "a": 7, "b": "", "c": -0.0, "d": "end"},
    {"wait_return": False, "a": 7, "b": "", "c": -0.0, "d": "end"},
    {"wait_return": True, "a": [7], "b": "", "c": 1e-300, "d": "end"},
    {"wait_return": True, "a": 8, "b": "中文", "c": 1e-300, "d": False},
    {"wait_return": True, "a": 8, "b": "it's", "c": 3300.0, "d": False},
    {"wait_return": True, "a": 8, "b": "it's", "c": 3300.0, "d": False},
]


def test_send_lines_of_records_whose_values_change(s):
    """Each send line shows the record as it is, whatever its values were the time before."""
    s._FTDmaxsize.update(ReqQry=1000)
    sent = []
    for turn in VALUE_TURNS * 2:
        rec = dict(turn)
        s.sendreq("ReqQryInstrument", rec)
        if rec["wait_return"]:
            assert outcome(s) is True
        else:
            assert wait_until(lambda: f"nRequestID:{rec['nRequestID']}," in log_text(s))
        sent.append(f",nRequestID:{rec['nRequestID']},参数:{dict(rec, on_road=True)!r}\n")
    text = log_text(s)
    assert [line for line in sent if line not in text] == []


def test_send_lines_of_records_alike(s):
    """Records that share their size and first key each get their own text, secrets masked."""
    s._FTDmaxsize.update(ReqQry=1000)
    sent = []
    for turn in LAYOUT_TURNS * 2:
        rec = dict(turn)
        s.sendreq("ReqQryInstrument", rec)
        assert outcome(s) is True
        shown = dict(rec, on_road=True)
        if "Password" in shown:
            shown["Password"] = "******"
        sent.append(f",nRequestID:{rec['nRequestID']},参数:{shown!r}\n")
    text = log_text(s)
    assert [line for line in sent if line not in text] == []
    assert "secret-pw" not in text


@pytest.mark.parametrize("code", [-2, -3, -4])
def test_refused_send(s, capsys, code):
    expected = vantrel.error.get(code, "未知错误")
    assert (code in vantrel.error) == (expected != "未知错误")
    s.CTradeApi = Refusing(s.CTradeApi, "ReqQryInstrument", code)
    capsys.readouterr()
    rec = {"wait_return": True}
    s.sendreq("ReqQryInstrument", rec)
    assert outcome(s) is None
    line = f" -查询合约属性:{expected},nRequestID:{rec['nRequestID']},参数:"
    assert line in capsys.readouterr().out and line in log_text(s)
    assert rec["on_road"] is False
    s.sendreq("ReqQryTradingAccount", {"wait_return": True})
    assert outcome(s) is True


def test_no_log_keeps_quiet_and_no_wait_return_gets_no_outcome(s, capsys):
    s.CTradeApi = Refusing(s.CTradeApi, "ReqQryInstrument", -2)
    capsys.readouterr()
    s.sendreq("ReqQryInstrument", {"no_log": True, "wait_return": True})
    assert outcome(s) is None
    s.sendreq("ReqQryInstrument", {"no_log": True})
    s.sendreq("ReqQryTradingAccount", {"no_log": True})
    s.sendreq("ReqQryTradingAccount", {"wait_return": True})
    assert outcome(s) is True
    assert s._BackSuccFail.empty()
    assert "查询合约属性" not in capsys.readouterr().out
    text = log_text(s)
    assert "查询合约属性" not in text and text.count("查询账户资金:") == 2


class Hasty(LoginChain):
    _ack_timeout = 1.0


def test_answer_time_out_then_the_late_answer_is_skipped(make_session, sim, capsys):
    s = sim_session(make_session, sim, cls=Hasty)
    login(s)
    sim.delay_next("ReqQryTradingAccount", 2.0)
    rec = {"wait_return": True}
    s.sendreq("ReqQryTradingAccount", rec)
    assert outcome(s) is None
    out = capsys.readouterr().out
    assert " -查询账户资金:执行出错,数据丢失,参数:" in out and f",请求编号:{rec['nRequestID']}\n" in out
    # The late answer is acknowledged after all; the next query skips that acknowledgement.
    assert wait_until(lambda: any(m["nRequestID"] == rec["nRequestID"] for m in s.answers))
    nxt = {"wait_return": True}
    s.sendreq("ReqQrySettlementInfo", nxt)
    assert outcome(s) is True
    assert nxt["on_road"] is False


def test_disconnect_during_a_query_and_the_reconnect(s, sim, capsys):
    s._OrderDict["old"] = {}
    s._ComTradeID = 3
    s.hold_acks = threading.Event()  # the answer arrives, but is not acknowledged yet
    rec = {"wait_return": True}
    s.sendreq("ReqQryInstrument", rec)
    assert wait_until(lambda: rec.get("on_road") is True and s.answers[-1]["nRequestID"] == rec["nRequestID"])
    sim.drop_connections(0x1001, md=False)
    assert outcome(s, timeout=4) is None
    s.hold_acks.set()
    assert " -查询合约属性:执行出错,数据丢失,参数:" in capsys.readouterr().out
    # The library reconnects by itself: books reset (the order book waits for the login's order
    # answer) and authentication asked again.
    assert wait_until(lambda: len(sim.requests("ReqAuthenticate")) == 2)
    text = log_text(s)
    assert text.count(" -交易连接失败,错误原因:4097-网络读失败\n") == 1
    assert text.count(" --交易地址连接成功,网络完成3次握手最低延时: ") == 2
    assert s._OrderDict == {"old": {}} and s._ComTradeID == 0 and s.Disconnected is False
    assert s._is_login is False


def test_request_while_disconnected_is_refused(s, sim, capsys):
    sim.refuse_connections(True)
    sim.drop_connections(0x1001, md=False)
    assert wait_until(lambda: s.Disconnected is True)
    capsys.readouterr()
    s.sendreq("ReqQryTradingAccount", {"wait_return": True})
    assert outcome(s) is None
    assert f" -查询账户资金:{vantrel.error[-1]},nRequestID:" in capsys.readouterr().out
    sim.refuse_connections(False)


@pytest.mark.parametrize("terminal", [True, False])
def test_spinner_after_the_login_answer(make_session, sim, capsys, monkeypatch, terminal):
    """On a terminal the spinner redraws one line; into a log or a pipe it writes plain lines."""
    monkeypatch.setattr(sys.stdout, "isatty", lambda: terminal)
    s = sim_session(make_session, sim)
    assert wait_until(lambda: any(m["reqfunc"] == "OnRspAuthenticate" for m in s.__dict__.get("answers", [])))
    s.sendreq("ReqUserLogin", {"wait_return": True})
    assert outcome(s) is True and s.progresss == "/"
    s.sendreq("ReqQryTradingAccount", {"wait_return": True})
    assert outcome(s) is True and s.progresss == "\u2014"
    s._is_login = True
    s.sendreq("ReqQryTradingAccount", {"wait_return": True})
    assert outcome(s) is True and s.progresss == "\u2014"
    out = capsys.readouterr().out
    if terminal:
        assert "\r初始化中-/ / / / / /     " in out and "\r初始化中-\u2014 \u2014 \u2014 \u2014 \u2014 \u2014     " in out
        assert "\r初始化中-\\" not in out
    else:
        assert "\r" not in out
        assert [ln for ln in out.splitlines() if "初始化中" in ln] == ["初始化中-/", "初始化中-\u2014"]


def test_refused_authentication_stops_the_session_not_the_process(make_session, sim, capsys):
    owner = wc.ThreadChan()
    s = sim_session(make_session, sim, AuthCode="WRONG-CODE", VTexception_queue=owner)
    assert owner.get(timeout=10) == "exception"
    assert wait_until(lambda: not s.exception.is_alive())
    # The workers may still print on their way out: read the output once every one has ended.
    for t in s.threads:
        t.join(10)
        assert not t.is_alive(), t.name
    text = log_text(s)
    assert " -请求身份认证失败,错误信息:" in text
    assert capsys.readouterr().out.rstrip().endswith("交易接口释放")


# Order sender -------------------------------------------------------------------------------

def insert(**kw):
    rec = {"InstrumentID": "rb2505", "ExchangeID": "SHFE", "Direction": "Buy", "HedgeFlag": "1",
           "Offset": "CloseToday", "Volume": 3, "LimitPrice": 10.5, "advanced": None,
           "OrderMemo": "memo-1", "wait_return": True}
    rec.update(kw)
    return rec


def test_order_sent_with_its_local_record(s, sim):
    assert (s._FrontID, s._SessionID) != ("vantrel", "vantrel")
    rec = insert()
    # The front's answer is held back while the local record is read: it would rewrite StatusMsg.
    sim.delay_next("ReqOrderInsert", 5)
    s.sendreq("ReqOrderInsert", rec)
    answer = s._ReturnData_order.get(timeout=5)
    oid = rec["order_id"]
    assert oid == f"{s._FrontID}_{s._SessionID}_{s._OrderRef}"
    assert list(answer) == [oid]
    book = s._OrderDict[oid]
    assert answer[oid] is book
    assert (book["StatusMsg"], book["OrderStatus"], book["Direction"], book["CombOffsetFlag"]) == (
        "vantrel报单已报送", "a", "0", "3")
    assert (book["VolumeTotalOriginal"], book["VolumeTotal"], book["LimitPrice"]) == (3, 3, 10.5)
    assert book["RequestID"] == rec["nRequestID"] and book["CombHedgeFlag"] == "1"
    assert book["InstrumentID"] == "rb2505" and book["OrderRef"] == rec["OrderRef"]
    assert book["order_id"] == oid
    assert wait_until(lambda: len(sim.requests("ReqOrderInsert")) == 1)
    assert " -报单:发送成功,nRequestID:" in log_text(s)
    # the record has the order record's keys, in their order, and of the request only those keys
    expected = ws.Order()
    expected.update({k: v for k, v in rec.items() if k in expected.to_dict()
                     and k not in ("nRequestID", "Direction", "LimitPrice")})
    assert list(book) == list(expected.to_dict())
    assert {k: book[k] for k in rec if k in book and k not in ("Direction",)} == \
        {k: rec[k] for k in rec if k in book and k not in ("Direction",)}


class _Key(str):
    pass


def local_record(rec):
    """The local record of a sent insert, as its definition gives it."""
    out = ws.Order().to_dict()
    out.update(StatusMsg="vantrel报单已报送", OrderStatus="a",
               Direction={"Buy": "0", "Sell": "1"}[rec["Direction"]],
               CombOffsetFlag={"Open": "0", "Close": "1", "CloseToday": "3",
                               "CloseYesterday": "4"}[rec["Offset"]],
               CombHedgeFlag=rec["HedgeFlag"], LimitPrice=rec["LimitPrice"],
               VolumeTotalOriginal=rec["Volume"], VolumeTotal=rec["Volume"],
               RequestID=rec["nRequestID"])
    for k, v in rec.items():
        if isinstance(k, str) and k in out and k not in ("nRequestID", "Direction", "LimitPrice"):
            out[k] = v
    return out


def test_local_records_of_orders_in_turn(s, monkeypatch):
    """Each order's local record holds its own request's values and the record class's defaults
    as they stand, whatever the orders before it held."""
    s.CTradeApi = Refusing(s.CTradeApi, "ReqOrderInsert", 0)  # sent, and no returns change them
    turns = [
        lambda: insert(),
        lambda: insert(OrderMemo="memo-2", Volume=1, Direction="Sell", Offset="Open"),
        lambda: insert(Direction="".join(["Bu", "y"]), Offset="".join(["Clo", "se"])),
        lambda: dict(reversed(list(insert(LimitPrice=11.0).items()))),
        lambda: insert(StatusMsg="mine", trades_list=["t"], RequestID=99, UserID="u1"),
        lambda: insert(),
        lambda: monkeypatch.setitem(ws.Order._defaults, "BrokerID", "B9") or insert(),
        lambda: monkeypatch.setitem(ws.Order._defaults, "ZZExtra", "z") or insert(UserID="u2"),
        lambda: monkeypatch.delitem(ws.Order._defaults, "ZZExtra") or insert(),
        lambda: monkeypatch.setattr(ws.Order, "_fresh", {"trades_list": list, "legs": dict})
        or insert(),
        lambda: monkeypatch.setattr(ws.Order, "_defaults", {**ws.Order._defaults, "BrokerID": "B7"})
        or insert(),
        lambda: {**{k: v for k, v in insert(memo=1).items() if k != "OrderMemo"},
                 _Key("OrderMemo"): "by a text subclass"},
        lambda: {7: "not a text", **insert(OrderMemo="memo-3")},
    ]
    records = []
    for turn in turns * 2:
        rec = turn()
        s.sendreq("ReqOrderInsert", rec)
        oid = rec["order_id"]
        assert s._ReturnData_order.get(timeout=5) == {oid: s._OrderDict[oid]}
        book = s._OrderDict[oid]
        expected = local_record(rec)
        assert list(book.items()) == list(expected.items())
        taken = [k for k in rec if k in book and k not in ("Direction", "LimitPrice", "nRequestID")]
        assert all(book[k] is rec[k] for k in taken)
        records.append(book)
    lists = [id(book["trades_list"]) for book in records]
    assert len(set(lists)) == len(lists)


def frozen_amounts(s, iid):
    return s.get_frozen_pos(iid), s.get_frozen_margin(iid), s.get_frozen_commission(iid)


@pytest.mark.parametrize("make", [
    lambda mp: insert(),
    lambda mp: insert(Direction="Sell", Offset="Close", Volume=2, LimitPrice=3999.0),
    lambda mp: insert(Offset="Open", Volume=5, LimitPrice=4001.5),
    lambda mp: mp.setattr(ws.Order, "_fresh", {**ws.Order._fresh, "ExchangeID": lambda: "SHFE"})
    or insert(Direction="Sell", Offset="Open", Volume=4),
])
def test_a_local_record_holds_back_what_its_record_says(s, monkeypatch, make):
    """What the kept frozen amounts count for a just-sent order is what its local record holds,
    as a book read afresh from the records finds it."""
    s.CTradeApi = Refusing(s.CTradeApi, "ReqOrderInsert", 0)  # sent, and no returns change it
    s._ProductPropertyDict["rb2505"] = {  # the rates cached, so the getters ask no broker
        "InstrumentID": "rb2505", "ExchangeID": "SHFE", "ProductID": "rb", "ProductClass": "1",
        "VolumeMultiple": 10, "OptionsType": "", "PriceTick": 1.0, "StrikePrice": 0.0,
        "LongMarginRatio": 0.1, "ShortMarginRatio": 0.12,
        "LongMarginRatioByMoney": 0.1, "ShortMarginRatioByMoney": 0.12,
        "LongMarginRatioByVolume": 1.0, "ShortMarginRatioByVolume": 2.0,
        "OpenRatioByMoney": 0.0001, "OpenRatioByVolume": 0.5, "CloseRatioByMoney": 0.0002,
        "CloseRatioByVolume": 1.0, "CloseTodayRatioByMoney": 0.0003, "CloseTodayRatioByVolume": 3.0}
    before = frozen_amounts(s, "rb2505")
    for _ in range(2):
        rec = make(monkeypatch)
        s.sendreq("ReqOrderInsert", rec)
        assert s._ReturnData_order.get(timeout=5) == {rec["order_id"]: s._OrderDict[rec["order_id"]]}
    kept = frozen_amounts(s, "rb2505")
    assert kept != before
    s._OrderDict = dict(s._OrderDict)  # another book: read afresh, record by record
    assert frozen_amounts(s, "rb2505") == kept


def test_order_already_in_the_book_is_left_alone(s):
    s._OrderRef = 40
    oid = f"{s._FrontID}_{s._SessionID}_41"
    s._OrderDict[oid] = {"OrderStatus": "3", "order_id": oid}
    s.sendreq("ReqOrderInsert", insert())
    assert s._ReturnData_order.get(timeout=5) == {oid: {"OrderStatus": "3", "order_id": oid}}
    assert s._OrderDict[oid] == {"OrderStatus": "3", "order_id": oid}


def test_cancel_is_answered_at_once(s):
    s.sendreq("ReqOrderInsert", insert())
    (oid, _), = s._ReturnData_order.get(timeout=5).items()
    s.sendreq("ReqOrderAction", {"InstrumentID": "rb2505", "ExchangeID": "SHFE", "order_id": oid,
                                 "OrderSysID": "", "OrderMemo": "", "wait_return": True})
    assert s._ReturnData_order.get(timeout=5) == {oid: "vantrel撤单已报送"}


def test_refused_order_answers_with_the_send_line(s, capsys):
    s.CTradeApi = Refusing(s.CTradeApi, "ReqOrderInsert", -3)
    capsys.readouterr()
    rec = insert(no_log=True)
    s.sendreq("ReqOrderInsert", rec)
    answer = s._ReturnData_order.get(timeout=5)
    assert answer.endswith("\n") and f"报单:{vantrel.error[-3]},nRequestID:{rec['nRequestID']}" in answer
    assert answer in capsys.readouterr().out
    assert rec["order_id"] not in s._OrderDict and "报单:" not in log_text(s)


def test_order_waits_for_the_login(make_session, sim):
    s = sim_session(make_session, sim)
    login(s)
    s._is_login = False
    s.sendreq("ReqOrderInsert", insert())
    with pytest.raises(Exception):
        s._ReturnData_order.get(timeout=1.2)
    assert sim.requests("ReqOrderInsert") == []
    s._is_login = True
    assert s._ReturnData_order.get(timeout=3)
    assert wait_until(lambda: len(sim.requests("ReqOrderInsert")) == 1)


# Secrets ------------------------------------------------------------------------------------

def test_secrets_stay_out_of_logs_prints_and_files(make_session, sim, capsys):
    s = sim_session(make_session, sim)
    login(s)
    s.sendreq("ReqQryInstrument", {"wait_return": True, "Password": sim.password,
                                   "AuthCode": sim.auth_code})
    assert outcome(s) is True
    s._exception_queue.put("stop")
    assert wait_until(lambda: not s.exception.is_alive())
    out = capsys.readouterr().out
    files = glob.glob(s._flowfile + "/logs/**/*", recursive=True)
    texts = [open(p, encoding="utf-8", errors="replace").read() for p in files if os.path.isfile(p)]
    assert any("PositionTest.json" in p for p in files)
    for secret in (sim.password, sim.auth_code):
        assert secret not in out
        assert all(secret not in t for t in texts)
    assert "'Password': '******'" in log_text(s)
    # The session's own requests (the login chain) keep no secret; only the caller's own record holds
    # what the caller put in it.
    own = [rec for rec in s._ReqID.values() if rec["reqfuncname"] != "ReqQryInstrument"]
    assert {"ReqAuthenticate", "ReqUserLogin"} <= {rec["reqfuncname"] for rec in own}
    kept = json.dumps(own, default=str, ensure_ascii=False)
    assert sim.password not in kept and sim.auth_code not in kept


# Connection against the simulated front ----------------------------------------------------

def test_connect_against_the_front(make_session, sim):
    s = sim_session(make_session, sim)
    assert wait_until(lambda: len(sim.requests("ReqAuthenticate")) == 1)
    assert wait_until(lambda: not s.init_queue.is_alive())
    text = log_text(s)
    assert " --交易地址连接成功,网络完成3次握手最低延时: %.3f ms,等待身份认证\n" % s.lat in text
    assert "交易连接超时" not in text and token_held(s._TimeFrequency)
    (auth,) = sim.requests("ReqAuthenticate")
    assert auth["nRequestID"] == 1 and s._ReqID[1]["reqfuncname"] == "ReqAuthenticate"
    assert s._GetTradingDay() == sim.trading_day
    info = s._GetFrontInfo()
    assert info.QryFreq >= 1 and info.FTDPkgFreq >= 1
