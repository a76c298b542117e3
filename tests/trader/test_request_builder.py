"""sendreq: request ids, records, channels and the CTP fields of every kind."""
import sys
import threading

import pytest

from tarvesk.libs import thosttraderapi as td

from session_kit import drain, quiet

Quiet = quiet()


@pytest.fixture
def s(make_session, silent_front):
    return make_session(silent_front.addr, cls=Quiet)


def queued(s):
    return drain(s._sendReqQryqueue), drain(s._sendReqQryqueue_order)


def only(s, chan="q"):
    q, o = queued(s)
    items = q if chan == "q" else o
    assert len(items) == 1, (q, o)
    return items[0]


def test_unknown_name_changes_nothing(s):
    rec = {"a": 1}
    assert s.sendreq("ReqQryNothing", rec) is None
    assert s.sendreq(reqfuncname=42, kw={}) is None
    assert rec == {"a": 1, "reqfuncname": "ReqQryNothing"}
    assert s._nRequestID == 0 and s._ReqID == {}
    assert queued(s) == ([], [])


def test_ids_run_over_both_channels_and_records_are_filed(s):
    q1, o1 = {}, {"InstrumentID": "rb2410", "ExchangeID": "SHFE", "Direction": "Buy",
                  "HedgeFlag": "1", "Offset": "Open", "Volume": 1, "LimitPrice": 3500.0,
                  "advanced": None, "OrderMemo": ""}
    s.sendreq("ReqQryTradingAccount", q1)
    s.sendreq(reqfuncname="ReqOrderInsert", kw=o1)
    assert (q1["nRequestID"], o1["nRequestID"]) == (1, 2)
    assert s._ReqID[1] is q1 and s._ReqID[2] is o1
    assert q1 == {"reqfuncname": "ReqQryTradingAccount", "reqfunc": "ReqQry", "product": "",
                  "nRequestID": 1, "FrontID": "vantrel", "SessionID": "vantrel"}
    (method, field, label, kw), = drain(s._sendReqQryqueue)
    assert kw is q1 and label == "查询账户资金"
    assert method.__name__ == "ReqQryTradingAccount"
    assert (field.BrokerID, field.InvestorID) == ("9999", "u1")
    (_, ofield, olabel, okw), = drain(s._sendReqQryqueue_order)
    assert okw is o1 and olabel == "报单" and isinstance(ofield, td.CThostFtdcInputOrderField)


@pytest.mark.parametrize("parts, channel", [
    (["ReqQry", "TradingAccount"], "q"), (["ReqOrder", "Insert"], "o"),
])
def test_a_name_made_at_run_time_is_the_same_request(s, parts, channel):
    name = "".join(parts)
    assert name is not sys.intern(name)  # not the interned literal
    rec = order()
    s.sendreq(name, rec)
    method, _, _, kw = only(s, channel)
    assert kw is rec and method.__name__ == name and rec["nRequestID"] == 1


def test_omitted_kw_starts_from_a_fresh_dict(s):
    s.sendreq("ReqQryInstrument")
    s.sendreq("ReqQryInstrument")
    first, second = s._ReqID[1], s._ReqID[2]
    assert first is not second and first["nRequestID"] == 1 and second["nRequestID"] == 2


