"""Orders through the binding and the simulated trading front: checks, order states, fills, cancels, books."""
import pytest

import tarvesk.libs.thosttraderapi as tdapi
from ctp_helpers import TraderClient, client, logged_in  # noqa: F401  (fixtures)
from helpers import wait_until

BOOK = {"BidPrice1": 3309.0, "BidVolume1": 5, "AskPrice1": 3311.0, "AskVolume1": 3,
        "BidPrice2": 3308.0, "BidVolume2": 10, "AskPrice2": 3312.0, "AskVolume2": 10}


@pytest.fixture
def trader(logged_in):
    logged_in.refs = 0
    return logged_in


def order(c, sim, instrument="rb2505", exchange="SHFE", direction="0", offset="0", volume=1, price=3311.0,
          kind="GFD"):
    """Sends an order the way the session builds it; returns its OrderRef."""
    c.refs += 1
    members = dict(BrokerID=sim.broker_id, InvestorID=sim.user_id, UserID=sim.user_id, InstrumentID=instrument,
                   ExchangeID=exchange, OrderRef=str(c.refs), Direction=direction, CombOffsetFlag=offset,
                   CombHedgeFlag="1", VolumeTotalOriginal=volume, ContingentCondition="1", ForceCloseReason="0")
    if kind == "market":
        members.update(OrderPriceType="1", LimitPrice=0.0, TimeCondition="1", VolumeCondition="3")
    else:
        members.update(OrderPriceType="2", LimitPrice=price, TimeCondition="3" if kind == "GFD" else "1",
                       VolumeCondition="3" if kind == "FOK" else "1")
    rc, _ = c.request("ReqOrderInsert", **members)
    assert rc == 0
    return str(c.refs)


def returns_of(c, ref, count, timeout=5.0):
    return [a[0] for a in c.rec.wait("OnRtnOrder", count=count, timeout=timeout, where=lambda a: a[0].OrderRef == ref)]


def trades_of(c, sysid):
    return [a[0] for a in c.rec.of("OnRtnTrade") if a[0].OrderSysID == sysid]


def account(c):
    return c.ask("ReqQryTradingAccount", "OnRspQryTradingAccount")[0][0]


def test_order_filled_at_once_and_booked(sim, trader):
    sim.push_tick(InstrumentID="rb2505", LastPrice=3310.0, Volume=100, **BOOK)
    before = account(trader)
    ref = order(trader, sim, volume=2, price=3311.0)
    rets = returns_of(trader, ref, 3)
    assert [(r.OrderStatus, r.VolumeTraded) for r in rets] == [("a", 0), ("3", 0), ("0", 2)]
    assert rets[0].OrderSysID == "" and rets[1].OrderSysID.strip() != ""
    assert (rets[2].FrontID, rets[2].SessionID) == (1, trader.rec.of("OnRspUserLogin")[0][0].SessionID)
    (trade,) = trader.rec.wait("OnRtnTrade")
    t = trade[0]
    assert (t.Price, t.Volume, t.OffsetFlag, t.Direction, t.OrderSysID) == (3311.0, 2, "0", "0", rets[2].OrderSysID)
    assert t.TradeDate and t.TradeTime and t.TradingDay == "20250107"
    details = trader.ask("ReqQryInvestorPositionDetail", "OnRspQryInvestorPositionDetail", InstrumentID="rb2505")
    lot = [d[0] for d in details if d[0].OpenDate == "20250107"]
    assert [(d.Volume, d.OpenPrice, d.TradeID) for d in lot] == [(2, 3311.0, t.TradeID)]
    assert lot[0].Margin == pytest.approx(2 * 3311.0 * 10 * 0.07)
    after = account(trader)
    commission = 2 * 3311.0 * 10 * 0.0001
    assert after.Commission - before.Commission == pytest.approx(commission)
    assert after.CurrMargin - before.CurrMargin == pytest.approx(lot[0].Margin)
    # the held lots are marked at 3310, above their settlement: that gain is no available money
    assert after.PositionProfit > 0
    assert after.Available == pytest.approx(after.Balance - after.PositionProfit - after.CurrMargin
                                            - after.FrozenMargin - after.FrozenCommission)
    # the front's own books agree with what the queries answered
    (front_acct,) = sim.book("accounts")
    assert front_acct["Commission"] == pytest.approx(after.Commission)


