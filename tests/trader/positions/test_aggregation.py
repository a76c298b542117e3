"""Position records of single instruments and combinations from the books, against numbers
worked out by hand."""
import math

import pytest

from position_kit import (EARLIER, POSITION_KEYS, add_details, detail, hold_combination,
                          is_nan, leg, quote)


def test_long_lots_of_today_and_earlier_on_shfe(book):
    book.commissions = {"rb2505": {"OpenRatioByMoney": 0.0001}}
    book.frozen = {"rb2505": {"long_frozen_his": 1}}
    add_details(book, detail("rb2505", "0", 2, 100.0, margin=20.0, exch_margin=18.0, trade_id="1"),
                detail("rb2505", "0", 3, 90.0, open_date=EARLIER, settle=95.0, margin=30.0,
                       exch_margin=27.0, trade_id="2"))
    book._Quote["rb2505"] = quote(98.0, 90.0, 110.0, pre_settle=95.0)
    p = book._get_position("rb2505")
    assert list(p) == POSITION_KEYS
    assert (p["pos_long"], p["pos_long_today"], p["pos_long_his"]) == (5, 2, 3)
    assert all(type(p[k]) is int for k in ("pos_long", "pos_long_today", "pos_short",
                                            "long_frozen_his"))
    assert (p["open_price_long"], p["position_price_long"]) == (94.0, 97.0)
    assert (p["position_profit_long"], p["float_profit_long"]) == (50.0, 200.0)
    assert (p["margin"], p["exch_margin"], p["margin_long"], p["margin_short"]) == \
        (50.0, 45.0, 50.0, 0.0)
    assert (p["pos_short"], p["pos_short_today"], p["pos_short_his"]) == (0, 0, 0)
    assert all(is_nan(p[k]) for k in ("open_price_short", "position_price_short",
                                      "position_profit_short", "float_profit_short"))
    assert p["long_frozen_his"] == 1 and p["OpenRatioByMoney"] == 0.0001
    assert (p["instrument_id"], p["InstrumentID"], p["exchange_id"], p["ExchangeID"]) == \
        ("rb2505", "rb2505", "SHFE", "SHFE")
    assert p["ins_class"] == "FUTURE" and is_nan(p["strike_price"])


def test_earlier_short_lots(book):
    add_details(book, detail("rb2505", "1", 4, 110.0, open_date=EARLIER, settle=105.0))
    book._Quote["rb2505"] = quote(100.0)
    p = book._get_position("rb2505")
    assert (p["pos_short"], p["pos_short_his"]) == (4, 4)
    assert (p["position_profit_short"], p["float_profit_short"]) == (200.0, 400.0)
    assert is_nan(p["float_profit_long"])


@pytest.mark.parametrize("exchange_id, iid, counted", [
    ("DCE", "m2505", 3), ("GFEX", "si2505", 3), ("SHFE", "rb2505", 5), ("INE", "sc2503", 5),
    ("CZCE", "SR505", 5), ("CFFEX", "IF2503", 5)])
def test_volume_field_follows_the_exchange(book, exchange_id, iid, counted):
    add_details(book, detail(iid, "0", 5, 100.0, TimeFirstVolume=3))
    p = book._get_position(iid)
    assert p["ExchangeID"] == exchange_id
    assert p["pos_long"] == counted == p["pos_long_today"]


def test_lots_without_volume_count_nothing_but_give_the_settlement(book):
    add_details(book, detail("rb2505", "0", 0, 80.0, settle=77.0, margin=99.0, trade_id="0"),
                detail("rb2505", "0", 1, 100.0, open_date=EARLIER, settle=90.0, margin=10.0,
                       trade_id="1"))
    p = book._get_position("rb2505")  # no quote: marked at the first detail's settlement
    assert (p["pos_long"], p["margin"], p["margin_long"]) == (1, 10.0, 10.0)
    assert p["position_profit_long"] == (77.0 - 90.0) * 1 * 10
    assert p["float_profit_long"] == (77.0 - 100.0) * 1 * 10


