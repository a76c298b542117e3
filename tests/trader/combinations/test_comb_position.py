"""The position of a two-leg combination from its legs' lots, and its public query."""
import glob
import math

import pytest

from comb_kit import (CALL_SPREAD, COMMISSION, CZCE_SPREAD, DCE_SPREAD, EARLIER, FROZEN, MARGIN,
                      NO_MARGIN, OPTION_COMMISSION, POSITION_KEYS, TODAY, fill, lot, quote, same)

NAN = math.nan


def log_of(s):
    return "".join(open(p, encoding="utf-8").read() for p in glob.glob(s._logfile + "/*.txt"))


def worked_example(s):
    # first leg long 2 at 100 and 3 at 101, second leg short 4 at 90; a short lot of the first
    # leg without a matching long lot of the second leaves the short side empty
    fill(s, lot("m2505", "0", 2, 100.0), lot("m2505", "0", 3, 101.0, EARLIER),
         lot("m2509", "1", 4, 90.0, EARLIER), lot("m2505", "1", 6, 99.0))
    s._Quote["m2505"] = quote("m2505", 105.0, 106.0)
    s._Quote["m2509"] = quote("m2509", 92.0, 93.0)


@pytest.mark.parametrize("best_price, open_price, float_profit", [
    (True, 10.5, 60.0),      # 2x100 + 2x101 = 402, less 4x90 = 360, over 4; (105-93-10.5)x4x10
    (False, 10.75, 50.0),    # 3x101 + 1x100 = 403; (105-93-10.75)x4x10
])
def test_worked_example(comb, best_price, open_price, float_profit):
    worked_example(comb)
    r = comb._get__comb_position(DCE_SPREAD, best_price)
    assert list(r) == POSITION_KEYS
    expected = {
        "pos_long": 4, "pos_long_today": 0, "pos_long_his": 4, "open_price_long": open_price,
        "position_price_long": open_price, "float_profit_long": float_profit,
        "pos_short": 0, "pos_short_today": 0, "pos_short_his": 0, "open_price_short": NAN,
        "position_price_short": NAN, "float_profit_short": NAN,
        "position_profit_long": NAN, "position_profit_short": NAN,
        "margin": 0.0, "exch_margin": 0.0, "margin_long": 0.0, "margin_short": 0.0,
        "margin_rate_long": 0.07, "margin_rate_short": 0.08, "margin_volume_long": 0.0,
        "margin_volume_short": 0.0, "instrument_id": DCE_SPREAD, "exchange_id": "DCE",
        "InstrumentID": DCE_SPREAD, "ExchangeID": "DCE", "ins_class": "COMB", "strike_price": NAN,
        **FROZEN, **COMMISSION}
    for k, v in expected.items():
        assert same(r[k], v), k
    # rates of both legs, the first leg's kept; the legs' quotes tested for the long side only
    assert comb.calls_of("get_symbol_marginrate") == [("get_symbol_marginrate", "m2505", True),
                                                      ("get_symbol_marginrate", "m2509", True)]
    assert comb.calls_of("check_price") == [("check_price", "m2505"), ("check_price", "m2509")]
    assert comb.calls_of("get_frozen_pos") == [("get_frozen_pos", DCE_SPREAD)]


def test_today_is_the_smaller_of_the_legs_today_volumes(comb):
    fill(comb, lot("m2505", "0", 3, 100.0, TODAY), lot("m2505", "0", 2, 100.0, EARLIER),
         lot("m2509", "1", 5, 90.0, EARLIER))
    r = comb._get__comb_position(DCE_SPREAD)
    assert (r["pos_long"], r["pos_long_today"], r["pos_long_his"]) == (5, 0, 5)


def test_short_side_and_its_valuation(comb):
    # short 1 at 50 (today) and 2 at 52 of the first leg against long 3 at 40 of the second
    fill(comb, lot("SR505", "1", 1, 50.0), lot("SR505", "1", 2, 52.0, EARLIER),
         lot("SR509", "0", 3, 40.0))
    comb._Quote["SR505"] = quote("SR505", 58.0, 59.0)
    comb._Quote["SR509"] = quote("SR509", 49.0, 50.0)
    r = comb._get__comb_position(CZCE_SPREAD)
    assert (r["pos_short"], r["pos_short_today"], r["pos_short_his"]) == (3, 1, 2)
    # (50 + 104 - 120) / 3
    assert r["open_price_short"] == r["position_price_short"] == 34 / 3
    # (34/3 - (59 - 49)) x 3 x 10
    assert r["float_profit_short"] == (34 / 3 - (59.0 - 49.0)) * 3 * 10
    assert r["pos_long"] == 0 and math.isnan(r["float_profit_long"])


@pytest.mark.parametrize("spread, first, second, counted", [
    # DCE and GFEX count the remaining volume of TimeFirstVolume: a lot with 0 there is ignored
    (DCE_SPREAD, lot("m2505", "0", 3, 100.0, first_volume=0), lot("m2509", "1", 3, 90.0), 0),
    (DCE_SPREAD, lot("m2505", "0", 0, 100.0, first_volume=2), lot("m2509", "1", 3, 90.0), 2),
    # elsewhere only Volume counts
    (CZCE_SPREAD, lot("SR505", "0", 3, 100.0, first_volume=0), lot("SR509", "1", 3, 90.0), 3),
    (CZCE_SPREAD, lot("SR505", "0", 0, 100.0, first_volume=2), lot("SR509", "1", 3, 90.0), 0),
])
def test_volume_field_per_exchange(comb, spread, first, second, counted):
    fill(comb, first, second)
    assert comb._get__comb_position(spread)["pos_long"] == counted


