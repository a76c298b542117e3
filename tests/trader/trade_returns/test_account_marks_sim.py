"""The account the session works out against the simulated front's: the front marks every open
lot at its instrument's last price (within the day's limits, else the previous settlement), the
legs of a spread at their own months' prices, and margins a combination once, on its dearer leg.
So right after a fill, a combination action or a tick (before any account answer comes back) the
session's figures are the front's. The front's account answers fail here, so what the session holds
is its own figure."""
import threading

import pytest

from tarvesk.simfront import SimFront

from sim_books import Desk, Owner, mismatches, scenario, spread, wait_until

FIGURES = ("Balance", "PositionProfit")


def account(owner, sim, figures=FIGURES):
    """The session's and the front's account figures, once the session's books hold what the
    front's do and its last pass counted every fill's commission."""
    def booked():
        owner.take()
        return (mismatches(owner, sim) == []
                and owner.td._AccountDict["Commission"] == front_account(sim)["Commission"])

    assert wait_until(booked, 15), mismatches(owner, sim)
    with owner.td.data_lock:
        mine = dict(owner.td._AccountDict)
    theirs = front_account(sim)
    return ({k: round(mine[k], 6) for k in figures}, {k: round(theirs[k], 6) for k in figures})


def front_account(sim):
    (a,) = [a for a in sim.book("accounts") if a["AccountID"] == sim.user_id]
    return a


@pytest.fixture
def quoted(tmp_path, request):
    """A session and the market-data session hearing a product's months (m unless the test names
    another) and its spread of the near and far month, every month's book in the session's quotes,
    and the front's account answers failing."""
    sim = SimFront(scenario()).start()
    owner = None
    try:
        owner = Owner(sim, tmp_path, md=True)
        desk = Desk(sim, owner, getattr(request, "param", "m"))
        sp = spread(desk.near, desk.far[0])
        ids = [desk.near, *desk.far, sp]
        owner.subs.put({"Subscribe": ids})
        assert wait_until(lambda: all(sim.subscribers(i) for i in ids), 15)
        desk.move(0)  # the book again, now that the session hears it
        assert wait_until(lambda: (owner.take(), all(
            owner.td._Quote.get(i, {}).get("LastPrice") == desk.mid[i] for i in desk.mid))[1], 15)
        sim.fail_next("ReqQryTradingAccount", times=1000)
        yield sim, owner, desk, sp
        if sim.running:
            sim.clear_faults("ReqQryTradingAccount")
    finally:
        if owner is not None:
            assert owner.stop() == []
        sim.stop()


@pytest.mark.timeout(120)
@pytest.mark.parametrize("quoted", ["m", "si"], indirect=True)
def test_a_held_spreads_legs_count_in_the_account_as_the_front_marks_them(quoted):
    sim, owner, desk, sp = quoted
    # the legs fill one tick off their months' last prices: the front marks each at a loss
    desk.order(sp, "Buy", "Open", 2)
    mine, front = account(owner, sim)
    assert front["PositionProfit"] < 0
    assert mine == front
    # a later fill's pass counts the held legs as the front does
    desk.order(desk.far[1], "Sell", "Open", 1)
    mine, front = account(owner, sim)
    assert mine == front


@pytest.mark.timeout(120)
def test_the_account_follows_a_split_and_a_combine_as_the_front_margins_them(quoted):
    sim, owner, desk, sp = quoted
    figures = ("CurrMargin", "Available", "Balance")
    desk.order(sp, "Buy", "Open", 2)
    mine, front = account(owner, sim, figures)
    assert mine == front
    for way in ("UnComb", "Comb"):
        margin = front["CurrMargin"]
        owner.take()
        owner.answers.pop("pos", None)
        desk.action(sp, way)
        # the combination's position is pushed once the action's books and account are worked out
        assert wait_until(lambda: (owner.take(), sp in owner.answers.get("pos", {}))[1], 15)
        mine, front = account(owner, sim, figures)
        # a split margins both legs again, a combine takes the cheaper leg's margin off
        assert (front["CurrMargin"] > margin) == (way == "UnComb")
        assert mine == front, way