def test_partly_filled_then_resting_order_fills_on_a_later_tick(sim, trader):
    sim.push_tick(InstrumentID="rb2505", LastPrice=3310.0, Volume=100, **{**BOOK, "AskPrice2": 3315.0})
    ref = order(trader, sim, volume=5, price=3312.0)
    rets = returns_of(trader, ref, 3)
    assert [(r.OrderStatus, r.VolumeTraded, r.VolumeTotal) for r in rets][-1] == ("1", 3, 2)
    acct = account(trader)
    assert acct.FrozenMargin == pytest.approx(2 * 3312.0 * 10 * 0.07)
    sim.push_tick(InstrumentID="rb2505", LastPrice=3312.0, Volume=120, AskPrice1=3312.0, AskVolume1=10)
    rets = returns_of(trader, ref, 4)
    assert (rets[-1].OrderStatus, rets[-1].VolumeTraded) == ("0", 5)
    trades = trades_of(trader, rets[-1].OrderSysID)
    assert [(t.Price, t.Volume) for t in trades] == [(3311.0, 3), (3312.0, 2)]
    assert account(trader).FrozenMargin == 0


def test_cancel_and_cancel_refusals(sim, trader):
    ref = order(trader, sim, volume=1, price=3290.0)  # below the market: rests
    (_, accepted) = returns_of(trader, ref, 2)
    assert accepted.OrderStatus == "3" and account(trader).FrozenMargin > 0
    members = dict(BrokerID=sim.broker_id, InvestorID=sim.user_id, UserID=sim.user_id, InstrumentID="rb2505",
                   ExchangeID="SHFE", OrderSysID=accepted.OrderSysID, ActionFlag="0", OrderActionRef=1)
    rc, _ = trader.request("ReqOrderAction", **members)
    assert rc == 0
    rets = returns_of(trader, ref, 3)
    assert (rets[-1].OrderStatus, rets[-1].StatusMsg) == ("5", "已撤单") and rets[-1].CancelTime
    assert account(trader).FrozenMargin == 0
    (again,) = trader.ask("ReqOrderAction", "OnRspOrderAction", **members)
    assert again[1].ErrorID == 26
    (unknown,) = trader.ask("ReqOrderAction", "OnRspOrderAction", **{**members, "OrderSysID": "  9999999"})
    assert unknown[1].ErrorID == 25
    errs = trader.rec.wait("OnErrRtnOrderAction", count=2)
    assert [e[1].ErrorID for e in errs] == [26, 25] and errs[0][0].OrderSysID == accepted.OrderSysID


@pytest.mark.parametrize("spec, error_id", [
    (dict(instrument="zz999"), 16),
    (dict(volume=0), 15),
    (dict(price=3311.5), 15),                                   # not on the tick
    (dict(price=3600.0), 15),                                   # above the upper limit
    (dict(instrument="IF2503", exchange="CFFEX", volume=20, price=3800.0), 31),   # funds
    (dict(instrument="IF2503", exchange="CFFEX", volume=21, price=3800.0), 15),   # over the order size
    (dict(instrument="m2505", exchange="DCE", direction="1", offset="1", volume=2, price=2950.0), 30),
    (dict(direction="1", offset="3", volume=1, price=3300.0), 50),    # SHFE: nothing opened today
    (dict(direction="1", offset="4", volume=4, price=3300.0), 51),    # SHFE: 3 lots from earlier days
])
def test_refused_orders(sim, trader, spec, error_id):
    ref = order(trader, sim, **spec)
    (rsp,) = trader.rec.wait("OnRspOrderInsert")
    assert rsp[1].ErrorID == error_id and rsp[0].OrderRef == ref
    (err,) = trader.rec.wait("OnErrRtnOrderInsert")
    assert err[1].ErrorID == error_id
    assert trader.rec.of("OnRtnOrder") == []


