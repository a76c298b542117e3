"""Combination-action returns fed by hand: splits and combines rebook lots and leg records,
own actions are acknowledged to the query sender, actions of other programs are logged."""
import pytest

from order_kit import TRADING_DAY, comb_action, leg_key, leg_record, lot, lot_key

SP = "SP m2505&m2509"
PROFIT_KEYS = ("PositionProfitByDate", "PositionProfitByTrade", "CloseProfitByDate",
               "CloseProfitByTrade")


def profits(d):
    return tuple(d[k] for k in PROFIT_KEYS)


def put_lots(s, *lots):
    for d in lots:
        s._PositionDetailDict[lot_key(d)] = d
    return lots


def put_legs(s, *records):
    for r in records:
        s._PositionCombineDetailDict[leg_key(r)] = r
    return records


def types_of(values):
    return tuple(type(v) for v in values)


def action_in_flight(s, feed, rec_id):
    """The query sender has just sent this session's combination action on SP."""
    s._nRequestID_req.append(rec_id)
    feed.sent(rec_id, reqfuncname="ReqCombActionInsert", InstrumentID=SP, on_road=True)


def spread_combination(s, com="  5", volume=3, open_date="20250106", trade=("  21", "  22")):
    """One SP combination of `volume` lots: the bound lots and both leg records."""
    a = lot("m2505", "0", volume, 3000.0, trade[0], open_date=open_date, trade_type="4",
            profits=(300.0, 600.0, 30.0, 60.0))
    b = lot("m2509", "1", volume, 3100.0, trade[1], open_date=open_date, trade_type="4",
            profits=(-30.0, -60.0, 0.0, 0.0))
    put_lots(s, a, b)
    legs = put_legs(s, leg_record(com, 0, a, volume, SP, 9000.0, 7200.0),
                    leg_record(com, 1, b, volume, SP, 900.0, 600.0))
    return a, b, legs


# Splitting ---------------------------------------------------------------------------------------

def test_own_split_of_one_lot_in_three_on_dce(desk, capsys):
    s, feed = desk
    a, b, (leg0, leg1) = spread_combination(s)
    action_in_flight(s, feed, 41)
    msg = feed("OnRtnCombAction", comb_action(SP, "DCE", "1", 1))
    assert feed.ack() == {"nRequestID": 41, "bIsLast": True, "pRspInfo": None}
    push = feed.push()
    assert push == {"pos": {SP: {"pos_long": 0, "pos_short": 0}}, "return": True}
    assert s.position_calls == [(SP, True)]
    assert (msg["nRequestID"], msg["bIsLast"]) == (41, True)

    # what stays combined: two thirds of each amount
    assert (leg0["TotalAmt"], leg0["Margin"], leg0["ExchMargin"]) == (2, 6000.0, 4800.0)
    assert (leg1["TotalAmt"], leg1["Margin"], leg1["ExchMargin"]) == (2, 600.0, 400.0)
    assert (a["Volume"], profits(a)) == (2, (200.0, 400.0, 20.0, 40.0))
    assert (b["Volume"], profits(b)) == (2, (-20.0, -40.0, 0.0, 0.0))
    # the released single lots: margins at today's rates; a split closes nothing, so the third
    # of the profits the bound lot gave up goes with the lot
    one = s._PositionDetailDict[lot_key(a, "0")]
    assert (one["Volume"], one["TimeFirstVolume"], one["TradeType"]) == (1, 0, "0")
    assert (one["Margin"], one["ExchMargin"]) == (3750.0, 1875.0)  # 3000*10*0.125, *0.0625
    assert profits(one) == (100.0, 200.0, 10.0, 20.0)
    assert types_of(profits(one)) == (float,) * 4
    assert list(one) == list(a) and one["OpenPrice"] == 3000.0 and one["MarginRateByMoney"] == 0.1
    two = s._PositionDetailDict[lot_key(b, "0")]
    assert (two["Volume"], two["Margin"], two["ExchMargin"]) == (1, 7752.0, 3875.0)  # short side
    assert profits(two) == (-10.0, -20.0, 0.0, 0.0)
    assert all(held is False and block is True for _, block, held in s.rate_calls)

    # the account asked as a settled order asks it, then the combination's position
    queued = feed.queued()
    assert [(q["reqfuncname"], q.get("InstrumentID"), q["no_back"], q.get("wait_return"))
            for q in queued] == [("ReqQryTradingAccount", None, True, None),
                                 ("ReqQryInvestorPosition", SP, True, False)]
    assert feed.saves() == ["trade"]
    log = feed.log()
    assert " -OnRtnCombAction申请组合,{'ActionStatus': 'b'," in log
    assert "OnRtnCombAction" not in capsys.readouterr().out and "外部申请组合" not in log


