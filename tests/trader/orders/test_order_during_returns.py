"""An order call goes out while the order-return worker books a burst of thousands of returns: it
waits for its own checks and its send, never for the rest of the burst."""
import sys
import threading

from entry_kit import order
from session_kit import wait_until
from test_order_during_answer import Watching

from tarvesk.libs import vantrel
from tarvesk.weftchannel import ThreadChan

ORDERS = 100_000


def order_return(k, status):
    """A return of the session's own order k."""
    return {"BrokerID": "9999", "CombOffsetFlag": "0", "Direction": "0", "ExchangeID": "SHFE",
            "FrontID": 1, "SessionID": 1001, "InstrumentID": "rb2505", "LimitPrice": 3100.0,
            "OrderRef": str(k), "OrderStatus": status, "OrderSysID": f"{k:>12}",
            "StatusMsg": "未成交", "VolumeTotalOriginal": 1, "VolumeTraded": 0}


def message(k):
    return {"rsp": order_return(k, "3"), "pRspInfo": None, "nRequestID": None, "bIsLast": None,
            "reqfunc": "OnRtnOrder", "kw": {"reqfunc": "OrderInsert", "reqoper": "报单"}}


def test_an_order_is_sent_while_a_burst_of_order_returns_is_still_booked(desk):
    returns, saves = desk._OnRtnOrderqueue, desk._save_data_queue
    # Each booked return asks for a save: on a channel of the test's own, the count tells that
    # the worker is booking.
    desk._save_data_queue = booked = ThreadChan()
    api = desk.CTradeApi = Watching(desk.CTradeApi, returns)
    for k in range(ORDERS):
        desk._OrderDict[f"1_1001_{k}"] = dict(order_return(k, "a"), order_id=f"1_1001_{k}")
    worker = threading.Thread(target=vantrel.TraderApi._checkOnRtnOrder, args=(desk,), daemon=True)
    # As in the answer's twin: a short switch interval keeps the order call's hand-overs short
    # beside the burst's booking on a busy machine; a worker that never lets go holds the call
    # whatever the interval.
    interval = sys.getswitchinterval()
    try:
        worker.start()
        # The first return is booked alone: the worker now waits on its channel, past the login.
        returns.put(message(0))
        assert wait_until(lambda: not booked.empty(), 30, 0.001)
        while not booked.empty():
            booked.get_nowait()
        sys.setswitchinterval(1e-4)
        # The burst is queued whole while the worker waits for data_lock at its first return, as
        # the binding's thread files returns faster than the worker books them.
        with desk.data_lock:
            for k in range(1, ORDERS):
                returns.put(message(k))
        # The order is made once the worker is booking the burst.
        assert wait_until(lambda: not booked.empty(), 30, 0.001)
        assert isinstance(desk.insert_order(order()), dict)
    finally:
        sys.setswitchinterval(interval)
        desk._save_data_queue = saves
    assert api.waiting == [True]
    assert wait_until(lambda: desk._OrderDict[f"1_1001_{ORDERS - 1}"]["OrderStatus"] == "3", 60)
    returns.put("exception")
    worker.join(10)
    assert not worker.is_alive()