def test_close_today_on_shfe_takes_only_todays_lots(sim, trader):
    sim.push_tick(InstrumentID="rb2505", LastPrice=3310.0, Volume=100, **BOOK)
    returns_of(trader, order(trader, sim, volume=2, price=3311.0), 3)
    before = account(trader)
    ref = order(trader, sim, direction="1", offset="3", volume=2, price=3309.0)
    rets = returns_of(trader, ref, 3)
    assert rets[-1].OrderStatus == "0"
    details = trader.ask("ReqQryInvestorPositionDetail", "OnRspQryInvestorPositionDetail", InstrumentID="rb2505")
    vols = {d[0].OpenDate: d[0].Volume for d in details}
    assert vols == {"20250106": 3, "20250107": 0}
    after = account(trader)
    assert after.CloseProfit - before.CloseProfit == pytest.approx((3309.0 - 3311.0) * 10 * 2)
    assert after.Commission - before.Commission == pytest.approx(2 * 3309.0 * 10 * 0.0001)
    positions = trader.ask("ReqQryInvestorPosition", "OnRspQryInvestorPosition", InstrumentID="rb2505")
    by_date = {p[0].PositionDate: p[0] for p in positions}
    assert (by_date["1"].Position, by_date["1"].OpenVolume, by_date["1"].CloseVolume) == (0, 2, 2)
    assert (by_date["2"].Position, by_date["2"].YdPosition) == (3, 3)


@pytest.mark.parametrize("kind, volume, traded, last_status", [
    ("FAK", 5, 3, "5"),      # fills what the book offers at the limit, the rest is cancelled
    ("FOK", 5, 0, "5"),      # all or nothing
    ("FOK", 3, 3, "0"),
    ("market", 5, 5, "0"),   # market orders walk the book
])
def test_immediate_orders(sim, trader, kind, volume, traded, last_status):
    sim.push_tick(InstrumentID="rb2505", LastPrice=3310.0, Volume=100, **BOOK)
    ref = order(trader, sim, volume=volume, price=3311.0, kind=kind)
    trader.rec.wait("OnRtnOrder", where=lambda a: a[0].OrderRef == ref and a[0].OrderStatus in "05")
    rets = [a[0] for a in trader.rec.of("OnRtnOrder") if a[0].OrderRef == ref]
    assert (rets[-1].OrderStatus, rets[-1].VolumeTraded) == (last_status, traded)
    assert sum(t.Volume for t in trades_of(trader, rets[-1].OrderSysID)) == traded


def test_other_sessions_of_the_investor_see_the_order(sim, trader, tmp_path):
    with TraderClient(sim.td_front, tmp_path / "other") as other:
        other.login(sim)
        sim.push_tick(InstrumentID="rb2505", LastPrice=3310.0, Volume=100, **BOOK)
        ref = order(trader, sim, volume=1, price=3311.0)
        seen = [a[0] for a in other.rec.wait("OnRtnOrder", count=3)]
        mine = trader.rec.of("OnRspUserLogin")[0][0]
        assert {(r.OrderRef, r.FrontID, r.SessionID) for r in seen} == {(ref, 1, mine.SessionID)}
        assert other.rec.of("OnRspUserLogin")[0][0].SessionID != mine.SessionID
        other.rec.wait("OnRtnTrade")


@pytest.mark.parametrize("resume, replayed", [(tdapi.THOST_TERT_RESTART, True), (tdapi.THOST_TERT_QUICK, False)])
def test_private_topic_resume_modes(sim, trader, tmp_path, resume, replayed):
    sim.push_tick(InstrumentID="rb2505", LastPrice=3310.0, Volume=100, **BOOK)
    returns_of(trader, order(trader, sim, volume=1, price=3311.0), 3)
    with TraderClient(sim.td_front, tmp_path / "late", connect=False) as late:
        late.api.SubscribePrivateTopic(resume)
        late.api.Init()
        late.rec.wait("OnFrontConnected")
        late.login(sim)
        if replayed:
            assert len(late.rec.wait("OnRtnOrder", count=3)) == 3 and len(late.rec.wait("OnRtnTrade")) == 1
        else:
            account(late)
            assert late.rec.of("OnRtnOrder") == []


def test_exercise_order_is_accepted(sim, trader):
    rc, rid = trader.request("ReqExecOrderInsert", BrokerID=sim.broker_id, InvestorID=sim.user_id,
                             InstrumentID="m2505-C-3000", ExchangeID="DCE", Volume=1, OffsetFlag="1",
                             HedgeFlag="1", ActionType="1", PosiDirection="2", ReservePositionFlag="1",
                             CloseFlag="0")
    assert rc == 0
    (rtn,) = trader.rec.wait("OnRtnExecOrder")
    assert rtn[0].InstrumentID == "m2505-C-3000" and rtn[0].ExecOrderSysID.strip()


