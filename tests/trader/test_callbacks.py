"""Callback intake: every callback becomes a CallbackMessage on the channel its name picks."""
import pytest

from tarvesk.libs import thosttraderapi as td

from session_kit import drain, quiet

Quiet = quiet()


@pytest.fixture
def s(make_session, silent_front):
    s = make_session(silent_front.addr, cls=Quiet)
    for ch in ("_sendOnRspqueue", "_OnRtnOrderqueue", "_OnRtnTradequeue"):
        drain(getattr(s, ch))
    return s


CHANNELS = {"rsp": "_sendOnRspqueue", "order": "_OnRtnOrderqueue", "trade": "_OnRtnTradequeue"}


def messages(s):
    return {k: drain(getattr(s, ch)) for k, ch in CHANNELS.items()}


def rsp_info(error_id=0, msg="正确"):
    info = td.CThostFtdcRspInfoField()
    info.ErrorID, info.ErrorMsg = error_id, msg
    return info


@pytest.mark.parametrize("name, form, field, channel, reqfunc, reqoper", [
    ("OnErrRtnOrderInsert", "err", "CThostFtdcInputOrderField", "order", "OrderInsert", "报单"),
    ("OnRspOrderInsert", "rsp", "CThostFtdcInputOrderField", "order", "OrderInsert", "报单"),
    ("OnRtnCombAction", "rtn", "CThostFtdcCombActionField", "order", "ReqQry", "申请组合"),
    ("OnErrRtnCombActionInsert", "err", "CThostFtdcInputCombActionField", "order",
     "CombActionInsert", "申请组合"),
    ("OnErrRtnOrderAction", "err", "CThostFtdcOrderActionField", "order", "OrderAction", "撤单"),
    ("OnRspOrderAction", "rsp", "CThostFtdcInputOrderActionField", "order", "OrderAction", "撤单"),
    ("OnRtnOrder", "rtn", "CThostFtdcOrderField", "order", "OrderInsert", "委托单回报"),
    ("OnRtnTrade", "rtn", "CThostFtdcTradeField", "trade", "OrderInsert", "成交单回报"),
    ("OnRspQryInvestorPosition", "rsp", "CThostFtdcInvestorPositionField", "rsp", "ReqQry",
     "查询持仓汇总"),
    ("OnRspQryInvestorPositionDetail", "rsp", "CThostFtdcInvestorPositionDetailField", "rsp",
     "ReqQry", "查询持仓明细"),
    ("OnRspCombActionInsert", "rsp", "CThostFtdcInputCombActionField", "rsp", "ReqQry", "申请组合"),
    ("OnRspQryDepthMarketData", "rsp", "CThostFtdcDepthMarketDataField", "rsp", "ReqQry",
     "查询行情快照"),
    ("OnRspQryClassifiedInstrument", "rsp", "CThostFtdcInstrumentField", "rsp", "ReqQry",
     "查询分类合约"),
    ("OnRspQryTradingAccount", "rsp", "CThostFtdcTradingAccountField", "rsp", "ReqQry",
     "查询账户资金"),
])
def test_forwarding_callbacks(s, name, form, field, channel, reqfunc, reqoper):
    rec = getattr(td, field)()
    text_field = next(f for f in ("InstrumentID", "BrokerID", "TradingDay") if f in rec._fields)
    setattr(rec, text_field, "rb2410")
    info = rsp_info(0, "ok")
    cb = getattr(s, name)
    if form == "rsp":
        cb(rec, info, 7, True)
    elif form == "err":
        cb(rec, info)
    else:
        cb(rec)
    got = messages(s)
    assert [k for k, v in got.items() if v] == [channel]
    (msg,) = got[channel]
    assert list(msg) == ["rsp", "pRspInfo", "nRequestID", "bIsLast", "reqfunc", "kw"]
    # every upper-case member of the record, read one by one, in name order
    expected = {n: getattr(rec, n) for n in sorted(n for n in dir(rec) if n[:1].isupper())}
    assert list(msg["rsp"]) == list(expected)
    assert msg["rsp"] == expected and msg["rsp"][text_field] == "rb2410"
    assert msg["reqfunc"] == name
    assert msg["kw"] == {"reqfunc": reqfunc, "reqoper": reqoper}
    if form == "rtn":
        assert (msg["pRspInfo"], msg["nRequestID"], msg["bIsLast"]) == (None, None, None)
    else:
        assert msg["pRspInfo"] == {"ErrorID": 0, "ErrorMsg": "ok"}
    if form == "rsp":
        assert (msg["nRequestID"], msg["bIsLast"]) == (7, True)


def test_absent_record_and_error_record(s):
    s.OnRspQryInvestorPosition(None, None, 3, True)
    s.OnRspError(rsp_info(90, "CTP:查询未就绪"), 4, False)
    (empty, err), = [messages(s)["rsp"]]
    assert (empty["rsp"], empty["pRspInfo"], empty["nRequestID"], empty["bIsLast"]) == (None, None, 3, True)
    assert err["rsp"] is None and err["pRspInfo"] == {"ErrorID": 90, "ErrorMsg": "CTP:查询未就绪"}
    assert err["reqfunc"] == "OnRspError" and err["kw"] == {"reqfunc": "ReqQry", "reqoper": "操作"}
    assert (err["nRequestID"], err["bIsLast"]) == (4, False)


