"""Orders the session answered "sent" that the front never read: the front drops the connection as
the first of a burst of orders arrives, leaving it and what follows unread. After the re-login each
order answered "sent" is either at the front or told to the owner with a final push, keeps a record
that get_id_order finds and is named in the daily log; nothing is sent again, and an order the front
has is never called lost, even when its returns were lost with the connection."""
import pytest

from tarvesk.libs import vantrel

from fault_kit import Owner, book_mismatches, wait_until
from helpers import log_text

pytestmark = pytest.mark.skipif(not hasattr(vantrel.TraderApi, "insert_order"),
                                reason="this build has no live order entry")

LOST = "vantrel报单未到达柜台,已随连接断开丢失"
BURST = 5


def _ref(x):
    return int(str(x).strip() or 0)


def sent_refs(sim):
    """(SessionID, OrderRef) of every insert the front read, in arrival order."""
    return [(r["SessionID"], _ref(r["record"]["OrderRef"])) for r in sim.requests("ReqOrderInsert")]


def session_ref(order_id):
    _, session, ref = order_id.split("_")
    return int(session), int(ref)


def front_orders(sim):
    return {f"{o['FrontID']}_{o['SessionID']}_{_ref(o['OrderRef'])}": o for o in sim.book("orders")
            if o.get("InvestorID", sim.user_id) == sim.user_id}


def quoted_owner(sim, folder):
    """An owner whose order checks read rb2505's quote from the session's own quote book, so an order
    asks the trading front for nothing before it goes out."""
    owner = Owner(sim, folder, md=True)
    owner.subs.put({"Subscribe": ["rb2505"]})
    assert wait_until(lambda: sim.subscribers("rb2505") == 1)
    sim.push_tick(InstrumentID="rb2505", LastPrice=3310.0, Volume=100, BidPrice1=3309.0, BidVolume1=5,
                  AskPrice1=3311.0, AskVolume1=3)
    assert wait_until(lambda: (owner.take(), "rb2505" in owner.td._Quote)[1])
    # an order whose returns the session has taken: the return worker is past its wait for the
    # first login, so the returns that follow are taken as they come
    (warm,) = owner.insert(price=3190.0)
    assert wait_until(lambda: (owner.take(), {"a", "3"} <= {s for s, _ in owner.pushed_orders.get(warm, [])})[1])
    owner.warm = warm
    return owner


def relogged(owner, logins, timeout=30):
    return wait_until(lambda: (owner.take(), owner.logins > logins)[1], timeout)


def burst(owner, count, price):
    """`count` inserts put on the order channel at once; their answers, in order."""
    ids = []
    for k in range(count):
        rid = f"burst{price}-{k}"
        owner.orders.put({"reqfuncname": "insert_order", "ReqID": rid, "InstrumentID": "rb2505",
                          "ExchangeID": "SHFE", "LimitPrice": price, "Volume": 1, "Direction": "Buy",
                          "Offset": "Open", "avoid_self_trade": False, "HedgeFlag": "1", "advanced": None,
                          "OrderMemo": "burst"})
        ids.append(rid)
    assert wait_until(lambda: (owner.take(), all(r in owner.answers for r in ids))[1], 40)
    return [owner.answers.pop(r) for r in ids]


def last_push(owner, order_id):
    return (owner.pushed_orders.get(order_id) or [(None, None)])[-1][0]


# What the front does besides dropping the connection as the burst's first order arrives.
FAULTS = {
    # nothing else
    "plain drop": lambda sim: None,
    # the first order reaches the front, and its returns are held back on the connection and lost
    # with it: the session holds it as sent only, as it holds the orders the front never read
    "return held and lost": lambda sim: sim.delay_next("ReqOrderInsert", 60.0),
    # the reconnect is greeted late
    "delayed greeting": lambda sim: sim.delay_connections(2.0),
}