def test_older_combination_is_released_first(desk):
    s, feed = desk
    new_a, new_b, new_legs = spread_combination(s, com="  3", volume=1, open_date="20250106")
    old_a, old_b, old_legs = spread_combination(s, com="  5", volume=1, open_date="20250103",
                                                trade=("  41", "  42"))
    feed("OnRtnCombAction", comb_action(SP, "DCE", "1", 1, front=2))
    feed.push()
    assert [r["TotalAmt"] for r in old_legs + new_legs] == [0, 0, 1, 1]
    assert (old_legs[0]["Margin"], old_legs[0]["ExchMargin"]) == (0.0, 0.0)
    assert (old_a["Volume"], new_a["Volume"]) == (0, 1)


def split_larger_than_held(s):
    spread_combination(s, volume=2)
    return comb_action(SP, "DCE", "1", 5)


def split_of_a_combination_not_held(s):
    spread_combination(s, com="  5", volume=2)
    return comb_action(SP, "DCE", "1", 1, com_trade_id="  6")


def split_of_a_lot_not_held(s):
    a, _, _ = spread_combination(s, volume=2)
    a["Volume"] = 0  # a copy of the lots newer than the rows
    return comb_action(SP, "DCE", "1", 1)


def combine_with_one_leg_missing(s):
    put_lots(s, lot("m2505", "0", 2, 2900.0, "  31", margin=7250.0))
    return comb_action(SP, "DCE", "0", 1)


def combine_under_a_number_the_rows_hold(s):
    # a fill's rows under the session's own number, which the front gave this combination
    put_lots(s, lot("m2505", "0", 1, 2900.0, "  31"), lot("m2509", "1", 1, 2950.0, "  32"))
    spread_combination(s, com="6", volume=1)
    return comb_action(SP, "DCE", "0", 1, com_trade_id="6")


@pytest.mark.parametrize("action", [split_larger_than_held, split_of_a_combination_not_held,
                                    split_of_a_lot_not_held, combine_with_one_leg_missing,
                                    combine_under_a_number_the_rows_hold])
def test_an_action_the_books_do_not_hold_moves_nothing_and_asks_both_books(desk, action):
    s, feed = desk
    rsp = action(s)
    before = ({k: dict(v) for k, v in s._PositionDetailDict.items()},
              {k: dict(v) for k, v in s._PositionCombineDetailDict.items()})
    feed("OnRtnCombAction", rsp)
    feed.push()
    assert ({k: dict(v) for k, v in s._PositionDetailDict.items()},
            {k: dict(v) for k, v in s._PositionCombineDetailDict.items()}) == before
    # the front's account says what the action did to it, as after an action applied
    assert sorted(q["reqfuncname"] for q in feed.queued()) == [
        "ReqQryInvestorPosition", "ReqQryInvestorPositionCombineDetail", "ReqQryInvestorPositionDetail",
        "ReqQryTradingAccount"]
    assert "组合回报与持仓不符,未记账" in feed.log() and s.sendOnRtnOrder.is_alive()


