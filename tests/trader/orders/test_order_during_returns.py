"""An order call goes out while the order-return worker books a burst of thousands of returns: it
waits for its own checks and its send, never for the rest of the burst."""
import pathlib
import sys
import threading

import pytest

from entry_kit import order
from session_kit import wait_until
from test_order_during_answer import Watching

from tarvesk.libs import vantrel
from tarvesk.simfront import SimFront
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



sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "trade_returns"))
import sim_books  # noqa: E402


class Gate:
    """A message the trade-return worker takes after a fill: looked into, it holds the worker until
    opened, so the fill's run has more queued behind it and its account waits for the run's end."""

    def __init__(self):
        self.opened = threading.Event()

    def __contains__(self, key):
        self.opened.wait(60)
        return False


def front_available(sim):
    (a,) = [a for a in sim.book("accounts") if a["AccountID"] == sim.user_id]
    return a["Available"]


@pytest.fixture
def funds_for(tmp_path):
    """A session and its desk on a front whose account has room for `lots` lots of the near month:
    one lot's cost is measured on a front of its own first."""
    made = []

    def start(sc, folder):
        sim = SimFront(sc).start()
        made.append(sim)
        owner = sim_books.Owner(sim, tmp_path / folder)
        made.append(owner)
        return sim, owner, sim_books.Desk(sim, owner, "m")

    def make(lots):
        sc = sim_books.scenario()
        sim, owner, desk = start(sc, "measure")
        room = front_available(sim)
        desk.order(desk.near, "Buy", "Open")
        assert wait_until(lambda: front_available(sim) < room, 10)
        sc["investors"][0]["account"]["PreBalance"] -= room - lots * (room - front_available(sim))
        return start(sc, "session")

    yield make
    for thing in reversed(made):
        if isinstance(thing, sim_books.Owner):
            assert thing.stop() == []
        else:
            thing.stop()


def first_lot_booked(funds_for, lots):
    """A session with room for `lots` lots and one of them booked, on a front whose account
    answers fail: the session's own account figures only."""
    sim, owner, desk = funds_for(lots)
    sim.fail_next("ReqQryTradingAccount", times=1000)
    desk.order(desk.near, "Buy", "Open")
    assert wait_until(lambda: (owner.take(), len(owner.pushed_trades) == 1)[1], 15)
    return sim, owner, desk


@pytest.fixture
def second_traded(funds_for):
    """Room for 2.5 lots, one lot booked, and a second whose order return says it traded while its
    trade return is held from the worker (in the chan given): the session's own account figures
    only (its account queries fail)."""
    sim, owner, desk = first_lot_booked(funds_for, 2.5)
    td, near = owner.td, desk.near
    returns = td._OnRtnTradequeue
    td._OnRtnTradequeue = held = ThreadChan()
    try:
        (second,) = desk.order(near, "Buy", "Open")
        assert wait_until(lambda: not held.empty() and
                          td._OrderDict[second]["OrderStatus"] == "0", 15)
        yield sim, owner, desk, returns, held
    finally:
        td._OnRtnTradequeue = returns
        while not held.empty():
            returns.put(held.get_nowait())


def assert_refused_by_the_session(sim, owner, desk):
    """A one-lot buy is refused for funds by the session: the front gets no insert."""
    sent = len(sim.requests("ReqOrderInsert"))
    answer = owner.insert(desk.near, desk.exchange, desk.book[desk.near][1], 1, "Buy", "Open")
    assert isinstance(answer, str) and "可用资金不足" in answer, answer
    assert len(sim.requests("ReqOrderInsert")) == sent


@pytest.mark.timeout(120)
def test_an_open_past_the_funds_is_refused_while_a_run_s_account_waits(second_traded):
    sim, owner, desk, returns, held = second_traded
    # The second fill's return is handed to the worker with more queued behind it: its run pushes
    # it and leaves the account for the run's end.
    gate = Gate()
    try:
        returns.put(held.get_nowait())
        returns.put(gate)
        assert wait_until(lambda: (owner.take(), len(owner.pushed_trades) == 2)[1], 15)
        assert_refused_by_the_session(sim, owner, desk)
    finally:
        gate.opened.set()


