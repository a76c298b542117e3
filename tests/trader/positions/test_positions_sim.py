"""Positions against the simulated fronts: after login the session's own position records equal
the front's position summaries for every instrument of the demo scenario."""
import pytest

from tarvesk import weftchannel as wc
from tarvesk.libs import vantrel

from helpers import fast_rates
from session_kit import stop_session


def front_positions(sim):
    """The front's summaries per instrument and side: volumes, average prices and margin."""
    mult = {i["InstrumentID"]: i["VolumeMultiple"] for i in sim.book("instruments")}
    out = {}
    for p in sim.book("positions"):
        side = "long" if p["PosiDirection"] == "2" else "short"
        e = out.setdefault(p["InstrumentID"], {}).setdefault(
            side, {"pos": 0, "today": 0, "open_cost": 0.0, "position_cost": 0.0, "margin": 0.0})
        e["pos"] += p["Position"]
        e["today"] += p["TodayPosition"]
        e["open_cost"] += p["OpenCost"] / mult[p["InstrumentID"]]
        e["position_cost"] += p["PositionCost"] / mult[p["InstrumentID"]]
        e["margin"] += p["UseMargin"]
    return out


@pytest.fixture
def logged_in(sim, tmp_path):
    notify = {"ans_queue": wc.ThreadChan(), "rtn_queue": wc.ThreadChan(),
              "quote_queue": wc.ThreadChan(), "ans_order_queue": wc.ThreadChan()}
    subs = wc.ThreadChan()
    s = vantrel.TraderApi(sim.broker_id, sim.user_id, sim.password, AppID=sim.app_id,
                          AuthCode=sim.auth_code, TradeFrontAddr=sim.td_front, Notify=notify,
                          Subscribequeue=subs, quote_queue=wc.ThreadChan(),
                          VTexception_queue=wc.ThreadChan(), flowfile=str(tmp_path),
                          _FTDmaxsize=fast_rates())
    try:
        assert notify["ans_queue"].get(timeout=30) is True
        yield s, notify, subs
    finally:
        stop_session(s)


def test_positions_after_login_equal_the_fronts_summaries(sim, logged_in):
    s, notify, subs = logged_in
    front = front_positions(sim)
    assert set(front) == {"rb2505", "cu2503", "SR505", "m2505", "m2509", "m2505-C-3000"}
    assert set(s._Position) == set(front)
    for iid, sides in front.items():
        p = s._Position[iid]
        assert p["InstrumentID"] == iid
        for side in ("long", "short"):
            f = sides.get(side)
            if f is None:
                assert p["pos_" + side] == 0, iid
                continue
            assert p["pos_" + side] == f["pos"], iid
            assert p[f"pos_{side}_today"] == f["today"], iid
            assert p[f"pos_{side}_his"] == f["pos"] - f["today"], iid
            assert p[f"open_price_{side}"] == pytest.approx(f["open_cost"] / f["pos"]), iid
            assert p[f"position_price_{side}"] == pytest.approx(f["position_cost"] / f["pos"]), iid
            assert p["margin_" + side] == pytest.approx(f["margin"]), iid
    pushed = {}
    while not notify["rtn_queue"].empty():
        push = notify["rtn_queue"].get_nowait()
        pushed.update(push.get("pos", {}))
    assert set(pushed) == set(front)
    assert pushed["rb2505"]["pos_long"] == 3 and pushed["rb2505"] is not s._Position["rb2505"]


def test_combination_of_the_scenario(sim, logged_in):
    s, notify, subs = logged_in
    p = s.get_position("SP m2505&m2509")
    # long m2505 at 2960 against short m2509 at 2990, carried at the settlements 2950 and 2985
    assert (p["ins_class"], p["pos_long"], p["pos_long_his"]) == ("COMB", 1, 1)
    assert (p["open_price_long"], p["position_price_long"]) == (-30.0, -35.0)
    assert s.get_position("SP m2505&m2509") is p


MARGIN_KEYS = ("LongMarginRatioByMoney", "ShortMarginRatioByMoney", "LongMarginRatioByVolume",
               "ShortMarginRatioByVolume")
COMMISSION_KEYS = ("OpenRatioByMoney", "OpenRatioByVolume", "CloseRatioByMoney",
                   "CloseRatioByVolume", "CloseTodayRatioByMoney", "CloseTodayRatioByVolume")


def test_rates_without_and_with_blocking(sim, logged_in):
    s, notify, subs = logged_in
    rec = s._ProductPropertyDict["rb2505"]
    for k in MARGIN_KEYS + COMMISSION_KEYS:
        rec.pop(k, None)
    sent = lambda: len(sim.requests("ReqQryInstrumentMarginRate", front="td"))
    before = sent()
    p = s.get_position("rb2505", block=False, _ctp=True)
    assert sent() == before
    assert (p["margin_rate_long"], p["margin_rate_short"]) == \
        (rec["LongMarginRatio"], rec["ShortMarginRatio"])
    assert (p["margin_volume_long"], p["margin_volume_short"]) == (0.0, 0.0)
    assert [p[k] for k in COMMISSION_KEYS] == [0] * 6
    assert s.get_position("rb2505", _ctp=True) is p
    assert sent() == before + 1
    assert (p["margin_rate_long"], p["OpenRatioByMoney"]) == (0.07, 0.0001)
    assert p["pos_long"] == 3
