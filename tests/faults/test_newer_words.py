"""Every writer of the books asks whether its word may write before it moves anything: a combination
action the books already hold (replayed by the front after a login, or booked again after newer
answers) moves nothing again; the login's rebuild takes a fill received after the first message of
its position-detail answer as a fill that answer does not hold; an answer received before a connect
writes nothing into the books the connect emptied; a close is judged book by book, a newer answer of
the lots leaving the leg rows to the close."""
import json
import threading

import pytest

from tarvesk.libs import thosttraderapi as tdapi
from tarvesk.libs import vantrel
from tarvesk.simfront import SimFront

from fault_kit import Owner, wait_until
from test_kept_orders import DEMO, KINDS, SPREAD, reads
from test_kept_orders import scenario as spread_scenario
from test_login_answers import BOOK
from test_word_age import (Acks, Copier, Held, answered, combined_rows, front_combined_rows, front_positions, named,
                           positions_held, quoted)


def two_more_per_leg():
    """The demo front with its spread's legs, and two more lots of each leg not yet combined."""
    sc = spread_scenario()
    sc["position_details"] += [
        {"InstrumentID": "m2505", "Direction": "0", "OpenDate": "20250106", "TradeID": "      300041",
         "Volume": 2, "OpenPrice": 2965.0},
        {"InstrumentID": "m2509", "Direction": "1", "OpenDate": "20250106", "TradeID": "      300042",
         "Volume": 2, "OpenPrice": 2995.0}]
    return sc


def lots(rows, instruments):
    out = {}
    for r in rows:
        if r["InstrumentID"] in instruments and r["Volume"]:
            k = (r["InstrumentID"], str(r["TradeID"]).strip(), "bound" if r["TradeType"] == "4" else "single")
            out[k] = out.get(k, 0) + r["Volume"]
    return out


def session_lots(td, instruments):
    with td.data_lock:
        return lots([dict(d) for d in td._PositionDetailDict.values()], instruments)


def front_lots(sim, instruments):
    return lots([d for d in sim.book("position_details") if d.get("InvestorID", sim.user_id) == sim.user_id],
                instruments)


LEGS = ("m2505", "m2509")


def spread_books(td):
    return session_lots(td, LEGS), combined_rows(td)


def front_spread_books(sim):
    return front_lots(sim, LEGS), front_combined_rows(sim)


def act(owner, way):
    """The owner's combination action of one lot; returns once its return is booked."""
    rec = {"InstrumentID": SPREAD, "ExchangeID": "DCE", "Volume": 1, "Direction": "Buy", "CombDirection": way,
           "HedgeFlag": "1", "wait_return": True}
    owner.td.sendreq("ReqCombActionInsert", rec)
    assert owner.td._BackSuccFail.get(timeout=20) is True


def relogin(owner, sim):
    logins = owner.logins
    sim.drop_connections(td=True, md=False)
    assert wait_until(lambda: (owner.take(), owner.logins > logins)[1], 60), "no re-login"


@pytest.mark.parametrize("again", ["replayed after a login", "booked after newer answers"])
def test_a_combination_action_the_books_hold_moves_nothing_again(tmp_path, again):
    sim = SimFront(two_more_per_leg()).start()
    try:
        replay = again == "replayed after a login"
        # a session that asks for the day's returns again at every login
        owner = Owner(sim, tmp_path, **({"PrivateTopic": tdapi.THOST_TERT_RESTART} if replay else {}))
        td = owner.td
        accepted = lambda m: named("OnRtnCombAction")(m) and m["rsp"] and m["rsp"]["ActionStatus"] == "b"
        copier = Copier(td._OnRtnOrderqueue, accepted)
        td._OnRtnOrderqueue = copier
        act(owner, "Comb")
        td._OnRtnOrderqueue = copier.real
        assert len(copier.copies) == 1
        # one single and two combined lots of each leg, as the front holds
        assert wait_until(lambda: spread_books(td) == front_spread_books(sim), 10), spread_books(td)
        assert sorted(v for (_, _, kind), v in session_lots(td, LEGS).items() if kind == "single") == [1, 1]
        if replay:
            relogin(owner, sim)
        else:
            answered(owner, "ReqQryInvestorPositionDetail")
            answered(owner, "ReqQryInvestorPositionCombineDetail")
            copier.replay()
        # a newer action, booked by the same worker after the older word, still moves the lots
        act(owner, "UnComb")
        assert wait_until(lambda: spread_books(td) == front_spread_books(sim), 10), \
            (spread_books(td), front_spread_books(sim))
        assert owner.stop() == []
    finally:
        sim.stop()


class SplitLotsAnswer(vantrel.TraderApi):
    """Once armed, the next position-detail answer is received with the next trade return between its
    first message and the rest, as when the front makes a fill after it took the answer's copy of
    the lots and before it sent the answer's last message."""

    def arm(self):
        self.split = {"first": False, "later": [], "all_in": threading.Event()}

    def OnRspQryInvestorPositionDetail(self, *args):
        s = getattr(self, "split", None)
        if s is not None:
            if s["first"]:
                s["later"].append(args)
                if args[-1]:
                    s["all_in"].set()
                return
            s["first"] = True
        super().OnRspQryInvestorPositionDetail(*args)

    def OnRtnTrade(self, *args):
        super().OnRtnTrade(*args)
        s = getattr(self, "split", None)
        if s is not None and s["all_in"].is_set():
            self.split = None
            for later in s["later"]:
                super().OnRspQryInvestorPositionDetail(*later)


