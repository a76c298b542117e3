"""What the session learns comes on separate workers (the response worker books query answers, the
order- and trade-return workers returns), and a return may wait out a reconnect: a word may be booked
after a newer one. The order book goes by what the front stamped: an answer's copy of the book taken
before a cancel leaves the cancelled order cancelled, and a return received before a reconnect does
not end the keeping of an order the login gave up on, whose fills the trade book brings later. An
order_id names one order only while the front hands out new session ids: another order under a reused
id is another record. The other books go by the order the words were received in: an answer's copy
of the lots, the leg records, the positions, the trades or the account taken before a return, or
before a newer answer, leaves what that newer word wrote."""
import copy
import threading
import time
from dataclasses import dataclass

import pytest

from tarvesk.simfront import SimFront

from fault_kit import Owner, wait_until
from helpers import log_text
from test_kept_orders import KINDS, SPREAD, reads, rest, scenario
from test_kept_orders import scenario as spread_scenario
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


# ---- the books other than orders: lots, leg records, positions, trades, the account ----

HISTORY_LOT = "100011"  # the front's rb2505 long lot of 3 from the day before


def lot_volume(td, trade_id=HISTORY_LOT, instrument="rb2505"):
    with td.data_lock:
        return sum(d["Volume"] for d in td._PositionDetailDict.values()
                   if d["InstrumentID"] == instrument and str(d["TradeID"]).strip() == trade_id)


def front_lot_volume(sim, trade_id=HISTORY_LOT, instrument="rb2505"):
    return sum(d["Volume"] for d in sim.book("position_details")
               if d["InstrumentID"] == instrument and str(d["TradeID"]).strip() == trade_id)


def close_one(owner, sim):
    """Sells one lot of the history position; returns once the front and the session's lots both
    hold the close."""
    sim.push_tick(InstrumentID="rb2505", LastPrice=3310.0, Volume=100, **BOOK)
    answer = owner.insert(price=3309.0, volume=1, direction="Sell", offset="Close")
    assert isinstance(answer, dict), answer
    assert wait_until(lambda: front_lot_volume(sim) == 2, 10)
    assert wait_until(lambda: (owner.take(), lot_volume(owner.td) == 2)[1], 10), lot_volume(owner.td)


def quoted(owner, *ticks):
    """Pushes the ticks and waits until the session's quote book holds each instrument: an order
    entry then reads its quote there and asks nothing of the query sender, which a held answer
    keeps waiting."""
    for iid, tick in ticks:
        owner.sim.push_tick(InstrumentID=iid, **tick)
    for iid, tick in ticks:
        assert wait_until(lambda: (owner.take(), owner.td._Quote.get(iid, {}).get("Volume") == tick["Volume"])[1],
                          10), iid


def logged(line):
    return lambda td: log_text(td).count(line)


def test_a_detail_answer_copied_before_a_close_and_booked_after_its_return_leaves_the_lot_closed(
        sim, tmp_path):
    owner = Owner(sim, tmp_path, md=True)  # order entry reads the quote from the market data
    td = owner.td
    booked = logged("查询账户持仓明细成功")
    assert lot_volume(td) == front_lot_volume(sim) == 3
    quoted(owner, ("rb2505", dict(BOOK, LastPrice=3310.0, Volume=100)))
    held = Held(td._sendOnRspqueue, named("OnRspQryInvestorPositionDetail"))
    td._sendOnRspqueue = held
    seen = booked(td)
    td.sendreq("ReqQryInvestorPositionDetail", {})
    assert wait_until(lambda: any(m["bIsLast"] for m in held.held), 10), "no answer"
    # the close is booked from its trade return while the answer's copy of the lots waits
    close_one(owner, sim)
    held.release()
    assert wait_until(lambda: booked(td) > seen, 10), "the answer was not booked"
    owner.take()
    # the copy from before the close put nothing back: two lots, as the front holds
    assert lot_volume(td) == front_lot_volume(sim) == 2
    assert td.get_position("rb2505")["pos_long"] == 2
    assert settled(owner, sim) == []
    assert owner.stop() == []