# The session marks a held lot at its quote's last price within the limits, else at the previous
# settlement (2950 here), whatever the day's volume; the front marks by the same rule.
@pytest.mark.timeout(120)
@pytest.mark.parametrize("last, volume, lower, upper", [
    (3010.0, 0, 2000.0, 4000.0),    # a quiet day: no volume, the last price within the limits
    (3010.0, 100, 2000.0, 3005.0),  # the last price above the upper limit
    (2990.0, 100, 2995.0, 4000.0),  # below the lower limit
], ids=["volume 0", "above the upper limit", "below the lower limit"])
def test_a_tick_marks_the_session_and_the_front_alike(quoted, last, volume, lower, upper):
    sim, owner, desk, sp = quoted
    td, near = owner.td, desk.near
    desk.order(near, "Buy", "Open", 2)
    account(owner, sim)
    sim.push_tick(InstrumentID=near, LastPrice=last, Volume=volume, LowerLimitPrice=lower,
                  UpperLimitPrice=upper)

    fields = ("Volume", "LowerLimitPrice", "UpperLimitPrice", "LastPrice")

    def marked():
        owner.take()
        with td.data_lock:  # the tick is marked in the hold that puts it into the quote book
            q = [td._Quote.get(near, {}).get(k) for k in fields]
            # a quote without volume reaches the session without its last price (NaN)
            return (q[:3] == [volume, lower, upper] and (volume == 0 or q[3] == last)
                    and {k: round(td._AccountDict[k], 6) for k in FIGURES})

    mine = wait_until(marked, 15)
    assert mine, {k: td._Quote.get(near, {}).get(k) for k in fields}
    front = front_account(sim)
    assert mine == {k: round(front[k], 6) for k in FIGURES}


class Holding:
    """Stands for the order-return channel: the returns of one instrument's orders are kept back
    (their fills wait for their orders) until handed on, in their order, by `release`."""

    def __init__(self, td, instrument):
        self.td, self.real, self.instrument, self.kept = td, td._OnRtnOrderqueue, instrument, []
        td._OnRtnOrderqueue = self

    def put(self, msg):
        rsp = msg.get("rsp") if isinstance(msg, dict) else None
        if rsp and rsp.get("InstrumentID") == self.instrument:
            self.kept.append(msg)
        else:
            self.real.put(msg)

    def release(self):
        self.td._OnRtnOrderqueue = self.real
        for msg in self.kept:
            self.real.put(msg)


def another_fill(owner, desk, sp):
    desk.order(desk.near, "Buy", "Open", 1)
    return lambda: any(t[0]["InstrumentID"] == desk.near for t in owner.pushed_trades.values())


def a_combine(owner, desk, sp):
    owner.answers.pop("pos", None)
    desk.action(sp, "Comb")
    return lambda: sp in owner.answers.get("pos", {})


# A fill received first waits for its order while a later word is booked: another instrument's
# fill, or a combine of the session's own. The account the session works out counts both.
@pytest.mark.timeout(120)
@pytest.mark.parametrize("later", [another_fill, a_combine], ids=["a fill", "a combine"])
def test_a_fill_booked_after_a_later_word_counts_in_the_account(quoted, later):
    sim, owner, desk, sp = quoted
    td = owner.td
    figures = ("Commission", "CurrMargin", "Available", "Balance")
    desk.order(sp, "Buy", "Open", 1)
    desk.action(sp, "UnComb")
    account(owner, sim, figures)
    held = Holding(td, desk.far[1])
    trades = len(td._TradeDict)
    desk.order(desk.far[1], "Sell", "Open", 1)
    assert wait_until(lambda: len(td._TradeDict) > trades, 15), "no trade return"
    booked = later(owner, desk, sp)
    assert wait_until(lambda: (owner.take(), booked())[1], 15), "the later word was not booked"
    held.release()
    mine, front = account(owner, sim, figures)
    assert mine == front


def restarted(sim, owner, desk):
    """The front restarts on its ports from the books it held: the day's account, and the lots and
    leg records still open (the closed ones are not in a restarted front's books). The session logs
    in again; the front's later account answers fail."""
    books = {k: [r for r in sim.book(k) if r.get("InvestorID", sim.user_id) == sim.user_id]
             for k in ("accounts", "position_details", "combine_details")}
    sc = scenario()
    sc["investors"][0]["account"] = books["accounts"][0]
    sc["position_details"] = [d for d in books["position_details"] if d["Volume"] > 0]
    sc["combine_details"] = [r for r in books["combine_details"] if r["TotalAmt"] > 0]
    sc["session_start"] = max(o["SessionID"] for o in sim.book("orders")) + 10
    logins = owner.logins
    sim.stop()
    later = SimFront(sc, td_port=sim.td_port, md_port=sim.md_port).start()
    assert wait_until(lambda: (owner.take(), owner.logins > logins)[1], 60), "no re-login"
    desk.sim = later
    desk.move(0)
    later.fail_next("ReqQryTradingAccount", times=1000)
    return later


