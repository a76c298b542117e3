"""spread_price (the synthetic quote of a two-leg combination) and _calculate_positiondetail
(the vectorised profits of one instrument's position details)."""
import math
import threading
import types

import polars as pl
import pytest

from tarvesk.libs import vantrel

SPREAD_KEYS = ["LastPrice"] + [f"{k}{i}" for i in range(1, 6)
                               for k in ("AskPrice", "BidPrice", "AskVolume", "BidVolume")] + [
    "LowerLimitPrice", "UpperLimitPrice"]


def spread(leg1, leg2):
    return vantrel.TraderApi.spread_price(object(), leg1, leg2)


def leg(last=330.0, lower=300.0, upper=360.0, **kw):
    q = {"LastPrice": last, "LowerLimitPrice": lower, "UpperLimitPrice": upper,
         "InstrumentID": "x", "Volume": 5}
    for i in range(1, 6):
        q[f"AskPrice{i}"] = last + i
        q[f"BidPrice{i}"] = last - i
        q[f"AskVolume{i}"] = 10 + i
        q[f"BidVolume{i}"] = 20 + i
    q.update(kw)
    return q


def same(a, b):
    return (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b)) \
        or a == b


def test_spread_shape_limits_and_levels():
    l1, l2 = leg(), leg(last=320.0, lower=290.0, upper=350.0)
    before = (dict(l1), dict(l2))
    r = spread(l1, l2)
    assert list(r) == SPREAD_KEYS
    assert (r["LowerLimitPrice"], r["UpperLimitPrice"]) == (-50.0, 70.0)
    assert r["LastPrice"] == 10.0
    for i in range(1, 6):
        assert r[f"AskPrice{i}"] == (330.0 + i) - (320.0 - i)
        assert r[f"BidPrice{i}"] == (330.0 - i) - (320.0 + i)
        assert r[f"AskVolume{i}"] == min(10 + i, 20 + i)
        assert r[f"BidVolume{i}"] == min(20 + i, 10 + i)
    assert (l1, l2) == before


@pytest.mark.parametrize("l1_kw, l2_kw, key, expected", [
    (dict(AskPrice1=360.0), {}, "AskPrice1", 360.0 - 329.0),          # on the upper limit
    (dict(BidPrice2=300.0), {}, "BidPrice2", 300.0 - 332.0),          # on the lower limit
    (dict(AskPrice1=360.5), {}, "AskPrice1", math.nan),
    ({}, dict(BidPrice3=math.nan), "AskPrice3", math.nan),
    ({}, dict(LastPrice=361.0), "LastPrice", math.nan),
    (dict(LastPrice=2.9, LowerLimitPrice=0.0), dict(LastPrice=3.1, LowerLimitPrice=0.0),
     "LastPrice", -0.20000000000000018),
    (dict(LowerLimitPrice=math.nan), {}, "BidPrice1", math.nan),
])
def test_spread_price_rule(l1_kw, l2_kw, key, expected):
    assert same(spread(leg(**l1_kw), leg(**l2_kw))[key], expected)


def test_nan_level_leaves_the_others_and_keeps_its_volume():
    r = spread(leg(AskPrice1=999.0), leg(BidPrice3=math.nan))
    assert math.isnan(r["AskPrice1"]) and r["AskVolume1"] == 11
    assert math.isnan(r["AskPrice3"]) and r["AskPrice2"] == 332.0 - 328.0


@pytest.mark.parametrize("v1, v2, expected_from", [(7, 7, 1), (3, 5, 1), (5, 3, 2),
                                                   (math.nan, 3, 1), (3, math.nan, 1)])
def test_spread_volume_rule(v1, v2, expected_from):
    r = spread(leg(AskVolume2=v1), leg(BidVolume2=v2))
    assert same(r["AskVolume2"], v1 if expected_from == 1 else v2)


def test_all_nan_still_gives_every_key():
    nan = math.nan
    r = spread(leg(lower=nan, upper=nan), leg())
    assert list(r) == SPREAD_KEYS
    assert all(math.isnan(r[k]) for k in SPREAD_KEYS if "Price" in k and "Limit" not in k)


@pytest.mark.parametrize("missing", ["BidVolume4", "UpperLimitPrice", "AskPrice5"])
def test_missing_key_raises(missing):
    l2 = leg()
    del l2[missing]
    with pytest.raises(KeyError):
        spread(leg(), l2)


