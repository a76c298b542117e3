"""A back-test session answers a mistake the way the live session does, and goes on: a bad command,
an odd answer through to_dict, an `s` that would leave the base folder, a rate answer for an option
getter, a position of an id the table does not know."""
import datetime as dt

import pytest

from tarvesk import weftchannel as wc
from tarvesk.libs import vantrel

from backtest_kit import driver
from helpers import drain, wait_until

RATE_INFOS = {"au2406P480": {"ExchangeID": "SHFE", "ProductID": "au_o", "VolumeMultiple": 1000,
                             "PriceTick": 0.02, "ProductClass": "2", "OptionsType": "2",
                             "StrikePrice": 480.0}}


class Raising(vantrel.TraderBackTestApi):
    def get_account(self):
        raise RuntimeError("boom")


def ready(make_bt, owner, **kw):
    s = make_bt(**kw)
    drain(owner.rtn), owner.ans.get(timeout=2)
    return s


@pytest.mark.parametrize("cmd, cls, answered", [
    # A volume given as text: refused with the order checks' text.
    ({"reqfuncname": "insert_order", "InstrumentID": "rb2405", "LimitPrice": 3700.0, "Volume": "1",
      "Direction": "Buy", "Offset": "Open", "ExchangeID": "SHFE",
      "_signal_quote": {"TradingDay": "20240305", "ctp_datetime": dt.datetime(2024, 3, 5, 9)}},
     vantrel.TraderBackTestApi, "报单失败,输入参数不合法"),
    # A method that raises: the error is the answer.
    ({"reqfuncname": "get_account"}, Raising, "执行出错:RuntimeError: boom"),
])
def test_a_bad_command_is_answered_and_the_run_goes_on(make_bt, owner, cmd, cls, answered):
    s = ready(make_bt, owner, cls=cls, quote_queue=wc.ThreadChan())
    s._Quote["rb2405"] = {"InstrumentID": "rb2405", "UpperLimitPrice": 3980.0,
                          "LowerLimitPrice": 3460.0, "PreSettlementPrice": 3700.0}
    owner.req.put(dict(cmd, ReqID=1))
    got = owner.ans.get(timeout=5)
    assert answered in got[1]
    owner.req.put({"reqfuncname": "get_position", "InstrumentID": "rb2405", "_ctp": None, "ReqID": 2})
    assert owner.ans.get(timeout=5)[2]["instrument_id"] == "rb2405"
    assert owner.exc.empty() and s.reqoperation.is_alive() and s.newquote.is_alive()


@pytest.mark.parametrize("msg", [
    # An empty last answer whose descriptor has no operation name.
    {"rsp": None, "pRspInfo": None, "nRequestID": 5, "bIsLast": True, "reqfunc": "OnRspQryOrder",
     "kw": {"reqfunc": "x"}},
    # An error answer without one.
    {"rsp": None, "pRspInfo": {"ErrorID": 3, "ErrorMsg": "e"}, "nRequestID": 6, "bIsLast": True,
     "reqfunc": "OnRspQryOrder", "kw": {}},
    # A record of a shape its branch cannot read.
    {"rsp": {"odd": 1}, "pRspInfo": None, "nRequestID": 7, "bIsLast": True,
     "reqfunc": "OnRspQryInvestorPositionDetail", "kw": {"reqfunc": "x", "reqoper": "查询持仓明细"}},
])
def test_an_odd_answer_is_logged_and_the_worker_goes_on(make_bt, owner, msg):
    s = ready(make_bt, owner)
    s._sendOnRspqueue.put(msg)
    # Its outcome still reaches the request it names, and the next answer is handled.
    assert s._RoadOne.get(timeout=5)["nRequestID"] == msg["nRequestID"]
    s._sendOnRspqueue.put({"rsp": None, "pRspInfo": None, "nRequestID": 8, "bIsLast": True,
                           "reqfunc": "OnRspQryOrder", "kw": {"reqfunc": "x", "reqoper": "查询"}})
    assert s._RoadOne.get(timeout=5)["nRequestID"] == 8
    assert s.sendrsp.is_alive() and owner.exc.empty()


@pytest.mark.parametrize("cls", ["TraderBackTestApi", "MdBackTestApi"])
@pytest.mark.parametrize("s", ["..", "../up", "a/b"])
def test_an_s_that_leaves_the_base_folder_is_refused(tmp_path, cls, s):
    with pytest.raises(ValueError, match="参数 s 不能含路径分隔符"):
        if cls == "TraderBackTestApi":
            vantrel.TraderBackTestApi("", "", "", driver(), s=s, flowfile=str(tmp_path / "base"))
        else:
            vantrel.MdBackTestApi(driver(), s=s, flowfile=str(tmp_path / "base"))
    assert not (tmp_path / "base").exists()


class FakeRecord:
    def __init__(self, **fields):
        self.__dict__.update(fields)


class Answering(vantrel.TraderBackTestApi):
    """A session whose rate requests are filed and answered as the pump and a broker would."""

    def sendreq(self, reqfuncname, kw={}):
        self._nRequestID += 1
        self._ReqID[self._nRequestID] = kw
        self._BackSuccFail.put(True)
        rates = {"InstrumentID": kw["InstrumentID"], "OpenRatioByMoney": 0.0, "OpenRatioByVolume": 7.0,
                 "CloseRatioByMoney": 0.0, "CloseRatioByVolume": 3.0, "CloseTodayRatioByMoney": 0.0,
                 "CloseTodayRatioByVolume": 1.0, "StrikeRatioByMoney": 0.0, "StrikeRatioByVolume": 2.0}
        self.to_dict(FakeRecord(**rates), None, self._nRequestID, True, "OnRspQryOptionInstrCommRate",
                     {"reqfunc": "ReqQry", "reqoper": "查询期权手续费"})


def test_a_rate_answer_reaches_the_option_getter(make_bt, owner):
    s = ready(make_bt, owner, drv=driver(RATE_INFOS), cls=Answering)
    s._rate_answer_timeout = 5.0
    got = s.get_option_commission("au2406P480", block=True)
    assert (got["OpenRatioByVolume"], got["CloseRatioByVolume"], got["StrikeRatioByVolume"]) == (7.0, 3.0, 2.0)
    assert s._ProductPropertyDict["au2406P480"]["OpenRatioByVolume"] == 7.0


@pytest.mark.parametrize("getter", ["get_position_ctp", "get_position"])
@pytest.mark.parametrize("iid", ["zz9999", "SP a&b&c"])
def test_a_position_of_an_unknown_id_is_answered_empty(make_bt, owner, getter, iid):
    s = ready(make_bt, owner)
    assert getattr(s, getter)(iid) == {}
    owner.req.put({"reqfuncname": "get_position", "InstrumentID": iid, "_ctp": True, "ReqID": 3})
    assert owner.ans.get(timeout=5) == {3: {}, "return": True}
    assert wait_until(lambda: s.reqoperation.is_alive(), 1)


def test_commands_put_after_the_stop_are_answered(make_bt, owner):
    s = ready(make_bt, owner, quote_queue=wc.ThreadChan())
    s._exception_queue.put("owner done")
    workers = list(s.threads) + [s.exception]
    assert wait_until(lambda: not any(t.is_alive() for t in workers), 20)
    drain(owner.ans)  # the stop's own report
    owner.req.put({"reqfuncname": "get_account", "ReqID": "late"})
    owner.req.put({"Subscribe": ["rb2405"], "ReqID": "sub"})
    assert drain(owner.ans) == [{"late": "交易会话已停止,命令未执行", "return": True}]
    assert owner.req.empty() and owner.subs.empty()
