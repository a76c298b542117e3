"""The broker's snapshot of an instrument beside its ticks and the owner's queries: a snapshot never
goes over a newer tick (in the quote book, in get_quote, in the owner's pushes or in an order's
check), its query goes ahead of the owner's queries waiting to be sent, and while it is awaited the
network thread reads answers ahead of the response worker only up to its bound."""
import collections
import threading

import pytest

from fault_kit import Owner, day_of_fills, wait_until
from tarvesk.simfront import SimFront
from tarvesk.weftchannel import ThreadChan

IID, EXCHANGE = "sc2503", "INE"
# The market the snapshot was taken of, and the tick after it with the day's limits.
STALE = {"UpdateTime": "09:00:00", "UpdateMillisec": 0, "UpperLimitPrice": 560.0,
         "LowerLimitPrice": 515.2, "LastPrice": 540.0, "AskPrice1": 541.0, "AskVolume1": 5,
         "BidPrice1": 539.0, "BidVolume1": 5, "Volume": 10}
NEWER = {"UpdateTime": "09:00:05", "UpdateMillisec": 500, "UpperLimitPrice": 604.8,
         "LowerLimitPrice": 515.2, "LastPrice": 590.0, "AskPrice1": 591.0, "AskVolume1": 5,
         "BidPrice1": 589.0, "BidVolume1": 5, "Volume": 20}
INSIDE_BOTH, INSIDE_NEWER = 530.0, 580.0  # buy prices: within both limits; within the newer only


def order(price):
    return {"InstrumentID": IID, "ExchangeID": EXCHANGE, "LimitPrice": price, "Volume": 1,
            "Direction": "Buy", "Offset": "Open", "avoid_self_trade": False, "HedgeFlag": "1",
            "advanced": None, "OrderMemo": "snapshot"}


@pytest.fixture
def owner(sim, tmp_path):
    o = Owner(sim, tmp_path, md=True)
    yield o
    o.stop()


def hold_channel(td, name):
    """From here on the callbacks put on a channel of the test's own; the worker reads the one it
    started with until release()."""
    real, held = getattr(td, name), ThreadChan()
    setattr(td, name, held)

    def release():
        setattr(td, name, real)
        while not held.empty():
            real.put(held.get_nowait())
    return release


def hold_snapshot_answer(td):
    """The network thread stops at the snapshot's answer, before its caller is answered."""
    real, reached, go = td._volume_zero, threading.Event(), threading.Event()

    def held(rsp):
        if rsp.get("InstrumentID") == IID:
            reached.set()
            go.wait(30)
        return real(rsp)
    td._volume_zero = held

    def release():
        go.set()
    return reached, release


def quote_pushes(owner):
    pushes = []
    owner.on_quote = lambda p: pushes.append(p["quote"])
    return pushes


# Where the snapshot's answer waits while the instrument's newer tick is booked: its message, for the
# response worker (the order was checked with the snapshot before the tick); or the answer itself, on
# the network thread (the order waiting for it is checked once it comes, the tick in the book).
@pytest.mark.parametrize("held", ["message", "answer"])
def test_a_snapshot_answered_before_a_newer_tick_never_goes_over_it(owner, sim, held):
    td = owner.td
    sim.push_tick(InstrumentID=IID, **STALE)  # nobody subscribed: the front's market only
    # The rates are asked before anything is held: their answers are booked by the response worker.
    td.get_symbol_marginrate(IID, True)
    td.get_symbol_commission(IID, True)
    assert IID not in td._Quote
    pushes = quote_pushes(owner)
    first = {}
    if held == "message":
        release = hold_channel(td, "_sendOnRspqueue")
        first["answer"] = td.insert_order(order(INSIDE_BOTH))
    else:
        reached, release = hold_snapshot_answer(td)
        placing = threading.Thread(target=lambda: first.update(answer=td.insert_order(order(INSIDE_NEWER))))
        placing.start()
        assert reached.wait(30)
    owner.subs.put({"Subscribe": [IID, "rb2505"]})
    assert wait_until(lambda: sim.subscribers(IID) and sim.subscribers("rb2505"))
    sim.push_tick(InstrumentID=IID, **NEWER)
    assert wait_until(lambda: td._Quote.get(IID, {}).get("UpdateTime") == NEWER["UpdateTime"])
    release()
    if held == "answer":
        placing.join(30)
        assert not placing.is_alive()
    assert isinstance(first["answer"], dict), first["answer"]
    # The snapshot's message is booked before an account answer asked after it; a tick put on the
    # quote channel after that is handled after the snapshot.
    assert td.get_account_ctp({}) is not None
    sim.push_tick(InstrumentID="rb2505", LastPrice=3321.0, Volume=77)
    assert wait_until(lambda: (owner.take(), any(p["InstrumentID"] == "rb2505" and p["Volume"] == 77
                                                for p in pushes))[1])
    mine = [(p["UpdateTime"], p["UpperLimitPrice"]) for p in pushes if p["InstrumentID"] == IID]
    newest = mine.index((NEWER["UpdateTime"], NEWER["UpperLimitPrice"]))
    assert mine[newest:] == [(NEWER["UpdateTime"], NEWER["UpperLimitPrice"])], mine
    book = td._Quote[IID]
    assert (book["UpdateTime"], book["UpperLimitPrice"]) == (NEWER["UpdateTime"], NEWER["UpperLimitPrice"])
    assert td.get_quote({"InstrumentID": IID})["UpperLimitPrice"] == NEWER["UpperLimitPrice"]
    later = td.insert_order(order(INSIDE_NEWER))
    assert isinstance(later, dict), later


