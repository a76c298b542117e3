"""The owner's channels cannot hang a live session against the simulated front: whatever channel
the owner gives as Notify["rtn_queue"] (unbounded, bounded and unread, bounded and read by the
owner's own thread between orders, one whose put raises, one whose put returns a coroutine, a
ThreadChan), every insert_order is
answered, the stop ends every worker within _shutdown_timeout, and the owner is told on which
channel pushes were lost and how many."""
import pathlib
import queue
import re
import sys
import threading
import time

import polars as pl
import pytest

from tarvesk import weftchannel as wc
from tarvesk.libs import vantrel

from helpers import (AwaitablePut, SlowReader, drain, fast_rates, log_text, stop_session, wait_for,
                     wait_until)
from session_kit import sim_session

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "backtest"))
from backtest_kit import driver, new_owner  # noqa: E402

MARKET = {"InstrumentID": "rb2505", "LastPrice": 3300.0, "Volume": 10, "BidPrice1": 3299.0,
          "BidVolume1": 20, "AskPrice1": 3301.0, "AskVolume1": 20, "UpperLimitPrice": 3564.0,
          "LowerLimitPrice": 3036.0, "PreSettlementPrice": 3300.0}
ORDERS = 8  # more fills than a bound of five holds, each bringing several pushes


class Raising:
    """A channel whose put fails, as a broken channel of the owner's would."""

    def put(self, item):
        raise RuntimeError("the owner's channel is broken")


# kind: (the channel, whether the owner reads it between orders, whether pushes must be lost)
CHANNELS = {
    "queue": (queue.Queue, False, False),
    "bounded-unread": (lambda: queue.Queue(maxsize=5), False, True),
    "bounded-read-between-orders": (lambda: queue.Queue(maxsize=5), True, None),
    "raising": (Raising, False, True),
    "awaitable-put": (AwaitablePut, False, True),
    "threadchan": (wc.ThreadChan, False, False),
    "bounded-threadchan-unread": (lambda: wc.ThreadChan(maxsize=5), False, True),
}


class Owned(vantrel.TraderApi):
    # Shorter than the defaults, with room for a loaded machine: a hang shows as a failure.
    _order_timeout = 5.0
    _shutdown_timeout = 10.0


def order():
    return {"InstrumentID": "rb2505", "ExchangeID": "SHFE", "LimitPrice": 3301.0, "Volume": 1,
            "Direction": "Buy", "Offset": "Open", "avoid_self_trade": False, "HedgeFlag": "1",
            "advanced": None, "OrderMemo": "owner-channels"}


def owner_channels(returns):
    """The owner's Notify channels, with `returns` as its rtn_queue."""
    return {"ans_queue": wc.ThreadChan(), "rtn_queue": returns, "quote_queue": wc.ThreadChan(),
            "ans_order_queue": wc.ThreadChan()}


def sent(s, orders):
    """The ids of `orders`, each entered and answered with its record."""
    ids = []
    for o in orders:
        answer = s.insert_order(o)
        assert isinstance(answer, dict), answer
        ids += list(answer)
    return ids


def start(make_session, sim, returns, told=True):
    """A session pushing to `returns` as Notify["rtn_queue"], logged in; with what came on
    Notify["ans_queue"] before LoginReady, and VTexception_queue (None when not `told`)."""
    notify = owner_channels(returns)
    exc = wc.ThreadChan() if told else None
    s = sim_session(make_session, sim, cls=Owned, Notify=notify, VTexception_queue=exc)
    before = []
    while True:
        try:
            got = notify["ans_queue"].get(timeout=20)
        except queue.Empty:
            raise AssertionError(f"no LoginReady within 20 s; before it: {before}") from None
        if got is True:
            break
        before.append(got)
    sim.push_tick(MARKET)
    return s, exc, before


def answered(call, timeout):
    """call() on a thread of its own; its result, failing the test when it has none in time."""
    box = []
    t = threading.Thread(target=lambda: box.append(call()), daemon=True)
    t.start()
    t.join(timeout)
    assert box, f"no answer within {timeout} s"
    return box[0]


