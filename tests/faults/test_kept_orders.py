"""An order the order book kept through a login whose order query the front kept failing agrees with the
session's trade book, whatever came first: the fills the trade book holds, the front's refusal of its
cancel as already finished, a re-login. A combination order's fills are its legs'. And a combination
order that rests while its legs have no quote is logged once, not at every frozen-margin reading."""
import json
import os
from dataclasses import dataclass

import pytest

from tarvesk.simfront import SimFront

from fault_kit import Owner, wait_until
from helpers import log_text
from test_login_answers import (BOOK, ERROR, FILL, QUERIES, TRIES, fill_while_away, front_frozen, front_order,
                                front_status, relogin, told, whole_again)

DEMO = os.path.join(os.path.dirname(__file__), "..", "..", "data", "sim", "demo.json")
SPREAD = "SP m2505&m2509"
M05 = {"LastPrice": 2950.0, "AskPrice1": 2951.0, "AskVolume1": 20, "BidPrice1": 2949.0, "BidVolume1": 20}
M09 = {"LastPrice": 2985.0, "AskPrice1": 2986.0, "AskVolume1": 20, "BidPrice1": 2984.0, "BidVolume1": 20}
SPREAD_BOOK = {"LastPrice": -34.0, "BidPrice1": -35.0, "BidVolume1": 20, "AskPrice1": -33.0, "AskVolume1": 20,
               "LowerLimitPrice": -300.0, "UpperLimitPrice": 300.0}


def scenario():
    """The demo front with the legs of its spread."""
    sc = json.load(open(DEMO, encoding="utf-8"))
    sc["comb_legs"] = [
        {"CombInstrumentID": SPREAD, "LegID": 0, "LegInstrumentID": "m2505", "Direction": "0", "LegMultiple": 1},
        {"CombInstrumentID": SPREAD, "LegID": 1, "LegInstrumentID": "m2509", "Direction": "1", "LegMultiple": 1}]
    return sc


@pytest.fixture
def front():
    sim = SimFront(scenario()).start()
    try:
        yield sim
    finally:
        sim.stop()


@dataclass
class Kind:
    """An order that rests at the front until `fill` moves the market to it."""
    instrument: str
    exchange: str
    price: float
    market: list  # ticks before the order: it rests
    fill: list    # ticks that fill it
    volume: int = 2


KINDS = {
    "single": Kind("rb2505", "SHFE", 3200.0, [("rb2505", dict(BOOK, LastPrice=3310.0, Volume=100))],
                   [("rb2505", FILL)]),
    # bought at a spread of -34 while the legs' books make -33 (2951 - 2984); the far leg's bid moving
    # to 2985 fills it, one lot of each leg a spread
    "combination": Kind(SPREAD, "DCE", -34.0,
                        [("m2505", dict(M05, Volume=10)), ("m2509", dict(M09, Volume=10)),
                         (SPREAD, dict(SPREAD_BOOK, Volume=10))],
                        [("m2509", dict(M09, BidPrice1=2985.0, Volume=11))]),
}


def rest(owner, sim, kind):
    for iid, tick in kind.market:
        sim.push_tick(InstrumentID=iid, **tick)
    answer = owner.insert(kind.instrument, kind.exchange, kind.price, kind.volume)
    assert isinstance(answer, dict), answer
    (oid,) = answer
    assert wait_until(lambda: owner.td._OrderDict[oid]["OrderStatus"] == "3" and front_status(sim, oid) == "3", 10)
    return oid


def reads(td, oid):
    record = td.get_id_order(None, oid)
    return record["OrderStatus"], record["VolumeTraded"], record["VolumeTotal"]


def reads_filled(owner, kind, oid):
    """The order reads filled by its fills, holds nothing frozen, and the owner was pushed so."""
    td, sim = owner.td, owner.sim
    assert wait_until(lambda: reads(td, oid)[0] == "0", 10), reads(td, oid)
    assert reads(td, oid) == ("0", kind.volume, 0)
    assert td.get_id_order(None, oid)["StatusMsg"] == "全部成交(据成交记录,待委托查询核实)"
    assert td.get_frozen_margin(kind.instrument) == pytest.approx(front_frozen(sim)) == 0
    assert wait_until(lambda: (owner.take(), owner.pushed_orders[oid][-1] == ("0", kind.volume))[1], 10)


@pytest.mark.parametrize("kind", KINDS.values(), ids=KINDS)
def test_a_kept_order_reads_the_fills_of_the_login_s_trade_answer(front, tmp_path, kind):
    owner = Owner(front, tmp_path)
    oid = rest(owner, front, kind)
    owner.td._login_query_retry = 60.0  # the order book is asked for again only after what is checked here
    fill_while_away(owner, front, oid, ["ReqQryOrder"], len(owner.ans_log), kind.fill)
    reads_filled(owner, kind, oid)
    assert owner.stop() == []