def test_czce_split_moves_profit_shares_into_the_existing_single_lot(desk):
    s, feed = desk
    comb = "SPD SR505&SR509"
    bound = lot("SR505", "0", 2, 5000.0, "  61", trade_type="4", exchange="CZCE",
                profits=(20.0, 40.0, 60.0, 80.0))
    single = lot("SR505", "0", 1, 5000.0, "  61", exchange="CZCE", margin=100.0,
                 profits=(1.0, 2.0, 3.0, 4.0))
    other = lot("SR509", "1", 2, 5100.0, "  62", trade_type="4", exchange="CZCE",
                profits=(8.0, 0.0, -4.0, 2.0))
    put_lots(s, bound, single, other)
    legs = put_legs(s, leg_record("  9", 0, bound, 2, comb, 4000.0),
                    leg_record("  9", 1, other, 2, comb, 0.0))
    before = [profits(bound)[i] + profits(single)[i] for i in range(4)]
    feed("OnRtnCombAction", comb_action(comb, "CZCE", "1", 1))
    feed.push()
    assert (single["Volume"], single["Margin"], single["ExchMargin"]) == (2, 6350.0, 3225.0)
    assert profits(single) == (11.0, 22.0, 33.0, 44.0)
    assert profits(bound) == (10.0, 20.0, 30.0, 40.0)
    assert [profits(bound)[i] + profits(single)[i] for i in range(4)] == before
    made = s._PositionDetailDict[lot_key(other, "0")]
    assert profits(made) == (4.0, 0.0, -2.0, 1.0) and profits(other) == (4.0, 0.0, -2.0, 1.0)
    assert [(r["TotalAmt"], r["Margin"]) for r in legs] == [(1, 2000.0), (1, 0.0)]


def test_split_elsewhere_gives_a_new_lot_its_share_not_the_whole_profit(desk):
    s, feed = desk
    comb = "SP cu2503&cu2505"
    bound = lot("cu2503", "0", 3, 70000.0, "  71", trade_type="4", exchange="SHFE",
                profits=(300.0, 600.0, 30.0, 60.0))
    other = lot("cu2505", "1", 3, 70100.0, "  72", trade_type="4", exchange="SHFE")
    put_lots(s, bound, other)
    put_legs(s, leg_record("  2", 0, bound, 3, comb, 0.0), leg_record("  2", 1, other, 3, comb, 0.0))
    feed("OnRtnCombAction", comb_action(comb, "SHFE", "1", 1))
    feed.push()
    made = s._PositionDetailDict[lot_key(bound, "0")]
    assert profits(made) == (100.0, 200.0, 10.0, 20.0)
    assert profits(bound) == (200.0, 400.0, 20.0, 40.0)
    assert (made["Margin"], made["ExchMargin"]) == (87500.0, 43750.0)  # 70000*5*0.25, *0.125


# Combining ---------------------------------------------------------------------------------------

def three_days_of_lots(s):
    """Three single lots on each leg of SP, one lot each, put into the book newest first; plus
    lots no buy combine may take."""
    days = ("20250106", "20250103", "20250102")
    longs = [lot("m2505", "0", 1, 2900.0 + i, " %d1" % (3 - i), open_date=day, margin=3625.0,
                 profits=(10.0, 20.0, 30.0, 40.0)) for i, day in enumerate(days)]
    shorts = [lot("m2509", "1", 1, 3000.0 + i, " %d2" % (3 - i), open_date=day, margin=7502.0,
                  profits=(-5.0, 0.0, 0.0, 0.0)) for i, day in enumerate(days)]
    for d in shorts:
        d["TradingDay"] = "20250101"  # a leg-2 record takes its lot's trading day
    put_lots(s, *longs, *shorts)
    others = put_lots(s, lot("m2505", "1", 1, 2800.0, "  91", open_date="20250101"),
                      lot("m2509", "0", 1, 2800.0, "  92", open_date="20250101"),
                      lot("m2505", "0", 4, 2800.0, "  93", open_date="20250101", trade_type="4"),
                      lot("m2509", "1", 0, 2800.0, "  94", open_date="20250101"))
    return longs, shorts, others


LEG_FIELDS = ["Margin", "ExchMargin", "TotalAmt", "BrokerID", "ComTradeID", "CombInstrumentID",
              "Direction", "ExchangeID", "HedgeFlag", "InstrumentID", "InvestUnitID", "InvestorID",
              "LegID", "LegMultiple", "MarginRateByMoney", "MarginRateByVolume", "OpenDate",
              "SettlementID", "TradeGroupID", "TradeID", "TradingDay"]