@pytest.mark.timeout(120)
def test_after_a_front_restart_a_combine_keeps_the_day_s_close_profit(quoted):
    sim, owner, desk, sp = quoted
    desk.order(desk.near, "Buy", "Open", 1)
    desk.order(desk.near, "Sell", "Close", 1)  # a lot closed a tick each side off the middle
    desk.order(sp, "Buy", "Open", 1)
    desk.action(sp, "UnComb")
    account(owner, sim)
    later = restarted(sim, owner, desk)
    try:
        front = front_account(later)
        assert front["CloseProfit"] < 0
        owner.answers.pop("pos", None)
        desk.action(sp, "Comb")
        assert wait_until(lambda: (owner.take(), sp in owner.answers.get("pos", {}))[1], 15)
        with owner.td.data_lock:
            mine = owner.td._AccountDict["CloseProfit"]
        assert mine == front_account(later)["CloseProfit"] == front["CloseProfit"]
    finally:
        later.stop()


@pytest.mark.timeout(120)
@pytest.mark.parametrize("way", ["Comb", "UnComb"])
def test_an_action_asks_the_front_for_the_account(quoted, way):
    """The session's margin of a combination is its reading of the front's rule; the account
    answer asked after the action is the account. Where one book's answer was newer than the
    action, the action moves nothing and both books are asked with the account: until those
    answers are all booked, the books are half rewritten and the account is of before, so the test
    waits for the two to agree."""
    sim, owner, desk, sp = quoted
    desk.order(sp, "Buy", "Open", 1)
    if way == "Comb":
        desk.action(sp, "UnComb")
    account(owner, sim)
    sim.clear_faults("ReqQryTradingAccount")
    asked = len(sim.requests("ReqQryTradingAccount"))
    desk.action(sp, way)
    assert wait_until(lambda: len(sim.requests("ReqQryTradingAccount")) > asked, 15), "not asked"
    figures = ("CurrMargin", "Available", "Balance")

    def agreed():
        mine, front = account(owner, sim, figures)
        return mine == front

    assert wait_until(agreed, 15), account(owner, sim, figures)


class Paused:
    """Stands in for the session's frozen-margin getter: the first call that may not wait for the
    broker (the account worked out on the thread that books the front's answers) stops there
    until `go` is set."""

    def __init__(self, td):
        self.real = td.get_frozen_margin
        self.entered, self.go = threading.Event(), threading.Event()
        td.get_frozen_margin = self

    def __call__(self, *args, **kw):
        if kw.get("block") is False and not self.entered.is_set():
            self.entered.set()
            self.go.wait(30)
        return self.real(*args, **kw)


@pytest.mark.timeout(120)
def test_the_books_answers_after_an_action_they_could_not_apply_come_with_their_account(quoted):
    """A split the books cannot apply asks both books; their answers and the account worked out
    from them are one change: a reader between the two would see the split lots margined as the
    old combination (and an open's funds check would count them so)."""
    sim, owner, desk, sp = quoted
    td = owner.td
    figures = ("CurrMargin", "Available", "Balance")
    desk.order(sp, "Buy", "Open", 1)
    account(owner, sim, figures)
    legs = {desk.near, desk.far[0]}
    with td.data_lock:  # the session no longer holds the spread's lots: its split cannot apply
        for k in [k for k, d in td._PositionDetailDict.items() if d["InstrumentID"] in legs]:
            del td._PositionDetailDict[k]
    paused = Paused(td)
    desk.action(sp, "UnComb")
    try:
        assert paused.entered.wait(15), "the account was not worked out from the books' answers"
        seen = None
        # The working-out stopped midway: what a reader can take now is books and account as one.
        if td.data_lock.acquire(timeout=2):
            try:
                seen = {k: round(td._AccountDict[k], 6) for k in figures}
            finally:
                td.data_lock.release()
    finally:
        paused.go.set()
    mine, front = account(owner, sim, figures)
    assert mine == front
    assert seen in (None, front)
