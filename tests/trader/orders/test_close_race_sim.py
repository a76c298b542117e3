"""A close sent the moment the broker says its open has traded: order entry counts the lots the order
returns report traded before their trade returns are booked, exactly once, against the simulated
front, whose own books and refusals are the judge."""
import time

import pytest

from tarvesk import weftchannel as wc
from tarvesk.libs import thosttraderapi as tdapi
from tarvesk.libs import vantrel

from session_kit import stop_session, wait_until

FAR = 1_000_000  # a book no test order empties
# Each instrument's mid price and tick: buys go at the ask, sells at the bid, and fill at once.
MIDS = {"rb2505": (3310.0, 1.0), "si2505": (10500.0, 5.0)}
REFUSED_TODAY = "多头平今仓数量超过可用今持仓量,可用:"
REFUSED = "多头平仓数量超过可用持仓量,可用:"
# Orders as fast as the front takes them: the rounds below send 80.
RATES = {"Session": 6, "ReqQry": 50, "OrderInsert": 1000, "OrderAction": 1000, "order_exe": 10,
         "ex_order_exe": 10}


def market(instrument, ask_volume=FAR):
    mid, tick = MIDS[instrument]
    return {"InstrumentID": instrument, "LastPrice": mid, "Volume": 100, "BidPrice1": mid - tick,
            "BidVolume1": FAR, "AskPrice1": mid + tick, "AskVolume1": ask_volume}


def poll(chan, match, timeout=15):
    """The first item of `chan` that `match` accepts, the items before it passed over. The channel
    is polled, as a strategy's busy loop does to act at once, keeping the GIL most of the time."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if chan.empty():
            time.sleep(0)
        elif match(item := chan.get_nowait()):
            return item
    raise AssertionError("nothing came that matched")


class Owner:
    """A strategy's side of one live session: orders as commands on its Orderqueue, answered on
    ans_order_queue; the pushes read from rtn_queue as they come."""

    def __init__(self, sim, folder, **kw):
        self.sim = sim
        self.rtn, self.ans, self.answers = wc.ThreadChan(), wc.ThreadChan(), wc.ThreadChan()
        self.commands = wc.ThreadChan()
        notify = {"ans_queue": self.ans, "rtn_queue": self.rtn, "quote_queue": wc.ThreadChan(),
                  "ans_order_queue": self.answers}
        self.td = vantrel.TraderApi(sim.broker_id, sim.user_id, sim.password, AppID=sim.app_id,
                                    AuthCode=sim.auth_code, TradeFrontAddr=sim.td_front,
                                    Notify=notify, Orderqueue=self.commands, _FTDmaxsize=RATES,
                                    flowfile=str(folder), **kw)
        assert self.ans.get(timeout=30) is True
        self.sent = 0

    def order(self, instrument="rb2505", exchange="SHFE", volume=1, buy=True, offset="Open",
              price=None):
        """The order's id once sent, or the text of its refusal."""
        mid, tick = MIDS[instrument]
        self.sent += 1
        self.commands.put({
            "reqfuncname": "insert_order", "ReqID": self.sent, "InstrumentID": instrument,
            "ExchangeID": exchange, "Volume": volume,
            "LimitPrice": price or (mid + tick if buy else mid - tick),
            "Direction": "Buy" if buy else "Sell", "Offset": offset, "avoid_self_trade": False,
            "HedgeFlag": "1", "advanced": None, "OrderMemo": "race"})
        answer = poll(self.answers, lambda a: self.sent in a)[self.sent]
        return next(iter(answer)) if isinstance(answer, dict) else answer

    def push(self, match):
        """The first push `match` accepts; the pushes before it are passed over."""
        return poll(self.rtn, match)

    def status(self, order_id):
        return self.td._OrderDict[order_id]["OrderStatus"]


def front_long(sim, instrument, long=True):
    return sum(p["Position"] for p in sim.book("positions")
               if p["InstrumentID"] == instrument and p["PosiDirection"] == ("2" if long else "3"))


def session_long(td, instrument, long=True):
    return (td.get_position(instrument) or {}).get("pos_long" if long else "pos_short", 0)


def all_traded(owner, order_ids):
    """Every order all traded at the front and in the session: none refused by the front."""
    ok = wait_until(lambda: all(owner.status(o) == "0" for o in order_ids))
    return ok or {o: owner.td._OrderDict[o].get("StatusMsg") for o in order_ids
                  if owner.status(o) != "0"}


@pytest.fixture
def owner(sim, tmp_path):
    sim.set_flow_limits(qry_freq=1000, ftd_pkg_freq=1000, max_pending=1000)
    for iid in MIDS:
        sim.push_tick(market(iid))
    o = Owner(sim, tmp_path)
    yield o
    stop_session(o.td)


