"""No word from the front ends the session, and a book holds only what the front says. A return the
books cannot apply as they stand (another session's combination action on lots whose fills this
session has not booked, the session's own split of a combination it knows by a number of its own)
moves nothing and asks the front for both books whole; the session goes on and ends equal to the
front. A whole answer of the lots or of the combination rows is the book: a record it does not name
goes, unless a word newer than the answer wrote it."""
import pytest

from tarvesk.simfront import SimFront

from fault_kit import Owner, wait_until
from test_kept_orders import KINDS, SPREAD, front  # noqa: F401 (the front of the spread's legs)
from test_newer_words import act, answers_of, front_spread_books, spread_books, two_more_per_leg
from test_word_age import Held, answered, named, quoted


def running(owner):
    """Every worker of the session alive, and nothing told on its exception channel."""
    return all(t.is_alive() for t in owner.td.threads) and owner.stopped.empty()


def spread_fill(owner):
    owner.insert(SPREAD, "DCE", -33.0, 1)


def leg_fills(owner):
    owner.insert("m2505", "DCE", 2951.0, 1)
    owner.insert("m2509", "DCE", 2984.0, 1, direction="Sell")


# (the session's fills whose trade returns wait, the other session's action, whether the front's
# old combination is split first so that the action takes what those fills made)
FOREIGN = {"a split of the spread just filled": (spread_fill, "UnComb", True),
           "a combine of the lots just filled": (leg_fills, "Comb", False)}


@pytest.mark.parametrize("foreign", list(FOREIGN))
def test_another_session_s_action_on_lots_not_yet_booked_asks_both_books(front, tmp_path, foreign):
    """The session's fills wait for its trade-return worker; the owner has the combination rows
    answered whole meanwhile; another session of the investor acts on what those fills made. The
    action moves nothing, both books are asked for, the session keeps running, and once the fills
    are booked both books are the front's."""
    fills, way, split_first = FOREIGN[foreign]
    owner = Owner(front, tmp_path / "owner")
    other = Owner(front, tmp_path / "other")
    td = owner.td
    for iid, tick in KINDS["combination"].market:
        front.push_tick(InstrumentID=iid, **tick)
    if split_first:
        act(other, "UnComb")
        assert wait_until(lambda: spread_books(td) == front_spread_books(front), 10), spread_books(td)
    held = Held(td._OnRtnTradequeue, named("OnRtnTrade"))
    td._OnRtnTradequeue = held
    fills(owner)
    assert wait_until(lambda: len(held.held) == 2, 10), held.held
    answered(owner, "ReqQryInvestorPositionCombineDetail")
    asked = answers_of(td)
    act(other, way)
    assert wait_until(lambda: all(n > asked[q] for q, n in answers_of(td).items()), 20), \
        (answers_of(td), asked)
    held.release()
    assert wait_until(lambda: (owner.take(), spread_books(td) == front_spread_books(front))[1], 20), \
        (spread_books(td), front_spread_books(front))
    assert running(owner)
    assert other.stop() == [] and owner.stop() == []


def test_a_spread_s_sale_whose_bound_lot_the_books_lack_asks_both_books(front, tmp_path):
    """The rows hold the front's combination and the lots lack the first leg's bound lot (a copy of
    the lots older than the rows'): the sale's fills move nothing, both books are asked for, and the
    session keeps running and ends as the front."""
    owner = Owner(front, tmp_path)
    td = owner.td
    for iid, tick in KINDS["combination"].market:
        front.push_tick(InstrumentID=iid, **tick)
    held = Held(td._OnRtnTradequeue, named("OnRtnTrade"))
    td._OnRtnTradequeue = held
    owner.insert(SPREAD, "DCE", -40.0, 1, direction="Sell", offset="Close")
    assert wait_until(lambda: len(held.held) == 2, 10), held.held
    with td.data_lock:
        (key,) = [k for k, d in td._PositionDetailDict.items() if d["InstrumentID"] == "m2505" and d["TradeType"] == "4"]
        del td._PositionDetailDict[key]
    asked = answers_of(td)
    held.release()
    assert wait_until(lambda: all(n > asked[q] for q, n in answers_of(td).items()), 20), \
        (answers_of(td), asked)
    assert wait_until(lambda: (owner.take(), spread_books(td) == front_spread_books(front))[1], 20), \
        (spread_books(td), front_spread_books(front))
    assert running(owner)
    assert owner.stop() == []