@pytest.mark.timeout(120)
def test_an_open_past_the_funds_is_refused_while_a_traded_order_s_fill_is_on_its_way(
        second_traded):
    sim, owner, desk, returns, held = second_traded
    # The front moved the second lot's margin from its frozen amounts into its account; the
    # session has not booked the fill.
    assert_refused_by_the_session(sim, owner, desk)
    # Booked, the fill counts once: in the account, no longer as traded.
    owner.td._OnRtnTradequeue = returns
    returns.put(held.get_nowait())
    assert wait_until(lambda: (owner.take(), len(owner.pushed_trades) == 2)[1], 15)
    assert_refused_by_the_session(sim, owner, desk)


@pytest.mark.timeout(120)
def test_an_open_within_the_funds_goes_when_a_fill_reaches_the_lots_while_the_account_is_worked_out(
        funds_for):
    """Room for 4.5 lots, one booked, two more traded with their trade returns held. The second's
    fill is booked with its account left for the run's end; the next open works the account out,
    and while it reads the frozen amounts the third fill reaches the lots. That fill counts once:
    1.5 lots of room are left, and a one-lot open goes."""
    sim, owner, desk = first_lot_booked(funds_for, 4.5)
    td, near = owner.td, desk.near
    returns = td._OnRtnTradequeue
    td._OnRtnTradequeue = held = ThreadChan()
    gates = Gate(), Gate()
    try:
        fills = []
        for n in (1, 2):
            (traded,) = desk.order(near, "Buy", "Open")
            assert wait_until(lambda: (held.empty() or fills.append(held.get_nowait()),
                                       len(fills) == n and
                                       td._OrderDict[traded]["OrderStatus"] == "0")[1], 15)
        second, third = fills
        returns.put(second)
        returns.put(gates[0])
        assert wait_until(lambda: (owner.take(), len(owner.pushed_trades) == 2)[1], 15)
        frozen_commission, armed = td.get_frozen_commission, []

        def third_into_the_lots(*args, **kwargs):
            out = frozen_commission(*args, **kwargs)
            if armed and armed.pop():
                returns.put(third)
                returns.put(gates[1])
                gates[0].opened.set()
                assert wait_until(lambda: (owner.take(), len(owner.pushed_trades) == 3)[1], 15)
            return out

        td.get_frozen_commission = third_into_the_lots
        armed.append(True)
        sent = len(sim.requests("ReqOrderInsert"))
        answer = owner.insert(near, desk.exchange, desk.book[near][1], 1, "Buy", "Open")
        assert not armed, "the open read no frozen commission"
        assert isinstance(answer, dict), answer
        assert len(sim.requests("ReqOrderInsert")) == sent + 1
    finally:
        for gate in gates:
            gate.opened.set()
        td._OnRtnTradequeue = returns
        while not held.empty():
            returns.put(held.get_nowait())


class AccountAnswers:
    """Stands for the answer channel: the account's answers are kept back until `release` hands
    those received so far on, in their order; those received after `close` wait for the end."""

    def __init__(self, td):
        self.td, self.real, self.kept, self.later = td, td._sendOnRspqueue, [], None
        td._sendOnRspqueue = self

    def put(self, msg):
        if isinstance(msg, dict) and msg.get("reqfunc") == "OnRspQryTradingAccount":
            (self.kept if self.later is None else self.later).append(msg)
        else:
            self.real.put(msg)

    def answered(self):
        return sum(1 for m in self.kept if m.get("bIsLast"))

    def close(self):
        self.later = []

    def release(self):
        for msg in self.kept:
            self.real.put(msg)
        self.kept = []

    def end(self):
        self.td._sendOnRspqueue = self.real
        self.release()
        for msg in self.later or ():
            self.real.put(msg)


