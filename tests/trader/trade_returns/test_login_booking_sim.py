"""Fills at the moment of a login, against the simulated front: the workers take their returns as
soon as the login completes, and each fill is booked once, whether its trade return or the owner's
own trade query reaches the session first. The first login and re-logins (with the day's returns
replayed, or not) alike."""
import contextlib
import time

import pytest

from tarvesk import weftchannel as wc
from tarvesk.libs import thosttraderapi as tdapi
from tarvesk.libs import vantrel

from session_kit import sim_session
from sim_books import book_mismatches, wait_until

ASK, BID = 3311.0, 3309.0  # the front's book for rb2505: an order at either fills at once
RATES = {"Session": 1000, "ReqQry": 1000, "OrderInsert": 1000, "OrderAction": 1000,
         "order_exe": 10, "ex_order_exe": 10}
ORDERS = 10


class Owner:
    """A strategy's side of one live session: it waits on its answer channel for LoginReady and
    acts at once; every push on rtn_queue is kept with the time it was read."""

    def __init__(self, make_session, sim, **kw):
        self.ans, self.rtn, self.answers, self.commands = (wc.ThreadChan() for _ in range(4))
        notify = {"ans_queue": self.ans, "rtn_queue": self.rtn, "quote_queue": wc.ThreadChan(),
                  "ans_order_queue": self.answers}
        self.td = sim_session(make_session, sim, cls=vantrel.TraderApi, Notify=notify,
                              Orderqueue=self.commands, _FTDmaxsize=RATES, **kw)
        self.pushes = []  # (time read, push)
        self.known = set()  # ids of the orders and trades in the books at the last LoginReady
        self.sent = 0
        self.answered = {}  # ReqID -> the answer to that order command

    def login_ready(self, timeout=30):
        """The time LoginReady was read. The pushes of the login chain, all on rtn_queue before
        it, are read; the orders and trades the books hold then are noted as known."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            item = self.ans.get(timeout=max(end - time.monotonic(), 0.01))
            if item is True:
                ready = time.monotonic()
                self.read()
                with self.td.data_lock:
                    self.known = set(self.td._OrderDict) | set(self.td._TradeDict)
                return ready
        raise AssertionError("no LoginReady")

    def order(self, volume=1, buy=True, offset="Open"):
        """Sends an order command that fills at once; returns its ReqID."""
        self.sent += 1
        self.commands.put({
            "reqfuncname": "insert_order", "ReqID": self.sent, "InstrumentID": "rb2505",
            "ExchangeID": "SHFE", "Volume": volume, "LimitPrice": ASK if buy else BID,
            "Direction": "Buy" if buy else "Sell", "Offset": offset, "avoid_self_trade": False,
            "HedgeFlag": "1", "advanced": None, "OrderMemo": "login"})
        return self.sent

    def all_sent(self):
        """Every order command answered, each with its order (no refusal text)."""
        assert wait_until(lambda: self.read() and len(self.answered) == self.sent, 10, 0.001)
        refused = {k: a for k, a in self.answered.items() if not isinstance(a, dict)}
        assert refused == {}

    def read(self):
        while not self.rtn.empty():
            self.pushes.append((time.monotonic(), self.rtn.get_nowait()))
        while not self.answers.empty():
            self.answered.update((k, a) for k, a in self.answers.get_nowait().items()
                                 if k != "return")
        return True

    def first(self, kind, since):
        """(seconds after `since`, record) of the first push of a `kind` record ("order" or
        "trade") that the books did not hold at the last LoginReady."""
        for t, push in self.pushes:
            if "return" not in push:
                continue
            for key, rec in push.get(kind, {}).items():
                if key not in self.known:
                    return t - since, rec
        return None


def books_equal(owner, sim, timeout=10):
    wait_until(lambda: owner.read() and book_mismatches(owner.td, sim) == [], timeout)
    return book_mismatches(owner.td, sim)


def fills_at_login(owner, query_after):
    """The moment LoginReady is read: ten buys that fill at once, and once they are sent the
    owner's own trade query, `query_after` seconds later; its answer holds the fills."""
    owner.login_ready()
    for _ in range(ORDERS):
        owner.order()
    owner.all_sent()
    if query_after:
        time.sleep(query_after)
    owner.td.sendreq("ReqQryTrade", {})


def relogin(owner, sim):
    """One fill booked on the first link, so a restarted private flow has returns to replay, then
    the link dropped; returns once the new link's login chain is under way."""
    owner.login_ready()
    owner.order()
    assert wait_until(lambda: owner.read() and owner.first("trade", 0), 10), "no first fill"
    assert books_equal(owner, sim) == []
    sim.drop_connections(td=True, md=False)


