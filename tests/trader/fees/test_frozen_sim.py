"""What working orders hold back, against the simulated trading front: the kept frozen amounts equal
a full recomputation over the order book after every order, fill and cancel; the frozen volumes of
get_position() records follow them; and concurrent order entries cannot spend the same funds."""
import json
import math
import pathlib
import random
import threading

import pytest

from tarvesk import weftchannel as wc
from tarvesk.libs import vantrel
from tarvesk.simfront import SimFront

from helpers import stop_session, wait_until

DEMO = pathlib.Path(__file__).resolve().parents[3] / "data" / "sim" / "demo.json"
TICKS = {
    "rb2505": {"LastPrice": 3300.0, "BidPrice1": 3299.0, "AskPrice1": 3301.0,
               "UpperLimitPrice": 3564.0, "LowerLimitPrice": 3036.0},
    "m2505": {"LastPrice": 3000.0, "BidPrice1": 2999.0, "AskPrice1": 3001.0,
              "UpperLimitPrice": 3240.0, "LowerLimitPrice": 2760.0},
}
EXCHANGE = {"rb2505": "SHFE", "m2505": "DCE"}
FROZEN_KEYS = ("short_frozen_today", "long_frozen_today", "short_frozen_his", "long_frozen_his")


class Racing(vantrel.TraderApi):
    """Holds each entry, once it has read what working orders hold back, until all entries have
    read it (or a moment passed): entries that check the funds side by side all see the same."""

    def get_frozen_commission(self, InstrumentID="", block=False):
        got = vantrel.TraderApi.get_frozen_commission(self, InstrumentID, block)
        gate = self.__dict__.get("race")
        if gate is not None:
            try:
                gate.wait(2)
            except threading.BrokenBarrierError:
                pass
        return got


def start(tmp_path, balance=None, cls=vantrel.TraderApi):
    scenario = json.load(open(DEMO, encoding="utf-8"))
    scenario["ticks"] = str(DEMO.parent / scenario["ticks"])
    scenario.update(qry_freq=1_000_000, ftd_pkg_freq=1_000_000)
    if balance is not None:
        scenario["investors"][0]["account"]["PreBalance"] = balance
    sim = SimFront(scenario).start()
    notify = {k: wc.ThreadChan() for k in ("ans_queue", "rtn_queue", "quote_queue", "ans_order_queue")}
    s = cls(sim.broker_id, sim.user_id, sim.password, AppID=sim.app_id,
                          AuthCode=sim.auth_code, TradeFrontAddr=sim.td_front, Notify=notify,
                          flowfile=str(tmp_path))
    assert notify["ans_queue"].get(timeout=30) is True
    s._FTDmaxsize.update(OrderInsert=1e9, OrderAction=1e9, order_exe=1e9, ex_order_exe=1e9)
    for iid, tick in TICKS.items():
        sim.push_tick(dict(tick, InstrumentID=iid, Volume=10, BidVolume1=1000, AskVolume1=1000,
                           PreSettlementPrice=tick["LastPrice"]))
        s.get_symbol_marginrate(iid)
        s.get_symbol_commission(iid)
    return sim, s


@pytest.fixture
def live(tmp_path):
    sim, s = start(tmp_path)
    yield sim, s
    stop_session(s)
    sim.stop()


def order(iid, direction, offset, price, volume):
    return {"InstrumentID": iid, "ExchangeID": EXCHANGE[iid], "LimitPrice": price, "Volume": volume,
            "Direction": direction, "Offset": offset, "avoid_self_trade": False, "HedgeFlag": "1",
            "advanced": None, "OrderMemo": "frozen"}


def recomputed(s):
    """The frozen margin, commission and volumes from a walk over the whole order book."""
    with s.data_lock:
        orders = [dict(o) for o in s._OrderDict.values()]
    margin = commission = 0.0
    volumes = {iid: dict.fromkeys(FROZEN_KEYS, 0) for iid in TICKS}
    for o in orders:
        if o["OrderStatus"] not in ("1", "3", "a"):
            continue
        rec = s._ProductPropertyDict[o["InstrumentID"]]
        value = o["LimitPrice"] * rec["VolumeMultiple"]
        buy, flag, shfe = o["Direction"] == "0", o["CombOffsetFlag"], o["ExchangeID"] in ("SHFE", "INE")
        if flag == "0":
            side = "Long" if buy else "Short"
            margin += o["VolumeTotal"] * (value * rec[side + "MarginRatioByMoney"]
                                          + rec[side + "MarginRatioByVolume"])
            pair = "Open"
        elif shfe:
            pair = "CloseToday" if flag == "3" else "Close"
        else:
            pair = max(("Close", "CloseToday"), key=lambda p: rec[p + "RatioByMoney"])
        by_volume = (rec[pair + "RatioByVolume"] if flag == "0" or shfe else
                     max(rec["CloseRatioByVolume"], rec["CloseTodayRatioByVolume"]))
        commission += o["VolumeTotal"] * (value * rec[pair + "RatioByMoney"] + by_volume)
        if flag != "0":
            held = ("short" if buy else "long") + ("_frozen_his" if shfe and flag in ("1", "4")
                                                  else "_frozen_today")
            volumes[o["InstrumentID"]][held] += o["VolumeTotal"]
    return margin, commission, volumes


