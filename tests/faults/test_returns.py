"""Returns that arrive twice, a trade before its order, returns of one order out of order, and a
disconnect in the middle of a partial fill: the books end as the front's own, and the owner sees
each fill once."""
import pytest

from tarvesk.libs import vantrel

from fault_kit import Owner, book_mismatches, wait_until

pytestmark = pytest.mark.skipif(not hasattr(vantrel.TraderApi, "insert_order"),
                                reason="this build has no live order entry")

BOOK = {"BidPrice1": 3309.0, "BidVolume1": 5, "AskPrice1": 3311.0, "AskVolume1": 3,
        "BidPrice2": 3308.0, "BidVolume2": 10, "AskPrice2": 3312.0, "AskVolume2": 10}


def settled(owner, sim, timeout=8):
    """Waits until the session's books equal the front's; returns what still differs."""
    wait_until(lambda: (owner.take(), book_mismatches(owner.td, sim) == [])[1], timeout)
    return book_mismatches(owner.td, sim)


def pushed_as_filled(owner, sim, timeout=10):
    """Waits until the owner has been pushed every fill the front made (the pushes follow the
    books); returns what it was pushed."""
    wait_until(lambda: (owner.take(), seen_fills(owner) == front_fills(sim))[1], timeout)
    return seen_fills(owner)


def front_fills(sim):
    return {t["TradeID"].strip(): t["Volume"] for t in sim.book("trades")}


def seen_fills(owner):
    """trade id -> volume, from the trade pushes; a trade pushed twice must be the same fill."""
    out = {}
    for tid, records in owner.pushed_trades.items():
        assert len({(r["Volume"], r["Price"]) for r in records}) == 1, records
        out[str(records[0]["TradeID"]).strip()] = records[0]["Volume"]
    return out


@pytest.fixture
def owner(sim, tmp_path):
    o = Owner(sim, tmp_path)
    yield o
    assert o.stop() == []


@pytest.mark.parametrize("fault", ["duplicate_next_return", "trade_before_order", "hold_next_return"])
def test_returns_out_of_the_ordinary_book_as_once_and_in_order(owner, sim, fault):
    sim.push_tick(InstrumentID="rb2505", LastPrice=3310.0, Volume=100, **BOOK)
    getattr(sim, fault)()
    first = owner.insert(price=3311.0, volume=2)   # 2 of 3 at 3311: filled at once
    assert isinstance(first, dict), first
    getattr(sim, fault)()
    rest = owner.insert(price=3300.0, volume=1)     # rests, then fills on the next tick
    assert isinstance(rest, dict), rest
    sim.push_tick(InstrumentID="rb2505", LastPrice=3300.0, Volume=110, **{**BOOK, "AskPrice1": 3300.0})
    assert settled(owner, sim) == []
    (oid,) = rest
    assert owner.td._OrderDict[oid]["OrderStatus"] == "0"
    assert pushed_as_filled(owner, sim) == front_fills(sim) and sum(front_fills(sim).values()) == 3


def test_disconnect_in_a_partial_fill_then_reconnect(owner, sim):
    sim.push_tick(InstrumentID="rb2505", LastPrice=3310.0, Volume=100, **BOOK)
    sim.drop_after_partial_fill()
    answer = owner.insert(price=3311.0, volume=5)   # 3 fill, the session is dropped, 2 wait
    assert isinstance(answer, dict), answer
    (oid,) = answer
    # the rest fills while the session is away
    sim.push_tick(InstrumentID="rb2505", LastPrice=3311.0, Volume=120, **{**BOOK, "AskVolume1": 10})
    assert wait_until(lambda: (owner.take(), owner.logins >= 2)[1], 20), "no second login"
    assert settled(owner, sim) == []
    assert owner.td._OrderDict[oid]["VolumeTraded"] == 5
    assert pushed_as_filled(owner, sim) == front_fills(sim) and sum(front_fills(sim).values()) == 5
    # the owner never saw the order's traded volume go back; the last push says 5
    def traded():
        owner.take()
        return [v for _, v in owner.pushed_orders.get(oid, []) if v is not None]
    wait_until(lambda: traded()[-1:] == [5], 10)
    assert traded() == sorted(traded()) and traded()[-1] == 5


