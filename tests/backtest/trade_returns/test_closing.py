"""Closing trades of the back-test worker: lots, leg records and the break-up of combinations."""
import pytest

from tarvesk import weftchannel as wc

from bt_trades import (DAY, EARLIER, add_leg, add_lot, lot, pushes, put_order, run, snapshot,
                       trade)

KEY_TODAY = "rb2405" + DAY + "0" + "1" + "0"
KEY_OLD = "rb2405" + EARLIER + "0" + "2" + "0"


@pytest.fixture
def shfe(bt):
    """A long lot of today (5 at 3500) and one of yesterday (4 at 3400, settled at 3550)."""
    add_lot(bt, lot("rb2405", "0", "1", 5, 3500.0, margin=500.0, exch=600.0, ppbd=50.0, ppbt=100.0,
                    tfv=0))
    add_lot(bt, lot("rb2405", "0", "2", 4, 3400.0, day=EARLIER, last_settlement=3550.0,
                    margin=400.0, exch=480.0, tfv=0))
    return bt


@pytest.mark.parametrize("offset, volume, today, old", [
    # close today: 3 of today's lot; profit 3 x (3600 - 3500) x 10 on both bases
    ("3", 3, dict(Volume=2, Margin=200.0, ExchMargin=240.0, PositionProfitByDate=20.0,
                  PositionProfitByTrade=40.0, CloseProfitByDate=3000.0,
                  CloseProfitByTrade=3000.0), None),
    # close yesterday: 1 of the old lot; by date from the settlement 3550, by trade from 3400
    ("4", 1, None, dict(Volume=3, Margin=300.0, ExchMargin=360.0, CloseProfitByDate=500.0,
                        CloseProfitByTrade=2000.0)),
    ("1", 4, None, dict(Volume=0, Margin=0.0, CloseProfitByDate=2000.0,
                        CloseProfitByTrade=8000.0)),
    # force close takes every lot, oldest first
    ("5", 6, dict(Volume=3, Margin=300.0, CloseProfitByDate=2000.0),
     dict(Volume=0, CloseProfitByDate=2000.0)),
    # offset 2 closes nothing on SHFE
    ("2", 1, None, None),
])
def test_shfe_offsets(shfe, capsys, offset, volume, today, old):
    put_order(shfe, "o1", "rb2405", "1", volume)
    before = snapshot(shfe)[0]
    run(shfe, trade("rb2405", "1", offset, 3600.0, volume, "50"))
    for key, want in ((KEY_TODAY, today), (KEY_OLD, old)):
        got = shfe._PositionDetailDict[key]
        if want is None:
            assert got == before[key]
        else:
            assert {k: got[k] for k in want} == want
    assert ("未平数量:1" in capsys.readouterr().out) == (offset == "2")


def test_leftover_of_a_close_is_logged(shfe, capsys):
    put_order(shfe, "o1", "rb2405", "1", 8)
    run(shfe, trade("rb2405", "1", "3", 3600.0, 8, "51"))
    assert shfe._PositionDetailDict[KEY_TODAY]["Volume"] == 0
    assert "未平数量:3" in capsys.readouterr().out


@pytest.fixture
def dce_spread(bt):
    """Combination 7 of m2405 (long 5 at 3000) and m2409 (short 5 at 3100), opened today."""
    add_lot(bt, lot("m2405", "0", "71", 5, 3000.0, ttype="4", ppbd=50.0, ppbt=50.0))
    add_lot(bt, lot("m2409", "1", "72", 5, 3100.0, ttype="4", ppbd=50.0, ppbt=50.0))
    add_leg(bt, "7", 0, "m2405", "SP m2405&m2409", "0", "71", 5, 1000.0, 1200.0)
    add_leg(bt, "7", 1, "m2409", "SP m2405&m2409", "1", "72", 5, 500.0, 600.0)
    return bt