def test_fault_reject_next_order(sim, trader):
    sim.fail_next("ReqOrderInsert", 2001, "CTP:模拟拒单")
    ref = order(trader, sim)
    (rsp,) = trader.rec.wait("OnRspOrderInsert")
    (err,) = trader.rec.wait("OnErrRtnOrderInsert")
    assert (rsp[1].ErrorID, rsp[0].OrderRef, err[1].ErrorMsg, err[0].OrderRef) == (2001, ref, "CTP:模拟拒单", ref)
    sim.push_tick(InstrumentID="rb2505", LastPrice=3310.0, Volume=100, **BOOK)
    assert returns_of(trader, order(trader, sim), 3)[-1].OrderStatus == "0"  # one-shot


def test_fault_trade_before_order_and_duplicate(sim, trader):
    sim.push_tick(InstrumentID="rb2505", LastPrice=3310.0, Volume=100, **BOOK)
    sim.trade_before_order()
    ref = order(trader, sim)
    trader.rec.wait("OnRtnTrade")
    returns_of(trader, ref, 3)
    names = [n for n, _ in trader.rec.events if n in ("OnRtnOrder", "OnRtnTrade")]
    assert names == ["OnRtnOrder", "OnRtnOrder", "OnRtnTrade", "OnRtnOrder"]
    sim.duplicate_next_return()
    ref = order(trader, sim)
    rets = returns_of(trader, ref, 4)
    assert [r.OrderStatus for r in rets] == ["a", "a", "3", "0"]


def test_fault_drop_in_the_middle_of_a_partial_fill(sim, trader):
    sim.push_tick(InstrumentID="rb2505", LastPrice=3310.0, Volume=100, **{**BOOK, "AskPrice2": 3320.0})
    sim.drop_after_partial_fill(0x1001)
    ref = order(trader, sim, volume=5, price=3312.0)
    assert trader.rec.wait("OnFrontDisconnected")[0] == (0x1001,)
    rets = [a[0] for a in trader.rec.of("OnRtnOrder") if a[0].OrderRef == ref]
    assert rets[-1].OrderStatus == "1" and rets[-1].VolumeTraded == 3
    # the rest fills while the session is away; after the reconnect a query shows it
    sim.push_tick(InstrumentID="rb2505", LastPrice=3312.0, Volume=120, AskPrice1=3312.0, AskVolume1=10)
    trader.rec.wait("OnFrontConnected", count=2, timeout=5)
    trader.login(sim)
    orders = trader.ask("ReqQryOrder", "OnRspQryOrder")
    final = [o[0] for o in orders if o[0].OrderRef == ref]
    assert (final[0].OrderStatus, final[0].VolumeTraded) == ("0", 5)
    trades = trader.ask("ReqQryTrade", "OnRspQryTrade")
    assert sum(t[0].Volume for t in trades if t[0].OrderSysID == final[0].OrderSysID) == 5


def test_fault_drop_before_reading_the_next_insert(sim, trader):
    sim.push_tick(InstrumentID="rb2505", LastPrice=3310.0, Volume=100, **BOOK)
    sim.delay_next("ReqOrderInsert", 30.0)  # the first order's returns wait on the connection
    kept = order(trader, sim, price=3300.0)
    assert wait_until(lambda: sim.requests("ReqOrderInsert"))
    sim.drop_before_next("ReqOrderInsert", 0x1001)
    # Written, never read. A second order could find the link already down (the send says so), so
    # one is sent: what follows the dropped request is left unread in the lost-order tests' bursts.
    unread = [order(trader, sim, price=3300.0)]
    assert trader.rec.wait("OnFrontDisconnected")[0] == (0x1001,)
    # the front read the first order alone; its returns went down with the connection
    assert [r["record"]["OrderRef"] for r in sim.requests("ReqOrderInsert")] == [kept]
    assert [o["OrderRef"] for o in sim.book("orders") if o["OrderRef"] in [kept, *unread]] == [kept]
    assert not trader.rec.of("OnRtnOrder")
    trader.rec.wait("OnFrontConnected", count=2, timeout=5)
    trader.login(sim)
    named = [o[0].OrderRef for o in trader.ask("ReqQryOrder", "OnRspQryOrder") if o[0] is not None]
    assert kept in named and not set(unread) & set(named)
    # one-shot: the next insert is read
    assert returns_of(trader, order(trader, sim, price=3300.0), 2)[-1].OrderStatus == "3"