def test_buy_spread_combine_binds_the_two_oldest_lots_of_each_leg(desk):
    s, feed = desk
    longs, shorts, others = three_days_of_lots(s)
    snapshot = [dict(d) for d in others]
    s._ComTradeID = 7
    feed("OnRtnCombAction", comb_action(SP, "DCE", "0", 2, com_trade_id="  120"))
    feed.push()
    assert s._ComTradeID == 120
    assert [dict(d) for d in others] == snapshot
    newest_long, newest_short = longs[0], shorts[0]
    assert (newest_long["Volume"], newest_short["Volume"]) == (1, 1)
    for d in longs[1:] + shorts[1:]:
        assert (d["Volume"], d["Margin"], d["ExchMargin"], profits(d)) == (0, 0.0, 0.0, (0.0,) * 4)
        bound = s._PositionDetailDict[lot_key(d, "4")]
        assert (bound["Volume"], bound["TimeFirstVolume"], bound["TradeType"]) == (1, 0, "4")
        assert (bound["Margin"], bound["ExchMargin"]) == (0, 0) and type(bound["Margin"]) is int
        # the bound lot carries the profits its single lot gave up: a combine closes nothing
        want = (10.0, 20.0, 30.0, 40.0) if d["Direction"] == "0" else (-5.0, 0.0, 0.0, 0.0)
        assert profits(bound) == want and bound["OpenPrice"] == d["OpenPrice"]

    records = list(s._PositionCombineDetailDict.values())
    assert [(r["LegID"], r["TradeID"]) for r in records] == [
        (0, " 11"), (0, " 21"), (1, " 12"), (1, " 22")]
    first = s._PositionCombineDetailDict["  120" + "20250102" + "0" + " 11"]
    assert list(first) == LEG_FIELDS
    # the combination is margined once, on its dearer leg: the first leg's records carry none
    assert first == {"Margin": 0.0, "ExchMargin": 0.0, "TotalAmt": 1,
                     "BrokerID": "9999", "ComTradeID": "  120", "CombInstrumentID": SP,
                     "Direction": "0", "ExchangeID": "DCE", "HedgeFlag": "1",
                     "InstrumentID": "m2505", "InvestUnitID": "", "InvestorID": "u1", "LegID": 0,
                     "LegMultiple": 1, "MarginRateByMoney": 0.125, "MarginRateByVolume": 0,
                     "OpenDate": "20250102", "SettlementID": 1, "TradeGroupID": "  120",
                     "TradeID": " 11", "TradingDay": TRADING_DAY}
    assert type(first["MarginRateByVolume"]) is int
    second_leg = s._PositionCombineDetailDict["  120" + "20250102" + "1" + " 12"]
    # the second leg's, each lot at its open price and today's short rates, (3002 and 3001) * 10 *
    # 0.25 + 2.0 and (3002 and 3001) * 10 * 0.125, shared by the leg's records by their lots (the
    # first leg's, 2902 and 2901 at the long rates, is cheaper)
    assert (second_leg["Margin"], second_leg["ExchMargin"]) == (7505.75, 3751.875)
    other_record = s._PositionCombineDetailDict["  120" + "20250103" + "1" + " 22"]
    assert (other_record["Margin"], other_record["ExchMargin"]) == (7505.75, 3751.875)
    assert (second_leg["Direction"], second_leg["TradingDay"]) == ("1", "20250101")


@pytest.mark.parametrize("given, counter, com, after", [
    ("  120", 7, "  120", 120),
    ("", 7, "8", 8),
    ("  5", 7, "  5", 7),     # the front's number, though a leg record of another combination has it
    ("  3", 7, "  3", 7),     # a smaller new id never lowers the counter
])
def test_combination_trade_id(desk, given, counter, com, after):
    s, feed = desk
    put_legs(s, leg_record("  5", 0, lot("m2505", "0", 0, 1.0, "  1"), 0, SP))
    a = put_lots(s, lot("m2505", "0", 1, 2900.0, "  31"), lot("m2509", "1", 1, 2950.0, "  32"))[0]
    s._ComTradeID = counter
    feed("OnRtnCombAction", comb_action(SP, "DCE", "0", 1, com_trade_id=given))
    feed.push()
    assert s._ComTradeID == after
    key = com + a["OpenDate"] + "0" + a["TradeID"]
    assert s._PositionCombineDetailDict[key]["ComTradeID"] == com


