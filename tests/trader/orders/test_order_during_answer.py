"""An order call goes out while the response worker books a whole answer of thousands of records:
it waits for its own checks and its send, never for the rest of the answer, nor, when it needs the
broker's snapshot, for the booking of what came before the snapshot's answer. The stop does not wait
for the rest of such an answer either."""
import sys
import threading

import pytest

from entry_kit import order
from session_kit import sim_session, wait_until

from tarvesk import weftchannel as wc
from tarvesk.libs import vantrel

LOTS = 200_000


class Watching:
    """The desk's recording API, noting at each order's send whether answers still wait."""

    def __init__(self, api, answers):
        self.api, self.answers, self.waiting = api, answers, []

    def __getattr__(self, name):
        inner = getattr(self.api, name)
        if name != "ReqOrderInsert":
            return inner

        def send(field, rid):
            self.waiting.append(not self.answers.empty())
            return inner(field, rid)
        return send


def lot(k):
    return {"InstrumentID": "m2505", "ExchangeID": "DCE", "OpenDate": "20250106", "Direction": "0",
            "TradeID": str(k), "TradeType": "0", "Volume": 1}


def test_an_order_is_sent_while_a_whole_answer_is_still_booked(desk):
    answers = desk._sendOnRspqueue
    api = desk.CTradeApi = Watching(desk.CTradeApi, answers)
    worker = threading.Thread(target=vantrel.TraderApi._checkrsp, args=(desk,), daemon=True)
    # The worker lets a waiting thread have the GIL once per switch interval, read as it starts: a
    # short one keeps the order call's hand-overs (to the sender and back) short beside the
    # answer's booking, on a busy machine too. A worker that never lets go holds the call whatever
    # the interval.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    try:
        # The answer is queued whole while the worker waits for data_lock at its first record, as
        # the binding's thread files a large answer faster than the worker books it.
        with desk.data_lock:
            for k in range(LOTS):
                answers.put({"rsp": lot(k), "pRspInfo": None, "nRequestID": 7, "bIsLast": False,
                             "reqfunc": "OnRspQryInvestorPositionDetail",
                             "kw": {"reqfunc": "ReqQry", "reqoper": "查询持仓明细"}})
            worker.start()
        # The order is made once the worker is booking the answer.
        assert wait_until(lambda: len(desk._PositionDetailDict) > 0, 30, 0.001)
        assert isinstance(desk.insert_order(order()), dict)
    finally:
        sys.setswitchinterval(interval)
    assert api.waiting == [True]
    assert wait_until(lambda: len(desk._PositionDetailDict) == LOTS, 60)
    answers.put("exception")
    worker.join(10)
    assert not worker.is_alive()


def fill(k):
    return {"InstrumentID": "rb2505", "ExchangeID": "SHFE", "Direction": "0", "OffsetFlag": "0",
            "OrderSysID": f"{900000 + k:>12}", "TradeID": f"{k + 1:>12}", "TradeType": "0",
            "HedgeFlag": "1", "Price": 3300.0, "Volume": 1, "TradeDate": "20250107",
            "TradeTime": "09:01:00"}


def queue_trade_answer(s):
    """The owner's whole trade answer on the response worker's channel, as the binding's thread
    files a large answer faster than the worker books it."""
    for k in range(LOTS):
        s._sendOnRspqueue.put({"rsp": fill(k), "pRspInfo": None, "nRequestID": 7, "bIsLast": False,
                               "reqfunc": "OnRspQryTrade",
                               "kw": {"reqfunc": "ReqQry", "reqoper": "查询成交单"}})


@pytest.fixture
def live(make_session, sim):
    notify = {k: wc.ThreadChan() for k in ("ans_queue", "rtn_queue", "quote_queue", "ans_order_queue")}
    s = sim_session(make_session, sim, cls=vantrel.TraderApi, Notify=notify)
    assert wait_until(lambda: s._is_login is True, 30)
    return s


@pytest.mark.parametrize("owner_query", [False, True], ids=["sender-idle", "owner-query-in-flight"])
def test_an_order_needing_the_snapshot_is_sent_while_a_whole_trade_answer_is_still_booked(
        live, owner_query):
    """With an owner's query in flight ahead of the snapshot's, that query's answer, filed behind
    the whole answer, is not waited for to be booked before the snapshot is asked."""
    s = live
    iid = "sc2503"  # no position, so no quote in the book
    resting = order(InstrumentID=iid, ExchangeID="INE", LimitPrice=515.2)
    # A first order asks for the instrument's rates, which later orders read from its record.
    (oid, _), = s.insert_order(dict(resting)).items()
    s.cancel_order({"order_id": oid, "OrderMemo": None})
    booked_before = len(s._TradeDict)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)  # as in the test above
    try:
        # Queued while the worker waits for data_lock at its first record; the snapshot's answer
        # then comes behind it.
        with s.data_lock:
            queue_trade_answer(s)
        assert wait_until(lambda: len(s._TradeDict) > booked_before, 30, 0.001)
        assert iid not in s._Quote
        if owner_query:
            s.sendreq("ReqQryTrade", {})
        sent = s.insert_order(dict(resting))
        booked = len(s._TradeDict) - booked_before
    finally:
        sys.setswitchinterval(interval)
    assert isinstance(sent, dict), sent
    assert booked < LOTS
    assert wait_until(lambda: len(s._TradeDict) - booked_before == LOTS, 60)


def test_the_stop_does_not_wait_for_the_rest_of_a_whole_answer(live):
    s = live
    booked_before = len(s._TradeDict)
    with s.data_lock:
        queue_trade_answer(s)
        s._exception_queue.put("stop")
        # The stop has begun once an order call is refused for it (data_lock is re-entrant here).
        assert wait_until(lambda: "交易会话已停止" in s.cancel_order({"order_id": "none"}), 30)
    assert wait_until(lambda: not s.sendrsp.is_alive(), 30)
    assert len(s._TradeDict) - booked_before < LOTS