def whole_trade_answer(owner):
    """The owner asks for the whole trade book."""
    td = owner.td
    td.sendreq("ReqQryTrade", {"wait_return": True})
    assert td._BackSuccFail.get(timeout=20) is True


def relogin_with_trades(owner):
    """A re-login whose trade answer comes whole while its order query keeps failing."""
    logins, seen = owner.logins, len(owner.ans_log)
    owner.sim.fail_next("ReqQryOrder", 77, ERROR, times=TRIES)
    owner.sim.drop_connections(td=True, md=False)
    assert wait_until(lambda: (owner.take(), owner.logins > logins)[1], 60), "no re-login"
    assert len(told(owner, seen)) == 1


# how the trade book comes to hold the fill, after the cancel was refused
TRADE_ANSWERS = {"owner-s-whole-query": whole_trade_answer, "re-login": relogin_with_trades}


@pytest.mark.parametrize("answer", TRADE_ANSWERS.values(), ids=TRADE_ANSWERS)
@pytest.mark.parametrize("kind", KINDS.values(), ids=KINDS)
def test_a_kept_order_whose_cancel_was_refused_reads_the_fills_a_later_trade_answer_brings(
        front, tmp_path, kind, answer):
    owner = Owner(front, tmp_path)
    td = owner.td
    oid = rest(owner, front, kind)
    td._login_query_retry = 60.0
    fill_while_away(owner, front, oid, QUERIES, len(owner.ans_log), kind.fill)
    # neither book came: the order reads as before the drop until the front refuses its cancel as
    # finished; with no fill known it reads cancelled, holding nothing frozen
    assert reads(td, oid) == ("3", 0, kind.volume)
    owner.cancel(oid)
    assert wait_until(lambda: reads(td, oid)[0] == "5", 10), reads(td, oid)
    assert reads(td, oid) == ("5", 0, kind.volume) and "撤单被拒" in td.get_id_order(None, oid)["StatusMsg"]
    assert td.get_frozen_margin(kind.instrument) == 0
    # the fill reaches the trade book: the order reads filled
    answer(owner)
    reads_filled(owner, kind, oid)
    assert owner.stop() == []


def refused_cancel(owner, oid):
    owner.cancel(oid)
    td = owner.td
    assert wait_until(lambda: reads(td, oid)[0] == "2", 10), reads(td, oid)
    assert td.get_id_order(None, oid)["StatusMsg"].startswith("撤单被拒:")


def query_of_the_order(owner, oid):
    sys_id = front_order(owner.sim, oid)["OrderSysID"]
    owner.td.sendreq("ReqQryOrder", {"ExchangeID": "SHFE", "OrderSysID": sys_id, "wait_return": True})
    assert owner.td._BackSuccFail.get(timeout=20) is True
    assert reads(owner.td, oid)[0] == "5"


# what tells the session first that the kept order no longer rests
NEWS = {"a-refused-cancel": refused_cancel, "the-owner-s-query-of-it": query_of_the_order}


def give_up_on_orders(owner, seen):
    owner.sim.fail_next("ReqQryOrder", 77, ERROR, times=TRIES)
    relogin(owner, owner.sim, timeout=60)
    assert len(told(owner, seen)) == 1


@pytest.mark.parametrize("news", NEWS.values(), ids=NEWS)
def test_a_kept_order_settled_by_a_whole_answer_reads_so_at_the_next_give_up(front, tmp_path, news):
    owner = Owner(front, tmp_path)
    td = owner.td
    td._login_query_retry = 60.0  # the heal's own asks come only after what is checked here
    # one lot of three fills, two rest
    front.push_tick(InstrumentID="rb2505", **dict(BOOK, LastPrice=3310.0, Volume=100, AskVolume1=1))
    (oid,) = owner.insert(price=3311.0, volume=3)
    assert wait_until(lambda: reads(td, oid) == ("1", 1, 2) and front_status(front, oid) == "1", 10)
    # the front cancels the two, and its return is lost with the connection; the login that follows
    # gives up on the order query
    front.hold_next_return()
    owner.cancel(oid)
    assert wait_until(lambda: front_status(front, oid) == "5", 10)
    seen, logins = len(owner.ans_log), owner.logins
    front.refuse_connections(True)
    front.drop_connections(td=True, md=False)
    front.fail_next("ReqQryOrder", 77, ERROR, times=TRIES)
    front.refuse_connections(False)
    assert wait_until(lambda: (owner.take(), owner.logins > logins)[1], 60), "no re-login"
    assert len(told(owner, seen)) == 1
    # nothing has told the session of the cancel: the order reads as before the drop
    assert reads(td, oid) == ("1", 1, 2) and td.get_frozen_margin("rb2505") > front_frozen(front) == 0
    news(owner, oid)
    assert td.get_frozen_margin("rb2505") == 0
    # a whole answer settles it as the front's
    td.sendreq("ReqQryOrder", {"wait_return": True})
    assert td._BackSuccFail.get(timeout=20) is True
    assert wait_until(lambda: (owner.take(), whole_again(owner, seen) != [])[1], 10)
    assert (reads(td, oid), td.get_id_order(None, oid)["StatusMsg"]) == (("5", 1, 2), "已撤单")
    pushed = list(owner.pushed_orders[oid])
    # the next login gives up again: nothing new is known of the order, so it reads and is pushed as before
    give_up_on_orders(owner, len(owner.ans_log))
    assert (reads(td, oid), td.get_id_order(None, oid)["StatusMsg"]) == (("5", 1, 2), "已撤单")
    assert owner.pushed_orders[oid] == pushed
    assert td.get_frozen_margin("rb2505") == 0
    assert owner.stop() == []