@pytest.mark.parametrize("kind, rec, expect", [
    ("ReqQryClassifiedInstrument", {}, {"TradingType": "0", "ClassType": "0", "ExchangeID": ""}),
    ("ReqQryClassifiedInstrument", {"ExchangeID": "DCE", "TradingType": "1"},
     {"TradingType": "1", "ClassType": "0", "ExchangeID": "DCE"}),
    ("ReqQryInvestorPosition", {"InstrumentID": ""}, {"InstrumentID": "", "InvestorID": "u1"}),
    ("ReqQryInvestorPositionDetail", {"InstrumentID": "rb2410"}, {"InstrumentID": "rb2410"}),
    ("ReqQryInvestorPositionCombineDetail", {}, {"CombInstrumentID": "", "BrokerID": "9999"}),
    ("ReqQryInstrumentMarginRate", {"InstrumentID": "rb2410"},
     {"HedgeFlag": "1", "InstrumentID": "rb2410"}),
    ("ReqQryBrokerTradingParams", {}, {"CurrencyID": "CNY", "InvestorID": "u1"}),
    ("ReqQryTrade", {"TradeID": "  12"}, {"TradeID": "  12", "InstrumentID": ""}),
    ("ReqQryOrder", {"OrderSysID": "77"}, {"OrderSysID": "77", "ExchangeID": ""}),
    ("ReqQryOptionInstrTradeCost",
     {"InstrumentID": "m2409-C-3000", "HedgeFlag": "1", "InputPrice": 50.0, "UnderlyingPrice": 3010.0},
     {"InstrumentID": "m2409-C-3000", "InputPrice": 50.0, "UnderlyingPrice": 3010.0}),
    ("ReqQryCombLeg", {"LegInstrumentID": "m2409"}, {"LegInstrumentID": "m2409"}),
    ("ReqAuthenticate", {}, {"BrokerID": "9999", "UserID": "u1", "AppID": "MVRB_vantrel_1.1",
                             "AuthCode": "AC-secret"}),
    ("ReqUserLogin", {}, {"UserID": "u1", "Password": "pw-secret", "UserProductInfo": ""}),
])
def test_query_fields(s, kind, rec, expect):
    s._AuthCode = "AC-secret"
    s.sendreq(kind, rec)
    method, field, label, kw = only(s)
    assert kw is rec and rec["reqfunc"] == "ReqQry" and rec["product"] == ""
    assert method.__name__ == kind
    for name, value in expect.items():
        assert getattr(field, name) == value, name


def test_depth_market_data_reads_the_product_class_from_the_book(s):
    s._ProductPropertyDict["rb2410"] = {"ProductClass": "1"}
    s.sendreq("ReqQryDepthMarketData", {"InstrumentID": "rb2410"})
    _, field, _, _ = only(s)
    assert (field.InstrumentID, field.ProductClass) == ("rb2410", "1")
    with pytest.raises(KeyError):
        s.sendreq("ReqQryDepthMarketData", {"InstrumentID": "unknown"})
    assert s._nRequestID == 1


@pytest.mark.parametrize("kind, rate_key", [
    ("ReqQryInstrumentMarginRate", "LongMarginRatioByMoney"),
    ("ReqQryInstrumentCommissionRate", "OpenRatioByMoney"),
    ("ReqQryOptionInstrCommRate", "StrikeRatioByVolume"),
    ("ReqQryOptionInstrTradeCost", "FixedMargin"),
])
def test_known_rates_are_not_asked_again(s, kind, rate_key):
    s._ProductPropertyDict["x1"] = {rate_key: 0.1}
    rec = {"InstrumentID": "x1", "HedgeFlag": "1", "InputPrice": 1.0, "UnderlyingPrice": 2.0}
    assert s.sendreq(kind, rec) is None
    assert set(rec) == {"InstrumentID", "HedgeFlag", "InputPrice", "UnderlyingPrice", "reqfuncname"}
    assert s._nRequestID == 0 and queued(s) == ([], [])
    s._ProductPropertyDict["x1"] = {}
    s.sendreq(kind, dict(rec))
    assert s._nRequestID == 1


def test_rate_query_without_instrument_is_always_sent(s):
    s._ProductPropertyDict["x1"] = {"LongMarginRatioByMoney": 0.1}
    s.sendreq("ReqQryInstrumentMarginRate", {})
    assert s._nRequestID == 1
    with pytest.raises(KeyError):
        s.sendreq("ReqQryOptionInstrTradeCost", {})


def test_missing_key_consumes_no_id(s):
    rec = {}
    with pytest.raises(KeyError):
        s.sendreq("ReqQryCombLeg", rec)
    assert rec == {"reqfuncname": "ReqQryCombLeg", "reqfunc": "ReqQry", "product": ""}
    assert s._nRequestID == 0 and s._ReqID == {} and queued(s) == ([], [])


def order(**kw):
    rec = {"InstrumentID": "rb2410", "ExchangeID": "SHFE", "Direction": "Buy", "HedgeFlag": "1",
           "Offset": "Open", "Volume": 2, "LimitPrice": 3500.0, "advanced": None,
           "OrderMemo": "m1"}
    rec.update(kw)
    return rec