@pytest.mark.parametrize("q, mark", [
    (quote(105.0, 90.0, 110.0, pre_settle=101.0), 105.0),
    (quote(110.0, 90.0, 110.0, pre_settle=101.0), 110.0),   # a limit price is used as it is
    (quote(90.0, 90.0, 110.0, pre_settle=101.0), 90.0),
    (quote(111.0, 90.0, 110.0, pre_settle=101.0), 101.0),   # beyond the limit: settlement
    (quote(math.nan, 90.0, 110.0, pre_settle=101.0), 101.0),
])
def test_mark_price_falls_back_to_the_settlement(book, q, mark):
    add_details(book, detail("rb2505", "0", 2, 100.0))
    book._Quote["rb2505"] = q
    assert book._get_position("rb2505")["float_profit_long"] == (mark - 100.0) * 2 * 10


def test_zero_multiplier(book):
    book._ProductPropertyDict["rb2505"]["VolumeMultiple"] = 0
    add_details(book, detail("rb2505", "0", 2, 100.0))
    book._Quote["rb2505"] = quote(105.0)
    assert book._get_position("rb2505")["float_profit_long"] == 0.0
    p3 = book._get_position3("rb2505")
    assert is_nan(p3["float_profit_long"]) and is_nan(p3["position_profit_long"])
    assert p3["pos_long"] == 2


@pytest.mark.parametrize("iid, cls", [("m2505-C-3000", "CALL"), ("m2505-P-3000", "PUT")])
def test_option_record(book, iid, cls):
    book.commissions = {iid: {"OpenRatioByVolume": 0.6, "StrikeRatioByVolume": 1.0}}
    add_details(book, detail(iid, "0", 2, 48.5))
    p = book._get_position(iid, block=False)
    assert list(p) == POSITION_KEYS + ["StrikeRatioByMoney", "StrikeRatioByVolume"]
    assert (p["ins_class"], p["strike_price"]) == (cls, 3000.0)
    assert (p["margin_rate_long"], p["margin_rate_short"]) == (0, 0)
    assert (p["margin_volume_long"], p["margin_volume_short"]) == (0, 0)
    assert p["OpenRatioByVolume"] == 0.6 and p["StrikeRatioByVolume"] == 1.0
    # no quote: the option margin is asked at the strike price, without blocking
    assert ("get_option_marginrate", iid, 3000.0, False) in book.fee_calls
    book._Quote[iid] = quote(50.0)
    book._get_position(iid)
    assert ("get_option_marginrate", iid, 50.0, True) in book.fee_calls


def test_empty_detail_book_gives_start_values_after_the_rates(book):
    book.margin_rates = {"rb2505": {"LongMarginRatioByMoney": 0.07, "ShortMarginRatioByMoney": 0.08}}
    p = book._get_position("rb2505")
    assert [c[0] for c in book.fee_calls] == ["get_symbol_marginrate", "get_symbol_commission",
                                              "get_frozen_pos"]
    assert (p["pos_long"], p["pos_short"], p["margin"]) == (0, 0, 0.0)
    assert type(p["margin"]) is float and is_nan(p["open_price_long"])
    assert (p["margin_rate_long"], p["margin_rate_short"]) == (0.07, 0.08)


def test_margin_rates_fall_back_to_the_instruments_ratios(book):
    # only the long ratios decide: short broker rates alone do not count
    book.margin_rates = {"rb2505": {"ShortMarginRatioByMoney": 0.5, "ShortMarginRatioByVolume": 9}}
    p = book._get_position("rb2505")
    assert (p["margin_rate_long"], p["margin_rate_short"]) == (0.1, 0.12)
    assert (p["margin_volume_long"], p["margin_volume_short"]) == (0.0, 0.0)
    assert type(p["margin_volume_long"]) is float


COMB = "SP m2505&m2509"


def long_spread(book, open_date="20250107", legs=("0", "1"), prices=((520.0, 515.0), (500.0, 505.0))):
    hold_combination(book, COMB, [leg(COMB, "m2505", 0, legs[0], 2, open_date=open_date, margin=100.0,
                                      exch_margin=90.0),
                                  leg(COMB, "m2509", 1, legs[1], 2, open_date=open_date, margin=80.0,
                                      exch_margin=70.0)], prices)