class Copier:
    """A worker's channel that keeps a copy of each message `pick` chooses, as it was received, and
    passes every message on: replay() later hands the copies to the worker once more, as words
    received then and booked only now."""

    def __init__(self, real, pick):
        self.real, self.pick = real, pick
        self.copies = []

    def put(self, msg, *args, **kw):
        if self.pick(msg):
            self.copies.append(copy.deepcopy(msg))
        return self.real.put(msg, *args, **kw)

    def replay(self, alter=None):
        for msg in self.copies:
            if alter is not None and msg["rsp"]:
                alter(msg["rsp"])
            self.real.put(msg)

    def __getattr__(self, name):
        return getattr(self.real, name)


class Acks:
    """The query sender's channel of acknowledgements, counted: the response worker acknowledges every
    message it has booked."""

    def __init__(self, real):
        self.real, self.seen = real, []

    def put(self, ack, *args, **kw):
        if isinstance(ack, dict):
            self.seen.append((ack["nRequestID"], ack["bIsLast"]))
        return self.real.put(ack, *args, **kw)

    def __getattr__(self, name):
        return getattr(self.real, name)


def split_one(owner, sim):
    """Splits the front's spread m2505&m2509 (one lot) by a combination action; returns once both
    books hold the split."""
    rec = {"InstrumentID": "SP m2505&m2509", "ExchangeID": "DCE", "Volume": 1, "Direction": "Buy",
           "CombDirection": "UnComb", "HedgeFlag": "1", "wait_return": True}
    owner.td.sendreq("ReqCombActionInsert", rec)
    assert owner.td._BackSuccFail.get(timeout=20) is True
    assert wait_until(lambda: combined_rows(owner.td) == front_combined_rows(sim) == [], 10), \
        combined_rows(owner.td)


def combined_rows(td):
    with td.data_lock:
        return sorted((str(r["ComTradeID"]).strip(), r["InstrumentID"], r["LegID"], r["TotalAmt"])
                      for r in td._PositionCombineDetailDict.values() if r["TotalAmt"])


def front_combined_rows(sim):
    return sorted((str(r["ComTradeID"]).strip(), r["InstrumentID"], r["LegID"], r["TotalAmt"])
                  for r in sim.book("combine_details") if r["TotalAmt"])


@dataclass
class Book:
    callback: str
    query: str
    reads: object  # td -> what the book holds of the record under test
    front: object  # sim -> what the front holds of it
    event: object = close_one  # what the front does between the older word and the newer
    alter: object = None  # how the older copy tells itself apart, where the front's record never changes


def trade_prices(td):
    with td.data_lock:
        return sorted(t["Price"] for t in td._TradeDict.values())


def front_trade_prices(sim):
    return sorted(t["Price"] for t in sim.book("trades") if t.get("InvestorID", sim.user_id) == sim.user_id)


def positions_held(td):
    with td.data_lock:
        return sorted((p["PositionDate"], p["Position"]) for p in td._PositionDict.values()
                      if p["InstrumentID"] == "rb2505" and p["PosiDirection"] == "2" and p["Position"])


def front_positions(sim):
    return sorted((p["PositionDate"], p["Position"]) for p in sim.book("positions")
                  if p["InstrumentID"] == "rb2505" and p["PosiDirection"] == "2" and p["Position"])


def account_figures(td):
    with td.data_lock:
        return [pytest.approx(td._AccountDict.get(k)) for k in ("CurrMargin", "CloseProfit", "Balance")]


def front_account(sim):
    acct = next(a for a in sim.book("accounts") if a["AccountID"] == sim.user_id)
    return [acct[k] for k in ("CurrMargin", "CloseProfit", "Balance")]


BOOKS = {
    # a trade never changes at the front: the older copy says another price than the front gave
    "trade": Book("OnRspQryTrade", "ReqQryTrade", trade_prices, front_trade_prices,
                  alter=lambda rsp: rsp.update(Price=rsp["Price"] + 100.0)),
    "detail": Book("OnRspQryInvestorPositionDetail", "ReqQryInvestorPositionDetail", lot_volume,
                   front_lot_volume),
    "investor position": Book("OnRspQryInvestorPosition", "ReqQryInvestorPosition", positions_held,
                              front_positions),
    "account": Book("OnRspQryTradingAccount", "ReqQryTradingAccount", account_figures, front_account),
    "combination detail": Book("OnRspQryInvestorPositionCombineDetail", "ReqQryInvestorPositionCombineDetail",
                               combined_rows, front_combined_rows, event=split_one),
}


def answered(owner, query):
    """Asks for the whole book and returns once its answer is booked."""
    owner.td.sendreq(query, {"wait_return": True})
    assert owner.td._BackSuccFail.get(timeout=20) is True


