"""The after-trade account, kept per instrument as the lots change, against a full walk over every
lot after each pass, while fills, ticks and the owner's own code change the lots in between."""
import random

import pytest

import trade_kit as kit

INSTRUMENTS = (("rb2505", "SHFE"), ("m2505", "DCE"), ("SR505", "CZCE"), ("IF2503", "CFFEX"),
               ("m2505-C-3000", "DCE"))
OPTION = "m2505-C-3000"


def full_walk(s):
    """The account's lot figures summed over every lot and leg record as they stand."""
    close = position = float_profit = option_value = margin = 0.0
    for d in s._PositionDetailDict.values():
        ins = s._ProductPropertyDict[d["InstrumentID"]]
        vm, volume = ins["VolumeMultiple"], d["Volume"]
        if ins["OptionsType"] not in ("1", "2"):
            close += d["CloseProfitByDate"]
            if volume > 0:
                position += d["PositionProfitByDate"]
                float_profit += d["PositionProfitByTrade"]
        elif volume > 0:
            q = s._Quote.get(d["InstrumentID"])
            price = d["SettlementPrice"]
            if q is not None and q["LowerLimitPrice"] <= q["LastPrice"] <= q["UpperLimitPrice"]:
                price = q["LastPrice"]
            sign = 1 if d["Direction"] == "0" else -1
            option_value += volume * vm * price * sign
            float_profit += volume * vm * (price - d["OpenPrice"]) * sign
        if volume > 0:
            margin += d["Margin"]
    for r in s._PositionCombineDetailDict.values():
        if r["TotalAmt"] > 0:
            margin += r["Margin"]
    return {"CloseProfit": close, "PositionProfit": position, "float_profit": float_profit,
            "option_value": option_value, "CurrMargin": margin}


def seed_lots(s, rng):
    n = 0
    for iid, ex in INSTRUMENTS:
        for k in range(6):
            n += 1
            date = (kit.TODAY, kit.YESTERDAY)[k % 2]
            lot = kit.lot_record(iid, ex, "01"[k % 3 == 0], date, "%d" % (900 + n),
                                 rng.randint(1, 4), 3000.0 + rng.randrange(50),
                                 rng.uniform(1000, 9000), profit=rng.uniform(-500, 500))
            s._PositionDetailDict[iid + date + lot["Direction"] + lot["TradeID"] + "0"] = lot
    s._Quote[OPTION] = {"InstrumentID": OPTION, "LastPrice": 60.0, "LowerLimitPrice": 1.0,
                        "UpperLimitPrice": 500.0}


def tick(s, rng):
    """What a tick does to the lots: re-marks one instrument's profits in place."""
    iid = rng.choice(INSTRUMENTS[:4])[0]
    for d in s._PositionDetailDict.values():
        if d["InstrumentID"] == iid:
            d["PositionProfitByDate"] = rng.uniform(-900, 900)
            d["PositionProfitByTrade"] = rng.uniform(-900, 900)


def owner_edit(s, rng):
    """The owner's own code: a lot replaced, dropped or changed in place, or the option's quote."""
    keys = list(s._PositionDetailDict)
    key = rng.choice(keys)
    kind = rng.randrange(4)
    if kind == 0:
        s._PositionDetailDict[key] = dict(s._PositionDetailDict[key], Margin=rng.uniform(1, 99))
    elif kind == 1 and len(keys) > 10:
        del s._PositionDetailDict[key]
    elif kind == 2:
        s._PositionDetailDict[key]["CloseProfitByDate"] = rng.uniform(-50, 50)
    else:
        s._Quote[OPTION]["LastPrice"] = rng.choice((rng.uniform(2, 400), 999.0))


@pytest.mark.parametrize("seed", [3, 11])
def test_kept_account_matches_a_full_walk_after_every_pass(desk, seed):
    rng = random.Random(seed)
    s = desk.s
    seed_lots(s, rng)
    closed = 0.0  # the day's close profit: what the closes booked, not what the owner writes
    for step in range(40):
        if step % 3 == 1:
            tick(s, rng)
        if step % 4 == 2:
            owner_edit(s, rng)
        iid, ex = rng.choice(INSTRUMENTS)
        direction = rng.choice("01")
        offset = rng.choice(("0", "3", "4") if ex == "SHFE" else ("0", "1"))
        volume = rng.randint(1, 3)
        sys_id = "%d" % (500 + step)
        before = full_walk(s)["CloseProfit"]
        desk.order(iid, ex, sys_id, direction=direction, offset=offset, traded=volume)
        desk.book(desk.trade(iid, ex, sys_id, "%d" % (7000 + step), direction, offset, volume,
                             3000.0 + rng.randrange(60)))
        want, acc = full_walk(s), s._AccountDict
        closed += want.pop("CloseProfit") - before
        assert acc["CloseProfit"] == pytest.approx(closed, abs=0.01), step
        for k, v in want.items():
            assert acc[k] == pytest.approx(v, abs=0.01), (step, k)
        assert acc["OptionValue"] == acc["option_value"]


