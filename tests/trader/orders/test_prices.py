"""The decimal tick test and check_price."""
import decimal
import math

import pytest

from entry_kit import NAN


@pytest.mark.parametrize("dividend,divisor,expected", [
    (0.3, 0.1, True),          # the float remainder is not 0, the decimal one is
    (0.3, 0.2, False),
    (-0.4, 0.2, True),
    (5, 0.5, True),
    ("0.3", "0.1", True),
    (3300.2, 0.2, True),
    (3300.3, 0.2, False),
    (1e-05, 1e-05, True),      # exponent forms of str(float)
    (NAN, 0.2, False),
    (2 ** 70, 2, True),        # whole numbers beyond 64 bits
    (2 ** 70 + 1, 2, False),
    (-7, 7, True),
    (1e22, 1e21, True),
    (3300.0, 1, True),
])
def test_decimal_multiple(desk, dividend, divisor, expected):
    assert desk.is_multiple_of_decimal(dividend, divisor) is expected


def test_decimal_multiple_of_many_prices_in_turn(desk):
    # Numbers one after another in either place, each seen again later among others: each is
    # tested as itself.
    pool = [3300.4, 0.2, 0.3, -0.0, 0.30000000000000004, 1.5, 0.1, 3300.3]
    for a in pool:
        for b in pool:
            if b:
                want = decimal.Decimal(str(a)) % decimal.Decimal(str(b)) == 0
                assert desk.is_multiple_of_decimal(a, b) is want, (a, b)


def test_decimal_multiple_of_whole_prices(desk):
    # Whole-number floats, small and up to the largest written without an exponent, against whole
    # and fractional ticks, each in either place: each answer is the decimal one of its texts.
    wholes = [3100.0, -3036.0, 1.0, 7.0, 123456789012345.0, 9999999999999998.0, 1e16, 2.0 ** 53]
    ticks = [1.0, 0.2, 2.0, 5.0, 0.5, 7.0, 3.0]
    for a in wholes:
        for b in ticks:
            for x, y in ((a, b), (b, a)):
                want = decimal.Decimal(str(x)) % decimal.Decimal(str(y)) == 0
                assert desk.is_multiple_of_decimal(x, y) is want, (x, y)


class Quarter(float):
    def __str__(self):
        return "0.25"


def test_decimal_multiple_reads_the_number_s_text(desk):
    # str() of the number is what is tested: a float type with a text of its own is read by it.
    assert desk.is_multiple_of_decimal(Quarter(0.3), 0.25) is True
    assert desk.is_multiple_of_decimal(0.3, Quarter(0.1)) is False


@pytest.mark.parametrize("dividend,divisor", [(1.0, 0), (math.inf, 1.0), ("abc", 1.0),
                                              (True, 1)])
def test_decimal_multiple_raises(desk, dividend, divisor):
    with pytest.raises(decimal.InvalidOperation):
        desk.is_multiple_of_decimal(dividend, divisor)


def quote(**kw):
    q = {"InstrumentID": "rb2505", "LowerLimitPrice": 3036.0, "UpperLimitPrice": 3564.0,
         "BandingLowerPrice": 0.0, "BandingUpperPrice": 0.0, "BidPrice1": 3300.0,
         "AskPrice1": 3301.0}
    q.update(kw)
    return q


@pytest.mark.parametrize("q,price,expected", [
    ({}, 3036.0, True), ({}, 3564, True), ({}, 3565.0, False), ({}, 3300.5, False),
    ({}, "3300", False), ({}, NAN, False),
    ({"BandingLowerPrice": 3200.0, "BandingUpperPrice": 3400.0}, 3400.0, True),
    ({"BandingLowerPrice": 3200.0, "BandingUpperPrice": 3400.0}, 3401.0, False),
    # quote test: two-sided inside the limits, or held at a limit
    ({}, None, True),
    ({"BidPrice1": 3564.0, "AskPrice1": NAN}, None, True),
    ({"BidPrice1": NAN, "AskPrice1": 3036.0}, None, True),
    ({"BidPrice1": 3300.0, "AskPrice1": 3300.0}, None, False),
    ({"BidPrice1": NAN, "AskPrice1": NAN}, None, False),
    ({"UpperLimitPrice": 3000.0, "LowerLimitPrice": 3000.0}, None, False),
    ({"UpperLimitPrice": 3300.0, "LowerLimitPrice": 3300.0, "BidPrice1": 3300.0}, None, True),
])
def test_check_price(desk, q, price, expected):
    assert desk.check_price(quote(**q), price) is expected


def test_check_price_nan_never_tests_the_tick(desk):
    desk._ProductPropertyDict["rb2505"]["PriceTick"] = 0  # a tick test would raise
    assert desk.check_price(quote(), NAN) is False
    with pytest.raises(decimal.InvalidOperation):
        desk.check_price(quote(), 3300.0)
