"""Order entry against the simulated front: each call is a request of its own (a retry of the same
dict, one dict from eight threads), funds that are no number refuse the order, and a straddle's
legs are costed and closed on the sides its own definition gives. After each case the session's
books are compared with the front's."""
import json
import math
import pathlib
import re
import threading

import pytest

from tarvesk.simfront import SimFront

from fault_kit import Owner, book_mismatches, wait_until

DEMO = pathlib.Path(__file__).parents[2] / "data" / "sim" / "demo.json"
CALL, PUT = "m2505-C-3000", "m2505-P-3000"
STRADDLE = f"STD {CALL}&{PUT}"
TIMED_OUT = "获取回报超时"


RESTING = {"InstrumentID": "rb2505", "ExchangeID": "SHFE", "LimitPrice": 3036.0, "Volume": 1,
           "Direction": "Buy", "Offset": "Open", "avoid_self_trade": False, "HedgeFlag": "1",
           "advanced": None, "OrderMemo": "requests"}


def order(**kw):
    return dict(RESTING, **kw)


def front_refs(sim, instrument="rb2505"):
    return sorted(int(o["OrderRef"]) for o in sim.book("orders") if o["InstrumentID"] == instrument)


def agree(owner, sim):
    assert wait_until(lambda: book_mismatches(owner.td, sim) == [], 10), book_mismatches(owner.td, sim)


def scenario():
    """The demo scenario with a straddle on two options of m2505: both legs bought with it."""
    sc = json.loads(DEMO.read_text(encoding="utf-8"))
    spread = next(i for i in sc["instruments"] if i.get("ProductClass") == "3")
    sc["instruments"].append(dict(spread, InstrumentID=STRADDLE, InstrumentName="豆粕期权跨式",
                                  PriceTick=0.5))
    sc["comb_legs"] = [
        {"CombInstrumentID": STRADDLE, "LegID": 0, "LegInstrumentID": CALL, "Direction": "0",
         "LegMultiple": 1},
        {"CombInstrumentID": STRADDLE, "LegID": 1, "LegInstrumentID": PUT, "Direction": "0",
         "LegMultiple": 1},
    ]
    sc["depth"].append({"InstrumentID": STRADDLE, "PreSettlementPrice": -48.0,
                        "UpperLimitPrice": 300.0, "LowerLimitPrice": -300.0})
    return sc


@pytest.fixture
def owner(sim, tmp_path):
    o = Owner(sim, tmp_path)
    o.td._order_timeout = 1.0
    # a sender held back by a lost login looks again soon after it is back, well within the
    # order time-out of the next call
    o.td._login_poll = 0.05
    yield o
    assert o.stop() == []


@pytest.mark.parametrize("operation", ["insert_order", "cancel_order"])
def test_a_retry_of_the_same_dict_never_revives_the_withdrawn_request(owner, sim, operation):
    td = owner.td
    if operation == "insert_order":
        request = order()
    else:
        (resting,) = td.insert_order(order())
        assert wait_until(lambda: td._OrderDict[resting]["OrderStatus"] == "3")
        request = {"order_id": resting, "OrderMemo": "requests"}
        # The queries the order's returns asked for are answered first: an account answer that
        # came in during the outage below would end it.
        assert wait_until(lambda: td._sendReqQryqueue.empty() and not any(
            r.get("on_road") for r in list(td._ReqID.values())), 10)
    td._is_login = False  # the order sender holds everything until the session is back
    first = getattr(td, operation)(request)
    again = getattr(td, operation)(request)
    assert TIMED_OUT in first and TIMED_OUT in again
    td._is_login = True
    # a fresh order goes behind the two withdrawn requests; once it is answered they are gone
    (later,) = td.insert_order(order(Volume=2))
    if operation == "insert_order":
        assert wait_until(lambda: front_refs(sim)) == [int(later.split("_")[2])]
    else:
        assert len(sim.requests("ReqOrderAction")) == 0
        assert wait_until(lambda: td._OrderDict[later]["OrderStatus"] == "3")
        assert td._OrderDict[resting]["OrderStatus"] == "3"
    agree(owner, sim)