@pytest.mark.parametrize("price, advanced, expect", [
    (None, None, (0.0, td.THOST_FTDC_OPT_AnyPrice, td.THOST_FTDC_TC_IOC, td.THOST_FTDC_VC_CV)),
    (3500.0, None, (3500.0, td.THOST_FTDC_OPT_LimitPrice, td.THOST_FTDC_TC_GFD, td.THOST_FTDC_VC_AV)),
    (3500.0, "FAK", (3500.0, td.THOST_FTDC_OPT_LimitPrice, td.THOST_FTDC_TC_IOC, td.THOST_FTDC_VC_AV)),
    (3500.0, "FOK", (3500.0, td.THOST_FTDC_OPT_LimitPrice, td.THOST_FTDC_TC_IOC, td.THOST_FTDC_VC_CV)),
])
def test_order_price_types(s, price, advanced, expect):
    s.sendreq("ReqOrderInsert", order(LimitPrice=price, advanced=advanced))
    _, f, _, _ = only(s, "o")
    assert (f.LimitPrice, f.OrderPriceType, f.TimeCondition, f.VolumeCondition) == expect
    assert f.ContingentCondition == td.THOST_FTDC_CC_Immediately
    assert f.ForceCloseReason == td.THOST_FTDC_FCC_NotForceClose


@pytest.mark.parametrize("price, advanced, why", [
    (3500.0, "", "advanced 只能是 None、'FAK' 或 'FOK',而不是 ''"),
    (3500.0, "fak", "而不是 'fak'"),
    (3500.0, "FAK ", "而不是 'FAK '"),
    (3500.0, "IOC", "而不是 'IOC'"),
    (3500.0, 1, "而不是 1"),
    (None, "fok", "而不是 'fok'"),
    (None, "FAK", "advanced 为 'FAK' 时必须给出 LimitPrice"),
    (None, "FOK", "advanced 为 'FOK' 时必须给出 LimitPrice"),
])
def test_order_with_an_unusable_price_type_is_refused_before_anything(s, price, advanced, why):
    rec = order(LimitPrice=price, advanced=advanced)
    with pytest.raises(ValueError, match="报单参数错误") as err:
        s.sendreq("ReqOrderInsert", rec)
    assert why in str(err.value)
    assert s._OrderRef == 0 and s._nRequestID == 0 and s._ReqID == {} and queued(s) == ([], [])
    assert "order_id" not in rec


@pytest.mark.parametrize("extra, min_volume", [
    ({}, 0), ({"MinVolume": 0}, 0), ({"MinVolume": -1}, 0), ({"MinVolume": 2.0}, 0),
    ({"MinVolume": 2}, 2), ({"MinVolume": True}, 1),
])
def test_order_min_volume(s, extra, min_volume):
    s.sendreq("ReqOrderInsert", order(**extra))
    assert only(s, "o")[1].MinVolume == min_volume


@pytest.mark.parametrize("memo, carried", [("", "vantrel"), (None, "vantrel"), ("grid-7", "grid-7")])
def test_order_memo(s, memo, carried):
    s.sendreq("ReqOrderInsert", order(OrderMemo=memo))
    assert only(s, "o")[1].OrderMemo == carried


@pytest.mark.parametrize("front, session", [
    (2**70, -(2**63)), (-(2**63) - 1, 0), (True, "7"),
])
def test_order_id_carries_the_ids_as_str_gives_them(s, front, session):
    s._FrontID, s._SessionID, s._OrderRef = front, session, 4
    rec = order()
    s.sendreq("ReqOrderInsert", rec)
    assert rec["order_id"] == f"{front}_{session}_5"
    assert (rec["FrontID"], rec["SessionID"]) == (front, session)


def test_order_fields_refs_and_record(s):
    s._FrontID, s._SessionID, s._OrderRef = 1, -5, 11
    a = order(Direction="Sell", Offset="CloseYesterday", _signal_quote={"LastPrice": 1})
    b = order()
    s.sendreq("ReqOrderInsert", a)
    s.sendreq("ReqOrderInsert", b)
    (_, fa, _, ka), (_, fb, _, kb) = drain(s._sendReqQryqueue_order)
    assert (fa.OrderRef, a["OrderRef"], a["order_id"]) == ("12", "12", "1_-5_12")
    assert (fb.OrderRef, b["OrderRef"], b["order_id"]) == ("13", "13", "1_-5_13")
    assert "_signal_quote" not in a
    assert (fa.Direction, fa.CombOffsetFlag, fa.CombHedgeFlag) == ("1", "4", "1")
    assert (fa.BrokerID, fa.InvestorID, fa.UserID, fa.ExchangeID, fa.InstrumentID) == (
        "9999", "u1", "u1", "SHFE", "rb2410")
    assert fa.VolumeTotalOriginal == 2
    assert (a["reqfunc"], a["product"], a["exchange"]) == ("OrderInsert", "rb2410", "SHFE")
    assert (a["FrontID"], a["SessionID"]) == (1, -5)