LEG2 = [
    ("SP m2505&m2509", "m2505", "m2509", "1"),
    ("STD m2505-C-3000&m2505-P-3000", "m2505-C-3000", "m2505-P-3000", "0"),
    ("BFO m2505-P-3000&m2505-C-3000", "m2505-P-3000", "m2505-C-3000", "0"),
    ("BFO m2505-C-3000&m2505-C-3100", "m2505-C-3000", "m2505-C-3100", "1"),
    ("PRT m2505-C-3000&m2505-C-3100", "m2505-C-3000", "m2505-C-3100", "1"),
    ("PRT m2505-P-3000&m2505-C-3000", "m2505-P-3000", "m2505-C-3000", "0"),
    ("XYZ m2505&m2509", "m2505", "m2509", "1"),  # unknown type, legs not queried: a spread
]


@pytest.mark.parametrize("comb, leg1, leg2, leg2_direction", LEG2)
def test_leg2_direction_by_combination_type(desk, comb, leg1, leg2, leg2_direction):
    s, feed = desk
    put_lots(s, lot(leg1, "0", 1, 40.0, "  51", rates=(0.5, 1.0)),
             lot(leg2, "0", 1, 30.0, "  52", rates=(0.5, 1.0)),
             lot(leg2, "1", 1, 30.0, "  53", rates=(0.5, 1.0)))
    feed("OnRtnCombAction", comb_action(comb, "DCE", "0", 1))
    feed.push()
    records = list(s._PositionCombineDetailDict.values())
    assert [(r["InstrumentID"], r["Direction"]) for r in records] == [
        (leg1, "0"), (leg2, leg2_direction)]
    if "-" in leg1:  # option lots keep their own rates: (40 * 10 * 0.5 + 1.0) * 1, 40 * 10 * 0.5
        assert (records[0]["Margin"], records[0]["ExchMargin"]) == (201.0, 200.0)
        assert (records[0]["MarginRateByMoney"], records[0]["MarginRateByVolume"]) == (0.5, 1.0)


def test_leg2_direction_is_never_left_over_from_an_earlier_combine(desk):
    s, feed = desk
    put_lots(s, lot("m2505-C-3000", "0", 1, 40.0, "  51"), lot("m2505-P-3000", "0", 1, 30.0, "  52"),
             lot("m2505", "0", 2, 2900.0, "  54"), lot("m2509", "0", 1, 2950.0, "  55"),
             lot("m2509", "1", 1, 2950.0, "  56"))
    feed("OnRtnCombAction", comb_action("STD m2505-C-3000&m2505-P-3000", "DCE", "0", 1))
    feed.push()
    feed("OnRtnCombAction", comb_action("XYZ m2505&m2509", "DCE", "0", 1))
    feed.push()
    xyz = [r for r in s._PositionCombineDetailDict.values() if r["CombInstrumentID"].startswith("X")]
    assert [(r["InstrumentID"], r["Direction"]) for r in xyz] == [("m2505", "0"), ("m2509", "1")]
    # when the combination's legs were queried, they say how its second leg is held
    s._CombInstrumentIDs["XYZ m2505&m2509"] = [
        {"CombInstrumentID": "XYZ m2505&m2509", "LegID": 0, "LegInstrumentID": "m2505", "Direction": "0"},
        {"CombInstrumentID": "XYZ m2505&m2509", "LegID": 1, "LegInstrumentID": "m2509", "Direction": "0"}]
    feed("OnRtnCombAction", comb_action("XYZ m2505&m2509", "DCE", "0", 1))
    feed.push()
    xyz = [r for r in s._PositionCombineDetailDict.values() if r["CombInstrumentID"].startswith("X")]
    assert [(r["InstrumentID"], r["Direction"]) for r in xyz][2:] == [("m2505", "0"), ("m2509", "0")]


@pytest.mark.parametrize("flag, bound", [
    (None, "20250106"),   # the action record carries no offset flag: oldest first
    ("3", TRADING_DAY), ("1", "20250106"), ("4", "20250106"), ("5", "20250106"), ("0", None)])