@pytest.mark.timeout(120)
def test_an_open_within_the_funds_goes_after_an_account_answer_older_than_a_fill(funds_for):
    """Room for 3.5 lots, one booked, a second resting at the bid. The front's account answer,
    taken while it rests, counts it as working; it fills and reaches the lots before that answer
    is booked. Its margin counts once, in the lots: a one-lot open goes."""
    sim, owner, desk = funds_for(3.5)
    td, near = owner.td, desk.near
    desk.order(near, "Buy", "Open")
    assert wait_until(lambda: (owner.take(), len(owner.pushed_trades) == 1)[1], 15)
    bid, _ = desk.book[near]
    resting = owner.insert(near, desk.exchange, bid, 1, "Buy", "Open")
    assert isinstance(resting, dict), resting
    (order_id,) = resting
    assert wait_until(lambda: td._OrderDict[order_id]["OrderStatus"] == "3", 15)
    answers = AccountAnswers(td)
    try:
        asked = len(sim.requests("ReqQryTradingAccount"))
        owner.req.put({"reqfuncname": "get_account_ctp", "ReqID": "front account"})
        assert wait_until(lambda: len(sim.requests("ReqQryTradingAccount")) > asked and
                          answers.answered() == len(sim.requests("ReqQryTradingAccount")) - asked,
                          15)
        answers.close()
        # The resting buy fills; its settling asks the account again, kept back to the end.
        desk.move(-2)
        assert wait_until(lambda: (owner.take(), len(owner.pushed_trades) == 2)[1], 15)
        answers.release()
        assert wait_until(lambda: (owner.take(), "front account" in owner.answers)[1], 15)
        sent = len(sim.requests("ReqOrderInsert"))
        answer = owner.insert(near, desk.exchange, desk.book[near][1], 1, "Buy", "Open")
        assert isinstance(answer, dict), answer
        assert len(sim.requests("ReqOrderInsert")) == sent + 1
    finally:
        answers.end()


@pytest.mark.timeout(120)
def test_an_open_within_the_funds_goes_after_an_account_answer_newer_than_unbooked_returns(
        funds_for):
    """Room for 3.5 lots, one booked; a second fills at the front while the session's workers have
    booked neither its order's returns nor its trade. The front's account answer, received after
    them, is booked first: it counts the lot, which the session holds as a working order until
    those returns are booked. Counted once, 1.5 lots of room are left: a one-lot open goes."""
    sim, owner, desk = funds_for(3.5)
    td, near = owner.td, desk.near
    desk.order(near, "Buy", "Open")
    assert wait_until(lambda: (owner.take(), len(owner.pushed_trades) == 1)[1], 15)
    orders, trades = td._OnRtnOrderqueue, td._OnRtnTradequeue
    td._OnRtnOrderqueue, td._OnRtnTradequeue = held_orders, held_trades = ThreadChan(), ThreadChan()
    try:
        asked = len(sim.requests("ReqOrderInsert"))
        owner.orders.put({"reqfuncname": "insert_order", "ReqID": "second", "InstrumentID": near,
                          "ExchangeID": desk.exchange, "LimitPrice": desk.book[near][1],
                          "Volume": 1, "Direction": "Buy", "Offset": "Open",
                          "avoid_self_trade": False, "HedgeFlag": "1", "advanced": None,
                          "OrderMemo": "fault"})
        assert wait_until(lambda: len(sim.requests("ReqOrderInsert")) > asked and
                          not held_trades.empty(), 15)
        stamp = td._AccountDict["local_timestamp"]
        assert owner.command(owner.req, "get_account_ctp")
        assert td._AccountDict["local_timestamp"] != stamp
        sent = len(sim.requests("ReqOrderInsert"))
        answer = owner.insert(near, desk.exchange, desk.book[near][1], 1, "Buy", "Open")
        assert isinstance(answer, dict), answer
        assert len(sim.requests("ReqOrderInsert")) == sent + 1
    finally:
        td._OnRtnOrderqueue, td._OnRtnTradequeue = orders, trades
        for held, real in ((held_orders, orders), (held_trades, trades)):
            while not held.empty():
                real.put(held.get_nowait())