def run_time(text):
    """An equal str that is not the interned literal (a one-character str is the same object
    however it is made)."""
    if len(text) < 2:
        return text
    made = "".join(list(text))
    assert made == text and made is not sys.intern(made)
    return made


FIELD_MEMBERS = list(td.CThostFtdcInputOrderField._fields)


@pytest.mark.parametrize("extra", [{}, {"MinVolume": 3}, {"_signal_quote": {"LastPrice": 1}}])
def test_an_order_with_keys_and_words_made_at_run_time_is_the_same_request(s, extra):
    literal = order(Direction="Sell", Offset="CloseToday", **extra)
    made = {run_time(k): (run_time(v) if isinstance(v, str) else v) for k, v in literal.items()}
    s.sendreq("ReqOrderInsert", literal)
    s._OrderRef, s._nRequestID = 0, 0
    s.sendreq("ReqOrderInsert", made)
    (_, fa, _, ka), (_, fb, _, kb) = drain(s._sendReqQryqueue_order)
    assert ka is literal and kb is made
    assert list(made) == list(literal) and made == literal
    assert "_signal_quote" not in made
    assert [getattr(fb, m) for m in FIELD_MEMBERS] == [getattr(fa, m) for m in FIELD_MEMBERS]
    assert (fb.MinVolume, fb.Direction, fb.CombOffsetFlag) == (extra.get("MinVolume", 0), "1", "3")


def test_a_field_class_replaced_in_the_binding_module_is_the_one_made(s, monkeypatch):
    made = []

    class Field(td.CThostFtdcInputOrderField):
        def __init__(self):
            made.append(self)
            super().__init__()

    s.sendreq("ReqOrderInsert", order())
    monkeypatch.setattr(td, "CThostFtdcInputOrderField", Field)
    s.sendreq("ReqOrderInsert", order())
    monkeypatch.undo()
    s.sendreq("ReqOrderInsert", order())
    fields = [f for _, f, _, _ in drain(s._sendReqQryqueue_order)]
    assert [type(f) for f in fields] == [td.CThostFtdcInputOrderField, Field,
                                         td.CThostFtdcInputOrderField]
    assert made == [fields[1]]
    assert [f.OrderRef for f in fields] == ["1", "2", "3"]


def test_order_before_login_carries_the_placeholder(s):
    rec = order()
    s.sendreq("ReqOrderInsert", rec)
    assert rec["order_id"] == "vantrel_vantrel_1"


@pytest.mark.parametrize("bad", [{"Offset": "Shut"}, {"Direction": "Up"}, {"Volume": KeyError}])
def test_order_bad_words_leave_the_reference(s, bad):
    rec = order(**bad)
    if bad.get("Volume") is KeyError:
        del rec["Volume"]
    with pytest.raises(KeyError):
        s.sendreq("ReqOrderInsert", rec)
    assert s._OrderRef == 0 and s._nRequestID == 0


def test_order_without_memo_uses_up_a_reference(s):
    rec = order()
    del rec["OrderMemo"]
    with pytest.raises(KeyError):
        s.sendreq("ReqOrderInsert", rec)
    assert s._OrderRef == 1 and s._nRequestID == 0
    s.sendreq("ReqOrderInsert", order())
    assert only(s, "o")[1].OrderRef == "2"


def cancel(order_id, **kw):
    rec = {"InstrumentID": "rb2410", "ExchangeID": "SHFE", "order_id": order_id,
           "OrderSysID": "  991", "OrderMemo": ""}
    rec.update(kw)
    return rec