def closes_on_signal(owner, signal, rounds, trade_first):
    """A strategy's loop over its channels: it buys a lot, and closes it the moment `signal` tells
    the lot traded; the next lot is bought once the close is answered. Returns the closes sent
    and the refusals."""
    td, sent, refused = owner.td, [], []
    opens = {}                # order id -> its record, for the opens not yet closed
    traded, filled = set(), set()  # order ids pushed all traded; order numbers pushed with a fill

    def command(req_id, buy):
        if trade_first and buy:
            owner.sim.trade_before_order()
        mid, tick = MIDS["rb2505"]
        owner.commands.put({
            "reqfuncname": "insert_order", "ReqID": req_id, "InstrumentID": "rb2505",
            "ExchangeID": "SHFE", "Volume": 1, "LimitPrice": mid + tick if buy else mid - tick,
            "Direction": "Buy" if buy else "Sell", "Offset": "Open" if buy else "CloseToday",
            "avoid_self_trade": False, "HedgeFlag": "1", "advanced": None, "OrderMemo": "race"})

    def said_traded(oid):
        if signal == "order push":
            return oid in traded
        if signal == "trade push":
            return opens[oid]["OrderSysID"] in filled
        return td.get_id_order("rb2505", oid)["OrderStatus"] == "0"

    command(("open", 0), True)
    end = time.monotonic() + 30
    while len(sent) + len(refused) < rounds and time.monotonic() < end:
        if owner.answers.empty() and owner.rtn.empty():
            time.sleep(0)
        while not owner.answers.empty():
            (req_id, answer), = [(k, v) for k, v in owner.answers.get_nowait().items()
                                 if k != "return"]
            if req_id[0] == "open":
                (oid,) = answer
                opens[oid] = td._OrderDict[oid]
                continue
            (sent if isinstance(answer, dict) else refused).append(answer)
            if len(sent) + len(refused) < rounds:
                command(("open", len(sent) + len(refused)), True)
        while not owner.rtn.empty():
            push = owner.rtn.get_nowait()
            traded.update(o for o, rec in push.get("order", {}).items()
                          if rec["OrderStatus"] == "0")
            filled.update(t["OrderSysID"] for t in push.get("trade", {}).values())
        for oid in [o for o in opens if said_traded(o)]:
            del opens[oid]
            command(("close", oid), False)
    return [next(iter(a)) for a in sent], refused


# What the strategy acts on before it closes the lot it just bought, and whether the front sends
# the trade return ahead of the order return that says the order traded.
@pytest.mark.parametrize("signal, trade_first", [
    ("order push", False), ("get_id_order", False), ("trade push", False), ("order push", True)])
def test_a_close_sent_at_the_signal_of_the_fill_is_never_refused(owner, sim, signal, trade_first):
    closes, refused = closes_on_signal(owner, signal, 40, trade_first)
    assert refused == [] and len(closes) == 40
    assert all_traded(owner, closes) is True
    td = owner.td
    assert wait_until(lambda: session_long(td, "rb2505") == front_long(sim, "rb2505") == 3)
    # Counted once: nothing is left to close today.
    assert REFUSED_TODAY + "0" in owner.order(buy=False, offset="CloseToday")


def hold_returns(td, channel="_OnRtnTradequeue"):
    """From here on the trade returns (or the order returns) wait in a channel of the test's own;
    the callback puts on the channel the session names, the worker reads the one it started with."""
    real, held = getattr(td, channel), wc.ThreadChan()
    setattr(td, channel, held)

    def release():
        setattr(td, channel, real)
        while not held.empty():
            real.put(held.get_nowait())
    return held, release


# The open's fills are not booked while the close is checked: on SHFE today's lots count, on an
# exchange that keeps no today's lots apart (GFEX) the whole side does; longs and shorts alike.
@pytest.mark.parametrize("instrument, exchange, offset, long, refusal", [
    ("rb2505", "SHFE", "CloseToday", True, REFUSED_TODAY),
    ("rb2505", "SHFE", "CloseToday", False, "空头平今仓数量超过可用今持仓量,可用:"),
    ("si2505", "GFEX", "Close", True, REFUSED), ("si2505", "GFEX", "CloseToday", True, REFUSED),
    ("si2505", "GFEX", "Close", False, "空头平仓数量超过可用持仓量,可用:")])
