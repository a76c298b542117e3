"""Reconnects in the middle of booking, against the simulated front: the new login rebuilds the
books from the broker, which already hold the fills in flight, so those fills are not booked a
second time; the session goes on, and its books equal the front's."""
import types

import pytest

from tarvesk.libs import vantrel
from tarvesk.simfront import SimFront

import sim_books
from sim_books import Desk, Owner, keep_order_book, scenario, settled, spread, wait_until


class LosesOrderReturns(vantrel.TraderApi):
    """Keeps the order book from the order returns, and loses every return while `lose_orders` is
    set: a trade then waits for its order until the books are rebuilt."""

    lose_orders = False

    def _checkOnRtnOrder(self):
        keep_order_book(self, lambda: self.lose_orders)


class DropsInsideAPass(vantrel.TraderApi):
    """While `drop_in` holds (front, n), the booking pass's n-th fill drops the link and the pass
    goes on only once the session has logged in again on rebuilt books."""

    drop_in = None

    def get_position(self, InstrumentID="", block=True, _ctp=None):
        # a combination-open pass has numbered its combination, then reads each fill's rates
        if self.drop_in is not None and self.order_ComTradeID and not _ctp:
            sim, n = self.drop_in
            self.drop_in = (sim, n - 1) if n > 1 else None
            if n == 1:
                sim.drop_connections(td=True, md=False)
                assert wait_until(lambda: not self._is_login, 10), "the link did not drop"
                assert wait_until(lambda: self._is_login, 30), "no new login"
        return vantrel.TraderApi.get_position(self, InstrumentID, block, _ctp)


def booked(owner, order_id):
    """The booking pass of the order's fills is over: the pass wrote the trade list of the order
    in the rebuilt book and dropped its collection of fills."""
    owner.take()
    td = owner.td
    with td.data_lock:
        order = td._OrderDict.get(order_id) or {}
        return bool(order.get("trades_list")) and order_id not in td._order_trade


@pytest.fixture
def owner_of(monkeypatch, tmp_path):
    """An owner whose session is of the given class, on a front of its own."""
    made = []

    def make(cls):
        monkeypatch.setattr(sim_books.fault_kit, "vantrel", types.SimpleNamespace(TraderApi=cls))
        sim = SimFront(scenario()).start()
        made.append(sim)
        owner = Owner(sim, tmp_path)
        made.append(owner)
        return sim, owner

    yield make
    for thing in reversed(made):
        if isinstance(thing, Owner):
            assert thing.stop() == []
        else:
            thing.stop()


@pytest.mark.timeout(120)
def test_a_close_waiting_for_its_order_across_a_reconnect(owner_of):
    sim, owner = owner_of(LosesOrderReturns)
    td = owner.td
    held = {d["TradeID"]: d["Volume"] for d in sim.book("position_details")
            if d["InstrumentID"] == "rb2505"}
    sim.push_tick(InstrumentID="rb2505", LastPrice=3310.0, Volume=100, BidPrice1=3309.0,
                  BidVolume1=10, AskPrice1=3311.0, AskVolume1=10)
    td.lose_orders = True
    td.sendreq("ReqOrderInsert", {"InstrumentID": "rb2505", "ExchangeID": "SHFE",
                                  "Direction": "Sell", "HedgeFlag": "1", "Offset": "CloseYesterday",
                                  "Volume": 2, "LimitPrice": 3300.0, "advanced": None,
                                  "OrderMemo": ""})
    assert wait_until(lambda: len(td._TradeDict) == 1, 10), "no trade return"
    (trade_id,) = td._TradeDict
    owner.take()
    assert td._order_trade == {} and not owner.pushed_trades   # it waits for its order
    logins = owner.logins
    sim.drop_connections(td=True, md=False)
    assert wait_until(lambda: (owner.take(), owner.logins > logins)[1], 30), "no new login"
    td.lose_orders = False
    # the fill is taken up once the rebuilt order book names its order
    (order_id,) = td._OrderDict
    assert wait_until(lambda: booked(owner, order_id), 10), "the waiting fill was not taken up"
    assert trade_id in owner.pushed_trades
    assert settled(owner, sim, None) == []
    after = {d["TradeID"]: d["Volume"] for d in sim.book("position_details")
             if d["InstrumentID"] == "rb2505"}
    assert sum(after.values()) == sum(held.values()) - 2


@pytest.mark.timeout(120)
def test_a_reconnect_inside_a_combination_open_pass(owner_of):
    sim, owner = owner_of(DropsInsideAPass)
    desk = Desk(sim, owner, "m")
    comb = spread(desk.near, desk.far[0])
    # the near month dearer: its leg record takes the combination's margin at the pass's end
    desk.mid[desk.near] = 3300.0
    desk.move(0)
    owner.td.drop_in = (sim, 2)    # at the second leg's fill, the first one booked
    owner.td._ComTradeID = 40   # the session numbers its combinations apart from the broker
    (order_id,) = desk.order(comb, "Buy", "Open")
    # the pass collected both fills before the link dropped; it ends by pushing them and dropping
    # its collection
    assert wait_until(lambda: (owner.take(), len(owner.pushed_trades) == 2 and
                               order_id not in owner.td._order_trade)[1], 30), "the pass did not end"
    assert owner.td.drop_in is None and owner.logins == 2
    assert settled(owner, sim, desk) == []
    # the session goes on booking
    desk.order(comb, "Buy", "Open")
    desk.order(comb, "Sell", "Close")
    assert settled(owner, sim, desk) == []
    assert owner.td.sendOnRtnTrade.is_alive()


@pytest.mark.timeout(120)
@pytest.mark.parametrize("product", sorted(sim_books.PRODUCTS))
def test_legs_of_a_held_spread_after_a_new_login(owner_of, product):
    """The broker's rebuilt books hold the spread's legs as lots of their own, counted on DCE and
    GFEX by the first-open-first-close volume: each leg reads what the front holds."""
    sim, owner = owner_of(vantrel.TraderApi)
    desk = Desk(sim, owner, product)
    comb = spread(desk.near, desk.far[0])
    desk.order(comb, "Buy", "Open", 2)
    assert settled(owner, sim, desk) == []
    logins = owner.logins
    sim.drop_connections(td=True, md=False)
    assert wait_until(lambda: (owner.take(), owner.logins > logins)[1], 30), "no new login"
    for iid in (desk.near, desk.far[0]):
        owner.td.get_position(iid)
    assert settled(owner, sim, desk) == []
    # the rebuilt legs close like the session's own
    desk.order(comb, "Sell", "Close")
    assert settled(owner, sim, desk) == []
