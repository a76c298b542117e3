"""The two further position records: over the position-detail DataFrame and by separate sums."""
import math

import polars as pl
import pytest

from position_kit import (EARLIER, POSITION_KEYS, TRADING_DAY, add_details, detail,
                          hold_combination, is_nan, leg, quote)

FRAME_KEYS = POSITION_KEYS[:5] + POSITION_KEYS[7:12] + POSITION_KEYS[14:28] + \
    ["ins_class", "strike_price"]


def mirror(book):
    book._PositionDetailData = pl.DataFrame(list(book._PositionDetailDict.values()))


def worked_example(book):
    add_details(book, detail("rb2505", "0", 2, 100.0, margin=20.0, exch_margin=2.0, trade_id="1"),
                detail("rb2505", "0", 3, 80.0, open_date=EARLIER, settle=90.0, margin=30.0,
                       exch_margin=3.0, trade_id="2"),
                detail("rb2505", "0", 0, 70.0, open_date=EARLIER, settle=90.0, margin=5.0,
                       exch_margin=0.5, trade_id="3"),
                detail("rb2505", "1", 0, 50.0, margin=4.0, exch_margin=0.4, trade_id="4"))
    book._Quote["rb2505"] = quote(96.0, 0.0, 1e9)


@pytest.mark.parametrize("method", ["_get_position2", "_get_position3"])
def test_worked_long_example(book, method):
    worked_example(book)
    mirror(book)
    p = getattr(book, method)("rb2505")
    assert (p["pos_long"], p["pos_long_today"], p["pos_long_his"]) == (5, 2, 3)
    assert (p["open_price_long"], p["position_price_long"]) == (88.0, 94.0)
    assert (p["position_profit_long"], p["float_profit_long"]) == (100.0, 400.0)
    # rows without volume still add their margins; the flat short side keeps 0.0
    assert (p["margin"], p["margin_long"], p["margin_short"]) == (59.0, 55.0, 0.0)
    assert p["exch_margin"] == pytest.approx(5.9)
    assert p["pos_short"] == 0 and is_nan(p["open_price_short"])


def test_frame_record_layout_and_fallbacks(book):
    add_details(book, detail("rb2505", "1", 1, 50.0, open_date=EARLIER, settle=51.0))
    mirror(book)
    p = book._get_position2("rb2505")
    assert list(p) == FRAME_KEYS + ["short_frozen_today", "long_frozen_today", "short_frozen_his",
                                    "long_frozen_his"] + POSITION_KEYS[32:]
    # no quote: marked at the first row's settlement
    assert p["float_profit_short"] == (50.0 - 51.0) * 1 * 10
    book._Quote["rb2505"] = quote(math.nan)
    assert is_nan(book._get_position2("rb2505")["float_profit_short"])
    book._Quote["rb2505"] = quote(52.0, 0.0, 51.0)  # beyond the limit: used all the same
    assert book._get_position2("rb2505")["position_profit_short"] == (51.0 - 52.0) * 10


def test_frame_record_on_an_empty_mirror_and_nan_rate(book):
    book.margin_rates = {"rb2505": {"LongMarginRatioByMoney": math.nan, "ShortMarginRatioByMoney": 1}}
    p = book._get_position2("rb2505")
    assert (p["pos_long"], p["margin"], p["margin_rate_long"], p["margin_rate_short"]) == \
        (0, 0.0, 0.1, 0.12)
    book.margin_rates = {"rb2505": {}}
    assert book._get_position2("rb2505")["margin_rate_long"] == 0   # a zero rate stands


def test_frame_record_with_text_and_integer_dates(book, capsys):
    add_details(book, detail("rb2505", "0", 2, 100.0, settle=90.0))
    book._PositionDetailData = pl.DataFrame(list(book._PositionDetailDict.values())).with_columns(
        pl.col("OpenDate").cast(pl.Int64))
    assert book._get_position2("rb2505")["pos_long_today"] == 2
    book.TradingDay = "today"   # no cast: every row counts as earlier
    p = book._get_position2("rb2505")
    assert (p["pos_long_today"], p["position_price_long"]) == (0, 90.0)
    assert "无法转换为" in capsys.readouterr().out


COMB = "SP m2505&m2509"


def test_sums_of_a_spread(book):
    book._ProductPropertyDict["m2505"]["VolumeMultiple"] = 0   # first leg's multiplier: NaN
    hold_combination(book, COMB, [leg(COMB, "m2505", 0, "0", 2, margin=10.0),
                                  leg(COMB, "m2509", 1, "1", 2, margin=7.0)],
                     [(3500.0, 3490.0), (3400.0, 3410.0)])
    p = book._get_position3(COMB)
    assert list(p) == POSITION_KEYS
    assert (p["ins_class"], p["exchange_id"]) == ("FUTURE", "DCE")
    assert (p["pos_long"], p["open_price_long"], p["position_price_long"]) == (2, 100.0, 100.0)
    assert (p["margin"], p["margin_long"]) == (17.0, 17.0)
    assert is_nan(p["float_profit_long"])
    book._ProductPropertyDict["m2505"]["VolumeMultiple"] = 10
    book._Quote.update({"m2505": quote(3510.0, bid=3505.0), "m2509": quote(3400.0, ask=3401.0)})
    assert book._get_position3(COMB)["float_profit_long"] == (104.0 - 100.0) * 2 * 10
    del book._ProductPropertyDict[COMB]
    p = book._get_position3(COMB)
    assert p["pos_long"] == 2 and is_nan(p["open_price_long"])


def test_sums_refuse_three_legs(book):
    with pytest.raises(ValueError):
        book._get_position3("SP a&b&c")