def test_a_missing_leg_quote_is_logged_once_until_priced_again(front, tmp_path):
    owner = Owner(front, tmp_path)
    td = owner.td
    oid = rest(owner, front, KINDS["combination"])
    line = f" -组合合约{SPREAD}腿行情快照不可用,冻结保证金未计入"

    def told_after_readings():
        for _ in range(5):
            td.get_frozen_margin(SPREAD)
        return log_text(td).count(line)

    # the spread's order rests while its legs have no quote in the quote book (no market-data
    # session): its frozen margin is left out, and the log says so once
    assert told_after_readings() == 1
    # priced once the legs have quotes, and told again when they are gone again
    legs = {leg: td.get_quote({"InstrumentID": leg}) for leg in ("m2505", "m2509")}
    with td.data_lock:
        td._Quote.update(legs)
    assert td.get_frozen_margin(SPREAD) > 0 and told_after_readings() == 1
    with td.data_lock:
        for leg in legs:
            del td._Quote[leg]
    assert told_after_readings() == 2
    assert td._OrderDict[oid]["OrderStatus"] == "3"
    assert owner.stop() == []


def test_a_refused_cancel_leaves_with_its_order_when_a_front_restart_reuses_the_id(tmp_path):
    """A kept order's refused cancel; the front restarts with a fresh book, whose whole answer no
    longer names the order; another program's first order there gets the same id and rests: a later
    give-up reads it resting, as the front holds it, never the old order's refusal."""
    sc = scenario()
    first = SimFront(sc).start()
    later = None
    owner = other = None
    try:
        owner = Owner(first, tmp_path / "owner")
        td = owner.td
        oid = rest(owner, first, KINDS["single"])
        td._login_query_retry = 60.0
        fill_while_away(owner, first, oid, QUERIES, len(owner.ans_log), KINDS["single"].fill)
        owner.cancel(oid)
        assert wait_until(lambda: reads(td, oid)[0] == "5", 10), reads(td, oid)
        # the front restarts on the same ports with a fresh book; the session logs in again first,
        # so the other program is given the session id the order was made in
        logins = owner.logins
        first.stop()
        later = SimFront(dict(sc, session_start=int(oid.split("_")[1]) - 1),
                         td_port=first.td_port, md_port=first.md_port).start()
        assert wait_until(lambda: (owner.take(), owner.logins > logins)[1], 60), "no re-login"
        assert oid not in td._OrderDict
        other = Owner(later, tmp_path / "other")
        for iid, tick in KINDS["single"].market:
            later.push_tick(InstrumentID=iid, **tick)
        (same,) = other.insert("rb2505", "SHFE", 3200.0, 2)
        assert same == oid
        assert other.stop() == []
        assert wait_until(lambda: td._OrderDict.get(oid, {}).get("OrderStatus") == "3", 10)
        # the next login gives up on the order book: the order reads as the front holds it
        seen = len(owner.ans_log)
        later.fail_next("ReqQryOrder", 77, ERROR, times=TRIES)
        relogin(owner, later, timeout=60)
        assert len(told(owner, seen)) == 1
        assert reads(td, oid) == ("3", 0, 2) and front_status(later, oid) == "3"
        assert front_frozen(later) > 0 and td.get_frozen_margin("rb2505") == pytest.approx(front_frozen(later))
        assert owner.pushed_orders[oid][-1] == ("3", 0)
        assert owner.stop() == []
    finally:
        for front in (first, later):
            if front is not None and front.running:
                front.stop()