def test_close_filled_while_the_login_rebuilds_the_lots_is_booked_once(owner, sim):
    """A close fills at the front after the login's trade query has been answered and before its
    position-detail query is: the detail answer already holds the close, so the trade return that
    came ahead of it must not close another lot."""
    sim.push_tick(InstrumentID="rb2505", LastPrice=3310.0, Volume=100, **BOOK)
    for _ in range(2):  # two short lots of today, so a second close would find one to take
        assert isinstance(owner.insert(price=3309.0, direction="Sell"), dict)
    assert settled(owner, sim) == []
    resting = owner.insert(price=3300.0, direction="Buy", offset="CloseToday")
    assert isinstance(resting, dict), resting
    assert settled(owner, sim) == []
    first_session = owner.td._SessionID
    # The login's query sender waits for this answer before it asks for the position details.
    sim.delay_next("ReqQryInvestorPositionCombineDetail", 5.0)
    sim.drop_connections(td=True, md=False)

    def asked(name):
        return [r for r in sim.requests(name, front="td") if r["SessionID"] != first_session]

    assert wait_until(lambda: asked("ReqQryInvestorPositionCombineDetail"), 20), "no second login chain"
    assert asked("ReqQryTrade")
    sim.push_tick(InstrumentID="rb2505", LastPrice=3300.0, Volume=110, **{**BOOK, "AskPrice1": 3300.0})
    assert wait_until(lambda: any(t["Direction"] == "0" for t in sim.book("trades")), 5)
    assert not asked("ReqQryInvestorPositionDetail"), "the detail query went out before the fill"
    assert wait_until(lambda: (owner.take(), owner.logins >= 2)[1], 20), "no second login"
    assert settled(owner, sim) == []
    (oid,) = resting
    assert owner.td._OrderDict[oid]["OrderStatus"] == "0"


def stale_return(sim, oid, **fields):
    """An OnRtnOrder record of the front's order `oid` as it stood before, with `fields` changed."""
    from tarvesk.libs import thosttraderapi as tdapi

    rec = tdapi.CThostFtdcOrderField()
    (order,) = [o for o in sim.book("orders") if f"{o['FrontID']}_{o['SessionID']}_{int(o['OrderRef'])}" == oid]
    for key, value in {**order, **fields}.items():
        setattr(rec, key, value)
    return rec


@pytest.mark.parametrize("price, cancel", [(3311.0, False), (3300.0, True)], ids=["filled", "cancelled"])
def test_order_return_older_than_the_book_leaves_the_order_as_it_ended(owner, sim, price, cancel):
    """A return sent before the order's last state (one that waited out a reconnect while the
    login's order query brought the later state) does not take the order back, nor is the owner
    told of the older state."""
    sim.push_tick(InstrumentID="rb2505", LastPrice=3310.0, Volume=100, **BOOK)
    answer = owner.insert(price=price)
    assert isinstance(answer, dict), answer
    (oid,) = answer
    if cancel:
        assert isinstance(owner.cancel(oid), dict)
    assert settled(owner, sim) == []
    ended = (owner.td._OrderDict[oid]["OrderStatus"], owner.td._OrderDict[oid]["VolumeTraded"])
    assert ended == (("5", 0) if cancel else ("0", 1))
    owner.td.OnRtnOrder(stale_return(sim, oid, OrderStatus="3", VolumeTraded=0, VolumeTotal=1))
    # The worker takes returns in turn: once this later one is in the book, the stale one was handled.
    owner.td.OnRtnOrder(stale_return(sim, oid, OrderRef="999999"))
    assert wait_until(lambda: f"{oid.rsplit('_', 1)[0]}_999999" in owner.td._OrderDict, 10)
    assert (owner.td._OrderDict[oid]["OrderStatus"], owner.td._OrderDict[oid]["VolumeTraded"]) == ended
    owner.take()
    assert owner.pushed_orders[oid][-1] == ended


