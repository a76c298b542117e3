"""A fill's fee comes from counts kept as fills are booked: random runs of opens and closes,
over trading days and with fills out of time order, charge each fill what get_trade_commission
finds by replaying the books."""
import random
from datetime import datetime, timedelta

import pytest

from ops_kit import INFOS, driver, order, quoted

OPTION = "m2405-C-3000"
# An option outside SHFE/INE: its close and close-today rates differ, so the split shows.
FEE_INFOS = dict(INFOS, **{OPTION: {
    "ExchangeID": "DCE", "ProductID": "m_o", "VolumeMultiple": 10, "PriceTick": 0.5,
    "ProductClass": "2", "OptionsType": "1", "StrikePrice": 3000.0, "UnderlyingInstrID": "m2405",
    "FixedMargin": 2000.0, "MiniMargin": 1500.0, "Royalty": 0, "ExchFixedMargin": 1800.0,
    "ExchMiniMargin": 1200.0, "OpenRatioByMoney": 0.0001, "OpenRatioByVolume": 1.0,
    "CloseRatioByMoney": 0.0002, "CloseRatioByVolume": 0.5, "CloseTodayRatioByMoney": 0.00005,
    "CloseTodayRatioByVolume": 2.0, "StrikeRatioByMoney": 0.0, "StrikeRatioByVolume": 1.0}})


def next_order(rng, s, iid, when, day):
    """A random order the books can take: an open, or a close of what is held."""
    pos = s.get_position(iid)
    price = {"m2405": 3000.0, "rb2405": 3700.0, OPTION: 80.0}[iid] + rng.randrange(-20, 21)
    sides = ["long"] if iid == OPTION else ["long", "short"]  # the option is only bought
    side = rng.choice(sides)
    held_today, held_his = pos[f"pos_{side}_today"], pos[f"pos_{side}_his"]
    if getattr(s, "_FillTradingDay", None) != day:  # the order's new day rolls today's over
        held_today, held_his = 0, held_today + held_his
    closing = (held_today or held_his) and rng.random() < 0.5
    if not closing:
        return order(iid, "Buy" if side == "long" else "Sell", "Open", price, rng.randint(1, 3),
                     exchange=FEE_INFOS[iid]["ExchangeID"], day=day, at=when)
    if iid == "rb2405":  # SHFE closes today's and earlier contracts apart
        offset, held = ("CloseToday", held_today) if held_today else ("Close", held_his)
    else:
        offset, held = "Close", held_today + held_his
    return order(iid, "Sell" if side == "long" else "Buy", offset, price, rng.randint(1, held),
                 exchange=FEE_INFOS[iid]["ExchangeID"], day=day, at=when)


@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_each_fill_is_charged_what_the_trade_commission_replays(make_bt, seed):
    rng = random.Random(seed)
    s = quoted(make_bt(driver(FEE_INFOS, balance=50_000_000.0)))
    day, when = 2, datetime(2024, 1, 2, 9, 0)
    for _ in range(120):
        roll = rng.random()
        if roll < 0.05:  # a new trading day: today's contracts become earlier ones
            day += 1
            when = datetime(2024, 1, day, 9, 0)
        elif roll < 0.15:  # a fill stamped before the ones already booked
            when -= timedelta(seconds=rng.randint(1, 90))
        else:
            when += timedelta(seconds=rng.randint(0, 30))
        iid = rng.choice([OPTION, "m2405", "rb2405"])
        cmd = next_order(rng, s, iid, when, f"202401{day:02d}")
        before = s.get_account()["Commission"]
        placed = s.insert_order(cmd)
        assert isinstance(placed, dict), placed
        (rec,) = placed.values()
        charged = s.get_account()["Commission"] - before
        replayed = s.get_trade_commission(iid, rec["trades_list"][0]["TradeID"])
        assert charged == pytest.approx(replayed, abs=0.006), cmd  # it rounds to cents