def test_eight_threads_with_one_dict_each_get_their_own_order(owner, sim):
    td = owner.td
    td._order_timeout = 30.0
    shared, answers = order(), []
    start = threading.Barrier(8)

    def place():
        start.wait()
        answers.append(td.insert_order(shared))

    threads = [threading.Thread(target=place) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert all(isinstance(a, dict) for a in answers), [a for a in answers if not isinstance(a, dict)]
    ids = [oid for a in answers for oid in a]
    assert len(ids) == len(set(ids)) == 8
    mine = sorted(int(oid.split("_")[2]) for oid in ids)
    assert wait_until(lambda: front_refs(sim) == mine), (front_refs(sim), mine)
    for a in answers:
        ((oid, rec),) = a.items()
        assert rec["OrderRef"].strip() == oid.split("_")[2]
    agree(owner, sim)


@pytest.mark.parametrize("broken", [{"PositionProfit": math.nan, "Balance": 1e9},
                                    {"Balance": math.nan}])
def test_funds_that_are_no_number_refuse_the_order(owner, sim, broken):
    td = owner.td
    with td.data_lock:
        kept = {k: td._AccountDict[k] for k in broken}
        td._AccountDict.update(broken)
    try:
        answer = td.insert_order(order(Volume=10, LimitPrice=3300.0))
    finally:
        with td.data_lock:
            td._AccountDict.update(kept)
    assert isinstance(answer, str) and "可用资金不足,可用资金:nan" in answer
    assert sim.requests("ReqOrderInsert") == []


@pytest.fixture
def straddle(tmp_path):
    sim = SimFront(scenario()).start()
    try:
        for iid, last in ((CALL, 50.0), (PUT, 98.0)):
            sim.push_tick({"InstrumentID": iid, "LastPrice": last, "BidPrice1": last - 0.5,
                           "AskPrice1": last + 0.5, "BidVolume1": 50, "AskVolume1": 50, "Volume": 10})
        o = Owner(sim, tmp_path)
        # the combination's own definition, both legs
        assert o.td.qry_comb_leg({"LegInstrumentID": CALL}) == {STRADDLE}
        assert o.td.qry_comb_leg({"LegInstrumentID": PUT}) == {STRADDLE}
        yield o, sim
        assert o.stop() == []
    finally:
        sim.stop()


def held(td, iid):
    p = td.get_position(iid)
    return p["pos_long"], p["pos_short"]


def test_straddle_is_costed_on_both_premiums(straddle):
    owner, sim = straddle
    td = owner.td
    big = order(InstrumentID=STRADDLE, ExchangeID="DCE", LimitPrice=-47.5, Volume=500)

    def refusal(balance):
        with td.data_lock:
            kept = td._AccountDict["Balance"]
            td._AccountDict["Balance"] = balance
        try:
            answer = td.insert_order(dict(big))
        finally:
            with td.data_lock:
                td._AccountDict["Balance"] = kept
        found = re.search(r"可用资金:(-?[\d.]+),下单保证金/权利金([\d.]+)", answer)
        assert found, answer
        return float(found[1]), float(found[2])

    # the first leg alone is refused at a balance of 1; 300,000 available lets it through
    available, _ = refusal(1.0)
    available, total = refusal(1.0 - available + 300000.0)
    assert available == pytest.approx(300000.0)
    # both legs bought: each pays its premium (last price * 10 a lot) and 0.6 a lot of commission
    assert total == 500 * 50.0 * 10 + 500 * 0.6 + 500 * 98.0 * 10 + 500 * 0.6
    assert sim.requests("ReqOrderInsert") == []


def test_straddle_open_then_close(straddle):
    owner, sim = straddle
    td = owner.td
    before = {iid: held(td, iid) for iid in (CALL, PUT)}
    (opened,) = td.insert_order(order(InstrumentID=STRADDLE, ExchangeID="DCE", LimitPrice=-47.5))
    assert wait_until(lambda: td._OrderDict[opened]["OrderStatus"] == "0")
    agree(owner, sim)
    assert wait_until(lambda: [held(td, iid) for iid in (CALL, PUT)]
                      == [(before[CALL][0] + 1, 0), (before[PUT][0] + 1, 0)])
    closing = td.insert_order(order(InstrumentID=STRADDLE, ExchangeID="DCE", LimitPrice=-49.0,
                                    Direction="Sell", Offset="Close"))
    assert isinstance(closing, dict), closing
    (closed,) = closing
    assert wait_until(lambda: td._OrderDict[closed]["OrderStatus"] == "0")
    assert wait_until(lambda: {iid: held(td, iid) for iid in (CALL, PUT)} == before)
    # Which lot a combination's close takes is the close booking's business (the front takes the
    # straddle's own leg lots); what is held must agree whichever lots they are.
    assert wait_until(lambda: [m for m in book_mismatches(td, sim)
                               if not m.startswith("position details differ")] == [], 10), \
        book_mismatches(td, sim)
    assert wait_until(lambda: lot_sums(td._PositionDetailDict.values()) == lot_sums(
        d for d in sim.book("position_details") if d.get("InvestorID") == sim.user_id))


def lot_sums(lots):
    out = {}
    for d in lots:
        key = (d["InstrumentID"], d["Direction"])
        out[key] = out.get(key, 0) + d["Volume"]
    return {k: v for k, v in out.items() if v}


def test_an_order_on_a_new_instrument_waits_for_no_full_subscription_channel(sim, tmp_path):
    """The subscription the order's checks make joins its channel's line and goes in once the owner
    makes room; the order call does not wait for that room, however long a push may wait."""
    from tarvesk.weftchannel import ThreadChan

    owner = Owner(sim, tmp_path)
    td = owner.td
    td._owner_put_timeout = 120.0  # a call that waited for room would outlast the owner's wait for its answer
    subs = ThreadChan(maxsize=1)
    subs.put("the owner's unread push")
    td._Subscribequeue = subs
    sim.push_tick(InstrumentID="cu2503", LastPrice=74000.0, Volume=100, BidPrice1=73990.0, BidVolume1=5,
                  AskPrice1=74010.0, AskVolume1=5)
    for n in range(2):  # and again once the channel has taken a push
        with td.data_lock:
            td._Position.pop("cu2503", None)  # no position of it: the order's checks subscribe it
        answer = owner.insert(instrument="cu2503", price=70000.0 + 10 * n, volume=1)
        assert isinstance(answer, dict), answer
        assert subs.get_nowait() == "the owner's unread push"
        assert wait_until(lambda: not subs.empty(), 10), "the subscription never went in"
        assert subs.get_nowait() == {"Subscribe": ["cu2503"]}
        subs.put("the owner's unread push")
    assert book_mismatches(td, sim) == []
    assert owner.stop() == []