@pytest.mark.parametrize("lots", [
    [],                                                       # empty book
    [lot("m2505", "0", 2, 100.0)],                            # second leg has no lot
    [lot("m2509", "1", 2, 100.0), lot("rb2505", "0", 1, 1.0)],  # first leg has no lot
])
def test_without_lots_of_both_legs_the_position_is_flat(comb, lots):
    fill(comb, *lots)
    r = comb._get__comb_position(DCE_SPREAD)
    for k in ("pos_long", "pos_long_today", "pos_long_his", "pos_short", "pos_short_today",
              "pos_short_his"):
        assert same(r[k], 0), k
    for k in ("open_price_long", "position_price_long", "open_price_short", "position_price_short",
              "float_profit_long", "float_profit_short", "position_profit_long",
              "position_profit_short"):
        assert same(r[k], NAN), k
    assert [r[k] for k in FROZEN] == list(FROZEN.values())
    assert len(comb.calls_of("get_symbol_commission")) == 2  # rates are still fetched


def test_missing_leg_quote_fails_the_quote_test(comb):
    worked_example(comb)
    del comb._Quote["m2509"]
    r = comb._get__comb_position(DCE_SPREAD)
    assert r["open_price_long"] == 10.5 and math.isnan(r["float_profit_long"])
    assert comb.calls_of("check_price") == [("check_price", "m2505")]


def test_failed_first_quote_test_skips_the_second(comb):
    worked_example(comb)
    comb._Quote["m2505"]["usable"] = False
    r = comb._get__comb_position(DCE_SPREAD)
    assert math.isnan(r["float_profit_long"])
    assert comb.calls_of("check_price") == [("check_price", "m2505")]


def test_multiplier_of_the_second_leg_when_the_first_is_zero(comb):
    worked_example(comb)
    comb._ProductPropertyDict["m2505"]["VolumeMultiple"] = 0
    comb._ProductPropertyDict["m2509"]["VolumeMultiple"] = 5
    assert comb._get__comb_position(DCE_SPREAD)["float_profit_long"] == (105 - 93 - 10.5) * 4 * 5


def test_margin_ratios_without_money_or_volume_rates(comb):
    type(comb).margin = NO_MARGIN
    try:
        r = comb._get__comb_position(DCE_SPREAD)
    finally:
        type(comb).margin = MARGIN
    assert (r["margin_rate_long"], r["margin_rate_short"]) == (0.5, 0.6)
    assert same(r["margin_volume_long"], 0.0) and same(r["margin_volume_short"], 0.0)


@pytest.mark.parametrize("own_quote, input_price", [(None, 3000.0), (12.5, 12.5)])
def test_option_class_combination(comb, own_quote, input_price):
    if own_quote is not None:
        comb._Quote[CALL_SPREAD] = quote(CALL_SPREAD, 12.0, 13.0, LastPrice=own_quote)
    r = comb._get__comb_position(CALL_SPREAD, block=False)
    assert list(r) == POSITION_KEYS + ["StrikeRatioByMoney", "StrikeRatioByVolume"]
    assert (r["ins_class"], r["strike_price"]) == ("CALL", 3000.0)
    assert {k: r[k] for k in OPTION_COMMISSION} == OPTION_COMMISSION
    assert comb.calls_of("get_option_marginrate") == [
        ("get_option_marginrate", CALL_SPREAD, input_price, False)]
    assert comb.calls_of("get_option_commission") == [
        ("get_option_commission", CALL_SPREAD, False)]
    assert comb.calls_of("get_symbol_marginrate") == []


# The public query ----------------------------------------------------------------------------------

def test_query_subscribes_fetches_leg_rates_then_computes(comb):
    worked_example(comb)
    r = comb.get_comb_position(DCE_SPREAD, True, False)
    assert r["open_price_long"] == 10.5
    assert comb._Subscribequeue.get_nowait() == {"Subscribe": [DCE_SPREAD, "m2505", "m2509"]}
    assert comb._Subscribequeue.empty()
    rates = [c for c in comb.calls if c[0].startswith("get_symbol")]
    assert rates[:4] == [("get_symbol_marginrate", "m2505", False),
                         ("get_symbol_commission", "m2505", False),
                         ("get_symbol_marginrate", "m2509", False),
                         ("get_symbol_commission", "m2509", False)]
    comb.get_comb_position(DCE_SPREAD)
    assert comb._Subscribequeue.get_nowait() == {"Subscribe": [DCE_SPREAD, "m2505", "m2509"]}


def test_query_without_a_subscription_channel(comb):
    comb._Subscribequeue = None
    worked_example(comb)
    assert comb.get_comb_position(DCE_SPREAD)["pos_long"] == 4


@pytest.mark.parametrize("iid, logged", [
    ("", False), ("rb2505", True), ("SP x&y", True), ("m2505&m2509", True)])
def test_query_refuses_what_is_no_combination(comb, iid, logged):
    assert comb.get_comb_position(iid) == {}
    assert (f" -不支持的合约持仓{iid}\n" in log_of(comb)) is logged
    assert comb._Subscribequeue.empty() and not comb.__dict__.get("calls")