def settled(s, oid, crosses):
    # An order that crosses the market may be reported working ("3") before its fill: wait for the
    # status it ends in, so a filled order is never taken for a working one.
    final = ("0", "5") if crosses else ("3", "5")
    return wait_until(lambda: s._OrderDict.get(oid, {}).get("OrderStatus") in final, 10)


def check_against_the_book(s, step):
    margin, commission, volumes = recomputed(s)
    assert math.isclose(s.get_frozen_margin(), margin, abs_tol=0.01), step
    assert math.isclose(s.get_frozen_commission(), commission, abs_tol=0.01), step
    assert math.isclose(s.get_frozen_margin2(), margin, abs_tol=0.01), step
    for iid, want in volumes.items():
        assert s.get_frozen_pos(iid) == want, (step, iid)
        pos = s.get_position(iid)
        assert {k: pos[k] for k in FROZEN_KEYS} == want, (step, iid)


def test_kept_amounts_equal_a_full_recomputation_after_every_step(live):
    sim, s = live
    rng = random.Random(20250107)
    working = []
    check_against_the_book(s, "start")
    for step in range(36):
        iid = rng.choice(list(TICKS))
        tick = TICKS[iid]
        kind = rng.random()
        if working and kind < 0.3:
            oid = working.pop(rng.randrange(len(working)))
            assert s.cancel_order(dict(s._OrderDict[oid])) == {oid: "vantrel撤单已报送"}
            assert wait_until(lambda: s._OrderDict[oid]["OrderStatus"] == "5", 10)
        else:
            buy = rng.random() < 0.5
            crosses = kind < 0.55
            if crosses:  # crosses the market and fills
                price = tick["AskPrice1"] if buy else tick["BidPrice1"]
            else:  # rests
                price = tick["LowerLimitPrice"] + rng.randrange(20) if buy else \
                    tick["UpperLimitPrice"] - rng.randrange(20)
            pos = s.get_position(iid)
            held = pos["pos_short" if buy else "pos_long"] - pos[FROZEN_KEYS[0 if buy else 1]] - \
                pos[FROZEN_KEYS[2 if buy else 3]]
            offset = "Open"
            if held > 0 and rng.random() < 0.5:
                today = pos["pos_short_today" if buy else "pos_long_today"] - \
                    pos[FROZEN_KEYS[0 if buy else 1]]
                offset = "CloseToday" if EXCHANGE[iid] == "SHFE" and today > 0 else "Close"
                if EXCHANGE[iid] == "SHFE" and offset == "Close" and held - max(today, 0) <= 0:
                    offset = "Open"
            o = order(iid, "Buy" if buy else "Sell", offset, price, 1 if offset != "Open" else
                      rng.randint(1, 3))
            answer = s.insert_order(o)
            assert isinstance(answer, dict), answer
            (oid, _), = answer.items()
            assert settled(s, oid, crosses), s._OrderDict.get(oid)
            if s._OrderDict[oid]["OrderStatus"] == "3":
                working.append(oid)
            elif s._OrderDict[oid]["OrderStatus"] == "0":
                # the position answers once the fill is booked
                assert wait_until(lambda: s.get_symbol_trade(iid) and any(
                    t["OrderSysID"] == s._OrderDict[oid]["OrderSysID"] for t in s._TradeDict.values()), 10)
        check_against_the_book(s, step)
    assert working, "no order rested: the walk did not exercise working orders"


@pytest.mark.parametrize("cls", [Racing, vantrel.TraderApi], ids=["racing", "own_getters"])
def test_concurrent_entries_cannot_spend_the_same_funds(tmp_path, cls):
    # With the session's own getters every entry reads its position and the frozen sums in one
    # hold of data_lock while the funds turn is free: entries meeting there must neither stall
    # nor spend the same funds.
    sim, s = start(tmp_path, balance=200_000.0, cls=cls)
    try:
        a = s.get_account()
        free = (a["Balance"] - max(a["PositionProfit"], 0) - a["CurrMargin"]
                - max(s.get_frozen_margin(), a["FrozenMargin"])
                - max(s.get_frozen_commission(), a["FrozenCommission"])
                - a["FrozenCash"] - a["DeliveryMargin"])
        rec = s._ProductPropertyDict["rb2505"]
        price = TICKS["rb2505"]["LowerLimitPrice"]
        per_lot = price * 10 * rec["LongMarginRatioByMoney"] + rec["LongMarginRatioByVolume"] + \
            price * 10 * rec["OpenRatioByMoney"] + rec["OpenRatioByVolume"]
        lots = int(free / 2 // per_lot)
        assert lots <= rec["MaxLimitOrderVolume"] and 2 * lots * per_lot <= free < 3 * lots * per_lot
        answers = [None] * 8
        gate = threading.Barrier(8)
        s.race = threading.Barrier(8)

        def enter(k):
            gate.wait()
            answers[k] = s.insert_order(order("rb2505", "Buy", "Open", price, lots))

        threads = [threading.Thread(target=enter, args=(k,)) for k in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert not any(t.is_alive() for t in threads)
        sent = [next(iter(a)) for a in answers if isinstance(a, dict)]
        refused = [a for a in answers if not isinstance(a, dict)]
        assert 1 <= len(sent) <= 2 and all("可用资金不足" in a for a in refused), answers
        # the front accepts every order that went out: none was sent beyond the funds
        for oid in sent:
            assert settled(s, oid, False) and s._OrderDict[oid]["OrderStatus"] == "3", s._OrderDict[oid]
    finally:
        stop_session(s)
        sim.stop()