SPREAD = "SP m2505&m2509"


def comb_action(c, sim, comb_direction, volume=1, direction="0", instrument=SPREAD, exchange="DCE"):
    rc, _ = c.request("ReqCombActionInsert", BrokerID=sim.broker_id, InvestorID=sim.user_id, UserID=sim.user_id,
                      InstrumentID=instrument, ExchangeID=exchange, Volume=volume, Direction=direction,
                      CombDirection=comb_direction, HedgeFlag="1")
    assert rc == 0


def lots(c, instrument):
    return [(d[0].TradeType, d[0].Volume, round(d[0].Margin, 6))
            for d in c.ask("ReqQryInvestorPositionDetail", "OnRspQryInvestorPositionDetail", InstrumentID=instrument)]


def test_combine_and_split_two_legs(sim, trader):
    sim.push_tick(InstrumentID="m2505", LastPrice=2950.0, Volume=10, AskPrice1=2951.0, AskVolume1=20,
                  BidPrice1=2949.0, BidVolume1=20)
    sim.push_tick(InstrumentID="m2509", LastPrice=2985.0, Volume=10, AskPrice1=2986.0, AskVolume1=20,
                  BidPrice1=2984.0, BidVolume1=20)
    returns_of(trader, order(trader, sim, "m2505", "DCE", "0", "0", 2, 2951.0), 3)
    returns_of(trader, order(trader, sim, "m2509", "DCE", "1", "0", 2, 2984.0), 3)
    before = account(trader)
    comb_action(trader, sim, "0", volume=2)
    rets = [a[0] for a in trader.rec.wait("OnRtnCombAction", count=2)]
    assert [r.ActionStatus for r in rets] == ["a", "b"]
    assert (rets[1].FrontID, rets[1].SessionID) == (rets[0].FrontID, rets[0].SessionID) and rets[1].ComTradeID.strip()
    legs = [d[0] for d in trader.ask("ReqQryInvestorPositionCombineDetail", "OnRspQryInvestorPositionCombineDetail",
                                     CombInstrumentID=SPREAD) if d[0].ComTradeID == rets[1].ComTradeID]
    assert sorted((leg.LegID, leg.InstrumentID, leg.Direction, leg.TotalAmt) for leg in legs) == [
        (0, "m2505", "0", 2), (1, "m2509", "1", 2)]
    margin_m05, margin_m09 = 2 * 2951.0 * 10 * 0.07, 2 * 2984.0 * 10 * 0.08
    assert sum(leg.Margin for leg in legs) == pytest.approx(max(margin_m05, margin_m09))
    assert ("4", 2, 0.0) in lots(trader, "m2505") and ("0", 0, 0.0) in lots(trader, "m2505")
    after = account(trader)
    assert before.CurrMargin - after.CurrMargin == pytest.approx(min(margin_m05, margin_m09))
    # and apart again, oldest combination first (the carried one, then one of today's): the single lots come
    # back margined at their open prices
    comb_action(trader, sim, "1", volume=2)
    rets = [a[0] for a in trader.rec.wait("OnRtnCombAction", count=4)]
    assert [r.ActionStatus for r in rets[2:]] == ["a", "b"]
    assert sorted(lots(trader, "m2505")) == [("0", 1, pytest.approx(2951.0 * 10 * 0.07)),
                                             ("0", 1, pytest.approx(2960.0 * 10 * 0.07)), ("4", 0, 0.0), ("4", 1, 0.0)]
    details = [d[0] for d in trader.ask("ReqQryInvestorPositionDetail", "OnRspQryInvestorPositionDetail")]
    legs = [d[0] for d in trader.ask("ReqQryInvestorPositionCombineDetail", "OnRspQryInvestorPositionCombineDetail")]
    assert [leg.TotalAmt for leg in legs] == [0, 0, 1, 1]
    assert account(trader).CurrMargin == pytest.approx(sum(d.Margin for d in details) + sum(leg.Margin for leg in legs))