def test_combination_action_on_shfe(desk, flag, bound):
    s, feed = desk
    comb = "SP cu2503&cu2505"
    put_lots(s, *(lot(iid, direction, 1, 70000.0, tid, open_date=day, exchange="SHFE")
                  for iid, direction in (("cu2503", "0"), ("cu2505", "1"))
                  for tid, day in (("  81", TRADING_DAY), ("  82", "20250106"))))
    extra = {} if flag is None else {"OffsetFlag": flag}
    feed("OnRtnCombAction", comb_action(comb, "SHFE", "0", 1, **extra))
    feed.push()
    records = list(s._PositionCombineDetailDict.values())
    if bound is None:
        assert records == []
    else:
        assert [(r["InstrumentID"], r["OpenDate"]) for r in records] == [
            ("cu2503", bound), ("cu2505", bound)]
    assert s.sendOnRtnOrder.is_alive()


def test_second_combine_of_the_same_trade_grows_the_bound_lot(desk):
    s, feed = desk
    a = put_lots(s, lot("SR505", "0", 3, 5000.0, "  31", exchange="CZCE", margin=18750.0,
                        profits=(30.0, 60.0, 90.0, 120.0)),
                 lot("SR509", "1", 3, 5100.0, "  32", exchange="CZCE", margin=19125.0))[0]
    comb = "SPD SR505&SR509"
    feed("OnRtnCombAction", comb_action(comb, "CZCE", "0", 1, com_trade_id="  1"))
    feed.push()
    bound = s._PositionDetailDict[lot_key(a, "4")]
    assert (bound["Volume"], profits(bound)) == (1, (10.0, 20.0, 30.0, 40.0))
    first = dict(next(iter(s._PositionCombineDetailDict.values())))
    feed("OnRtnCombAction", comb_action(comb, "CZCE", "0", 1, com_trade_id="  2"))
    feed.push()
    assert (bound["Volume"], bound["Margin"]) == (2, 0)
    assert profits(bound) == (20.0, 40.0, 60.0, 80.0) and profits(a) == (10.0, 20.0, 30.0, 40.0)
    assert (a["Volume"], a["Margin"]) == (1, 6250.0)
    records = [r for r in s._PositionCombineDetailDict.values() if r["LegID"] == 0]
    assert [r["ComTradeID"] for r in records] == ["  1", "  2"] and records[0] == first


def test_a_combine_into_a_bound_lot_without_volume_takes_no_stale_mark(desk):
    """The front's answer leaves a split's bound lot at volume 0 with the mark it last had."""
    s, feed = desk
    single, bound, _ = put_lots(
        s, lot("SR505", "0", 1, 5000.0, "  31", exchange="CZCE", margin=6250.0,
               profits=(10.0, 20.0, 30.0, 40.0)),
        lot("SR505", "0", 0, 5000.0, "  31", trade_type="4", exchange="CZCE",
            profits=(-7.0, -9.0, 5.0, 6.0)),
        lot("SR509", "1", 1, 5100.0, "  32", exchange="CZCE", margin=6375.0))
    feed("OnRtnCombAction", comb_action("SPD SR505&SR509", "CZCE", "0", 1, com_trade_id="  1"))
    feed.push()
    # its position profit is the one lot it holds now; the close profit it kept stays
    assert (bound["Volume"], profits(bound)) == (1, (10.0, 20.0, 35.0, 46.0))
    assert (single["Volume"], profits(single)) == (0, (0.0,) * 4)


# The frame: statuses, own and foreign actions, the order of waits ------------------------------

def test_rejected_own_action_is_acknowledged_with_its_text(desk):
    s, feed = desk
    a, b, legs = spread_combination(s)
    action_in_flight(s, feed, 57)
    feed("OnRtnCombAction", comb_action(SP, "DCE", "0", 1, status="c", StatusMsg="组合失败:持仓不足"))
    assert feed.ack() == {"nRequestID": 57, "bIsLast": True,
                          "pRspInfo": {"ErrorID": 1, "ErrorMsg": "组合失败:持仓不足"}}
    feed.settle()
    assert [r["TotalAmt"] for r in legs] == [3, 3] and feed.pushes() == []
    assert feed.queued() == [] and feed.saves() == []