def unseen_holders(records):
    """For each record, the references to it that no Python object accounts for: what the session's
    own (native) indexes and kept rows hold of it."""
    import gc
    import sys

    return [sys.getrefcount(records[i]) - 1 - len(gc.get_referrers(records[i])) for i in range(len(records))]


def test_a_relogin_books_the_answers_into_the_records_it_holds(owner, sim):
    """A re-login reads the day's orders again. Each order the front names is booked into the
    record the book already holds (as the front has it: what the record held beside the answer
    goes), an order the front no longer names leaves the book and stops holding anything back, and
    the records of the cleared trade book go: nothing of the session keeps them, which would hold
    the day's fills twice after every re-login."""
    sim.push_tick(InstrumentID="rb2505", LastPrice=3310.0, Volume=100, **BOOK)
    assert isinstance(owner.insert(price=3311.0), dict)  # meets the market: a fill
    for _ in range(3):
        assert isinstance(owner.insert(price=3300.0), dict)  # rests
    assert settled(owner, sim) == []
    td = owner.td
    for relogin in range(2):
        frozen = td.get_frozen_pos("rb2505")
        with td.data_lock:
            orders = dict(td._OrderDict)
            trades = list(td._TradeDict.values())
            first = next(iter(orders.values()))
            status_msg = first["StatusMsg"]
            first["StatusMsg"] = "from before the drop"
            first["left_from_before"] = 1
            # An order of the book that the front does not know (as after a new trading day): a
            # working close that holds one lot back.
            gone_id = f"{first['FrontID']}_{first['SessionID']}_{900000 + relogin}"
            td._OrderDict[gone_id] = {**first, "order_id": gone_id, "OrderRef": str(900000 + relogin),
                                      "OrderSysID": f"gone{relogin}", "Direction": "1",
                                      "CombOffsetFlag": "3", "OrderStatus": "3", "VolumeTotal": 1}
        assert len(orders) == 4 and len(trades) == 1
        assert td.get_frozen_pos("rb2505")["long_frozen_today"] == frozen["long_frozen_today"] + 1
        logins = owner.logins
        sim.drop_connections(td=True, md=False)
        assert wait_until(lambda: (owner.take(), owner.logins > logins)[1], 30), "no login again"
        assert settled(owner, sim) == []
        with td.data_lock:
            assert gone_id not in td._OrderDict
            assert len(td._OrderDict) == 4 and all(td._OrderDict[k] is r for k, r in orders.items())
            assert "left_from_before" not in first and first["StatusMsg"] == status_msg
            renewed = list(td._TradeDict.values())
        assert len(renewed) == 1 and renewed[0] is not trades[0]
        assert unseen_holders(trades) == [0], relogin
        assert td.get_frozen_pos("rb2505") == frozen
    assert isinstance(owner.insert(price=3300.0), dict)  # the kept rows follow the books
    assert settled(owner, sim) == []


def test_records_share_the_values_that_repeat_from_order_to_order(owner, sim):
    """The account's ids, the instrument and the status text repeat in every order and trade of the
    day: the books hold one copy of each such value, of its own type."""
    sim.push_tick(InstrumentID="rb2505", LastPrice=3310.0, Volume=100, **BOOK)
    first, second = owner.insert(price=3311.0), owner.insert(price=3311.0)  # both fill
    assert isinstance(first, dict) and isinstance(second, dict)
    assert settled(owner, sim) == []
    td = owner.td
    with td.data_lock:
        (a,), (b,) = (td._OrderDict[i] for i in first), (td._OrderDict[i] for i in second)
        trades = list(td._TradeDict.values())
    for field in ("BrokerID", "InvestorID", "UserID", "InstrumentID", "SessionID", "StatusMsg"):
        assert a[field] == b[field] and a[field] is b[field], field
    assert type(a["StopPrice"]) is float and type(a["SessionID"]) is int
    assert len(trades) == 2 and trades[0]["InstrumentID"] is trades[1]["InstrumentID"] is a["InstrumentID"]