def test_lots_traded_and_not_yet_booked_close_once(owner, sim, instrument, exchange, offset, long,
                                                   refusal):
    td = owner.td
    carried = session_long(td, instrument, long)  # rb2505 carries earlier days' long lots

    def close(volume=1):
        return owner.order(instrument, exchange, volume=volume, buy=not long, offset=offset)

    held, release = hold_returns(td)
    try:
        oid = owner.order(instrument, exchange, volume=2, buy=long)
        assert wait_until(lambda: owner.status(oid) == "0" and not held.empty()), owner.status(oid)
        assert session_long(td, instrument, long) == carried  # the books change only with a trade
        side = "long" if long else "short"
        assert td.get_frozen_pos(instrument)[side + "_frozen_today"] == 0
        assert refusal + "2" in close(3)
        first = close()
        assert first in td._OrderDict, first
        assert all_traded(owner, [first]) is True
        second = close()
        assert second in td._OrderDict, second
        assert refusal + "0" in close()
    finally:
        release()
    assert all_traded(owner, [first, second]) is True
    assert wait_until(lambda: session_long(td, instrument, long)
                      == front_long(sim, instrument, long) == carried)
    assert refusal + "0" in close()


def test_a_fill_booked_before_its_order_return_counts_once(owner, sim):
    td = owner.td
    carried = session_long(td, "rb2505")
    resting = owner.order(price=3300.0)
    assert wait_until(lambda: owner.status(resting) == "3")
    held, release = hold_returns(td, "_OnRtnOrderqueue")
    try:
        sim.push_tick(dict(market("rb2505"), AskPrice1=3300.0))  # the resting buy fills
        assert wait_until(lambda: session_long(td, "rb2505") == carried + 1 and not held.empty())
        assert owner.status(resting) == "3"  # its order return is still on the way
        assert REFUSED_TODAY + "1" in owner.order(volume=2, buy=False, offset="CloseToday")
        close = owner.order(buy=False, offset="CloseToday")
        assert close in td._OrderDict, close
    finally:
        release()
    assert wait_until(lambda: owner.status(resting) == "0")
    assert all_traded(owner, [close]) is True
    assert REFUSED_TODAY + "0" in owner.order(buy=False, offset="CloseToday")
    assert wait_until(lambda: session_long(td, "rb2505") == front_long(sim, "rb2505") == carried)


def test_a_partly_traded_order_counts_only_its_traded_lots(owner, sim):
    td = owner.td
    sim.push_tick(market("rb2505", ask_volume=2))
    held, release = hold_returns(td)
    try:
        oid = owner.order(volume=3)
        assert wait_until(lambda: td._OrderDict[oid]["VolumeTraded"] == 2), td._OrderDict[oid]
        assert owner.status(oid) == "1"
        assert REFUSED_TODAY + "2" in owner.order(volume=3, buy=False, offset="CloseToday")
        assert td.cancel_order({"order_id": oid, "OrderMemo": "race"})
        assert wait_until(lambda: owner.status(oid) == "5")
        assert REFUSED_TODAY + "2" in owner.order(volume=3, buy=False, offset="CloseToday")
        close = owner.order(volume=2, buy=False, offset="CloseToday")
        assert close in td._OrderDict, close
        assert all_traded(owner, [close]) is True
    finally:
        release()
    assert wait_until(lambda: session_long(td, "rb2505") == front_long(sim, "rb2505") == 3)
    assert REFUSED_TODAY + "0" in owner.order(buy=False, offset="CloseToday")


# A re-login rebuilds the books from the broker. With the day's returns replayed (RESTART) the
# order returns of lots the rebuilt books hold come again and must not count a second time; a fill
# taken in before the drop is in the rebuilt books already.
@pytest.mark.parametrize("resume", [tdapi.THOST_TERT_RESTART, tdapi.THOST_TERT_QUICK])
def test_a_relogin_counts_the_lots_once(sim, tmp_path, resume):
    sim.set_flow_limits(qry_freq=1000, ftd_pkg_freq=1000, max_pending=1000)
    sim.push_tick(market("rb2505"))
    owner = Owner(sim, tmp_path, PrivateTopic=resume)
    td = owner.td
    try:
        held, release = hold_returns(td)
        oid = owner.order(volume=2)
        assert wait_until(lambda: owner.status(oid) == "0" and not held.empty())
        sim.drop_connections()
        assert owner.ans.get(timeout=30) is True  # logged in again: the books are the broker's
        release()
        assert wait_until(lambda: session_long(td, "rb2505") == front_long(sim, "rb2505") == 5)
        assert REFUSED_TODAY + "2" in owner.order(volume=3, buy=False, offset="CloseToday")
        close = owner.order(volume=2, buy=False, offset="CloseToday")
        assert close in td._OrderDict, close
        assert all_traded(owner, [close]) is True
        assert REFUSED_TODAY + "0" in owner.order(buy=False, offset="CloseToday")
        assert wait_until(lambda: session_long(td, "rb2505") == front_long(sim, "rb2505") == 3)
    finally:
        stop_session(td)
