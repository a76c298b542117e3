"""The senders' protocol step by step: gate, send, acknowledgements, outcome, gate charge.

The session's own sender threads are left out (a quiet session); the test runs the sender body on a
thread of its own against a recording gate and API, and plays the response worker's part."""
import threading

import pytest

from tarvesk.libs import vantrel

from session_kit import quiet, wait_until

Quiet = quiet()


class Gate:
    def __init__(self, refusals=0):
        self.events, self.refusals = [], refusals

    def enable_reqtime(self, kw):
        if self.refusals:
            self.refusals -= 1
            self.events.append(("refused", kw["nRequestID"]))
            return False
        self.events.append(("enable", kw["nRequestID"]))
        return True

    def add_reqtime(self, kw):
        self.events.append(("add", kw["nRequestID"]))

    def clear(self):  # the shutdown frees a waiting watchdog
        pass


class Api:
    """Records the requests; everything else goes to the real API object."""

    def __init__(self, gate, real):
        self.gate, self.real, self.codes, self.sent = gate, real, {}, []

    def __getattr__(self, name):
        if not name.startswith("Req"):
            return getattr(self.real, name)

        def send(field, rid):
            self.sent.append((name, rid))
            self.gate.events.append(("send", rid))
            return self.codes.get(name, 0)
        return send


@pytest.fixture
def rig(make_session, silent_front):
    s = make_session(silent_front.addr, cls=Quiet)
    gate = Gate()
    s._TimeFrequency = gate
    s.CTradeApi = Api(gate, s.CTradeApi)
    threads = []

    def run(body):
        t = threading.Thread(target=getattr(vantrel.TraderApi, body), args=(s,), daemon=True)
        t.start()
        threads.append(t)

    yield s, gate, run
    s._sendReqQryqueue.put("exception")
    s._sendReqQryqueue_order.put("exception")
    s._is_login = True
    for t in threads:
        t.join(5)
        assert not t.is_alive()


def ack(s, rid, last=True, info=None):
    s._RoadOne.put({"nRequestID": rid, "bIsLast": last, "pRspInfo": info})


def test_one_query_in_flight_until_its_last_acknowledgement(rig):
    s, gate, run = rig
    a, b = {"wait_return": True}, {"wait_return": True}
    s.sendreq("ReqQryInstrument", a)
    s.sendreq("ReqQryTradingAccount", b)
    run("_whilereq")
    assert wait_until(lambda: ("send", 1) in gate.events)
    ack(s, 99)                       # a late answer of another request: skipped
    ack(s, 1, last=False)            # part of the answer: the wait goes on
    assert not wait_until(lambda: ("send", 2) in gate.events, timeout=0.3)
    assert a["on_road"] is True and s._BackSuccFail.empty()
    ack(s, 1, info={"ErrorID": 0, "ErrorMsg": "正确"})
    assert s._BackSuccFail.get(timeout=5) is True
    assert wait_until(lambda: ("send", 2) in gate.events)
    ack(s, 2, info={"ErrorID": 7, "ErrorMsg": "x"})
    assert s._BackSuccFail.get(timeout=5) is None
    assert wait_until(lambda: b.get("on_road") is False)
    assert gate.events == [("enable", 1), ("send", 1), ("add", 1), ("enable", 2), ("send", 2), ("add", 2)]
    assert list(s._nRequestID_req) == [2] and a["on_road"] is False


def test_disconnect_signal_after_the_last_answer_does_not_fail_the_next_query(rig):
    """The link drops when the answer of the query in flight is already on the road: the signal
    comes too late for that query and must not fail the next one (the new login's first step)."""
    s, gate, run = rig
    held = threading.Event()
    enable = gate.enable_reqtime

    def hold_second(kw):
        if kw["nRequestID"] == 2 and not held.is_set():
            gate.events.append(("held", 2))
            return False
        return enable(kw)
    gate.enable_reqtime = hold_second
    a, b = {"wait_return": True}, {"wait_return": True}
    s.sendreq("ReqQryTradingAccount", a)
    s.sendreq("ReqAuthenticate", b)
    run("_whilereq")
    assert wait_until(lambda: ("send", 1) in gate.events)
    ack(s, 1)
    s._RoadOne.put("Disconnected")
    assert s._BackSuccFail.get(timeout=5) is True
    assert wait_until(lambda: ("held", 2) in gate.events)
    held.set()
    assert wait_until(lambda: ("send", 2) in gate.events)
    ack(s, 2)
    assert s._BackSuccFail.get(timeout=5) is True
    assert b["on_road"] is False


def test_gate_is_asked_until_it_lets_the_query_through(rig):
    s, gate, run = rig
    gate.refusals = 3
    s.sendreq("ReqQryInstrument", {})
    run("_whilereq")
    assert wait_until(lambda: ("send", 1) in gate.events)
    assert gate.events[:4] == [("refused", 1)] * 3 + [("enable", 1)]
    ack(s, 1)


def test_refused_query_is_not_charged(rig):
    s, gate, run = rig
    s.CTradeApi.codes["ReqQryInstrument"] = -1
    s.sendreq("ReqQryInstrument", {"wait_return": True})
    s.sendreq("ReqQryTradingAccount", {})
    run("_whilereq")
    assert s._BackSuccFail.get(timeout=5) is None
    assert wait_until(lambda: ("send", 2) in gate.events)
    ack(s, 2)
    assert wait_until(lambda: ("add", 2) in gate.events)
    assert ("add", 1) not in gate.events


def test_order_sender_charges_every_send_and_waits_for_the_login(rig):
    s, gate, run = rig
    s.CTradeApi.codes["ReqOrderAction"] = -2
    s._FrontID, s._SessionID = 1, 1
    s.sendreq("ReqOrderInsert", {"InstrumentID": "rb", "ExchangeID": "SHFE", "Direction": "Sell",
                                 "HedgeFlag": "1", "Offset": "Close", "Volume": 1, "LimitPrice": 2.0,
                                 "advanced": None, "OrderMemo": ""})
    s.sendreq("ReqOrderAction", {"InstrumentID": "rb", "ExchangeID": "SHFE", "order_id": "1_1_1",
                                 "OrderSysID": "", "OrderMemo": "", "wait_return": True})
    run("_whilereq_order")
    assert not wait_until(lambda: gate.events, timeout=1.3)
    s._is_login = True
    first = s._ReturnData_order.get(timeout=5)
    assert first == {"1_1_1": s._OrderDict["1_1_1"]} and s._OrderDict["1_1_1"]["Direction"] == "1"
    refused = s._ReturnData_order.get(timeout=5)
    assert isinstance(refused, str) and f"撤单:{vantrel.error[-2]},nRequestID:2" in refused
    # The charge for the refused send may land just after its answer was handed over.
    assert wait_until(lambda: len(gate.events) >= 6)
    assert gate.events == [("enable", 1), ("send", 1), ("add", 1), ("enable", 2), ("send", 2), ("add", 2)]


def test_stop_sentinel_ends_the_senders_after_what_is_queued(rig):
    s, gate, run = rig
    s._is_login = True
    s.sendreq("ReqQryInstrument", {})
    s._sendReqQryqueue.put("exception")
    s.sendreq("ReqQryTradingAccount", {})
    run("_whilereq")
    assert wait_until(lambda: ("send", 1) in gate.events)
    ack(s, 1)
    assert wait_until(lambda: ("add", 1) in gate.events)
    assert not wait_until(lambda: ("send", 2) in gate.events, timeout=0.3)
    assert s._sendReqQryqueue.get_nowait()[3]["nRequestID"] == 2
