"""The pairs that could be combined and the combinations that could be split, per exchange."""
import pytest

from comb_kit import Comb, fill, instrument, lot, INSTRUMENTS

# What the broker knows: combination -> its two legs.
BROKER = {
    "SP m2505&m2509": ("m2505", "m2509"),
    "SPC m2505&m2601": ("m2505", "m2601"),
    "SPD SR505&SR509": ("SR505", "SR509"),
    "IPS SR509&m2509": ("SR509", "m2509"),
}


class Broker(Comb):
    """Answers leg queries from BROKER the way the response worker fills the leg book."""

    def qry_comb_leg(self, i):
        leg = i["LegInstrumentID"]
        self.note("qry_comb_leg", leg, dict(i))
        for comb, legs in BROKER.items():
            for leg_id, name in enumerate(legs):
                if name != leg:
                    continue
                known = self._CombInstrumentIDs.setdefault(comb, [])
                if all(r["LegID"] != leg_id for r in known):
                    known.append({"CombInstrumentID": comb, "LegID": leg_id,
                                  "LegInstrumentID": name})
                    known.sort(key=lambda r: r["LegID"])
        return {c for c, recs in self._CombInstrumentIDs.items()
                if any(r["LegInstrumentID"] == leg for r in recs)}


@pytest.fixture
def broker(make_session, silent_front):
    s = make_session(silent_front.addr, cls=Broker)
    s._ProductPropertyDict.update({iid: instrument(iid, *spec) for iid, spec in INSTRUMENTS.items()})
    return s


def queried(s):
    return [c[1] for c in s.calls_of("qry_comb_leg")]


def combine_detail(comb, leg_id, direction, amount, exchange="DCE", trade="1"):
    return {"CombInstrumentID": comb, "ExchangeID": exchange, "LegID": leg_id,
            "Direction": direction, "TotalAmt": amount, "TradeID": trade}


def held_book(s):
    fill(s, lot("m2505", "0", 3, 1.0), lot("m2505", "1", 1, 1.0), lot("m2509", "1", 2, 1.0),
         lot("m2509", "1", 4, 1.0, trade_type="4"),   # part of a combination: not counted
         lot("m2601", "0", 0, 1.0, exchange="DCE"),  # empty: not counted
         lot("SR505", "0", 5, 1.0), lot("rb2505", "0", 1, 1.0))


def test_candidates_and_leg_volumes(broker):
    held_book(broker)
    r = broker.qry_symbol_comb_uncomb("DCE")
    assert r == {"symbol_combs": {"DCE": {"SP m2505&m2509": {
        "m2505": {"pos_long": 3, "pos_short": 1}, "m2509": {"pos_long": 0, "pos_short": 2}}}},
        "symbol_uncombs": {"DCE": {}}}
    assert list(r["symbol_combs"]["DCE"]["SP m2505&m2509"]) == ["m2505", "m2509"]
    # one query per held instrument not yet known, none for other exchanges or uncounted lots
    assert sorted(queried(broker)) == ["m2505", "m2509"]
    assert broker.calls_of("qry_comb_leg")[0][2] == {"reqfuncname": "qry_comb_leg",
                                                     "LegInstrumentID": "m2505"}


def test_text_and_list_give_the_same_and_known_legs_are_not_asked_again(broker):
    held_book(broker)
    first = broker.qry_symbol_comb_uncomb("DCE")
    asked = len(queried(broker))
    assert broker.qry_symbol_comb_uncomb(["DCE"]) == first
    assert len(queried(broker)) == asked


def test_several_exchanges_keep_the_list_order(broker):
    held_book(broker)
    fill(broker, lot("SR509", "1", 2, 1.0))
    r = broker.qry_symbol_comb_uncomb(["CZCE", "DCE", "GFEX"])
    assert list(r["symbol_combs"]) == list(r["symbol_uncombs"]) == ["CZCE", "DCE", "GFEX"]
    assert r["symbol_combs"]["CZCE"] == {"SPD SR505&SR509": {
        "SR505": {"pos_long": 5, "pos_short": 0}, "SR509": {"pos_long": 0, "pos_short": 2}}}
    assert r["symbol_combs"]["GFEX"] == {} and r["symbol_uncombs"]["GFEX"] == {}
    assert "SHFE" not in r["symbol_combs"]


def test_exchange_without_details_sends_no_query(broker):
    held_book(broker)
    assert broker.qry_symbol_comb_uncomb("GFEX") == {"symbol_combs": {"GFEX": {}},
                                                     "symbol_uncombs": {"GFEX": {}}}
    assert queried(broker) == []


def test_no_query_when_every_held_instrument_is_a_known_leg(broker):
    fill(broker, lot("m2505", "0", 1, 1.0), lot("m2509", "1", 1, 1.0))
    broker._CombInstrumentIDs["SP m2505&m2509"] = [
        {"CombInstrumentID": "SP m2505&m2509", "LegID": 0, "LegInstrumentID": "m2505"},
        {"CombInstrumentID": "SP m2505&m2509", "LegID": 1, "LegInstrumentID": "m2509"}]
    r = broker.qry_symbol_comb_uncomb()
    assert queried(broker) == []
    assert list(r["symbol_combs"]["DCE"]) == ["SP m2505&m2509"]


def test_a_leg_learnt_through_one_query_is_not_asked_again(broker):
    # the first query teaches both the combination and, through its stored leg, that m2505 is known
    fill(broker, lot("m2505", "0", 1, 1.0), lot("m2509", "1", 1, 1.0))
    broker._CombInstrumentIDs["SP m2505&m2509"] = [
        {"CombInstrumentID": "SP m2505&m2509", "LegID": 0, "LegInstrumentID": "m2505"}]
    broker.qry_symbol_comb_uncomb()
    assert queried(broker) == ["m2509"]


def test_combinations_held_count_the_first_leg_only(broker):
    broker._PositionCombineDetailDict.update({
        "a": combine_detail("SP m2505&m2509", 0, "0", 2),
        "b": combine_detail("SP m2505&m2509", 1, "1", 2),       # second leg: not counted
        "c": combine_detail("SP m2505&m2509", 0, "1", 1, trade="2"),
        "d": combine_detail("SPD SR505&SR509", 0, "0", 4, exchange="CZCE"),
        "e": combine_detail("SP m2505&m2601", 0, "0", 0),       # nothing left
    })
    r = broker.qry_symbol_comb_uncomb("DCE")
    assert r["symbol_uncombs"] == {"DCE": {"SP m2505&m2509": {"pos_long": 2, "pos_short": 1}}}
    assert r["symbol_combs"] == {"DCE": {}} and queried(broker) == []


def test_missing_field_reaches_the_caller(broker):
    fill(broker, lot("m2505", "0", 1, 1.0))
    del broker._PositionDetailDict[next(iter(broker._PositionDetailDict))]["TradeType"]
    with pytest.raises(KeyError):
        broker.qry_symbol_comb_uncomb()


def test_candidate_of_three_legs_is_left_out(broker):
    fill(broker, lot("m2505", "0", 1, 1.0), lot("m2509", "1", 1, 1.0))
    for comb in ("SPX m2505&m2509&m2601", "SP m2505&m2509"):
        broker._CombInstrumentIDs[comb] = [
            {"CombInstrumentID": comb, "LegID": 0, "LegInstrumentID": "m2505"},
            {"CombInstrumentID": comb, "LegID": 1, "LegInstrumentID": "m2509"}]
    assert list(broker.qry_symbol_comb_uncomb()["symbol_combs"]["DCE"]) == ["SP m2505&m2509"]
