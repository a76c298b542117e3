"""Order operations send their own request while the order sender is idle, and go through the
sender, after what it already holds, while it is not: the sends keep their order, the rate gate is
asked and charged once a send, and the answer and the log are what the sender gives."""
import threading

import pytest

from entry_kit import log_text, order
from session_kit import wait_until


class Recording:
    """The desk's recording API, noting the thread of every send; a request name in `hold` waits
    in its send until its event is set."""

    def __init__(self, api):
        self.api, self.threads, self.hold, self.entered = api, [], {}, threading.Event()

    def __getattr__(self, name):
        inner = getattr(self.api, name)
        if name not in ("ReqOrderInsert", "ReqOrderAction"):
            return inner

        def send(field, rid):
            self.threads.append((name, threading.current_thread()))
            if name in self.hold:
                self.entered.set()
                assert self.hold[name].wait(10)
            return inner(field, rid)
        return send


class CountingGate:
    def __init__(self, refusals=0):
        self.events, self.refusals = [], refusals

    def enable_reqtime(self, kw):
        if self.refusals:
            self.refusals -= 1
            self.events.append("refused")
            return False
        self.events.append("enable")
        return True

    def add_reqtime(self, kw):
        self.events.append("add")

    def clear(self):
        pass


@pytest.fixture
def rec(desk):
    desk.CTradeApi = Recording(desk.CTradeApi)
    # the running sender holds on to the gate object it started with: it is made to count
    counting = CountingGate()
    for name in ("enable_reqtime", "add_reqtime"):
        setattr(desk._TimeFrequency, name, getattr(counting, name))
    desk.counted = counting
    # the sender is idle once it came back to its channel
    assert wait_until(desk._sendReqQryqueue_order._idle)
    return desk


def place(desk):
    o = order()
    answer = desk.insert_order(o)
    assert isinstance(answer, dict), answer
    return o["order_id"], answer


def cancel(desk):
    oid, _ = place(desk)
    desk.CTradeApi.threads.clear()
    desk.counted.events.clear()
    assert wait_until(desk._sendReqQryqueue_order._idle)
    return oid, desk.cancel_order({"order_id": oid, "OrderMemo": ""})


@pytest.mark.parametrize("operation, request_name, answered", [
    (place, "ReqOrderInsert", lambda desk, oid: desk._OrderDict[oid]),
    (cancel, "ReqOrderAction", lambda desk, oid: "vantrel撤单已报送"),
])
def test_idle_sender_leaves_the_send_to_the_caller(rec, operation, request_name, answered):
    oid, answer = operation(rec)
    assert rec.CTradeApi.threads == [(request_name, threading.current_thread())]
    assert answer == {oid: answered(rec, oid)}
    assert rec.counted.events == ["enable", "add"]
    if request_name == "ReqOrderInsert":
        assert rec._OrderDict[oid]["OrderStatus"] == "a"
    label = {"ReqOrderInsert": "报单", "ReqOrderAction": "撤单"}[request_name]
    sent_lines = [line for line in log_text(rec).splitlines()
                  if f" -{label}:" in line and f"'order_id': '{oid}'" in line]
    assert len(sent_lines) == 1


def test_busy_sender_sends_the_next_order_after_what_it_holds(rec):
    first, _ = place(rec)
    rec.CTradeApi.threads.clear()
    release = threading.Event()
    rec.CTradeApi.hold["ReqOrderAction"] = release
    # a cancel queued by sendreq alone keeps the sender in its send
    rec.sendreq("ReqOrderAction", {"InstrumentID": "rb2505", "ExchangeID": "SHFE",
                                   "order_id": first, "OrderSysID": "", "OrderMemo": ""})
    assert rec.CTradeApi.entered.wait(10)
    answers = []
    caller = threading.Thread(target=lambda: answers.append(place(rec)))
    # the order is queued behind the cancel the sender is sending (sendreq files a request and
    # queues it in one step)
    requests = len(rec._ReqID)
    caller.start()
    assert wait_until(lambda: len(rec._ReqID) > requests)
    release.set()
    caller.join(10)
    assert not caller.is_alive() and len(answers) == 1
    (name_1, sender), (name_2, thread_2) = rec.CTradeApi.threads
    assert (name_1, name_2) == ("ReqOrderAction", "ReqOrderInsert")
    assert sender is not caller and thread_2 is sender
    oid, answer = answers[0]
    assert answer == {oid: rec._OrderDict[oid]}


def test_gate_that_says_wait_leaves_the_send_to_the_sender(rec):
    rec.counted.refusals = 1
    oid, answer = place(rec)
    (name, thread), = rec.CTradeApi.threads
    assert name == "ReqOrderInsert" and thread is not threading.current_thread()
    assert answer == {oid: rec._OrderDict[oid]}
    # asked once here, then by the sender until it let the order through; charged once
    assert rec.counted.events == ["refused", "enable", "add"]