def place(s, returns, read, kept):
    """ORDERS orders that fill, the owner reading `returns` into `kept` before each when `read`;
    their ids."""
    ids = []
    for _ in range(ORDERS):
        if read:
            kept += drain(returns)
        answer = answered(lambda: s.insert_order(order()), Owned._order_timeout + 5)
        assert isinstance(answer, dict), answer
        ids += list(answer)
    return ids


def stop(s):
    """Stops the session; fails unless every worker has ended within _shutdown_timeout."""
    workers = [s.exception] + [t for t in s.threads if t is not None]
    s._exception_queue.put("test over")
    ended = wait_until(lambda: not any(t.is_alive() for t in workers), Owned._shutdown_timeout)
    assert ended, [t.name for t in workers if t.is_alive()]


def losses(s):
    """The stop's count of pushes lost on Notify["rtn_queue"] from the daily log, or None."""
    found = re.findall(r"推送通道Notify\['rtn_queue'\]共丢失(\d+)条推送", log_text(s))
    return int(found[-1]) if found else None


def first_report(items):
    return [t for t in items if isinstance(t, str) and "推送通道Notify['rtn_queue']" in t
            and "共丢失" not in t]


def check_told(s, exc, loses, kind, seen_all):
    """After the stop: a channel that lost pushes was named on VTexception_queue (its first loss,
    then the count before "exception") and in the daily log with the count; one that lost none
    was never named."""
    items = drain(exc)
    assert items[-1] == "exception"
    lost = losses(s)
    if loses is None:
        loses = lost is not None
    if not loses:
        assert lost is None and not first_report(items) and seen_all
        return
    assert lost and lost >= 1
    report = first_report(items)
    assert len(report) == 1, items
    if kind == "raising":
        assert "RuntimeError: the owner's channel is broken" in report[0]
    elif kind == "awaitable-put":
        assert "TypeError: Notify['rtn_queue'] 的 put() 返回了可等待对象(coroutine)" in report[0]
    else:
        assert "已满" in report[0]
    assert f"推送通道Notify['rtn_queue']共丢失{lost}条推送" in items[-2]


def readable(returns):
    return isinstance(returns, (queue.Queue, wc.ThreadChan))


@pytest.mark.parametrize("kind", CHANNELS)
def test_orders_that_fill_are_answered(make_session, sim, kind):
    make, read, loses = CHANNELS[kind]
    returns = make()
    s, exc, _ = start(make_session, sim, returns)
    kept = []
    ids = place(s, returns, read, kept)
    # The books follow the front whatever the owner's channel does.
    wait_for(lambda: all(s._OrderDict[i]["OrderStatus"] == "0" for i in ids), 15, what="fills")
    wait_for(lambda: len(s._TradeDict) >= ORDERS, 15, what="trades booked")

    def every_fill_pushed():
        kept.extend(drain(returns) if readable(returns) else [])
        pushed = {t for p in kept for t in p.get("trade", {})}
        return set(s._TradeDict) <= pushed
    seen_all = loses is not True and wait_until(every_fill_pushed, 5)
    stop(s)
    check_told(s, exc, loses, kind, seen_all)
    if kind == "awaitable-put":
        assert returns.all_closed()


@pytest.mark.parametrize("kind", CHANNELS)
def test_the_stop_ends_every_worker(make_session, sim, kind):
    make, read, loses = CHANNELS[kind]
    returns = make()
    s, exc, _ = start(make_session, sim, returns)
    # The stop comes as soon as the last order is answered, its returns still on their way.
    place(s, returns, read, [])
    stop(s)
    items = drain(exc)
    assert items and items[-1] == "exception"
    if loses:
        assert first_report(items) and losses(s) >= 1