def test_cancel_fields(s):
    s._FrontID, s._SessionID = 3, 9
    rec = cancel("1_-5_12")
    s.sendreq("ReqOrderAction", rec)
    _, f, label, kw = only(s, "o")
    assert label == "撤单" and kw is rec
    assert (f.FrontID, f.SessionID, f.OrderRef, f.OrderSysID) == (1, -5, "12", "  991")
    assert (f.OrderActionRef, f.ActionFlag, f.OrderMemo) == (1, td.THOST_FTDC_AF_Delete, "vantrel")
    assert (rec["reqfunc"], rec["product"], rec["exchange"], rec["order_id"]) == (
        "OrderAction", "rb2410", "SHFE", "1_-5_12")
    assert (rec["FrontID"], rec["SessionID"]) == (3, 9)


@pytest.mark.parametrize("order_id, error", [
    ("vantrel_vantrel_1", ValueError), ("1_2", ValueError), ("1_2_3_4", ValueError)])
def test_cancel_bad_order_id(s, order_id, error):
    with pytest.raises(error):
        s.sendreq("ReqOrderAction", cancel(order_id))
    assert s._OrderActionRef == 0 and s._nRequestID == 0


def test_comb_action_goes_to_the_query_sender(s):
    rec = {"InstrumentID": "SP m2409&m2501", "ExchangeID": "DCE", "Volume": 1,
           "Direction": "Sell", "CombDirection": "UnComb", "HedgeFlag": "1"}
    s.sendreq("ReqCombActionInsert", rec)
    _, f, label, _ = only(s, "q")
    assert label == "申请组合录入请求"
    assert (f.Direction, f.CombDirection, f.Volume, f.InstrumentID) == ("1", "1", 1, "SP m2409&m2501")
    assert rec["reqfunc"] == "ReqQry" and rec["product"] == "" and "exchange" not in rec
    with pytest.raises(KeyError):
        s.sendreq("ReqCombActionInsert", dict(rec, CombDirection="Mix"))


