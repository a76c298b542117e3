"""Combination actions and leg queries against the simulated front: each outcome reaches its own
caller, and the books follow a combine and a split."""
import glob
import json
import math
import os
import threading

import pytest

from tarvesk import weftchannel as wc
from tarvesk.libs import vantrel
from tarvesk.simfront import SimFront

from session_kit import drain, stop_session, wait_until

DEMO = os.path.join(os.path.dirname(__file__), "..", "..", "..", "data", "sim", "demo.json")
SPREAD = "SP m2505&m2509"


def scenario():
    sc = json.load(open(DEMO, encoding="utf-8"))
    sc["comb_legs"] = [
        {"CombInstrumentID": SPREAD, "LegID": 0, "LegInstrumentID": "m2505", "Direction": "0",
         "LegMultiple": 1},
        {"CombInstrumentID": SPREAD, "LegID": 1, "LegInstrumentID": "m2509", "Direction": "1",
         "LegMultiple": 1},
    ]
    sc["position_details"] += [
        {"InstrumentID": "m2505", "Direction": "0", "OpenDate": "20250106",
         "TradeID": "      300051", "Volume": 3, "OpenPrice": 2950.0},
        {"InstrumentID": "m2509", "Direction": "1", "OpenDate": "20250106",
         "TradeID": "      300052", "Volume": 3, "OpenPrice": 2985.0},
    ]
    return sc


class Trader(vantrel.TraderApi):
    _ack_timeout = 5.0


def log_of(s):
    return "".join(open(p, encoding="utf-8").read() for p in glob.glob(s._logfile + "/*.txt"))


@pytest.fixture(scope="module")
def live(tmp_path_factory):
    sim = SimFront(scenario()).start()
    ans = wc.ThreadChan()
    notify = {"ans_queue": ans, "rtn_queue": wc.ThreadChan(), "quote_queue": wc.ThreadChan(),
              "ans_order_queue": wc.ThreadChan()}
    s = Trader(sim.broker_id, sim.user_id, sim.password, AppID=sim.app_id,
               AuthCode=sim.auth_code, TradeFrontAddr=sim.td_front,
               flowfile=str(tmp_path_factory.mktemp("comb")), Notify=notify,
               Subscribequeue=wc.ThreadChan(), quote_queue=wc.ThreadChan(),
               VTexception_queue=wc.ThreadChan())
    assert ans.get(timeout=30) is True
    yield sim, s
    stop_session(s)
    sim.stop()


def action(kind="Comb", volume=1, instrument=SPREAD, exchange="DCE", direction="Buy"):
    return {"InstrumentID": instrument, "ExchangeID": exchange, "Volume": volume,
            "Direction": direction, "CombDirection": kind, "HedgeFlag": "1"}


# Leg queries ----------------------------------------------------------------------------------------

def test_leg_query_fills_both_legs_in_leg_order(live):
    sim, s = live
    req = {"LegInstrumentID": "m2509", "ReqID": 7}
    assert s.qry_comb_leg(req) == {SPREAD}
    assert [r["LegInstrumentID"] for r in s._CombInstrumentIDs[SPREAD]] == ["m2509"]
    assert (req["wait_return"], req["reqfuncname"], req["reqfunc"], req["product"],
            req["ReqID"]) == (True, "ReqQryCombLeg", "ReqQry", "", 7)
    # the combination first learnt through its second leg is found for its first leg as well
    assert s.qry_comb_leg({"LegInstrumentID": "m2505"}) == {SPREAD}
    assert [r["LegID"] for r in s._CombInstrumentIDs[SPREAD]] == [0, 1]


@pytest.mark.parametrize("leg, fault, result", [
    ("rb2505", None, set()),       # the broker knows no combination of this leg: none, not a failure
    ("m2505", "fail", None),       # the broker refused the query
    ("rb2505", "fail", None),
])
def test_leg_query_tells_none_from_a_failure(live, capsys, leg, fault, result):
    sim, s = live
    if fault:
        sim.fail_next("ReqQryCombLeg", 90, "CTP:查询失败")
    capsys.readouterr()
    req = {"LegInstrumentID": leg}
    assert s.qry_comb_leg(req) == result and (result is None) == (fault is not None)
    line = " -查询组合腿信息失败,参数:" + str(req) + "\n"
    assert (line in log_of(s)) == (fault is not None)   # a failure is logged to the file only
    assert "查询组合腿信息失败" not in capsys.readouterr().out


def test_concurrent_leg_queries_keep_their_own_outcomes(live):
    sim, s = live
    results = {}
    for _ in range(3):
        sim.delay_next("ReqQryCombLeg", 0.2)   # the first query is still in flight when the second queues
        sim.fail_next("ReqQryCombLeg", 90, "CTP:查询失败")
        threads = [threading.Thread(target=lambda leg=leg: results.__setitem__(
            leg, s.qry_comb_leg({"LegInstrumentID": leg}))) for leg in ("m2509", "m2505")]
        for t in threads:
            t.start()
        for t in threads:
            t.join(10)
        ok = [leg for leg, r in results.items() if r == {SPREAD}]
        failed = [leg for leg, r in results.items() if r is None]
        assert len(ok) == 1 and len(failed) == 1
        # the failed one is the query the front refused
        refused = [r for r in sim.requests(front="td") if r["name"] == "ReqQryCombLeg"][-1]
        assert refused["record"]["LegInstrumentID"] == failed[0]


# Combination position ------------------------------------------------------------------------------