RB = ("rb2505",)
# the resting order and the tick that fills it
ORDERS = {"close": (dict(price=3315.0, direction="Sell", offset="Close"), dict(BidPrice1=3315.0, BidVolume1=5)),
          "open": (dict(price=3305.0, direction="Buy", offset="Open"), dict(AskPrice1=3305.0, AskVolume1=5))}


@pytest.mark.parametrize("fill", list(ORDERS))
def test_a_fill_received_inside_the_login_s_detail_answer_is_booked_into_the_lots(sim, tmp_path, fill):
    owner = Owner(sim, tmp_path, md=True, session_class=SplitLotsAnswer)
    td = owner.td
    order, tick = ORDERS[fill]
    quoted(owner, ("rb2505", dict(BOOK, LastPrice=3310.0, Volume=100)))
    (oid,) = owner.insert(volume=1, **order)
    assert wait_until(lambda: reads(td, oid)[0] == "3", 10)
    td.arm()
    logins = owner.logins
    sim.drop_connections(td=True, md=False)
    assert td.split["all_in"].wait(30), "no detail answer"
    assert len(td.split["later"]) > 0  # the answer has more than one message
    sim.push_tick(InstrumentID="rb2505", **dict(BOOK, LastPrice=3310.0, Volume=101, **tick))
    assert wait_until(lambda: (owner.take(), owner.logins > logins)[1], 60), "no re-login"
    assert wait_until(lambda: reads(td, oid)[0] == "0", 10), reads(td, oid)
    assert wait_until(lambda: session_lots(td, RB) == front_lots(sim, RB), 10), \
        (session_lots(td, RB), front_lots(sim, RB))
    front_long = sum(v for (_, _, _), v in front_lots(sim, RB).items())
    assert td.get_position("rb2505")["pos_long"] == front_long
    assert owner.stop() == []


def without_rb_lot(sc):
    return dict(sc, position_details=[d for d in sc["position_details"] if d["InstrumentID"] != "rb2505"])


# (callback, query, what the session holds, what the front holds, the front the session meets again)
ANSWERS = {"detail": ("OnRspQryInvestorPositionDetail", "ReqQryInvestorPositionDetail",
                      lambda td: session_lots(td, RB), lambda sim: front_lots(sim, RB), without_rb_lot),
           "investor position": ("OnRspQryInvestorPosition", "ReqQryInvestorPosition", positions_held,
                                 front_positions, without_rb_lot),
           "combination detail": ("OnRspQryInvestorPositionCombineDetail", "ReqQryInvestorPositionCombineDetail",
                                  combined_rows, front_combined_rows, lambda sc: dict(sc, combine_details=[]))}


@pytest.mark.parametrize("book", list(ANSWERS))
def test_an_answer_received_before_a_connect_writes_nothing_into_the_books_it_emptied(tmp_path, book):
    """The front the session connects to again no longer holds the rb2505 lot, or the spread (it
    lists what it holds, and the lot was closed, the spread split meanwhile): an answer received
    before the drop and booked after the login puts nothing back."""
    callback, query, held, front, meanwhile = ANSWERS[book]
    sc = json.load(open(DEMO, encoding="utf-8"))
    first = SimFront(sc).start()
    later = owner = None
    try:
        owner = Owner(first, tmp_path)
        td = owner.td
        copier = Copier(td._sendOnRspqueue, named(callback))
        td._sendOnRspqueue = copier
        answered(owner, query)
        td._sendOnRspqueue = copier.real
        assert held(td) == front(first) and held(td)
        logins = owner.logins
        first.stop()
        later = SimFront(meanwhile(sc), td_port=first.td_port, md_port=first.md_port).start()
        assert wait_until(lambda: (owner.take(), owner.logins > logins)[1], 60), "no re-login"
        assert wait_until(lambda: held(td) == front(later), 10), (held(td), front(later))
        assert not front(later)
        # the copy received before the drop is booked only now
        acks = Acks(td._RoadOne)
        td._RoadOne = acks
        copier.replay()
        last = copier.copies[-1]
        assert wait_until(lambda: (last["nRequestID"], True) in acks.seen, 10), "the copy was not booked"
        owner.take()
        assert held(td) == front(later)
        assert owner.stop() == []
    finally:
        for sim in (first, later):
            if sim is not None and sim.running:
                sim.stop()


def test_a_spread_s_sale_booked_after_a_newer_lots_answer_still_sells_its_leg_rows(tmp_path):
    """A whole position-detail answer copied after the front booked the sale is booked before the
    sale's trade returns, and no combination-detail answer is: the lots are the answer's, the leg rows
    are still the sale's to write."""
    sim = SimFront(spread_scenario()).start()
    try:
        owner = Owner(sim, tmp_path, md=True)  # order entry reads the quotes from the market data
        td = owner.td
        for iid, tick in KINDS["combination"].market:
            sim.push_tick(InstrumentID=iid, **tick)
        assert combined_rows(td) == front_combined_rows(sim) and combined_rows(td)
        held = Held(td._OnRtnTradequeue, named("OnRtnTrade"))
        td._OnRtnTradequeue = held
        owner.insert(SPREAD, "DCE", -40.0, 1, direction="Sell", offset="Close")
        # both legs' fills wait for the trade-return worker; the front holds the spread sold
        assert wait_until(lambda: len(held.held) == 2 and not front_combined_rows(sim), 10), held.held
        answered(owner, "ReqQryInvestorPositionDetail")
        assert session_lots(td, LEGS) == front_lots(sim, LEGS)
        held.release()
        assert wait_until(lambda: (owner.take(), spread_books(td) == front_spread_books(sim))[1], 10), \
            (spread_books(td), front_spread_books(sim))
        assert owner.stop() == []
    finally:
        sim.stop()