@pytest.mark.parametrize("fault", FAULTS)
def test_orders_sent_into_a_dropped_connection_are_told_lost(sim, tmp_path, fault):
    owner = quoted_owner(sim, tmp_path)
    td = owner.td
    FAULTS[fault](sim)
    first = owner.insert(price=3200.0)
    assert isinstance(first, dict), first
    (first_id,) = first
    assert wait_until(lambda: first_id in front_orders(sim))
    sim.drop_before_next("ReqOrderInsert")
    logins = owner.logins
    answers = burst(owner, BURST, 3201.0)
    assert relogged(owner, logins)
    sent = [oid for a in answers if isinstance(a, dict) for oid in a]
    assert sent, answers  # the burst's first order is written before the front drops the link
    at_front = front_orders(sim)
    lost = [oid for oid in sent if oid not in at_front]
    assert lost and lost[0] == sent[0]

    # each lost order: its own final push (after the login's push of the whole book, which carries
    # it already), its record, a line in the daily log
    def told():
        owner.take()
        return all(owner.pushed_orders.get(oid) == [("5", 0), ("5", 0)] for oid in lost)
    assert wait_until(told, 10), {oid: owner.pushed_orders.get(oid) for oid in lost}
    log = log_text(td)
    for oid in lost:
        record = td.get_id_order(None, oid)
        assert isinstance(record, dict) and (record["OrderStatus"], record["StatusMsg"]) == ("5", LOST), record
        assert f"order_id:{oid}" in log
    # orders at the front are never called lost, whether their returns came or not
    for oid in [first_id] + [oid for oid in sent if oid in at_front]:
        assert td.get_id_order(None, oid)["StatusMsg"] != LOST
        assert all(status != "5" for status, _ in owner.pushed_orders.get(oid, []))

    # an order after the re-login reaches the front once and is not called lost; nothing lost was
    # sent again before it (the sender keeps its order)
    after = owner.insert(price=3202.0)
    assert isinstance(after, dict), after
    (after_id,) = after
    assert wait_until(lambda: after_id in front_orders(sim))
    refs = sent_refs(sim)
    assert len(refs) == len(set(refs))
    # what the front read: the orders before the burst, the burst's orders not lost, the last one;
    # an order answered with a refusal (a failed send, or its caller gave up at the drop) never
    # went out either
    assert len(sent) + sum(not isinstance(a, dict) for a in answers) == BURST
    read = [oid for oid in sent if oid not in lost]
    assert sorted(refs) == sorted(session_ref(oid) for oid in [owner.warm, first_id, *read, after_id])
    assert not {session_ref(oid) for oid in lost} & set(refs)
    assert wait_until(lambda: book_mismatches(td, sim) == [], 10), book_mismatches(td, sim)
    assert td.get_id_order(None, after_id)["StatusMsg"] != LOST
    # a lost order holds nothing frozen any more: the session's figure is the front's
    front_frozen = sim.book("accounts")[0]["FrozenMargin"]
    assert wait_until(lambda: td.get_frozen_margin("rb2505") == pytest.approx(front_frozen), 5), \
        (td.get_frozen_margin("rb2505"), front_frozen)
    assert owner.stop() == []


def test_an_order_is_told_lost_only_on_a_whole_order_answer_and_once(sim, tmp_path):
    owner = Owner(sim, tmp_path)
    td = owner.td
    sim.drop_before_next("ReqOrderInsert")
    # the front fails every try of the re-login's order query: no word from the broker
    sim.fail_next("ReqQryOrder", times=5)
    logins = owner.logins
    answer = owner.insert(price=3200.0)
    assert isinstance(answer, dict), answer
    (oid,) = answer
    assert relogged(owner, logins)
    owner.take()
    assert oid not in front_orders(sim)
    # undecided: the record as it was sent, no final push
    record = td.get_id_order(None, oid)
    assert isinstance(record, dict) and record["OrderStatus"] == "a", record
    assert last_push(owner, oid) is None
    # the next login's whole answer does not name it: now it is lost
    logins = owner.logins
    sim.drop_connections(td=True, md=False)
    assert relogged(owner, logins)
    assert wait_until(lambda: (owner.take(), last_push(owner, oid) == "5")[1], 10), owner.pushed_orders
    # a later re-login keeps its record and tells it no more
    pushes = len(owner.pushed_orders[oid])
    logins = owner.logins
    sim.drop_connections(td=True, md=False)
    assert relogged(owner, logins)
    record = td.get_id_order(None, oid)
    assert isinstance(record, dict) and (record["OrderStatus"], record["StatusMsg"]) == ("5", LOST), record
    owner.take()
    # the login's push of the whole book carries it once more; no other push does
    assert len(owner.pushed_orders[oid]) == pushes + 1
    assert log_text(td).count(f"order_id:{oid}") == 1
    assert sim.requests("ReqOrderInsert") == []
    assert owner.stop() == []