@pytest.fixture
def front(sim):
    sim.set_flow_limits(qry_freq=1000, ftd_pkg_freq=1000, max_pending=1000)
    sim.push_tick(InstrumentID="rb2505", LastPrice=3310.0, Volume=100, BidPrice1=3309.0,
                  BidVolume1=1000, AskPrice1=ASK, AskVolume1=1000)
    return sim


@pytest.fixture
def owner_on(front, make_session):
    return lambda **kw: Owner(make_session, front, **kw)


@contextlib.contextmanager
def returns_held(td, channel):
    """Inside the block the returns of `channel` wait in a channel of the test's own (the callbacks
    put on the channel the session names, the worker reads the one it started with); they are
    handed on, in their order, as the block ends."""
    real, held = getattr(td, channel), wc.ThreadChan()
    setattr(td, channel, held)
    try:
        yield held
    finally:
        setattr(td, channel, real)
        while not held.empty():
            real.put(held.get_nowait())


def front_long(sim):
    return sum(p["Position"] for p in sim.book("positions")
               if p["InstrumentID"] == "rb2505" and p["PosiDirection"] == "2")


# Which login the orders meet (the first, or a re-login with the day's returns replayed or not),
# and how long after LoginReady the owner asks for its trades.
@pytest.mark.parametrize("login, query_after", [
    ("first", 0), ("first", 0.5), ("first", 0.8),
    ("restart", 0), ("restart", 0.5)])
def test_every_fill_at_login_is_booked_once_beside_a_trade_query(owner_on, front, login,
                                                                 query_after):
    topic = tdapi.THOST_TERT_RESTART if login == "restart" else tdapi.THOST_TERT_QUICK
    owner = owner_on(PrivateTopic=topic)
    if login != "first":
        relogin(owner, front)
    long_before = front_long(front)
    fills_at_login(owner, query_after)
    assert wait_until(lambda: front_long(front) == long_before + ORDERS, 10), "not all filled"
    # Every lot is booked, once: lots, positions and the account equal the front's.
    assert books_equal(owner, front) == []
    assert owner.td.get_position("rb2505")["pos_long"] == front_long(front)


@pytest.mark.parametrize("login", ["first", "restart"])
def test_the_first_fill_is_pushed_and_booked_at_once_after_login_ready(owner_on, front, login):
    topic = tdapi.THOST_TERT_RESTART if login == "restart" else tdapi.THOST_TERT_QUICK
    owner = owner_on(PrivateTopic=topic)
    if login != "first":
        relogin(owner, front)
    ready = owner.login_ready()
    owner.order()
    assert wait_until(lambda: owner.read() and owner.first("trade", ready), 10), "no fill pushed"
    order_after, _ = owner.first("order", ready)
    trade_after, trade = owner.first("trade", ready)
    # The fill's lot is in the books when its push is read: the push ends its booking pass.
    with owner.td.data_lock:
        lots = [d for d in owner.td._PositionDetailDict.values()
                if d["TradeID"] == trade["TradeID"] and d["Volume"] == 1]
    assert lots, "the fill was pushed before its lot was booked"
    # Generous bounds: a worker that sleeps a second before it looks at the login misses them.
    assert order_after < 0.3, f"first order pushed {order_after:.3f} s after LoginReady"
    assert trade_after < 0.3, f"first fill pushed {trade_after:.3f} s after LoginReady"
    assert books_equal(owner, front) == []


# The owner's trade query answered while the returns are still on their way: the answer files the
# fills in the trade book first, then the order returns say the orders traded (so the traded lots
# count for a close before they are booked), then the trade returns come.
@pytest.mark.parametrize("login", ["first", "restart", "quick"])
def test_fills_a_query_answered_before_their_returns_are_booked_once(owner_on, front, login):
    topic = tdapi.THOST_TERT_RESTART if login == "restart" else tdapi.THOST_TERT_QUICK
    owner = owner_on(PrivateTopic=topic)
    td = owner.td
    if login != "first":
        relogin(owner, front)
    owner.login_ready()
    long_before = front_long(front)
    with returns_held(td, "_OnRtnTradequeue"):
        with returns_held(td, "_OnRtnOrderqueue"):
            for _ in range(ORDERS):
                owner.order()
            owner.all_sent()
            assert wait_until(lambda: front_long(front) == long_before + ORDERS), "not all filled"
            td.sendreq("ReqQryTrade", {})
            assert wait_until(lambda: len(set(td._TradeDict) - owner.known) == ORDERS), \
                "the answer did not file the fills"
        # The order returns taken in: the orders traded, their lots on the way to the books.
        assert wait_until(lambda: all(o.get("OrderStatus") == "0" for k, o in
                                      list(td._OrderDict.items()) if k not in owner.known))
        close = owner.order(ORDERS, buy=False, offset="CloseToday")
        owner.all_sent()
        assert wait_until(lambda: front_long(front) == long_before), owner.answered[close]
    assert books_equal(owner, front) == []
    assert td.get_position("rb2505")["pos_long"] == front_long(front) == long_before