def test_a_new_book_is_read_afresh(desk):
    s = desk.s
    seed_lots(s, random.Random(5))
    desk.order("rb2505", "SHFE", "61", traded=1)
    desk.book(desk.trade("rb2505", "SHFE", "61", "8001", "0", "0", 1, 3010.0))
    # The book swapped for another whose lots hold other margins: none of the kept totals stand.
    s._PositionDetailDict = {k: dict(v, Margin=1.0) for k, v in s._PositionDetailDict.items()}
    desk.order("SR505", "CZCE", "62", traded=1)
    desk.book(desk.trade("SR505", "CZCE", "62", "8002", "0", "0", 1, 3020.0))
    lots = s._PositionDetailDict.values()
    assert s._AccountDict["CurrMargin"] == pytest.approx(
        sum(d["Margin"] for d in lots if d["Volume"] > 0), abs=0.01)


def option_multiplier_in_place(s):
    s._ProductPropertyDict[OPTION]["VolumeMultiple"] = 25


def option_entry_replaced(s):
    s._ProductPropertyDict[OPTION] = dict(s._ProductPropertyDict[OPTION], VolumeMultiple=40)


def future_becomes_option(s):
    s._ProductPropertyDict["IF2503"]["OptionsType"] = "2"


def option_becomes_future(s):
    s._ProductPropertyDict[OPTION]["OptionsType"] = ""


def table_swapped(s):
    s._ProductPropertyDict = {k: dict(v, VolumeMultiple=v["VolumeMultiple"] * 2)
                              for k, v in s._ProductPropertyDict.items()}


@pytest.mark.parametrize("edit", [option_multiplier_in_place, option_entry_replaced,
                                  future_becomes_option, option_becomes_future, table_swapped])
def test_a_changed_instrument_table_is_read_again(desk, edit):
    s = desk.s
    seed_lots(s, random.Random(9))
    # Two passes on other instruments, so every instrument's figures are kept before the edit.
    for n, (iid, ex) in enumerate((("rb2505", "SHFE"), ("SR505", "CZCE"))):
        desk.order(iid, ex, "7%d" % n, traded=1)
        desk.book(desk.trade(iid, ex, "7%d" % n, "870%d" % n, "0", "0", 1, 3010.0))
    edit(s)
    desk.order("SR505", "CZCE", "79", traded=1)
    desk.book(desk.trade("SR505", "CZCE", "79", "8709", "0", "0", 1, 3020.0))
    want, acc = full_walk(s), s._AccountDict
    for k, v in want.items():
        assert acc[k] == pytest.approx(v, abs=0.01), k


# Two long CZCE lots, A (yesterday) before B (today); the first sell takes one from A at 3050, the
# owner then changes A, and the second sell at 3060 must go by A as the owner left it.
@pytest.mark.parametrize("field, value, want_a, want_b", [
    ("Volume", 1, {"Volume": 0}, {"Volume": 4}),
    ("OpenPrice", 2000.0, {"Volume": 2, "CloseProfitByTrade": 500.0 + 10600.0}, {"Volume": 4}),
    ("Direction", "1", {"Volume": 3}, {"Volume": 3}),             # no longer a long lot
    ("CloseProfitByDate", 77.0, {"Volume": 2, "CloseProfitByDate": 77.0 + 600.0}, {"Volume": 4}),
])
def test_a_close_reads_a_lot_the_owner_changed_since_the_last_close(desk, field, value, want_a,
                                                                    want_b):
    s = desk.s
    s._PositionDetailDict.clear()
    for n, date in enumerate((kit.YESTERDAY, kit.TODAY)):
        lot = kit.lot_record("SR505", "CZCE", "0", date, "90%d" % n, 4, 3000.0, 1200.0)
        s._PositionDetailDict["SR505" + date + "0" + lot["TradeID"] + "0"] = lot
    a = desk.lot("SR505", kit.YESTERDAY, "0", "900", "0")
    b = desk.lot("SR505", kit.TODAY, "0", "901", "0")
    desk.order("SR505", "CZCE", "81", direction="1", offset="1", traded=1)
    desk.book(desk.trade("SR505", "CZCE", "81", "8801", "1", "1", 1, 3050.0))
    assert (a["Volume"], a["CloseProfitByDate"], a["CloseProfitByTrade"]) == (3, 500.0, 500.0)
    a[field] = value
    desk.order("SR505", "CZCE", "82", direction="1", offset="1", traded=1)
    desk.book(desk.trade("SR505", "CZCE", "82", "8802", "1", "1", 1, 3060.0))
    assert {k: a[k] for k in want_a} == pytest.approx(want_a)
    assert {k: b[k] for k in want_b} == want_b
