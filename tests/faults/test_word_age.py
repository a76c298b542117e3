"""What the session learns of an order comes on two workers (the response worker books query answers,
the order-return worker returns), and a return may wait out a reconnect: a word may be booked after a
newer one. The books go by what the front stamped, not by arrival: an answer's copy of the book taken
before a cancel leaves the cancelled order cancelled, and a return received before a reconnect does
not end the keeping of an order the login gave up on, whose fills the trade book brings later. An
order_id names one order only while the front hands out new session ids: another order under a reused
id is another record."""
import threading
import time

import pytest

from tarvesk.simfront import SimFront

from fault_kit import Owner, wait_until
from helpers import log_text
from test_kept_orders import KINDS, reads, rest, scenario
from test_login_answers import (BOOK, ERROR, FILL, QUERIES, TRIES, front_frozen, front_order, front_status,
                                settled, told, trade_and_rest)


class Held:
    """A worker's channel as the binding's thread sees it: while holding, the messages `pick` chooses,
    and every message after the first one held, wait here, in order, until release() (as a worker
    behind with other work takes them late)."""

    def __init__(self, real, pick):
        self.real, self.pick = real, pick
        self.lock = threading.Lock()
        self.held, self.holding = [], True

    def put(self, msg, *args, **kw):
        with self.lock:
            if self.holding and (self.held or self.pick(msg)):
                self.held.append(msg)
                return None
        return self.real.put(msg, *args, **kw)

    def release(self):
        with self.lock:
            self.holding = False
            held, self.held = self.held, []
        for msg in held:
            self.real.put(msg)

    def __getattr__(self, name):
        return getattr(self.real, name)


def named(reqfunc):
    return lambda msg: isinstance(msg, dict) and msg.get("reqfunc") == reqfunc


def answers_booked(td):
    return log_text(td).count("查询委托单成功")


def test_an_order_answer_copied_before_a_cancel_and_booked_after_its_return_leaves_it_cancelled(
        sim, tmp_path):
    owner = Owner(sim, tmp_path)
    td = owner.td
    oid = trade_and_rest(owner, sim)
    held = Held(td._sendOnRspqueue, named("OnRspQryOrder"))
    td._sendOnRspqueue = held
    booked = answers_booked(td)
    # the owner's whole query is answered with the order resting; the answer waits for the worker
    td.sendreq("ReqQryOrder", {})
    assert wait_until(lambda: any(m["bIsLast"] for m in held.held), 10), "no answer"
    assert any(m["rsp"] and m["rsp"]["OrderStatus"] == "3" for m in held.held)
    # the cancel's return is booked first
    owner.cancel(oid)
    assert wait_until(lambda: reads(td, oid)[0] == "5" and front_status(sim, oid) == "5", 10)
    assert wait_until(lambda: (owner.take(), owner.pushed_orders[oid][-1] == ("5", 0))[1], 10)
    pushed = len(owner.pushed_orders[oid])
    held.release()
    assert wait_until(lambda: answers_booked(td) > booked, 10), "the answer was not booked"
    owner.take()
    # the older copy changed nothing: the order reads cancelled, holds nothing frozen, and no push
    # of it reads otherwise
    assert reads(td, oid) == ("5", 0, 2)
    assert td.get_frozen_margin("rb2505") == pytest.approx(front_frozen(sim)) == 0
    assert {s for s, _ in owner.pushed_orders[oid][pushed:]} <= {"5"}
    assert settled(owner, sim) == []
    assert owner.stop() == []


def test_a_return_held_over_a_reconnect_leaves_a_kept_order_to_the_fills_the_trade_book_brings(
        sim, tmp_path):
    owner = Owner(sim, tmp_path)
    td = owner.td
    td._login_query_retry = 60.0  # the books are asked for again only after what is checked here
    sim.push_tick(InstrumentID="rb2505", **dict(BOOK, LastPrice=3310.0, Volume=100, AskPrice1=3320.0))
    (oid,) = owner.insert(price=3311.0, volume=3)
    assert wait_until(lambda: reads(td, oid) == ("3", 0, 3) and front_status(sim, oid) == "3", 10)
    # one lot fills; its order return waits for the order-return worker past the reconnect
    held = Held(td._OnRtnOrderqueue, named("OnRtnOrder"))
    td._OnRtnOrderqueue = held
    sim.push_tick(InstrumentID="rb2505", **dict(BOOK, LastPrice=3311.0, Volume=101, AskPrice1=3311.0,
                                                 AskVolume1=1))
    assert wait_until(lambda: held.held and len(td._TradeDict) == 1 and front_status(sim, oid) == "1", 10)
    # the other two fill while the session is away, and the login gives up on both books
    seen, logins = len(owner.ans_log), owner.logins
    sim.refuse_connections(True)
    sim.drop_connections(td=True, md=False)
    sim.push_tick(InstrumentID="rb2505", **FILL)
    assert wait_until(lambda: front_status(sim, oid) == "0", 10)
    for query in QUERIES:
        sim.fail_next(query, 77, ERROR, times=TRIES)
    sim.refuse_connections(False)
    assert wait_until(lambda: (owner.take(), owner.logins > logins)[1], 60), "no re-login"
    assert len(told(owner, seen)) == 2
    assert reads(td, oid)[0] == "1"  # the trade book the connect set aside holds the one fill
    # the return from before the drop is booked now
    owner.take()
    pushed = len(owner.pushed_orders.get(oid, []))
    held.release()
    assert wait_until(lambda: (owner.take(), len(owner.pushed_orders.get(oid, [])) > pushed)[1], 10)
    assert reads(td, oid) == ("1", 1, 2)
    # the trade book comes whole with all three fills: the order reads filled, holding nothing
    td.sendreq("ReqQryTrade", {"wait_return": True})
    assert td._BackSuccFail.get(timeout=20) is True
    assert wait_until(lambda: reads(td, oid)[0] == "0", 10), reads(td, oid)
    assert reads(td, oid) == ("0", 3, 0)
    assert td.get_frozen_margin("rb2505") == pytest.approx(front_frozen(sim)) == 0
    assert wait_until(lambda: (owner.take(), owner.pushed_orders[oid][-1] == ("0", 3))[1], 10)
    assert owner.stop() == []