@pytest.mark.parametrize("in_flight", [
    dict(reqfuncname="ReqQryCombLeg", LegInstrumentID="m2505", on_road=True),  # another query
    dict(reqfuncname="ReqCombActionInsert", InstrumentID=SP, on_road=False),  # given up on
    dict(reqfuncname="ReqCombActionInsert", InstrumentID="SP m2505&m2601", on_road=True),
])
def test_own_return_completes_no_other_request(desk, in_flight):
    s, feed = desk
    spread_combination(s)
    s._nRequestID_req.append(58)
    feed.sent(58, **in_flight)
    feed("OnRtnCombAction", comb_action(SP, "DCE", "0", 1, status="c", StatusMsg="组合失败"))
    feed.settle()
    assert s._RoadOne.empty()


def test_submitted_action_writes_nothing(desk):
    s, feed = desk
    action_in_flight(s, feed, 57)
    feed("OnRtnCombAction", comb_action(SP, "DCE", "0", 1, status="a"))
    feed("OnRtnCombAction", None)
    feed.settle()
    assert "OnRtnCombAction" not in feed.log() and s._RoadOne.empty()


@pytest.mark.parametrize("status, way, word", [("b", "0", "合并"), ("c", "1", "拆分")])
def test_action_of_another_program_is_logged(desk, capsys, status, way, word):
    s, feed = desk
    a, b, legs = spread_combination(s)
    put_lots(s, lot("m2505", "0", 1, 2900.0, "  31"), lot("m2509", "1", 1, 2900.0, "  32"))
    feed("OnRtnCombAction", comb_action(SP, "DCE", way, 1, status=status, front=2, session=99,
                                        Direction="1" if way == "1" else "0"))
    feed.settle()
    line = " -监测到外部申请组合,合约:%s, 方向:%s, 数量:1, 执行:%s, 状态:%s\n" % (
        SP, "空" if way == "1" else "多", word, "组合成功" if status == "b" else "组合失败")
    assert line in feed.log() and line.strip() in capsys.readouterr().out
    assert s._RoadOne.empty()
    assert len(s._PositionCombineDetailDict) == (4 if status == "b" else 2)


def test_unknown_combination_direction_moves_nothing_but_refreshes(desk):
    s, feed = desk
    a, b, legs = spread_combination(s)
    feed("OnRtnCombAction", comb_action(SP, "DCE", "2", 1))
    assert feed.push()["pos"] == {SP: {"pos_long": 0, "pos_short": 0}}
    assert [r["TotalAmt"] for r in legs] == [3, 3] and feed.saves() == ["trade"]
    assert [q["reqfuncname"] for q in feed.queued()] == ["ReqQryInvestorPosition"]
    assert s.__dict__.get("rate_calls") is None


class Road:
    """Stands in for _RoadOne and notes when an acknowledgement is put."""

    def __init__(self, events):
        self.events, self.acks = events, []

    def put(self, ack):
        if not isinstance(ack, dict):  # the shutdown's wake-up signal ("Disconnected")
            self.events.append(("signal", ack))
            return
        self.events.append(("ack", ack["nRequestID"]))
        self.acks.append(ack)


@pytest.mark.parametrize("cached, order", [
    (True, [("rate", "m2505"), ("rate", "m2509"), ("ack", 41)]),
    # a rate the broker must be asked for would queue behind the sender's wait for this ack
    (False, [("ack", 41), ("rate", "m2505"), ("rate", "m2509")]),
])
def test_rates_are_fetched_outside_the_lock_and_never_before_the_own_ack(desk, cached, order):
    s, feed = desk
    for iid in ("m2505", "m2509"):
        if cached:
            s._ProductPropertyDict[iid]["LongMarginRatioByMoney"] = 0.125
    spread_combination(s)
    events = s.__dict__["events"] = []
    s._RoadOne = Road(events)
    action_in_flight(s, feed, 41)
    feed("OnRtnCombAction", comb_action(SP, "DCE", "1", 1))
    feed.push()
    assert events == order
    assert s.rate_calls == [("m2505", True, False), ("m2509", True, False)]