def test_long_spread_of_today(book):
    long_spread(book)
    book._Quote["m2505"] = quote(530.0, bid=525.0, ask=526.0)
    book._Quote["m2509"] = quote(502.0, bid=501.0, ask=503.0)
    p = book._get_position(COMB)
    assert list(p) == POSITION_KEYS
    assert (p["ins_class"], p["ExchangeID"], p["InstrumentID"]) == ("COMB", "DCE", COMB)
    assert (p["pos_long"], p["pos_long_today"], p["pos_long_his"]) == (2, 2, 0)
    assert (p["open_price_long"], p["position_price_long"]) == (20.0, 20.0)
    assert (p["margin"], p["exch_margin"], p["margin_long"]) == (180.0, 160.0, 180.0)
    # valued at the spread's bid: 525 - 503
    assert p["float_profit_long"] == (22.0 - 20.0) * 2 * 10
    assert p["pos_short"] == 0 and is_nan(p["float_profit_short"])
    assert [c[1] for c in book.fee_calls if c[0].startswith("get_symbol")] == \
        ["m2505", "m2505", "m2509", "m2509"]


def test_earlier_spread_carries_at_settlement_and_a_leg_without_quote(book):
    long_spread(book, open_date="20250106")
    book._Quote["m2505"] = quote(530.0)
    p = book._get_position(COMB)
    assert (p["pos_long_today"], p["pos_long_his"]) == (0, 2)
    assert (p["open_price_long"], p["position_price_long"]) == (20.0, 10.0)
    assert is_nan(p["float_profit_long"]) and is_nan(p["position_profit_long"])


def test_sold_spread_counts_short_and_multiplier_of_second_leg(book):
    book._ProductPropertyDict["m2505"]["VolumeMultiple"] = 0
    book._ProductPropertyDict["m2509"]["VolumeMultiple"] = 20
    long_spread(book, legs=("1", "0"))
    book._Quote["m2505"] = quote(530.0, bid=525.0, ask=526.0)
    book._Quote["m2509"] = quote(502.0, bid=501.0, ask=503.0)
    p = book._get_position(COMB)
    assert (p["pos_long"], p["pos_short"], p["margin_short"]) == (0, 2, 180.0)
    assert p["open_price_short"] == 20.0
    assert p["float_profit_short"] == (20.0 - 25.0) * 2 * 20   # ask 526 - 501


def test_combination_outside_the_table(book):
    del book._ProductPropertyDict[COMB]
    long_spread(book)
    p = book._get_position(COMB)
    assert (p["pos_long"], p["margin"]) == (2, 180.0)
    assert is_nan(p["open_price_long"]) and is_nan(p["float_profit_long"])


def test_combination_summary_fallback(book):
    del book._ProductPropertyDict[COMB]
    add_details(book, detail("rb2505", "0", 1, 1.0))  # a non-empty detail book
    book._PositionDict.update({
        COMB + "21": {"InstrumentID": COMB, "PosiDirection": "2", "Position": 3, "UseMargin": 300.0,
                      "ExchangeMargin": 250.0},
        COMB + "31": {"InstrumentID": COMB, "PosiDirection": "3", "Position": 1, "UseMargin": 100.0,
                      "ExchangeMargin": 90.0},
        COMB + "91": {"InstrumentID": COMB, "PosiDirection": "9", "Position": 7, "UseMargin": 1.0,
                      "ExchangeMargin": 10.0}})
    p = book._get_position(COMB)
    assert (p["pos_long"], p["pos_short"], p["pos_long_today"]) == (3, 1, 0)
    assert (p["margin_long"], p["margin_short"], p["margin"], p["exch_margin"]) == \
        (300.0, 100.0, 400.0, 350.0)
    # an instrument of the table without leg records keeps the start values
    book._ProductPropertyDict[COMB] = {"InstrumentID": COMB}
    assert book._get_position(COMB)["pos_long"] == 0


def test_half_combination_gives_its_margin_and_no_error(book):
    long_spread(book)
    hold_combination(book, COMB, [leg(COMB, "m2509", 1, "1", 3, com_trade_id="2", margin=30.0)],
                     [(480.0, 480.0)])
    p = book._get_position(COMB)
    assert (p["pos_long"], p["open_price_long"]) == (2, 20.0)
    assert p["margin"] == 210.0 and p["margin_long"] == 180.0
