"""An order call goes out while the response worker books a whole answer of thousands of records:
it waits for its own checks and its send, never for the rest of the answer."""
import sys
import threading

from entry_kit import order
from session_kit import wait_until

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