def test_keyword_arguments_are_accepted(s):
    s.OnRspQryTrade(pTrade=None, pRspInfo=None, nRequestID=5, bIsLast=True)
    s.OnRtnOrder(pOrder=td.CThostFtdcOrderField())
    got = messages(s)
    assert got["rsp"][0]["nRequestID"] == 5 and len(got["order"]) == 1


def test_field_mapping_is_in_code_point_order(s):
    rec = td.CThostFtdcInvestorPositionDetailField()
    s.OnRspQryInvestorPositionDetail(rec, None, 1, True)
    keys = list(messages(s)["rsp"][0]["rsp"])
    assert keys == sorted(keys) and keys.index("ExchMargin") < keys.index("ExchangeID")
    assert all(k[0].isupper() for k in keys)


def test_field_mapping_of_another_binding(s):
    class Foreign:  # a record of a binding without the fast path
        def __init__(self):
            self.InstrumentID, self.ExchangeID, self.lower, self._hidden = "x", "SHFE", 1, 2

        def Method(self):
            return 0

    s.to_dict(Foreign(), None, None, None, "OnRtnTrade", {"reqfunc": "OrderInsert"})
    rsp = messages(s)["trade"][0]["rsp"]
    assert list(rsp)[:2] == ["ExchangeID", "InstrumentID"]
    assert "lower" not in rsp and "_hidden" not in rsp


@pytest.mark.parametrize("name, channel", [
    ("OnRtnInstrumentStatus", "order"), ("OnRtnTrade", "trade"), ("NotACallback", "rsp"),
    (None, "rsp"), (17, "rsp"), ("OnRspCombActionInsert", "rsp"), ("OnRtnCombAction", "order"),
])
def test_to_dict_routes_by_name(s, name, channel):
    s.to_dict(None, None, None, None, name)
    got = messages(s)
    (msg,) = got[channel]
    assert msg["kw"] == {"reqfunc": ""}


def test_to_dict_default_kw_is_shared(s):
    s.to_dict(None, None, None, None, "x")
    s.to_dict(None, None, None, None, "y")
    a, b = messages(s)["rsp"]
    assert a["kw"] is b["kw"]


def test_callbacks_that_queue_nothing(s, capsys):
    notice = td.CThostFtdcTradingNoticeInfoField()
    notice.SendTime, notice.FieldContent = "09:00:00", "系统维护"
    s.OnRtnTradingNotice(notice)
    s.OnErrRtnQuoteAction(None, rsp_info(3, "报价撤单失败"))
    mov = td.CThostFtdcQryMaxOrderVolumeField()
    mov.InstrumentID, mov.MaxVolume = "rb2410", 500
    s.OnRspQryMaxOrderVolume(mov, None, 1, True)
    s.OnHeartBeatWarning(30)
    s.OnRtnInstrumentStatus(td.CThostFtdcInstrumentStatusField())
    s.OnRtnBulletin(None)
    s.OnRtnExecOrder(None)
    s.OnRspQryExchangeMarginRate(None, None, 1, True)
    out = capsys.readouterr().out.splitlines()
    assert out == ["发送时间: 09:00:00 消息正文: 系统维护", "报价撤单失败", "合约代码 rb2410 最大允许报单数量 500"]
    assert messages(s) == {"rsp": [], "order": [], "trade": []}


def test_product_group_margin_prints_its_attributes(s, capsys):
    class Rec:
        _private = 1
        InstrumentID = "rb"
        lower = 2

    s.OnRspQryInvestorProductGroupMargin(Rec(), None, 1, True)
    printed = capsys.readouterr().out.strip()
    assert printed.startswith("{'InstrumentID': 'rb'") and "'lower': 2" in printed
    assert "_private" not in printed


def test_to_dict_doc():
    from tarvesk.libs import vantrel
    assert vantrel.TraderApi.to_dict.__doc__.strip().endswith("成交、委托单回报nRequestID和bIsLast是None")


class OwnAttributes:
    """A record of a binding whose fields are the record's own attributes: records differ."""

    def __init__(self, **fields):
        self.__dict__.update(fields)


class Described:
    """A record whose fields are class-level descriptors, as in a generated binding."""

    def __init__(self, iid, volume):
        self._v = {"InstrumentID": iid, "Volume": volume}

    InstrumentID = property(lambda self: self._v["InstrumentID"])
    Volume = property(lambda self: self._v["Volume"])


@pytest.mark.parametrize("records, expected", [
    ([OwnAttributes(InstrumentID="a"), OwnAttributes(InstrumentID="b", Volume=2),
      OwnAttributes(ExchangeID="SHFE", InstrumentID="c")],
     [{"InstrumentID": "a"}, {"InstrumentID": "b", "Volume": 2}, {"ExchangeID": "SHFE", "InstrumentID": "c"}]),
    ([Described("a", 1), Described("b", 2), Described("c", 3)],
     [{"InstrumentID": "a", "Volume": 1}, {"InstrumentID": "b", "Volume": 2}, {"InstrumentID": "c", "Volume": 3}]),
])
def test_every_record_keeps_its_own_fields(s, records, expected):
    for r in records:
        s.to_dict(r, None, None, None, "OnRtnTrade", {"reqfunc": "OrderInsert"})
    assert [m["rsp"] for m in messages(s)["trade"]] == expected