def test_comb_position_from_the_books(live):
    sim, s = live
    drain(s._Subscribequeue)
    r = s.get_comb_position(SPREAD)
    assert s._Subscribequeue.get(timeout=1) == {"Subscribe": [SPREAD, "m2505", "m2509"]}
    # every lot of a leg counts, combined or not: long 1 + 3 of m2505 against short 1 + 3 of m2509
    assert (r["pos_long"], r["pos_long_today"], r["pos_long_his"], r["pos_short"]) == (4, 0, 4, 0)
    assert r["open_price_long"] == (3 * 2950.0 + 2960.0 - (2990.0 + 3 * 2985.0)) / 4
    assert math.isnan(r["float_profit_long"])   # the legs have no quotes yet
    # rates of the first leg, answered by the front for its product
    assert (r["margin_rate_long"], r["margin_rate_short"]) == (0.07, 0.07)
    assert (r["OpenRatioByVolume"], r["CloseTodayRatioByVolume"]) == (1.5, 1.5)
    assert [r[k] for k in ("long_frozen_today", "long_frozen_his", "short_frozen_today",
                           "short_frozen_his")] == [0, 0, 0, 0]
    assert len(r) == 38


# Combination actions ---------------------------------------------------------------------------------

def test_refused_by_the_front(live, capsys):
    sim, s = live
    req = action(instrument="rb2505", exchange="SHFE")
    assert s.insert_comb_action(req) is None
    line = " -申请组合错误,请检查网络或参数,参数" + str(req) + "\n"
    assert line in log_of(s) and line in capsys.readouterr().out
    for k in ("wait_return", "reqfuncname", "reqfunc", "product", "nRequestID", "FrontID",
              "SessionID"):
        assert k in req
    assert req["reqfuncname"] == "ReqCombActionInsert"
    assert "执行出错" not in log_of(s)   # answered, not timed out


@pytest.mark.parametrize("bad", [dict(Direction="Long"), dict(CombDirection="Merge")])
def test_unknown_words_raise_before_anything_is_sent(live, bad):
    sim, s = live
    before = len(sim.requests(front="td"))
    with pytest.raises(KeyError):
        s.insert_comb_action(dict(action(), **bad))
    assert len(sim.requests(front="td")) == before


def test_unanswered_action_times_out(live):
    sim, s = live
    s._ack_timeout = 0.3
    try:
        sim.delay_next("ReqCombActionInsert", 1.0)
        req = action(instrument="rb2505", exchange="SHFE")
        assert s.insert_comb_action(req) is None
    finally:
        del s._ack_timeout
    log = log_of(s)
    assert " -申请组合错误,请检查网络或参数,参数" + str(req) + "\n" in log
    assert f",请求编号:{req['nRequestID']}\n" in log   # the sender's time-out line
    # the late refusal completes nothing: the next query gets its own outcome
    assert s.qry_comb_leg({"LegInstrumentID": "m2505"}) == {SPREAD}


def test_action_positions_leave_out_instruments(live):
    sim, s = live
    s._Position.update({SPREAD: {"pos_long": 1}, "X&Y": {"pos_long": 2}, "rb2505": {}})
    got = s.get_comb_action_pos()
    assert got == {"X&Y": {"pos_long": 2}} and got["X&Y"] is s._Position["X&Y"]
    for k in (SPREAD, "X&Y", "rb2505"):
        del s._Position[k]


# Combine, then split, with the books following ----------------------------------------------------

def held(s):
    return s.qry_symbol_comb_uncomb("DCE")


def front_combined(sim):
    return sum(r["TotalAmt"] for r in sim.book("combine_details")
               if r["CombInstrumentID"] == SPREAD and r["LegID"] == 0)


def book_combined(s):
    return sum(r["TotalAmt"] for r in list(s._PositionCombineDetailDict.values())
               if r["CombInstrumentID"] == SPREAD and r["LegID"] == 0)


def legs(first_long, second_short):
    return {SPREAD: {"m2505": {"pos_long": first_long, "pos_short": 0},
                     "m2509": {"pos_long": 0, "pos_short": second_short}}}


def test_combine_then_split(live, capsys):
    sim, s = live
    # 1 combined by the scenario, 3 of each leg held apart
    assert held(s) == {"symbol_combs": {"DCE": legs(3, 3)},
                       "symbol_uncombs": {"DCE": {SPREAD: {"pos_long": 1, "pos_short": 0}}}}

    assert s.insert_comb_action(action("Comb", 2)) is True
    assert wait_until(lambda: book_combined(s) == 3)
    assert front_combined(sim) == 3
    assert held(s) == {"symbol_combs": {"DCE": legs(1, 1)},
                       "symbol_uncombs": {"DCE": {SPREAD: {"pos_long": 3, "pos_short": 0}}}}

    assert s.insert_comb_action(action("UnComb", 1)) is True
    assert wait_until(lambda: book_combined(s) == 2)
    assert front_combined(sim) == 2
    assert held(s)["symbol_combs"] == {"DCE": legs(2, 2)}

    # more than is combined: the exchange rejects it, and nothing moves
    capsys.readouterr()
    req = action("UnComb", 5)
    assert s.insert_comb_action(req) is None
    assert " -申请组合错误,请检查网络或参数,参数" + str(req) + "\n" in capsys.readouterr().out
    assert book_combined(s) == front_combined(sim) == 2
    assert f",请求编号:{req['nRequestID']}\n" not in log_of(s)   # rejected, not timed out


def test_a_late_return_completes_no_other_request(live):
    sim, s = live
    s._ack_timeout = 0.3
    try:
        sim.delay_next("ReqCombActionInsert", 1.0)
        assert s.insert_comb_action(action("Comb", 1)) is None   # gave up before the front spoke
    finally:
        del s._ack_timeout
    # the accepted return lands while this query waits for its own (empty) answer
    sim.delay_next("ReqQryCombLeg", 1.5)
    assert s.qry_comb_leg({"LegInstrumentID": "rb2505"}) == set()
    assert wait_until(lambda: book_combined(s) == front_combined(sim) == 3)
