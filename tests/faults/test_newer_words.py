"""Every writer of the books asks whether its word may write before it moves anything: a combination
action the books already hold (replayed by the front after a login, or booked again after newer
answers) moves nothing again; the login's rebuild takes a fill received after the first message of
its position-detail answer as a fill that answer does not hold; an answer received before a connect
writes nothing into the books the connect emptied. The lots and the leg rows are one pair to a word
that spans both (a close beside a combination, a spread's sale, a combine, a split): booked after a
newer answer of either book it moves nothing in either, and both books are asked for whole. An
action moves the combination its return names."""
import json
import threading

import pytest

from tarvesk.libs import thosttraderapi as tdapi
from tarvesk.libs import vantrel
from tarvesk.simfront import SimFront

from fault_kit import Owner, wait_until
from helpers import log_text
from test_kept_orders import DEMO, KINDS, SPREAD, reads, rest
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
        copier = Copier(td._OnRtnOrderqueue, accepted_action)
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


# the two books' answers, as the daily log tells each one booked
ANSWERED = {"ReqQryInvestorPositionDetail": "查询账户持仓明细成功",
            "ReqQryInvestorPositionCombineDetail": "查询账户组合持仓明细成功"}


def answers_of(td):
    text = log_text(td)
    return {query: text.count(line) for query, line in ANSWERED.items()}


def accepted_action(msg):
    return named("OnRtnCombAction")(msg) and msg["rsp"] and msg["rsp"]["ActionStatus"] == "b"


def sell(instrument, price):
    """A closing order of one lot, filled at once."""
    return lambda owner: owner.insert(instrument, "DCE", price, 1, direction="Sell", offset="Close")


def action(way):
    """The owner's combination action of one lot, while its return is held: the query sender gives up
    waiting for it (a short _ack_timeout), so the newer answer is asked meanwhile."""
    def event(owner):
        td = owner.td
        td._ack_timeout = 1.0
        td.sendreq("ReqCombActionInsert", {"InstrumentID": SPREAD, "ExchangeID": "DCE", "Volume": 1,
                                           "Direction": "Buy", "CombDirection": way, "HedgeFlag": "1",
                                           "wait_return": True})
        assert td._BackSuccFail.get(timeout=20) is None  # given up
        td._ack_timeout = 120.0
    return event


# what the front books while the session's worker holds its returns: (the worker's channel, the
# returns held, how many, the owner's request)
EVENTS = {"a single close beside a combination": ("_OnRtnTradequeue", named("OnRtnTrade"), 1, sell("m2505", 2949.0)),
          "a spread's sale": ("_OnRtnTradequeue", named("OnRtnTrade"), 2, sell(SPREAD, -40.0)),
          "combine": ("_OnRtnOrderqueue", accepted_action, 1, action("Comb")),
          "split": ("_OnRtnOrderqueue", accepted_action, 1, action("UnComb"))}
NEWER = {"lots": "ReqQryInvestorPositionDetail", "combination details": "ReqQryInvestorPositionCombineDetail"}


@pytest.mark.parametrize("newer", list(NEWER))
@pytest.mark.parametrize("event", list(EVENTS))
def test_a_word_of_both_books_booked_after_a_newer_answer_of_one_moves_neither_and_asks_both(tmp_path, event,
                                                                                              newer):
    """Two combinations and a single lot of each leg beside them; the front books the event while its
    returns wait for the session's worker, then answers one of the two books whole, and the returns
    are booked after that answer: they move nothing, both books are asked for whole, and the books
    end as the front holds them."""
    channel, pick, count, request = EVENTS[event]
    sim = SimFront(two_more_per_leg()).start()
    try:
        owner = Owner(sim, tmp_path, md=True)  # order entry reads the quotes from the market data
        td = owner.td
        for iid, tick in KINDS["combination"].market:
            sim.push_tick(InstrumentID=iid, **tick)
        act(owner, "Comb")
        assert wait_until(lambda: spread_books(td) == front_spread_books(sim), 10), spread_books(td)
        before = front_spread_books(sim)
        real = getattr(td, channel)
        held = Held(real, pick)
        setattr(td, channel, held)
        request(owner)
        assert wait_until(lambda: len([m for m in held.held if pick(m)]) == count
                          and front_spread_books(sim) != before, 10), held.held
        answered(owner, NEWER[newer])
        asked = answers_of(td)
        held.release()
        # both books are asked for again, and their answers are booked
        assert wait_until(lambda: all(n > asked[q] for q, n in answers_of(td).items()), 20), \
            (answers_of(td), asked)
        assert wait_until(lambda: spread_books(td) == front_spread_books(sim), 10), \
            (spread_books(td), front_spread_books(sim))
        assert owner.stop() == []
    finally:
        sim.stop()


def test_a_split_splits_the_combination_its_return_names(tmp_path):
    """Combine, split, combine, split, each booked before the next: the second combination binds the
    older lots the first split freed, and the front's second split names the younger combination it
    splits (its own order of records), not the one whose lots are older."""
    sim = SimFront(two_more_per_leg()).start()
    try:
        owner = Owner(sim, tmp_path)
        td = owner.td
        for way in ("Comb", "UnComb", "Comb", "UnComb"):
            act(owner, way)
            assert wait_until(lambda: spread_books(td) == front_spread_books(sim), 10), \
                (way, spread_books(td), front_spread_books(sim))
        assert owner.stop() == []
    finally:
        sim.stop()


class FillBetweenBookAnswers(vantrel.TraderApi):
    """Once armed with a tick, the front is handed it as the last message of the next
    combination-detail answer comes: the fill it makes is received between that answer and the
    position-detail answer the login asks for next, in the lots' copy and not in the rows'."""

    def OnRspQryInvestorPositionCombineDetail(self, *args):
        super().OnRspQryInvestorPositionCombineDetail(*args)
        tick = getattr(self, "tick", None)
        if tick is not None and args[-1]:
            self.tick = None
            tick()


def test_a_spread_filled_between_the_login_s_row_and_lot_answers_keeps_its_rows(tmp_path):
    sim = SimFront(spread_scenario()).start()
    try:
        owner = Owner(sim, tmp_path, session_class=FillBetweenBookAnswers)
        td = owner.td
        rest(owner, sim, KINDS["combination"])
        rows = len(front_combined_rows(sim))
        (iid, tick), = KINDS["combination"].fill
        td.tick = lambda: sim.push_tick(InstrumentID=iid, **tick)
        relogin(owner, sim)
        assert td.tick is None and len(front_combined_rows(sim)) > rows  # filled between the answers
        assert wait_until(lambda: (owner.take(), spread_books(td) == front_spread_books(sim))[1], 20), \
            (spread_books(td), front_spread_books(sim))
        assert owner.stop() == []
    finally:
        sim.stop()