class HeldQueries:
    """The recording API's stand-in: the first query of `name` waits at its send until let go."""

    def __init__(self, api, name):
        self.api, self.name = api, name
        self.sending, self.go = threading.Event(), threading.Event()

    def __getattr__(self, attr):
        inner = getattr(self.api, attr)
        if attr != self.name:
            return inner

        def send(field, rid):
            if not self.sending.is_set():
                self.sending.set()
                self.go.wait(30)
            return inner(field, rid)
        return send


def test_a_snapshot_query_goes_ahead_of_the_owner_queries_waiting_to_be_sent(owner, sim):
    td = owner.td
    api = td.CTradeApi = HeldQueries(td.CTradeApi, "ReqQryTrade")
    sim.clear_requests()
    for _ in range(3):
        td.sendreq("ReqQryTrade", {})
    assert api.sending.wait(30)  # the first is in flight, two wait behind it
    got = {}
    asking = threading.Thread(target=lambda: got.update(quote=td.get_market_data({"InstrumentID": IID})))
    asking.start()
    assert wait_until(lambda: any(r.get("reqfuncname") == "ReqQryDepthMarketData"
                                  for r in list(td._ReqID.values()) if isinstance(r, dict)))
    api.go.set()
    asking.join(30)
    assert not asking.is_alive() and got["quote"]["InstrumentID"] == IID
    assert wait_until(lambda: len(sim.requests("ReqQryTrade")) == 3)
    sent = [r["name"] for r in sim.requests() if r["name"] in ("ReqQryTrade", "ReqQryDepthMarketData")]
    assert sent == ["ReqQryTrade", "ReqQryDepthMarketData", "ReqQryTrade", "ReqQryTrade"]


TRADES, BOUND = 3000, 600


@pytest.fixture
def busy_sim():
    front = SimFront(day_of_fills(TRADES, True)).start()
    yield front
    front.stop()


class Counted:
    """The response worker's channel as the network thread sees it: counts what is put, keeps it
    for the test to hand on, and notes the most handed over and not yet handed on."""

    def __init__(self):
        self.items, self.lock = collections.deque(), threading.Lock()
        self.put_count = self.on = self.most = 0

    def put(self, item):
        with self.lock:
            self.items.append(item)
            self.put_count += 1
            self.most = max(self.most, self.put_count - self.on)

    def take(self, n):
        with self.lock:
            out = [self.items.popleft() for _ in range(min(n, len(self.items)))]
            self.on += len(out)
        return out


def test_while_a_snapshot_is_awaited_the_answers_read_ahead_stay_within_the_bound(busy_sim, tmp_path):
    sim = busy_sim
    owner = Owner(sim, tmp_path, login_timeout=120, keep_pushes=False)
    td = owner.td
    try:
        td._snapshot_read_ahead = BOUND
        real, counted = td._sendOnRspqueue, Counted()
        td._sendOnRspqueue = counted
        done = threading.Event()

        def hand_on():
            # The response worker gets a few messages at a time: it keeps taking (never held up
            # long enough to be passed over), slower than the network thread files them.
            while not done.is_set():
                for item in counted.take(4):
                    real.put(item)
                done.wait(0.001)
            for item in counted.take(1 << 30):
                real.put(item)

        forwarder = threading.Thread(target=hand_on)
        forwarder.start()
        try:
            asked = len(sim.requests("ReqQryTrade"))
            td.sendreq("ReqQryTrade", {})
            assert wait_until(lambda: len(sim.requests("ReqQryTrade")) > asked)
            quote = td.get_market_data({"InstrumentID": IID})
            assert quote["InstrumentID"] == IID
        finally:
            done.set()
            forwarder.join(60)
            td._sendOnRspqueue = real
        assert counted.put_count > TRADES
        assert counted.most <= BOUND + 1, counted.most
    finally:
        assert owner.stop() == []