BURST = 60
ROOM = 40
# The session's order gate, with its per-second count of orders raised.
GATE = {"Session": 6, "ReqQry": 1, "OrderInsert": 10_000, "OrderAction": 6, "order_exe": 10,
        "ex_order_exe": 10}


@pytest.mark.timeout(120)
def test_a_burst_against_its_funds(tmp_path):
    """Many one-lot buys sent back to back, each filling at once at the front, against room for
    ROOM of them: every order past the room is refused by the session itself, none by the front,
    and the session's refusals start where the front's figures say the room ends. The fill price
    is the last price, so the lots carry no position profit whichever way they are marked."""
    sc = sim_books.scenario()
    made = []
    try:
        def start(folder):
            sim = SimFront(sc).start()
            made.append(sim)
            # The order gate's per-second count is raised: the orders go back to back.
            owner = sim_books.Owner(sim, tmp_path / folder, _FTDmaxsize=GATE)
            made.append(owner)
            desk = sim_books.Desk(sim, owner, "m")
            mid = desk.mid[desk.near]
            sim.push_tick(InstrumentID=desk.near, LastPrice=mid, Volume=100, BidPrice1=mid - 1,
                          BidVolume1=100_000, AskPrice1=mid, AskVolume1=100_000,
                          LowerLimitPrice=mid - 1000, UpperLimitPrice=mid + 1000)
            return sim, owner, desk, mid

        # One lot's cost at the front, then a front whose account has room for ROOM.5 lots.
        sim, owner, desk, mid = start("measure")
        before = front_available(sim)
        assert isinstance(owner.insert(desk.near, desk.exchange, mid, 1, "Buy", "Open"), dict)
        assert wait_until(lambda: front_available(sim) < before, 10)
        lot = before - front_available(sim)
        sc["investors"][0]["account"]["PreBalance"] -= before - (ROOM + 0.5) * lot
        sim, owner, desk, mid = start("session")
        room = front_available(sim)
        td = owner.td
        # The owner reads its channels meanwhile, as a strategy does.
        done = threading.Event()
        reader = threading.Thread(target=lambda: [owner.take(0.001) for _ in iter(done.is_set,
                                                                                   True)])
        reader.start()
        try:
            answers = [td.insert_order({
                "InstrumentID": desk.near, "ExchangeID": desk.exchange, "LimitPrice": mid,
                "Volume": 1, "Direction": "Buy", "Offset": "Open", "avoid_self_trade": False,
                "HedgeFlag": "1", "advanced": None, "OrderMemo": "burst"}) for _ in range(BURST)]
        finally:
            done.set()
            reader.join(10)
        sent = [a for a in answers if isinstance(a, dict)]
        assert all("可用资金不足" in a for a in answers if not isinstance(a, dict)), answers
        front = lambda: [o for o in sim.book("orders") if o["InvestorID"] == sim.user_id]
        assert wait_until(lambda: len(front()) == len(sent) and all(
            o["OrderStatus"] in "05" for o in front()), 15)
        filled = [o for o in front() if o["OrderStatus"] == "0"]
        # Every order the session sent reached the front and filled: the front refused none.
        assert len(sim.requests("ReqOrderInsert")) == len(sent) == len(filled)
        # What the funds allow by the front's own figures: one lot costs `lot` of the room.
        allowed = int((room + 1e-6) // lot)
        assert len(filled) == allowed == ROOM
        # The refusals start where the room ends: every order after the first refused is refused.
        assert [isinstance(a, dict) for a in answers] == [True] * allowed + [False] * (
            BURST - allowed)
    finally:
        for thing in reversed(made):
            if isinstance(thing, sim_books.Owner):
                assert thing.stop() == []
            else:
                thing.stop()