def whole_order_answer(td):
    td.sendreq("ReqQryOrder", {"wait_return": True})
    assert td._BackSuccFail.get(timeout=20) is True


# what first brings the session the front's record of the new order: its own returns, or a whole
# answer booked ahead of them (its returns, the "a" among them, come after the answer's "3")
FIRST_WORD = {"its-returns": False, "a-whole-answer": True}


@pytest.mark.parametrize("answer_first", FIRST_WORD.values(), ids=FIRST_WORD)
def test_another_session_s_order_under_the_id_of_a_filled_order_reads_as_the_front_holds_it(
        tmp_path, answer_first):
    """The front restarts the same day with a fresh book and hands out the session ids it gave
    before; the session's login there gives up on the order query, so its filled order stays in the
    book. Another program's first order gets that order's id and rests: the book reads it resting,
    holding its frozen margin, as the front does."""
    sc = scenario()
    first = SimFront(sc).start()
    later = owner = None
    kind = KINDS["single"]
    try:
        owner = Owner(first, tmp_path / "owner")
        td = owner.td
        oid = rest(owner, first, kind)
        inserted = time.time()
        for iid, tick in kind.fill:
            first.push_tick(InstrumentID=iid, **tick)
        assert wait_until(lambda: reads(td, oid) == ("0", 2, 0), 10), reads(td, oid)
        logins, seen = owner.logins, len(owner.ans_log)
        first.stop()
        later = SimFront(dict(sc, session_start=int(oid.split("_")[1]) - 1),
                         td_port=first.td_port, md_port=first.md_port).start()
        later.fail_next("ReqQryOrder", 77, ERROR, times=TRIES)
        assert wait_until(lambda: (owner.take(), owner.logins > logins)[1], 60), "no re-login"
        assert len(told(owner, seen)) == 1 and reads(td, oid) == ("0", 2, 0)
        if answer_first:
            held = Held(td._OnRtnOrderqueue, named("OnRtnOrder"))
            td._OnRtnOrderqueue = held
        # the new order is inserted in a later second than the old one (the fresh front numbers it
        # as it numbered the old one)
        assert wait_until(lambda: time.time() >= inserted + 1.0, 5)
        other = Owner(later, tmp_path / "other")
        for iid, tick in kind.market:
            later.push_tick(InstrumentID=iid, **tick)
        (same,) = other.insert(kind.instrument, kind.exchange, kind.price, kind.volume)
        assert same == oid and wait_until(lambda: front_status(later, oid) == "3", 10)
        assert other.stop() == []
        if answer_first:
            whole_order_answer(td)
            assert reads(td, oid) == ("3", 0, 2)
            owner.take()
            pushed = len(owner.pushed_orders[oid])
            held.release()
            # the returns' last word is pushed once the "a" before it was taken
            assert wait_until(lambda: (owner.take(), len(owner.pushed_orders[oid]) > pushed)[1], 10)
            assert {s for s, _ in owner.pushed_orders[oid][pushed:]} == {"3"}
        assert wait_until(lambda: reads(td, oid) == ("3", 0, 2), 10), reads(td, oid)
        record = td.get_id_order(None, oid)
        assert (record["OrderSysID"], record["InsertTime"]) == (
            front_order(later, oid)["OrderSysID"], front_order(later, oid)["InsertTime"])
        assert front_frozen(later) > 0
        assert td.get_frozen_margin("rb2505") == pytest.approx(front_frozen(later))
        assert wait_until(lambda: (owner.take(), owner.pushed_orders[oid][-1] == ("3", 0))[1], 10)
        assert owner.stop() == []
    finally:
        for front in (first, later):
            if front is not None and front.running:
                front.stop()