def test_counters_are_one_step_each_across_threads(s):
    s._FrontID, s._SessionID = 1, 1
    per_thread, threads = 200, 8
    records = [[] for _ in range(threads)]

    def work(out):
        for i in range(per_thread):
            rec = order() if i % 2 else cancel("1_1_1")
            s.sendreq("ReqOrderInsert" if i % 2 else "ReqOrderAction", rec)
            out.append(rec)

    ts = [threading.Thread(target=work, args=(records[i],)) for i in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    all_recs = [r for rs in records for r in rs]
    ids = sorted(r["nRequestID"] for r in all_recs)
    assert ids == list(range(1, per_thread * threads + 1))
    refs = sorted(int(r["OrderRef"]) for r in all_recs if "OrderRef" in r)
    assert refs == list(range(1, per_thread * threads // 2 + 1))
    assert all(r["order_id"] == "1_1_" + r["OrderRef"] for r in all_recs if "OrderRef" in r)
    actions = sorted(f.OrderActionRef for _, f, _, k in drain(s._sendReqQryqueue_order)
                     if k["reqfunc"] == "OrderAction")
    assert actions == list(range(1, per_thread * threads // 2 + 1))
    assert s._nRequestID == per_thread * threads


def test_exercise_builder_sends_nothing(s):
    assert s.ReqExecOrderInsert() is None
    assert s._nRequestID == 0 and queued(s) == ([], [])
    assert s.ReqExecOrderInsert.__doc__.strip().endswith("行权")


class Noted(td.CThostFtdcQryTradingAccountField):
    """A field class that notes every attribute written through it."""
    written = []

    def __setattr__(self, name, value):
        Noted.written.append(name)
        super().__setattr__(name, value)


def test_a_field_class_with_its_own_setattr_has_every_member_written_through_it(s, monkeypatch):
    monkeypatch.setattr(td, "CThostFtdcQryTradingAccountField", Noted)
    Noted.written = []
    s.sendreq("ReqQryTradingAccount", {})
    _, field, _, _ = only(s)
    assert type(field) is Noted and Noted.written == ["BrokerID", "InvestorID"]
    assert (field.BrokerID, field.InvestorID) == ("9999", "u1")


def test_a_member_redefined_on_the_class_is_written_by_its_new_setter(s, monkeypatch):
    class Field(td.CThostFtdcQryTradingAccountField):
        pass
    monkeypatch.setattr(td, "CThostFtdcQryTradingAccountField", Field)
    base = td.CThostFtdcQryTradingAccountField.__mro__[1].__dict__["BrokerID"]
    seen = []

    def noting(tag):
        def put(self, value):
            seen.append((tag, value))
            base.fset(self, value + tag)
        return property(base.fget, put)

    Field.BrokerID = noting("-a")
    s.sendreq("ReqQryTradingAccount", {})
    Field.BrokerID = noting("-b")
    s.sendreq("ReqQryTradingAccount", {})
    del Field.BrokerID  # the binding's own member again
    s.sendreq("ReqQryTradingAccount", {})
    fields = [f for _, f, _, _ in drain(s._sendReqQryqueue)]
    assert seen == [("-a", "9999"), ("-b", "9999")]
    assert [f.BrokerID for f in fields] == ["9999-a", "9999-b", "9999"]
    Field.BrokerID = property(base.fget)  # read-only: setattr's own refusal
    with pytest.raises(AttributeError):
        s.sendreq("ReqQryTradingAccount", {})


class Text(str):
    pass


def comb(**kw):
    return dict({"InstrumentID": "SP m2409&m2501", "ExchangeID": "DCE", "Volume": 1,
                 "Direction": "Sell", "CombDirection": "UnComb", "HedgeFlag": "1"}, **kw)


# (request, its record, its field class, the channel it goes to)
ORDER = ("ReqOrderInsert", order, td.CThostFtdcInputOrderField, "o")
COMB = ("ReqCombActionInsert", comb, td.CThostFtdcInputCombActionField, "q")


@pytest.mark.parametrize("request_, key, member, value", [
    (ORDER, "InstrumentID", "InstrumentID", "螺纹2410"),
    (ORDER, "InstrumentID", "InstrumentID", Text("rb2410")),
    (ORDER, "ExchangeID", "ExchangeID", "\ud800"),
    (ORDER, "HedgeFlag", "CombHedgeFlag", "12"),
    (ORDER, "HedgeFlag", "CombHedgeFlag", ""),
    (ORDER, "Volume", "VolumeTotalOriginal", True),
    (ORDER, "Volume", "VolumeTotalOriginal", 2**31 - 1),
    (ORDER, "Volume", "VolumeTotalOriginal", 2**31),
    (ORDER, "Volume", "VolumeTotalOriginal", -(2**31) - 1),
    (ORDER, "Volume", "VolumeTotalOriginal", 3.0),
    (ORDER, "LimitPrice", "LimitPrice", 3500),
    (ORDER, "LimitPrice", "LimitPrice", -0.0),
    (ORDER, "LimitPrice", "LimitPrice", float("inf")),
    (COMB, "HedgeFlag", "HedgeFlag", "3"),
    (COMB, "HedgeFlag", "HedgeFlag", "12"),
    (COMB, "HedgeFlag", "HedgeFlag", ""),
    (COMB, "HedgeFlag", "HedgeFlag", "套"),
    (COMB, "HedgeFlag", "HedgeFlag", Text("2")),
])
def test_members_take_what_their_properties_take(s, request_, key, member, value):
    name, make, cls, chan = request_
    ref = cls()
    try:
        setattr(ref, member, value)
        expected = repr(getattr(ref, member))
    except Exception as e:  # noqa: BLE001  (the property's own refusal is the expected answer)
        expected = type(e)
    if isinstance(expected, type):
        with pytest.raises(expected):
            s.sendreq(name, make(**{key: value}))
        assert queued(s) == ([], [])
    else:
        s.sendreq(name, make(**{key: value}))
        assert repr(getattr(only(s, chan)[1], member)) == expected


def test_a_member_replaced_on_the_binding_class_is_written_by_the_replacement(s, monkeypatch):
    cls = td.CThostFtdcInputOrderField
    own = cls.__dict__["InstrumentID"]
    s.sendreq("ReqOrderInsert", order())  # the class's own member, written before the change
    seen = []

    def put(self, value):
        seen.append(value)
        own.fset(self, value + "-x")

    monkeypatch.setattr(cls, "InstrumentID", property(own.fget, put))
    s.sendreq("ReqOrderInsert", order())
    monkeypatch.undo()
    s.sendreq("ReqOrderInsert", order())
    fields = [f for _, f, _, _ in drain(s._sendReqQryqueue_order)]
    assert seen == ["rb2410"]
    assert [f.InstrumentID for f in fields] == ["rb2410", "rb2410-x", "rb2410"]