def test_split_the_carried_spread_and_refusals(sim, trader):
    comb_action(trader, sim, "1", volume=1)
    rets = [a[0] for a in trader.rec.wait("OnRtnCombAction", count=2)]
    assert rets[-1].ActionStatus == "b" and rets[-1].ComTradeID.strip() == "1"
    assert lots(trader, "m2509") == [("4", 0, 0.0), ("0", 1, pytest.approx(2990 * 10 * 0.08))]  # at its open price
    comb_action(trader, sim, "1", volume=1)  # nothing left to split: the exchange refuses
    rets = [a[0] for a in trader.rec.wait("OnRtnCombAction", count=4)]
    assert rets[-1].ActionStatus == "c" and rets[-1].StatusMsg
    comb_action(trader, sim, "0", instrument="rb2505", exchange="SHFE")
    (rsp,) = trader.rec.wait("OnRspCombActionInsert")
    (err,) = trader.rec.wait("OnErrRtnCombActionInsert")
    assert rsp[1].ErrorID != 0 and err[1].ErrorID == rsp[1].ErrorID


def test_combination_order_fills_both_legs(sim, trader):
    sim.push_tick(InstrumentID="m2505", LastPrice=2950.0, Volume=10, AskPrice1=2951.0, AskVolume1=20,
                  BidPrice1=2949.0, BidVolume1=20)
    sim.push_tick(InstrumentID="m2509", LastPrice=2985.0, Volume=10, AskPrice1=2986.0, AskVolume1=20,
                  BidPrice1=2984.0, BidVolume1=3)
    ref = order(trader, sim, SPREAD, "DCE", "0", "0", 5, -34.0)  # the market's spread is -33: it rests
    assert returns_of(trader, ref, 2)[-1].OrderStatus == "3"
    sim.push_tick(InstrumentID="m2509", LastPrice=2985.0, Volume=11, AskPrice1=2986.0, AskVolume1=20,
                  BidPrice1=2985.0, BidVolume1=3)  # now -34: three spreads trade
    rets = returns_of(trader, ref, 3)
    assert (rets[-1].OrderStatus, rets[-1].VolumeTraded) == ("1", 3)
    trades = trades_of(trader, rets[-1].OrderSysID)
    assert [(t.InstrumentID, t.Direction, t.Price, t.Volume, t.TradeType) for t in trades] == [
        ("m2505", "0", 2951.0, 3, "4"), ("m2509", "1", 2985.0, 3, "4")]
    legs = [d[0] for d in trader.ask("ReqQryInvestorPositionCombineDetail", "OnRspQryInvestorPositionCombineDetail")
            if d[0].TradeID in {t.TradeID for t in trades}]
    assert len({leg.ComTradeID for leg in legs}) == 1 and [leg.TotalAmt for leg in legs] == [3, 3]
    assert sum(leg.Margin for leg in legs) == pytest.approx(max(3 * 2951.0 * 10 * 0.07, 3 * 2985.0 * 10 * 0.08))
    # the rest trades on the next ticks; closing two spreads takes both legs of the oldest combinations first
    sim.push_tick(InstrumentID="m2505", LastPrice=2950.0, Volume=12, AskPrice1=2951.0, AskVolume1=20,
                  BidPrice1=2950.0, BidVolume1=20)
    sim.push_tick(InstrumentID="m2509", LastPrice=2985.0, Volume=12, AskPrice1=2986.0, AskVolume1=20,
                  BidPrice1=2985.0, BidVolume1=20)
    assert returns_of(trader, ref, 4)[-1].OrderStatus == "0"
    close = order(trader, sim, SPREAD, "DCE", "1", "1", 2, -36.0, kind="FAK")
    assert returns_of(trader, close, 3)[-1].OrderStatus == "0"
    legs = {}
    for d in trader.ask("ReqQryInvestorPositionCombineDetail", "OnRspQryInvestorPositionCombineDetail"):
        key = (d[0].ComTradeID.strip(), d[0].LegID)
        legs[key] = legs.get(key, 0) + d[0].TotalAmt
    assert legs[("1", 0)] == legs[("1", 1)] == 0  # the carried spread went first
    assert sorted(legs.values()) == [0, 0, 4, 4]
    order(trader, sim, SPREAD, "DCE", "1", "1", 5, -36.0)  # only four are left
    assert trader.rec.wait("OnRspOrderInsert")[-1][1].ErrorID == 30