def test_dce_close_breaks_the_combination_and_reforms_the_orphan_leg(dce_spread, owner):
    s = dce_spread
    put_order(s, "o1", "m2405", "1", 3)
    pushes(owner)
    run(s, trade("m2405", "1", "1", 3050.0, 3, "80"))
    d, c = s._PositionDetailDict, s._PositionCombineDetailDict
    lot1 = d["m2405" + DAY + "0" + "71" + "4"]
    # The first-open pass books the profit once: 3 x (3050 - 3000) x 10; the leg record's take
    # does not book it again.
    assert {k: lot1[k] for k in ("TimeFirstVolume", "Volume", "Margin", "ExchMargin",
                                 "CloseProfitByDate", "CloseProfitByTrade",
                                 "PositionProfitByDate")} == {
        "TimeFirstVolume": 2, "Volume": 2, "Margin": 0, "ExchMargin": 0,
        "CloseProfitByDate": 1500.0, "CloseProfitByTrade": 1500.0, "PositionProfitByDate": 20.0}
    assert type(lot1["Margin"]) is int
    taken = c["7" + DAY + "0" + "71"]
    assert (taken["TotalAmt"], taken["Margin"], taken["ExchMargin"]) == (2, 400.0, 480.0)
    # The orphan m2409 leg: 3 of 5 leave the combination for a lot of their own, margined at
    # 3100 x 5 (its own multiplier) x 0.1 x 3.
    orphan = c["7" + DAY + "1" + "72"]
    assert (orphan["TotalAmt"], orphan["Margin"], orphan["ExchMargin"]) == (2, 200.0, 240.0)
    lot4 = d["m2409" + DAY + "1" + "72" + "4"]
    assert (lot4["Volume"], lot4["Margin"], lot4["PositionProfitByDate"]) == (2, 0, 20.0)
    lot0 = d["m2409" + DAY + "1" + "72" + "0"]
    assert list(lot0) == list(lot4)
    assert {k: lot0[k] for k in ("Volume", "TimeFirstVolume", "TradeType", "Margin", "ExchMargin",
                                 "PositionProfitByDate", "CloseProfitByTrade")} == {
        "Volume": 3, "TimeFirstVolume": 0, "TradeType": "0", "Margin": 4650.0,
        "ExchMargin": 4650.0, "PositionProfitByDate": 0, "CloseProfitByTrade": 0}
    assert type(lot0["PositionProfitByDate"]) is int
    pos = [next(iter(p["pos"])) for p in pushes(owner) if "pos" in p]
    assert pos == ["m2405", "SP m2405&m2409", "m2409"]


def test_dce_existing_orphan_lot_keeps_its_close_profit(dce_spread):
    s = dce_spread
    held = lot("m2409", "1", "72", 1, 3100.0, tfv=0, margin=155.0, exch=155.0)
    held["CloseProfitByDate"] = held["CloseProfitByTrade"] = 70.0
    add_lot(s, held)
    put_order(s, "o1", "m2405", "1", 3)
    run(s, trade("m2405", "1", "1", 3050.0, 3, "81"))
    lot0 = s._PositionDetailDict["m2409" + DAY + "1" + "72" + "0"]
    assert (lot0["Volume"], lot0["Margin"], lot0["CloseProfitByDate"]) == (4, 4805.0, 70.0)


def test_multi_record_legs_break_out_only_what_is_closed(bt):
    # Combination 8 filled in two parts, 2 + 3 on each leg, under one ComTradeID and day.
    for tid, amount in (("1", 2), ("2", 3)):
        add_lot(bt, lot("m2405", "0", tid, amount, 3000.0, ttype="4", tfv=0))
        add_leg(bt, "8", 0, "m2405", "SP m2405&m2409", "0", tid, amount, 100.0 * amount, 0.0)
    for tid, amount in (("3", 2), ("4", 3)):
        add_lot(bt, lot("m2409", "1", tid, amount, 3100.0, ttype="4", tfv=0))
        add_leg(bt, "8", 1, "m2409", "SP m2405&m2409", "1", tid, amount, 0.0, 0.0)
    put_order(bt, "o1", "m2405", "1", 1)
    run(bt, trade("m2405", "1", "1", 3050.0, 1, "90"))
    amounts = {k: v["TotalAmt"] for k, v in bt._PositionCombineDetailDict.items()}
    assert amounts == {"8" + DAY + "01": 1, "8" + DAY + "02": 3,
                       "8" + DAY + "13": 1, "8" + DAY + "14": 3}
    singles = {k: v["Volume"] for k, v in bt._PositionDetailDict.items() if k.endswith("0")}
    assert singles == {"m2409" + DAY + "13" + "0": 1}