def test_bad_value_raises():
    with pytest.raises(TypeError):
        spread(leg(LastPrice=None), leg())


# _calculate_positiondetail

def book(rows, **acc):
    df = pl.DataFrame(rows, schema={"InstrumentID": pl.String, "Direction": pl.String,
                                    "OpenDate": pl.String, "OpenPrice": pl.Float64,
                                    "LastSettlementPrice": pl.Float64, "Volume": pl.Int64,
                                    "PositionProfitByDate": pl.Float64,
                                    "PositionProfitByTrade": pl.Float64}, orient="row")
    return types.SimpleNamespace(data_lock=threading.RLock(), _PositionDetailData=df,
                                 _AccountDict=dict(acc))


VOL = pl.col("Volume") > 0
TODAY = pl.col("OpenDate") == "20250107"
LONG = pl.col("Direction") == "0"


def calc(s, iid, vm, price, vol=VOL, today=TODAY, buy=LONG):
    vantrel.TraderApi._calculate_positiondetail(s, {"InstrumentID": iid}, vm, price, vol, today, buy)


@pytest.mark.parametrize("direction, opened, settle, volume, by_date, by_trade", [
    ("0", "20250107", 349.0, 2, 20.0, 20.0),
    ("1", "20250107", 349.0, 2, -20.0, -20.0),
    ("0", "20250106", 349.0, 1, 20.0, 10.0),
    ("1", "20250106", 349.0, 1, -20.0, -10.0),
    ("0", "20250106", 349.0, 0, 0.0, 0.0),
])
def test_detail_profits(direction, opened, settle, volume, by_date, by_trade, capsys):
    s = book([("A", direction, opened, 350.0, settle, volume, 9.0, 9.0)])
    calc(s, "A", 10, 351.0)
    row = s._PositionDetailData.to_dicts()[0]
    assert (row["PositionProfitByDate"], row["PositionProfitByTrade"]) == (by_date, by_trade)
    assert (s._AccountDict["PositionProfit"], s._AccountDict["float_profit"]) == (by_date, by_trade)
    out = capsys.readouterr().out.strip()
    assert out.startswith("('_calculate_positiondetail耗时2:',") and out.endswith(
        f", {by_date}, {by_trade})")


def test_rows_move_to_the_end_and_sums_cover_every_instrument():
    s = book([("A", "0", "20250107", 350.0, 350.0, 1, 1.0, 1.0),
              ("B", "0", "20250107", 10.0, 10.0, 1, 100.0, 200.0),
              ("A", "1", "20250107", 350.0, 350.0, 1, 1.0, 1.0),
              ("B", "1", "20250107", 10.0, 10.0, 1, 1000.0, 2000.0),
              (None, "0", "20250107", 1.0, 1.0, 1, 5.0, 5.0)])
    calc(s, "A", 10, 351.0)
    ids = s._PositionDetailData["InstrumentID"].to_list()
    assert ids == ["B", "B", None, "A", "A"]
    assert s._AccountDict["PositionProfit"] == 100.0 + 1000.0 + 5.0 + 10.0 - 10.0
    assert s._AccountDict["float_profit"] == 200.0 + 2000.0 + 5.0 + 10.0 - 10.0


def test_instrument_without_rows_keeps_the_frame():
    s = book([("B", "0", "20250107", 10.0, 10.0, 1, 3.0, 4.0)])
    before = s._PositionDetailData
    calc(s, "A", 10, 351.0)
    assert s._PositionDetailData.equals(before)
    assert (s._AccountDict["PositionProfit"], s._AccountDict["float_profit"]) == (3.0, 4.0)


def test_failures_change_nothing():
    s = book([("A", "0", "20250107", 350.0, 350.0, 1, 1.0, 1.0)], PositionProfit=7.0)
    before = s._PositionDetailData
    with pytest.raises(KeyError):
        vantrel.TraderApi._calculate_positiondetail(s, {}, 10, 351.0, VOL, TODAY, LONG)
    with pytest.raises(Exception):
        calc(s, "A", 10, 351.0, vol=pl.col("NoSuchColumn") > 0)
    assert s._PositionDetailData is before and s._AccountDict == {"PositionProfit": 7.0}
    assert s.data_lock.acquire(blocking=False)