@pytest.mark.parametrize("make, why", [
    (Raising, "RuntimeError: the owner's channel is broken"),
    (AwaitablePut, "TypeError: Notify['rtn_queue'] 的 put() 返回了可等待对象(coroutine)"),
], ids=["raising", "awaitable-put"])
def test_a_broken_channel_is_told_while_the_owner_waits_for_login(make_session, sim, make, why):
    # Without VTexception_queue the owner learns it where it waits: before LoginReady.
    returns = make()
    s, _, before = start(make_session, sim, returns, told=False)
    errors = [b["error"] for b in before if isinstance(b, dict) and "error" in b]
    assert len(errors) == 1, before
    assert "推送通道Notify['rtn_queue']的put出错" in errors[0]
    assert why in errors[0]
    assert "推送通道Notify['rtn_queue']的put出错" in log_text(s)
    answer = answered(lambda: s.insert_order(order()), Owned._order_timeout + 5)
    assert isinstance(answer, dict), answer
    stop(s)
    assert make is Raising or returns.all_closed()


# ---- Order entry never waits for the owner's channel ----

class Unpaced(Owned):
    """Orders are not held back by the session's own rate of six a second: the time of a call is
    the call's own."""


def unpaced_rates():
    return dict(fast_rates(), OrderInsert=1000, OrderAction=1000)


def query(s, name):
    """A query of the whole book, as an owner's refresh of it would ask; its outcome is not waited
    for (the next order goes in while its answer comes)."""
    s.sendreq(name, {"no_back": True})


def front_long(sim, s):
    return sum(p["Position"] for p in sim.book("positions") if p["InvestorID"] == s._UserID
               and p["InstrumentID"] == "rb2505" and p["PosiDirection"] == "2")


def front_trades(sim, s):
    return {t["TradeID"] for t in sim.book("trades") if t["InvestorID"] == s._UserID}


def unpaced_session(make_session, sim, returns, market):
    """An Unpaced session pushing to `returns` as Notify["rtn_queue"], logged in, the front's market
    set; with its VTexception_queue."""
    notify = owner_channels(returns)
    exc = wc.ThreadChan()
    s = sim_session(make_session, sim, cls=Unpaced, Notify=notify, VTexception_queue=exc,
                    _FTDmaxsize=unpaced_rates())
    assert wait_for_login(notify["ans_queue"])
    sim.push_tick(market)
    return s, exc


# kind: (the channel, a query of the trade book after each order)
SLOW = {
    "bounded-queue": (lambda: queue.Queue(maxsize=5), None),
    "bounded-threadchan": (lambda: wc.ThreadChan(maxsize=5), None),
    "bounded-queue-trade-query-after-each-order": (lambda: queue.Queue(maxsize=5), "ReqQryTrade"),
    "bounded-queue-order-query-after-each-order": (lambda: queue.Queue(maxsize=5), "ReqQryOrder"),
}