def test_czce_spread_close(bt, owner):
    """Combination 9: SR405 short 5 (at 5050) with SR409 long 5 (at 5060); three more SR409 long
    lots of yesterday. The spread buys back 3: leg 2 sells its own 3 lots at 5100, leg 1 takes 3
    from the combination, and 3 of SR409's combined contracts become a lot of their own."""
    add_lot(bt, lot("SR405", "1", "91", 5, 5050.0, ttype="4", tfv=0, ppbd=-50.0, ppbt=-50.0))
    add_lot(bt, lot("SR409", "0", "92", 5, 5060.0, ttype="4", tfv=0, ppbd=100.0, ppbt=100.0))
    add_leg(bt, "9", 0, "SR405", "SPD SR405&SR409", "1", "91", 5, 2500.0, 2500.0)
    add_leg(bt, "9", 1, "SR409", "SPD SR405&SR409", "0", "92", 5, 0.0, 0.0)
    add_lot(bt, lot("SR409", "0", "93", 1, 5060.0, day=EARLIER, last_settlement=5080.0, tfv=0,
                    margin=506.0))
    add_lot(bt, lot("SR409", "0", "94", 2, 5060.0, day=EARLIER, last_settlement=5080.0, tfv=0,
                    margin=1012.0))
    leg1 = trade("SR405", "0", "1", 5000.0, 3, "95", ttype="4")
    leg2 = trade("SR409", "1", "1", 5100.0, 3, "96", ttype="4")
    for t in (leg1, leg2):
        t["trade_id"] = f"CZCE_1_{t['TradeID']}"
    put_order(bt, "o1", "SPD SR405&SR409", "1", 3, trades=[leg1, leg2])
    pushes(owner)
    bt._save_data_queue = saves = wc.ThreadChan()
    run(bt, leg1, leg2)
    d, c = bt._PositionDetailDict, bt._PositionCombineDetailDict
    want = {
        # leg 2's own lots close at leg 2's price: by date from 5080, by trade from 5060
        "SR409" + EARLIER + "0" + "93" + "0": dict(Volume=0, Margin=0.0, CloseProfitByDate=200.0,
                                                   CloseProfitByTrade=400.0),
        "SR409" + EARLIER + "0" + "94" + "0": dict(Volume=0, Margin=0.0, CloseProfitByDate=400.0,
                                                   CloseProfitByTrade=800.0),
        # leg 1's combined lot: 3 x (5050 - 5000) x 10, margin dropped, position profit 2/5
        "SR405" + DAY + "1" + "91" + "4": dict(Volume=2, Margin=0, CloseProfitByDate=1500.0,
                                               CloseProfitByTrade=1500.0,
                                               PositionProfitByDate=-20.0),
        # SR409's freed contracts: the position profit moves with them on CZCE
        "SR409" + DAY + "0" + "92" + "4": dict(Volume=2, Margin=0, PositionProfitByDate=40.0),
        "SR409" + DAY + "0" + "92" + "0": dict(Volume=3, TradeType="0", Margin=15180.0,
                                               ExchMargin=15180.0, PositionProfitByDate=60.0),
    }
    assert {k: {f: d[k][f] for f in w} for k, w in want.items()} == want
    assert (c["9" + DAY + "0" + "91"]["TotalAmt"], c["9" + DAY + "0" + "91"]["Margin"]) == (2, 1000.0)
    assert c["9" + DAY + "1" + "92"]["TotalAmt"] == 2
    # The second leg's trade is booked, pushed and saved, and closes nothing.
    assert bt._TradeDict["CZCE_1_96"] is leg2
    trades = [p["trade"] for p in pushes(owner) if "trade" in p]
    assert [list(t) for t in trades] == [["CZCE_1_95"], ["CZCE_1_96"]]
    assert [saves.get(timeout=1), saves.get(timeout=1)] == ["trade", "trade"] and saves.empty()
