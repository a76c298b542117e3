"""What a close freezes stays frozen until its fill is booked; and the session's own account and
position refreshes after settled orders are merged, so they cannot pile up, while the books still
end equal to the front's."""
import collections

import pytest

from tarvesk.weftchannel import ThreadChan

from fault_kit import Owner, book_mismatches, wait_until


BOOK = {"LastPrice": 3310.0, "Volume": 100, "BidPrice1": 3309.0, "BidVolume1": 1000,
        "AskPrice1": 3311.0, "AskVolume1": 1000}


@pytest.fixture
def owner(sim, tmp_path):
    sim.push_tick(InstrumentID="rb2505", **BOOK)  # a deep book: every order below fills at once
    o = Owner(sim, tmp_path)
    yield o
    assert o.stop() == []


def order(**kw):
    base = {"InstrumentID": "rb2505", "ExchangeID": "SHFE", "LimitPrice": 3311.0, "Volume": 1,
            "Direction": "Buy", "Offset": "Open", "avoid_self_trade": False, "HedgeFlag": "1",
            "advanced": None, "OrderMemo": "closes"}
    base.update(kw)
    return base


def long_today(td):
    pos = td.get_position("rb2505") or {}
    return pos.get("pos_long_today") or 0


def queries_waiting(td, by_kind=False):
    """Queries queued and not yet sent (a sent one is marked on the road); with `by_kind`, how many
    of each request and instrument."""
    kinds = collections.Counter((r.get("reqfuncname"), r.get("InstrumentID"))
                                for r in list(td._ReqID.values())
                                if r.get("reqfunc") == "ReqQry" and "on_road" not in r)
    return kinds if by_kind else sum(kinds.values())


def agree(owner, sim):
    assert wait_until(lambda: (owner.take(), book_mismatches(owner.td, sim) == [])[1], 20), \
        book_mismatches(owner.td, sim)


def test_a_close_stays_frozen_until_its_fill_is_booked(owner, sim):
    td = owner.td
    (opened,) = td.insert_order(order())
    assert wait_until(lambda: long_today(td) == 1)
    # The trade returns from here on are held back on their way to the trade-return worker (it
    # reads the channel it was started with; the callback puts on the one the session names now).
    real, held = td._OnRtnTradequeue, ThreadChan()
    td._OnRtnTradequeue = held
    try:
        (closing,) = td.insert_order(order(Direction="Sell", Offset="CloseToday", LimitPrice=3309.0))
        # The close is all traded at the broker; its fill is not booked yet.
        assert wait_until(lambda: td._OrderDict[closing]["OrderStatus"] == "0" and not held.empty())
        assert long_today(td) == 1
        assert td.get_position("rb2505")["long_frozen_today"] == 1
        sim.clear_requests()
        second = td.insert_order(order(Direction="Sell", Offset="CloseToday", LimitPrice=3309.0))
        assert isinstance(second, str), second
        assert sim.requests("ReqOrderInsert") == []
    finally:
        td._OnRtnTradequeue = real
        while not held.empty():
            real.put(held.get_nowait())
    assert wait_until(lambda: long_today(td) == 0)
    assert td.get_position("rb2505")["long_frozen_today"] == 0
    # Nothing stays frozen once the fill is booked: a new open and its close go through.
    td.insert_order(order())
    assert wait_until(lambda: long_today(td) == 1)
    (again,) = td.insert_order(order(Direction="Sell", Offset="CloseToday", LimitPrice=3309.0))
    assert wait_until(lambda: td._OrderDict[again]["OrderStatus"] == "0")
    agree(owner, sim)


def test_refreshes_after_a_burst_of_fills_are_merged_and_the_books_agree(sim, tmp_path):
    # A front that takes few queries a second: the refreshes of a burst of fills cannot all go.
    sim.set_flow_limits(qry_freq=6)
    sim.push_tick(InstrumentID="rb2505", **BOOK)
    owner = Owner(sim, tmp_path)
    td = owner.td
    assert wait_until(lambda: queries_waiting(td) == 0, 30)
    sim.clear_requests()
    burst = 10
    for side in (("Buy", "Open", 3311.0), ("Sell", "CloseToday", 3309.0)):
        for n in range(burst):
            answer = td.insert_order(order(Direction=side[0], Offset=side[1], LimitPrice=side[2]))
            assert isinstance(answer, dict), answer
        assert wait_until(lambda: long_today(td) == (burst if side[1] == "Open" else 0))
        # Each settled order and each booked fill asks for the account and the position; no more
        # than one of a kind waits in the query channel, beside the one the sender may have taken
        # and holds at the front's rate gate (no longer merged with, not yet sent).
        waiting = queries_waiting(td, by_kind=True)
        assert all(n <= 2 for n in waiting.values()) and sum(waiting.values()) <= 3, waiting
        agree(owner, sim)
    assert owner.stop() == []


ACCOUNT = ("Balance", "PositionProfit", "CurrMargin", "FrozenMargin", "FrozenCommission", "Commission",
           "CloseProfit", "Available")


@pytest.mark.parametrize("last", [3341.0, 3281.0], ids=["gain", "loss"])
def test_available_is_the_fronts_with_a_floating_gain_or_loss(sim, tmp_path, last):
    """A floating gain is no money to trade with, for the front as for the session: once the session
    has marked the position at the front's last price, every account figure equals the front's."""
    sim.push_tick(InstrumentID="rb2505", **BOOK)
    o = Owner(sim, tmp_path, md=True)
    try:
        o.subs.put({"Subscribe": ["rb2505"]})
        assert wait_until(lambda: sim.subscribers("rb2505") == 1)
        answer = o.insert(price=3311.0, volume=1)
        assert isinstance(answer, dict), answer
        assert wait_until(lambda: (o.take(), book_mismatches(o.td, sim) == [])[1], 10), \
            book_mismatches(o.td, sim)
        # 30 ticks of rb2505 on one lot: 300 either way
        sim.push_tick(InstrumentID="rb2505", **{**BOOK, "LastPrice": last, "Volume": 110})
        td = o.td

        def figures():
            o.take()
            front = next(a for a in sim.book("accounts") if a["AccountID"] == sim.user_id)
            with td.data_lock:
                mine = dict(td.get_account())
            return {k: (mine.get(k), front[k]) for k in ACCOUNT}

        # the front's and the session's marks of the same tick, and the front's answer after it
        assert wait_until(lambda: (lambda f: f["PositionProfit"][0] == pytest.approx(f["PositionProfit"][1])
                                   and (f["PositionProfit"][0] > 0) == (last > 3311.0))(figures()), 10), \
            figures()
        sim.push_tick(InstrumentID="rb2505", **{**BOOK, "LastPrice": last, "Volume": 120})
        assert wait_until(lambda: all(m == pytest.approx(f) for m, f in figures().values()), 10), figures()
    finally:
        assert o.stop() == []