@pytest.mark.parametrize("book, held_by", [
    ("trade", "a newer answer"),
    ("detail", "a newer answer"),
    ("detail", "the close's trade return"),
    ("investor position", "a newer answer"),
    ("account", "a newer answer"),
    ("combination detail", "a newer answer"),
    ("combination detail", "the split's return"),
])
def test_a_record_written_by_a_newer_word_stays_when_an_older_word_arrives(sim, tmp_path, book, held_by):
    """(record held, word arriving, expected): a record that a return (a close, a split), or a whole
    answer taken after it, wrote last; an answer received before the return booked once more after
    them; the record stays as the front holds it."""
    b = BOOKS[book]
    owner = Owner(sim, tmp_path)
    td = owner.td
    if book == "trade":
        sim.push_tick(InstrumentID="rb2505", LastPrice=3310.0, Volume=100, **BOOK)
        assert isinstance(owner.insert(price=3311.0, volume=1), dict)
        assert settled(owner, sim) == []
    copier = Copier(td._sendOnRspqueue, named(b.callback))
    td._sendOnRspqueue = copier
    answered(owner, b.query)
    td._sendOnRspqueue = copier.real
    old = copier.copies[-1]
    assert old["bIsLast"]
    b.event(owner, sim)
    if held_by == "a newer answer":
        answered(owner, b.query)
    assert wait_until(lambda: (owner.take(), b.reads(td) == b.front(sim))[1], 10), (b.reads(td), b.front(sim))
    acks = Acks(td._RoadOne)
    td._RoadOne = acks
    copier.replay(b.alter)
    assert wait_until(lambda: (old["nRequestID"], True) in acks.seen, 10), "the older copy was not booked"
    owner.take()
    assert b.reads(td) == b.front(sim)
    assert owner.stop() == []


def leg_rows(td):
    # by the leg, not the key: an answer that first names a leg the fill filed renames its row
    with td.data_lock:
        return {(r["InstrumentID"], r["LegID"], r["TradeID"]): r["TotalAmt"]
                for r in td._PositionCombineDetailDict.values()}


# whether a whole answer named the legs before the held one; if not, the held answer is the first to
# name them and renames the rows the fills filed under the session's number
@pytest.mark.parametrize("named_before", [True, False], ids=["after-a-whole-answer", "first-answer"])
def test_a_combination_answer_copied_before_a_spread_s_sale_and_booked_after_it_leaves_the_rows_sold(
        tmp_path, named_before):
    sim = SimFront(spread_scenario()).start()
    try:
        owner = Owner(sim, tmp_path, md=True)  # order entry reads the quotes from the market data
        td = owner.td
        kind = KINDS["combination"]
        oid = rest(owner, sim, kind)
        for iid, tick in kind.fill:
            sim.push_tick(InstrumentID=iid, **tick)
        assert wait_until(lambda: (owner.take(), reads(td, oid)[0] == "0")[1], 10)
        quoted(owner, *[(iid, dict(tick, Volume=20)) for iid, tick in kind.market])
        if named_before:
            answered(owner, "ReqQryInvestorPositionCombineDetail")
        held = Held(td._sendOnRspqueue, named("OnRspQryInvestorPositionCombineDetail"))
        td._sendOnRspqueue = held
        booked = logged("查询账户组合持仓明细成功")
        seen = booked(td)
        td.sendreq("ReqQryInvestorPositionCombineDetail", {})
        assert wait_until(lambda: any(m["bIsLast"] for m in held.held), 10), "no answer"
        # the sale of both spreads is booked from its trade returns while the answer's copy waits
        before = sum(leg_rows(td).values())
        (sale,) = owner.insert(SPREAD, "DCE", -40.0, kind.volume, direction="Sell", offset="Close")
        assert wait_until(lambda: (owner.take(), sum(leg_rows(td).values()) == before - 2 * kind.volume)[1],
                          10), leg_rows(td)
        sold = leg_rows(td)
        assert 0 in sold.values()  # the sale emptied rows the answer holds one lot on
        held.release()
        assert wait_until(lambda: booked(td) > seen, 10), "the answer was not booked"
        owner.take()
        # the copy from before the sale put no lot back on any row, and each leg has one row
        assert leg_rows(td) == sold
        assert len(td._PositionCombineDetailDict) == len(sold)
        assert owner.stop() == []
    finally:
        sim.stop()
