"""Orders and cancels made while the session logs in again wait at the order sender for the login,
and go out the moment it completes: the login wakes the sender, which never waits for its next look
at the flag (`_login_poll`, set here far beyond the test's waits). They go out in the order they
were made, ahead of any made after the login."""
import threading

import pytest

from fault_kit import Owner, wait_until

RESTING = {"InstrumentID": "rb2505", "ExchangeID": "SHFE", "LimitPrice": 3036.0, "Volume": 1,
           "Direction": "Buy", "Offset": "Open", "avoid_self_trade": False, "HedgeFlag": "1",
           "advanced": None, "OrderMemo": "relogin"}
SENT = {"insert_order": "ReqOrderInsert", "cancel_order": "ReqOrderAction"}


@pytest.fixture
def owner(sim, tmp_path):
    o = Owner(sim, tmp_path)
    # Waits no answer in this test could come by: only the login's own wake sends the orders.
    o.td._login_poll = 600.0
    o.td._order_timeout = 600.0
    # The order checks read the quote from the book: no snapshot query while logged out.
    o.td._Quote["rb2505"] = o.td.get_quote({"InstrumentID": "rb2505"})
    yield o
    sim.refuse_connections(False)
    assert o.stop() == []


def resting_orders(td, n):
    ids = [oid for _ in range(n) for oid in td.insert_order(dict(RESTING))]
    assert wait_until(lambda: all(td._OrderDict[o]["OrderStatus"] == "3" for o in ids))
    return ids


def call_in_thread(call, record, answers):
    t = threading.Thread(target=lambda: answers.append((record, call(record))), daemon=True)
    t.start()
    return t


def sent_refs(sim, name):
    """The OrderRef of each order request the front received, oldest first."""
    return [int(str(r["record"]["OrderRef"]).strip()) for r in sim.requests(name)]


@pytest.mark.parametrize("operation", ["insert_order", "cancel_order"])
def test_requests_made_while_logged_out_go_out_as_the_login_completes_in_their_order(
        owner, sim, operation):
    td = owner.td
    call = getattr(td, operation)
    if operation == "insert_order":
        records = [dict(RESTING, Volume=v) for v in (1, 2, 3, 4)]
    else:
        records = [{"order_id": oid, "OrderMemo": "relogin"} for oid in resting_orders(td, 4)]
    sim.refuse_connections(True)
    sim.drop_connections(td=True, md=False)
    assert wait_until(lambda: not td._is_login and td.Disconnected, 10)
    logins = (owner.take(), owner.logins)[1]
    answers, callers = [], []
    for k, record in enumerate(records[:3]):
        callers.append(call_in_thread(call, record, answers))
        # Each request is queued before the next is made; the sender holds the first while it
        # waits for the login.
        assert wait_until(lambda: "nRequestID" in record, 10)
        if k == 0:
            assert wait_until(td._sendReqQryqueue_order.empty, 10)
    sim.clear_requests()
    sim.refuse_connections(False)
    assert wait_until(lambda: (owner.take(), owner.logins > logins)[1], 30)
    callers.append(call_in_thread(call, records[3], answers))
    for t in callers:
        t.join(30)
    assert not any(t.is_alive() for t in callers), "the requests made while logged out were not sent"
    assert all(isinstance(a, dict) for _, a in answers), answers
    wanted = [int(r["order_id"].split("_")[2]) for r in records]
    # A request is answered once it is written: the front may read the last one a moment later.
    assert wait_until(lambda: len(sim.requests(SENT[operation])) >= len(wanted), 10)
    assert sent_refs(sim, SENT[operation]) == wanted
