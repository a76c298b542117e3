"""The getters' waits without a broker: the query sender stays idle and the test plays its part
on the outcome channel, so the failure, time-out and shutdown paths can be driven one by one."""
import glob
import threading

import pytest

from fee_records import margin
from session_kit import stop_session, wait_until


def log_of(s):
    return "".join(open(p, encoding="utf-8").read() for p in glob.glob(s._logfile + "/*.txt"))


@pytest.fixture
def idle(books):
    books.add_instrument("rb", exchange="SHFE")
    books.s._rate_answer_timeout = 0.2
    books.s._snapshot_answer_timeout = 0.2
    books.s._account_answer_timeout = 0.2
    return books.s


def test_a_true_outcome_without_answer_times_out_and_caches_nothing(idle):
    idle._BackSuccFail.put(True)
    got = idle.get_symbol_marginrate("rb")
    assert got == dict(margin(0, 0, 0, 0), LongMarginRatio=0.1, ShortMarginRatio=0.12)
    assert "LongMarginRatioByMoney" not in idle._ProductPropertyDict["rb"]
    assert " -查询合约rb保证金率超时,请检查网络\n" in log_of(idle)
    queued = idle._sendReqQryqueue.get_nowait()[3]
    assert queued["InstrumentID"] == "rb" and queued["wait_return"] is True


def test_a_failed_outcome_without_empty_answer_caches_nothing(idle):
    idle._BackSuccFail.put(None)
    assert idle.get_symbol_commission("rb")["OpenRatioByMoney"] == 0
    assert "OpenRatioByMoney" not in idle._ProductPropertyDict["rb"]
    assert " -查询合约rb手续费率超时或其他错误,请检查网络\n" in log_of(idle)


@pytest.mark.parametrize("method, arg, text", [
    ("get_market_data", {"InstrumentID": "rb"}, " -查询合约行情快照超时,参数:"),
    ("get_account_ctp", {}, " -查询资金账户超时,参数:"),
])
def test_a_snapshot_without_answer_is_none_and_logged(idle, method, arg, text):
    idle._BackSuccFail.put(True)
    assert getattr(idle, method)(arg) is None
    line = text + str(arg) + "请检查网络\n"
    assert line in log_of(idle) and arg["wait_return"] is True


def test_a_waiting_getter_ends_with_the_session(idle):
    got = []
    t = threading.Thread(target=lambda: got.append(idle.get_symbol_marginrate("rb")))
    t.start()
    assert wait_until(lambda: not idle._sendReqQryqueue.empty(), 5)
    stop_session(idle)
    t.join(10)
    assert not t.is_alive() and got[0]["LongMarginRatioByMoney"] == 0
    assert "LongMarginRatioByMoney" not in idle._ProductPropertyDict["rb"]