def test_fault_delayed_returns(sim, trader):
    import time
    sim.push_tick(InstrumentID="rb2505", LastPrice=3310.0, Volume=100, **BOOK)
    sim.delay_next("ReqOrderInsert", 0.4)
    t0 = time.monotonic()
    ref = order(trader, sim)
    returns_of(trader, ref, 3)
    assert time.monotonic() - t0 >= 0.35


@pytest.mark.parametrize("direction, margin, cash_in", [
    ("0", 0.0, -500.0),                      # the buyer pays the premium, holds no margin
    ("1", max(500.0 + 1600.0, 1100.0), 500.0),  # the writer receives it and is margined
])
def test_option_orders(sim, trader, direction, margin, cash_in):
    sim.push_tick(InstrumentID="m2505-C-3000", LastPrice=50.0, Volume=10, AskPrice1=50.0, AskVolume1=5,
                  BidPrice1=50.0, BidVolume1=5)
    before = account(trader)
    ref = order(trader, sim, "m2505-C-3000", "DCE", direction, "0", 1, 50.0)
    assert returns_of(trader, ref, 3)[-1].OrderStatus == "0"
    lot = [d for d in lots(trader, "m2505-C-3000") if d[1] == 1 and d[2] == pytest.approx(margin)]
    assert lot
    after = account(trader)
    assert after.CashIn - before.CashIn == pytest.approx(cash_in)
    assert after.Commission - before.Commission == pytest.approx(0.6)
    assert after.CurrMargin - before.CurrMargin == pytest.approx(margin)


def test_fault_held_return_comes_after_the_next(sim, trader):
    sim.push_tick(InstrumentID="rb2505", LastPrice=3310.0, Volume=100, **BOOK)
    sim.hold_next_return()
    ref = order(trader, sim, price=3300.0)  # rests: its returns are kept back
    sim.push_tick(InstrumentID="rb2505", LastPrice=3300.0, Volume=110, **{**BOOK, "AskPrice1": 3300.0})
    rets = returns_of(trader, ref, 3)
    # the insert's first return ("a", accepted) comes after its second ("3", queueing)
    assert [r.OrderStatus for r in rets] == ["3", "a", "0"]
    assert len(trades_of(trader, rets[-1].OrderSysID)) == 1


def test_fault_fails_the_next_queries_of_a_name_times_over(sim, trader):
    sim.fail_next("ReqQryOrder", 77, "CTP:柜台尚未就绪", times=2)
    infos = [trader.ask("ReqQryOrder", "OnRspQryOrder")[-1][1] for _ in range(3)]
    assert [(i.ErrorID, i.ErrorMsg) for i in infos[:2]] == [(77, "CTP:柜台尚未就绪")] * 2
    assert infos[2] is None or infos[2].ErrorID == 0  # answered again
    other = trader.ask("ReqQryTrade", "OnRspQryTrade")[-1][1]
    assert other is None or other.ErrorID == 0  # other names untouched
    with pytest.raises(ValueError):
        sim.fail_next("ReqQryOrder", times=0)


@pytest.mark.parametrize("name,callback,filters", [
    ("ReqQryOrder", "OnRspQryOrder", {"OrderSysID": "1"}),
    ("ReqQryOrder", "OnRspQryOrder", {"InstrumentID": "rb2505"}),
    ("ReqQryTrade", "OnRspQryTrade", {"TradeID": "1"}),
    ("ReqQryTrade", "OnRspQryTrade", {"InstrumentID": "rb2505"}),
])
def test_a_fault_for_unfiltered_queries_lets_filtered_ones_through(sim, trader, name, callback, filters):
    sim.fail_next(name, 77, "CTP:柜台尚未就绪", times=1, unfiltered=True)
    passed = trader.ask(name, callback, BrokerID=sim.broker_id, InvestorID=sim.user_id, **filters)[-1][1]
    assert passed is None or passed.ErrorID == 0
    failed = trader.ask(name, callback, BrokerID=sim.broker_id, InvestorID=sim.user_id)[-1][1]
    assert (failed.ErrorID, failed.ErrorMsg) == (77, "CTP:柜台尚未就绪")
    again = trader.ask(name, callback, BrokerID=sim.broker_id, InvestorID=sim.user_id)[-1][1]
    assert again is None or again.ErrorID == 0