def test_the_own_split_of_a_combination_known_by_another_number_keeps_the_front_s_kinds(tmp_path):
    """The session's combine is booked before the spread fill the front made first, so the session
    numbers the spread's rows past the front's number; a split the front makes of that spread, by
    its number, is not the session's to guess: its lots stay bound where the front holds them
    bound and single where the front holds them single, without the owner asking."""
    sim = SimFront(two_more_per_leg()).start()
    try:
        owner = Owner(sim, tmp_path)
        td = owner.td
        for iid, tick in KINDS["combination"].market:
            sim.push_tick(InstrumentID=iid, **tick)
        act(owner, "UnComb")  # the front's old combination: the next split takes the spread
        held = Held(td._OnRtnTradequeue, named("OnRtnTrade"))
        td._OnRtnTradequeue = held
        spread_fill(owner)
        assert wait_until(lambda: len(held.held) == 2, 10), held.held
        act(owner, "Comb")
        held.release()
        # the spread's fills booked; its rows carry the session's number until an answer names them
        assert wait_until(lambda: spread_books(td)[0] == front_spread_books(sim)[0], 10), spread_books(td)
        for way in ("Comb", "UnComb"):
            act(owner, way)
            assert wait_until(lambda: (owner.take(), spread_books(td) == front_spread_books(sim))[1], 20), \
                (way, spread_books(td), front_spread_books(sim))
        assert running(owner)
        assert owner.stop() == []
    finally:
        sim.stop()


def stale_lot(td):
    """A lot of a trade the front never made, beside the rb2505 lot the front holds."""
    with td.data_lock:
        lot = dict(next(d for d in td._PositionDetailDict.values() if d["InstrumentID"] == "rb2505"))
        lot["TradeID"] = "      999999"
        key = lot["InstrumentID"] + lot["OpenDate"] + lot["Direction"] + lot["TradeID"] + "0"
        td._PositionDetailDict[key] = lot
    return td._PositionDetailDict, key


def stale_row(td):
    """A combination row under a number the front never gave."""
    with td.data_lock:
        row = dict(next(iter(td._PositionCombineDetailDict.values())))
        row["ComTradeID"] = "77"
        key = f"{row['ComTradeID']}{row['OpenDate']}{row['LegID']}{row['TradeID']}"
        td._PositionCombineDetailDict[key] = row
    return td._PositionCombineDetailDict, key


# (the record the front does not hold, the query, its filter, whether the record goes)
ANSWERS = {"whole lots": (stale_lot, "ReqQryInvestorPositionDetail", {}, True),
           "whole combination rows": (stale_row, "ReqQryInvestorPositionCombineDetail", {}, True),
           "lots of one instrument": (stale_lot, "ReqQryInvestorPositionDetail", {"InstrumentID": "rb2505"},
                                      False)}


@pytest.mark.parametrize("answer", list(ANSWERS))
def test_a_whole_answer_leaves_no_record_it_does_not_name(front, tmp_path, answer):
    stale, query, fields, goes = ANSWERS[answer]
    owner = Owner(front, tmp_path)
    td = owner.td
    book, key = stale(td)
    td.sendreq(query, dict(fields, wait_return=True))
    assert td._BackSuccFail.get(timeout=20) is True
    with td.data_lock:
        assert (key not in book) == goes
    assert owner.stop() == []


def test_a_whole_lots_answer_keeps_a_lot_a_newer_fill_wrote(front, tmp_path):
    """The answer's copy is taken before a fill the session books ahead of it: the fill's lot stays."""
    owner = Owner(front, tmp_path, md=True)
    td = owner.td
    quoted(owner, *KINDS["combination"].market[:1])
    held = Held(td._sendOnRspqueue, named("OnRspQryInvestorPositionDetail"))
    td._sendOnRspqueue = held
    td.sendreq("ReqQryInvestorPositionDetail", {})
    assert wait_until(lambda: any(m["bIsLast"] for m in held.held), 10), "no answer"
    owner.insert("m2505", "DCE", 2951.0, 1)

    def fill_lots():
        with td.data_lock:
            return [k for k, d in td._PositionDetailDict.items()
                    if d["InstrumentID"] == "m2505" and d["OpenDate"] == front.trading_day and d["Volume"]]
    assert wait_until(fill_lots, 10)
    (fill,) = fill_lots()
    booked = answers_of(td)["ReqQryInvestorPositionDetail"]
    held.release()
    assert wait_until(lambda: answers_of(td)["ReqQryInvestorPositionDetail"] > booked, 10)
    assert fill_lots() == [fill]
    assert owner.stop() == []