@pytest.mark.parametrize("kind", SLOW)
def test_a_slow_owner_channel_holds_no_order_entry(make_session, sim, kind):
    make, asked = SLOW[kind]
    returns = make()
    s, exc = unpaced_session(make_session, sim, returns, MARKET)
    reader = SlowReader(returns)
    spans, ids = [], []
    try:
        for n in range(16):
            # Orders come faster than the owner reads their pushes (about eight each): the
            # channel stays full, and the workers have more to push than it has room for.
            if n:
                time.sleep(0.1)
            t0 = time.perf_counter()
            answer = answered(lambda: s.insert_order(order()), Owned._order_timeout + 5)
            spans.append(time.perf_counter() - t0)
            assert isinstance(answer, dict), answer
            ids += list(answer)
            if asked:
                query(s, asked)
        # The books follow the front's whatever the owner's channel does.
        wait_for(lambda: all(s._OrderDict[i]["OrderStatus"] == "0" for i in ids), 15, what="fills")
        wait_for(lambda: {t["TradeID"] for t in s._TradeDict.values()} == front_trades(sim, s), 15,
                 what="the trade book as the front's")
        wait_for(lambda: s.get_position("rb2505")["pos_long"] == front_long(sim, s), 15,
                 what="the position as the front's")
    finally:
        reader.stop()
    # A call waits for its own checks and its send: milliseconds. Calls took the reader's time
    # for the pushes ahead of them before (0.2-0.6 s, a call in four or more), the owner's channel
    # being full; one slow call is left to a loaded machine.
    slow = [round(x, 3) for x in spans if x > 0.15]
    assert sorted(spans)[len(spans) // 2] < 0.05 and len(slow) <= 1, slow
    stop(s)
    check_told(s, exc, None, "bounded", True)


BURST = 30


def close_today():
    return dict(order(), Direction="Sell", Offset="CloseToday", LimitPrice=3299.0,
                OrderMemo="close")


def books_follow_front(s, sim, ids):
    """The session's books hold what the front holds: every order filled, the trades, the lots."""
    return (all(s._OrderDict[i]["OrderStatus"] == "0" for i in ids)
            and {t["TradeID"] for t in s._TradeDict.values()} == front_trades(sim, s)
            and s.get_position("rb2505")["pos_long"] == front_long(sim, s))


@pytest.mark.parametrize("make", [lambda: queue.Queue(maxsize=5), lambda: wc.ThreadChan(maxsize=5)],
                         ids=["queue", "threadchan"])
def test_a_burst_of_fills_is_booked_at_the_fronts_pace_and_closed_at_once(make_session, sim, make):
    returns = make()
    deep = dict(MARKET, BidVolume1=100, AskVolume1=100)
    s, exc = unpaced_session(make_session, sim, returns, deep)
    # The owner reads twenty pushes a second, a fill brings several: read one by one, the burst's
    # pushes take the reader seconds (a wait of less than a second each), the books must not.
    reader = SlowReader(returns, gap=0.05)
    held = front_long(sim, s)
    try:
        ids = sent(s, [order()] * BURST)
        wait_for(lambda: front_long(sim, s) == held + BURST, 15, what="the front's fills")
        wait_for(lambda: books_follow_front(s, sim, ids), 5, what="the books as the front's")
        # Closes sent at once find every lot to close: none is refused for want of one.
        closes = sent(s, [close_today()] * BURST)
        wait_for(lambda: front_long(sim, s) == held, 15, what="the front's closes")
        wait_for(lambda: books_follow_front(s, sim, ids + closes), 10,
                 what="the books as the front's after the closes")
    finally:
        reader.stop()
    stop(s)
    # More pushes than the owner read in their time: lost, and told.
    check_told(s, exc, True, "bounded", False)


def wait_for_login(ans, timeout=20):
    while True:
        try:
            if ans.get(timeout=timeout) is True:
                return True
        except queue.Empty:
            return False


class Watched(queue.Queue):
    """Notify["rtn_queue"] that notes each push made while the pushing thread holds the session's
    data_lock: order entry waits for that lock, so no push may wait for the owner under it."""

    def __init__(self):
        super().__init__()
        self.session, self.under_lock, self.kinds = None, [], set()

    def put(self, item, block=True, timeout=None):
        kind = next((k for k in item if k != "return"), None) if isinstance(item, dict) else item
        self.kinds.add(kind)
        lock = getattr(self.session, "data_lock", None)
        if lock is not None and lock._is_owned():
            self.under_lock.append((threading.current_thread().name, kind))
        super().put(item, block, timeout)


class WatchedLogin(Unpaced):
    # The channel knows its session before the login chain pushes anything.
    def __init__(self, *args, **kw):
        kw["Notify"]["rtn_queue"].session = self
        super().__init__(*args, **kw)


def test_no_push_waits_for_the_owner_under_data_lock(make_session, sim):
    returns = Watched()
    notify = owner_channels(returns)
    s = sim_session(make_session, sim, cls=WatchedLogin, Notify=notify,
                    _FTDmaxsize=unpaced_rates())
    assert wait_for_login(notify["ans_queue"])
    sim.push_tick(MARKET)
    sent(s, [order()] * 3)
    wait_for(lambda: len(s._TradeDict) >= 3, 15, what="trades booked")
    # The books' whole answers, as a re-login or the owner asks them.
    for name in ("ReqQryTrade", "ReqQryOrder", "ReqQryTradingAccount", "ReqQryInvestorPosition"):
        s.sendreq(name, {"wait_return": True})
        assert s._BackSuccFail.get(timeout=10) is True, name
    wait_for(lambda: {"order", "trade", "pos", "account", "instruments"} <= returns.kinds, 10,
             what=f"every kind of push; seen {returns.kinds}")
    assert returns.under_lock == []


# ---- One ordered path to each channel ----

def resting(memo="resting"):
    """A buy far below the market: it rests at the front until cancelled."""
    return dict(order(), LimitPrice=3100.0, OrderMemo=memo)


def earlier_session(make_session, sim, resting_orders, fills):
    """A session that leaves the front holding resting orders and trades of the day, then ends."""
    notify = owner_channels(wc.ThreadChan())
    s = sim_session(make_session, sim, cls=Unpaced, Notify=notify, _FTDmaxsize=unpaced_rates())
    assert wait_for_login(notify["ans_queue"])
    sim.push_tick(MARKET)
    ids = sent(s, [resting()] * resting_orders + [order()] * fills)
    wait_for(lambda: len(s._TradeDict) >= fills, 15, what="the earlier session's fills")
    stop(s)
    return ids


def until_login_ready(ans, timeout=20):
    """The items on ans_queue up to LoginReady, waited for one by one; fails without LoginReady."""
    before = []
    while True:
        try:
            got = ans.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no LoginReady within {timeout} s; before it: {before}") from None
        if got is True:
            return before
        before.append(got)


# told: VTexception_queue given or not (the owner learns of the loss on ans_queue either way)
@pytest.mark.parametrize("told", [True, False], ids=["with-exception-queue", "ans-queue-only"])
@pytest.mark.parametrize("make", [lambda: queue.Queue(maxsize=1), lambda: wc.ThreadChan(maxsize=1)],
                         ids=["queue", "threadchan"])
def test_a_loss_before_the_first_login_ready_is_told_ahead_of_it(make_session, sim, told, make):
    earlier_session(make_session, sim, resting_orders=3, fills=2)
    # A fresh session whose rtn_queue holds one push and is not read through the login: the
    # login's books (orders, trades, positions, account) do not all fit.
    returns = make()
    notify = owner_channels(returns)
    exc = wc.ThreadChan() if told else None
    s = sim_session(make_session, sim, cls=Owned, Notify=notify, VTexception_queue=exc)
    before = until_login_ready(notify["ans_queue"])
    errors = [b["error"] for b in before if isinstance(b, dict) and "error" in b]
    assert len(errors) == 1, before
    assert "推送通道Notify['rtn_queue']已满" in errors[0]
    stop(s)
    assert losses(s) >= 1


class Patient(Unpaced):
    # Nothing is lost however slowly the owner reads: what it reads last is what was pushed last.
    _owner_put_timeout = 60.0


class Reader:
    """The owner's thread reading `returns` while `reading` is set, every push kept in order."""

    def __init__(self, returns):
        self.returns, self.kept = returns, []
        self.reading, self.paused, self.done = threading.Event(), threading.Event(), threading.Event()
        self.reading.set()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def pause(self):
        """Returns once the reader has stopped reading."""
        self.paused.clear()
        self.reading.clear()
        assert self.paused.wait(10)

    def run(self):
        while not self.done.is_set():
            if not self.reading.is_set():
                self.paused.set()
                self.reading.wait(0.1)
                continue
            try:
                self.kept.append(self.returns.get(timeout=0.1))
            except queue.Empty:
                continue

    def stop(self):
        self.done.set()
        self.thread.join(5)


def last_orders(pushes):
    """The owner's last record per order id, as a reader that keeps the last push of each would."""
    last = {}
    for p in pushes:
        if isinstance(p, dict):
            last.update(p.get("order", {}))
    return last


ORDER_FIELDS = ("OrderStatus", "VolumeTotal", "StatusMsg")


def stale_orders(s, kept, ids):
    last = last_orders(kept)
    return {i: {f: last.get(i, {}).get(f) for f in ORDER_FIELDS} for i in ids
            if any(last.get(i, {}).get(f) != s._OrderDict[i][f] for f in ORDER_FIELDS)}


@pytest.mark.parametrize("make", [lambda: queue.Queue(maxsize=1), lambda: wc.ThreadChan(maxsize=1)],
                         ids=["queue", "threadchan"])
def test_the_owners_last_record_per_order_is_the_books(make_session, sim, make):
    returns = make()
    notify = owner_channels(returns)
    s = sim_session(make_session, sim, cls=Patient, Notify=notify, _FTDmaxsize=unpaced_rates())
    reader = Reader(returns)
    try:
        assert wait_for_login(notify["ans_queue"])
        sim.push_tick(MARKET)
        ids = sent(s, [resting()] * 6)
        wait_for(lambda: all(s._OrderDict[i]["OrderStatus"] == "3" for i in ids), 15,
                 what="every order resting")
        wait_for(lambda: not stale_orders(s, reader.kept, ids), 15, what="the resting orders read")
        # The owner stops reading. Two answers of the order query: the first fills the channel,
        # the second's copy of the book (every order resting) waits for room. Then the orders are
        # cancelled: each cancel's return waits for room as well, a newer record of its order.
        reader.pause()
        for _ in range(2):
            s.sendreq("ReqQryOrder", {"wait_return": True})
            assert s._BackSuccFail.get(timeout=30) is True
        for i in ids:
            assert s.cancel_order(dict(s._OrderDict[i])) == {i: "vantrel撤单已报送"}
        # The first cancel booked: its return's push waits for room behind the book's copies (the
        # return worker books on meanwhile).
        wait_for(lambda: s._OrderDict[ids[0]]["OrderStatus"] == "5", 15,
                 what="the first order cancelled")
        reader.reading.set()
        wait_for(lambda: all(s._OrderDict[i]["OrderStatus"] == "5" for i in ids), 15,
                 what="every order cancelled")
        # The owner reads on: the last record of each order it reads is the cancelled one, and a
        # copy of the book from before the cancels never lands after it.
        wait_until(lambda: not stale_orders(s, reader.kept, ids), 20)
        stop(s)
        wait_for(lambda: returns.empty(), 10, what="the channel read to its end")
    finally:
        reader.stop()
    assert stale_orders(s, reader.kept, ids) == {}
    assert losses(s) is None


@pytest.mark.parametrize("make", [lambda: queue.Queue(maxsize=1), lambda: wc.ThreadChan(maxsize=1)],
                         ids=["queue", "threadchan"])
def test_a_channel_read_again_after_losing_pushes_is_waited_for_again(make_session, sim, make):
    earlier_session(make_session, sim, resting_orders=2, fills=1)
    returns = make()
    notify = owner_channels(returns)
    s = sim_session(make_session, sim, cls=Owned, Notify=notify, VTexception_queue=wc.ThreadChan())
    until_login_ready(notify["ans_queue"])
    # The login's books did not fit: the channel loses pushes until it takes one again.
    wait_for(lambda: "推送通道Notify['rtn_queue']已满" in log_text(s), 10, what="the loss logged")
    reader = Reader(returns)
    try:
        sim.push_tick(MARKET)
        answer = s.insert_order(resting("after"))
        assert isinstance(answer, dict), answer
        wait_for(lambda: any(isinstance(p, dict) and set(answer) <= set(p.get("order", {}))
                             for p in reader.kept), 10, what="the new order pushed")
        # Taken again, the channel is no longer losing: the log says how many it lost meanwhile.
        wait_for(lambda: "推送通道Notify['rtn_queue']恢复接收" in log_text(s), 10,
                 what="the channel's recovery logged")
    finally:
        reader.stop()
    stop(s)


# ---- Every channel the owner gives keeps one promise ----

def refused(name):
    """What a session says of a push whose put on its channel `name` gave back a coroutine."""
    return f"{name} 的 put() 返回了可等待对象(coroutine)"


class AwaitableChan(AwaitablePut):
    """A channel the session reads as well as writes: its get works, its put hands back a
    coroutine."""

    def __init__(self):
        super().__init__()
        self.items = queue.Queue()

    def get(self, block=True, timeout=None):
        return self.items.get(block, timeout)


def placed(args, where, chan):
    """`args` with `chan` at `where`: an argument, a Notify key or MarketDataqueue's one item."""
    if where.startswith("Notify["):
        args["Notify"][where[len("Notify['"):-2]] = chan
    elif where == "MarketDataqueue":
        args["MarketDataqueue"] = [chan]
    else:
        args[where] = chan
    return args


def logged_in(s, _sim):
    wait_for(lambda: s._is_login, 20, what="the login")


def a_tick(s, sim):
    logged_in(s, sim)
    s._quote_queue.put(dict(MARKET, ExchangeID="SHFE", TradingDay="", UpdateTime="09:00:01",
                            UpdateMillisec=0, Turnover=330000.0, AveragePrice=0.0))


def an_order_command(s, sim):
    logged_in(s, sim)
    s._Orderqueue.put({"reqfuncname": "no_such_method", "ReqID": 1})


def subscribed(s, sim):
    logged_in(s, sim)
    s._Subscribequeue.put({"Subscribe": ["rb2505"]})


def stopped(s, _sim):
    stop(s)


def a_subscribe_command(s, sim):
    s._Reqqueue.put({"Subscribe": ["rb2505"]})


def live_trader(make_session, sim, tmp_path, chan, where, act):
    args = placed({"Notify": owner_channels(wc.ThreadChan()), "VTexception_queue": wc.ThreadChan(),
                   "quote_queue": wc.ThreadChan(), "Orderqueue": wc.ThreadChan(),
                   "MarketDataqueue": [wc.ThreadChan()], "Subscribequeue": wc.ThreadChan()},
                  where, chan)
    s = sim_session(make_session, sim, cls=Owned, **args)
    act(s, sim)
    if act is not stopped:
        wait_for(lambda: refused(where) in log_text(s), 20, what=f"the loss on {where} told")
        if isinstance(chan, AwaitableChan):
            # The stop's own put there cannot wake the quote worker: the test does, once the stop
            # has made it.
            s._exception_queue.put("test over")
            wait_for(lambda: not s.exception.is_alive(), 20, what="the stop")
            chan.items.put("exception")
        stop(s)
        # Counted: the stop writes how many pushes the channel lost.
        assert re.search(rf"推送通道{re.escape(where)}共丢失[1-9]\d*条推送", log_text(s))
    return log_text(s)


def live_md(make_session, sim, tmp_path, chan, where, act):
    args = placed({"BrokerID": sim.broker_id, "UserID": sim.user_id, "Password": sim.password,
                   "AppID": sim.app_id, "AuthCode": sim.auth_code, "MdFrontAddr": sim.md_front,
                   "Subscribequeue": wc.ThreadChan(), "quote_queue": wc.ThreadChan(),
                   "Notify": {"ans_queue": wc.ThreadChan()}, "_FTDmaxsize": fast_rates(),
                   "flowfile": str(tmp_path)}, where, chan)
    md = vantrel.MdApi(**args)
    try:
        act(md, sim)
        wait_for(lambda: refused(where) in log_text(md), 20, what=f"the loss on {where} told")
    finally:
        stop_session(md)
    return log_text(md)


def backtest_trader(make_session, sim, tmp_path, chan, where, act):
    owner = new_owner()
    args = placed({"Notify": owner.notify(), "Reqqueue": owner.req, "Subscribequeue": owner.subs,
                   "VTexception_queue": owner.exc, "flowfile": str(tmp_path)}, where, chan)
    try:
        s = vantrel.TraderBackTestApi("9999", "u1", "pw", driver(), **args)
    except TypeError as e:
        return str(e)
    try:
        act(s, sim)
        # The run ends there, as a failing worker ends it.
        assert owner.exc.get(timeout=20) == "exception"
    finally:
        stop_session(s)
    return log_text(s)


def backtest_replay(make_session, sim, tmp_path, chan, where, act):
    # The replay puts its rows on the session's quote_queue, which its quote worker reads.
    from tarvesk.backtest import BackTest

    rows = [{"InstrumentID": "a1", "TradingDay": "20240311", "ActionDay": "20240311",
             "UpdateTime": f"09:00:0{k}", "UpdateMillisec": 0, "LastPrice": 100.0, "Volume": k + 1,
             "Turnover": 1000.0 * (k + 1), "UpperLimitPrice": 200.0, "LowerLimitPrice": 50.0,
             "PreSettlementPrice": 100.0, "BidPrice1": 99.0, "BidVolume1": 3, "AskPrice1": 101.0,
             "AskVolume1": 4} for k in range(2)]
    pl.DataFrame(rows).write_csv(tmp_path / "q.csv")
    infos = {"a1": {"ExchangeID": "SHFE", "VolumeMultiple": 10, "PriceTick": 1.0,
                    "OpenRatioByMoney": 0.1, "OpenRatioByVolume": 2.0}}
    bt = BackTest(tmp_path / "q.csv", infos, result_file=tmp_path / "out")
    owner = new_owner()
    s = vantrel.TraderBackTestApi("9999", "u1", "pw", bt, Notify=owner.notify(),
                                  VTexception_queue=owner.exc, flowfile=str(tmp_path),
                                  **{where: chan})
    try:
        while not (isinstance(told := owner.ans.get(timeout=20), str) and "回测中止" in told):
            pass
        while owner.exc.get(timeout=20) != "exception":  # the same reason comes first
            pass
    finally:
        chan.items.put("exception")  # the quote worker's stop, which the stop's put cannot bring
        stop_session(s)
    return told


def backtest_md(make_session, sim, tmp_path, chan, where, act):
    args = placed({"Notify": {"ans_queue": wc.ThreadChan()}, "flowfile": str(tmp_path)}, where,
                  chan)
    with pytest.raises(TypeError) as refusal:
        vantrel.MdBackTestApi(driver(), **args)
    return str(refusal.value)


# (the session, its channel, the channel's kind, what makes the session push there)
EVERY_CHANNEL = [
    (live_trader, "Notify['ans_queue']", AwaitablePut, logged_in),
    (live_trader, "Notify['rtn_queue']", AwaitablePut, logged_in),
    (live_trader, "Notify['quote_queue']", AwaitablePut, a_tick),
    (live_trader, "Notify['ans_order_queue']", AwaitablePut, an_order_command),
    (live_trader, "MarketDataqueue", AwaitablePut, a_tick),
    (live_trader, "VTexception_queue", AwaitablePut, stopped),
    (live_trader, "Subscribequeue", AwaitablePut, logged_in),
    (live_trader, "quote_queue", AwaitableChan, logged_in),
    (live_md, "Notify['ans_queue']", AwaitablePut, logged_in),
    (live_md, "quote_queue", AwaitablePut, subscribed),
    (backtest_trader, "Notify['ans_queue']", AwaitablePut, None),
    (backtest_trader, "Notify['rtn_queue']", AwaitablePut, None),
    (backtest_trader, "Subscribequeue", AwaitablePut, a_subscribe_command),
    (backtest_replay, "quote_queue", AwaitableChan, None),
    (backtest_md, "Notify['ans_queue']", AwaitablePut, None),
]


@pytest.mark.parametrize("session, where, make, act", EVERY_CHANNEL,
                         ids=[f"{s.__name__}-{w}" for s, w, _, _ in EVERY_CHANNEL])
def test_an_awaitable_put_on_any_owner_channel_is_closed_and_told(
        make_session, sim, tmp_path, session, where, make, act):
    # A live session loses such a push as one whose put raised: counted, and told in its daily log
    # (and on the owner's other channels); a back-test refuses it, in the constructor or by ending
    # the run. Either way no coroutine is left for Python to warn about.
    chan = make()
    told = session(make_session, sim, tmp_path, chan, where, act)
    assert refused(where) in told
    assert chan.all_closed()
