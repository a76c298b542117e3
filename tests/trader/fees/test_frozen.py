"""Frozen positions, margins and commissions of working orders, and the position margin, over
books filled by hand (no broker: rates are cached in the records or taken with block False)."""
import math

import pytest

from fee_records import commission, margin

ZERO = {"short_frozen_today": 0, "long_frozen_today": 0, "short_frozen_his": 0, "long_frozen_his": 0}


def test_frozen_pos_empty_book_is_four_integer_zeros(books):
    got = books.s.get_frozen_pos("a")
    assert got == ZERO and list(got) == list(ZERO)
    assert all(type(v) is int for v in got.values())
    assert books.s.get_frozen_pos2("a") == ZERO


@pytest.mark.parametrize("arg, order_id, field", [
    ("a", "a", "short_frozen_today"),
    ("a", "SP a&b", "short_frozen_today"),
    ("b", "SP a&b", "long_frozen_today"),
    ("SP a&b", "a", "short_frozen_today"),
    ("SP a&b", "b", "long_frozen_today"),
    ("SP a&b", "SP c&b", "short_frozen_today"),
    ("SP a&b", "SP b&c", "long_frozen_today"),
    ("a", "c", None),
])
def test_frozen_pos_relations_of_a_buy_close(books, arg, order_id, field):
    books.order(order_id, direction="0", offset="1", volume=3)
    want = dict(ZERO)
    if field:
        want[field] = 3
    assert books.s.get_frozen_pos(arg) == want


@pytest.mark.parametrize("status, counts", [("1", True), ("3", True), ("a", True), ("0", False),
                                            ("2", False), ("4", False), ("5", False)])
def test_only_working_closes_count(books, status, counts):
    books.order("a", direction="1", offset="1", volume=2, status=status)
    books.order("a", direction="1", offset="0", volume=7, status=status)  # an open never counts
    assert books.s.get_frozen_pos("a")["long_frozen_today"] == (2 if counts else 0)


def test_shfe_today_and_earlier_split_against_the_frame_form(books):
    books.order("rb", direction="0", offset="3", volume=2, exchange="SHFE")
    books.order("rb", direction="1", offset="4", volume=5, exchange="SHFE")
    books.order("rb", direction="1", offset="1", volume=1, exchange="SHFE", status="1")
    books.order("rb", direction="0", offset="2", volume=4, exchange="SHFE")  # force close
    books.order("rb", direction="2", offset="1", volume=9, exchange="SHFE")  # no direction
    books.mirror()
    assert books.s.get_frozen_pos("rb") == {"short_frozen_today": 6, "long_frozen_today": 0,
                                            "short_frozen_his": 0, "long_frozen_his": 6}
    # The frame form counts close-today only for "3": the force close counts nowhere.
    assert books.s.get_frozen_pos2("rb") == {"short_frozen_today": 2, "long_frozen_today": 0,
                                             "short_frozen_his": 0, "long_frozen_his": 6}


def test_other_exchanges_count_everything_as_today(books):
    books.order("m", direction="1", offset="4", volume=1, exchange="DCE")
    books.order("m", direction="1", offset="1", volume=3, exchange="DCE")
    books.mirror()
    want = {"short_frozen_today": 0, "long_frozen_today": 4, "short_frozen_his": 0,
            "long_frozen_his": 0}
    assert books.s.get_frozen_pos("m") == want
    assert books.s.get_frozen_pos2("m") == want


def test_frame_form_matches_ids_exactly(books):
    books.order("SP a&b", direction="0", offset="1", volume=2)
    books.mirror()
    assert books.s.get_frozen_pos("a")["short_frozen_today"] == 2
    assert books.s.get_frozen_pos2("a") == ZERO


# ---- frozen margin ----

def _margin_books(books, rates, **ins):
    rec = books.add_instrument("rb", exchange="SHFE", **ins)
    rec.update(rates)
    return rec


@pytest.mark.parametrize("rates, direction, want", [
    (margin(0.12, 0.2, 0.0, 0.0), "0", 8400.0),          # 2 × (3500 × 10 × 0.12)
    (margin(0.12, 0.2, 0.0, 0.0), "1", 14000.0),         # short ratios
    (margin(0.0, 0.0, 100.0, 100.0), "0", 200.0),        # a zero ratio is kept
    (margin(math.nan, 0.5, 0.0, 0.0), "0", 7000.0),      # NaN: the record's 0.1
    (margin(math.nan, 0.5, 0.0, 0.0), "1", 8400.0),      # NaN: the record's 0.12
])
def test_frozen_margin_of_futures_orders(books, rates, direction, want):
    _margin_books(books, rates)
    books.order("rb", direction=direction, volume=2, price=3500.0, exchange="SHFE")
    books.order("rb", direction=direction, offset="1", volume=50, price=3500.0, exchange="SHFE")
    got = books.s.get_frozen_margin("rb")
    assert type(got) is float and got == want
    books.mirror()
    assert books.s.get_frozen_margin2("rb") == want


def test_frozen_margin_partial_fill_and_both_sides(books):
    _margin_books(books, margin(0.1, 0.1))
    books.order("rb", direction="0", volume=2, status="1", price=3000.0, exchange="SHFE")
    books.order("rb", direction="1", volume=1, status="a", price=3000.0, exchange="SHFE")
    books.order("rb", direction="1", volume=9, status="0", price=3000.0, exchange="SHFE")
    assert books.s.get_frozen_margin() == 9000.0  # (2 + 1) × 3000 × 10 × 0.1, no offset


def test_frozen_margin_empty_and_uncached(books):
    assert books.s.get_frozen_margin() == 0.0 and type(books.s.get_frozen_margin()) is float
    books.add_instrument("rb", exchange="SHFE")
    books.order("rb", volume=2, price=3500.0, exchange="SHFE")
    assert books.s.get_frozen_margin("rb") == 0.0  # block False, no cached rates: zeros
    assert "LongMarginRatioByMoney" not in books.s._ProductPropertyDict["rb"]


def test_frozen_margin_of_options(books):
    opt = books.add_instrument("m-C-3000", options_type="1", multiple=10)
    opt.update({"FixedMargin": 1000.0, "MiniMargin": 1500.0, "Royalty": 0.0,
                "ExchFixedMargin": 0.0, "ExchMiniMargin": 0.0})
    books.order("m-C-3000", direction="0", volume=2, price=12.5)  # 2 × 125 premium
    books.order("m-C-3000", direction="1", volume=2, price=80.0)  # 2 × (800 + 1000)
    books.order("m-C-3000", direction="1", volume=1, price=30.0)  # 1 × max(300 + 1000, 1500)
    assert books.s.get_frozen_margin() == 250.0 + 3600.0 + 1500.0
    books.mirror()
    assert books.s.get_frozen_margin2() == 250.0 + 3600.0 + 1500.0


def test_option_premium_and_seller_margin(books):
    opt = books.add_instrument("m-P-3000", options_type=2, multiple=10)
    assert books.s.get_option_royalty("m-P-3000", 12.5) == 125.0
    # No rates and block False: the margin is the premium.
    assert books.s.get_option_magin("m-P-3000", 12.5, block=False) == 125.0
    opt.update({"FixedMargin": 1000.0, "MiniMargin": 1500.0, "Royalty": 0.0,
                "ExchFixedMargin": 0.0, "ExchMiniMargin": 0.0})
    assert books.s.get_option_magin("m-P-3000", 50.0) == 1500.0  # 500 + 1000 == 1500
    assert books.s.get_option_magin("m-P-3000", 80.0) == 1800.0
    with pytest.raises(KeyError):
        books.s.get_option_royalty("nope", 1.0)


def _combination(books, quotes_in_book=True, held_legs=()):
    books.add_instrument("a1", multiple=10).update(margin(0.05, 0.06))
    books.add_instrument("a5", multiple=20).update(margin(0.2, 0.2))
    books.add_instrument("SP a1&a5", multiple=1, ProductClass="3")
    q = books.s._Quote
    q["a1"] = {"Volume": 10, "LastPrice": 3000.0, "PreSettlementPrice": 2990.0}
    q["a5"] = {"Volume": 0, "LastPrice": math.nan, "PreSettlementPrice": 3100.0}
    if quotes_in_book:
        q["SP a1&a5"] = {"Volume": 0}
    for n, (money, volume) in enumerate(held_legs):
        books.s._PositionCombineDetailDict[str(n)] = {"CombInstrumentID": "SP a1&a5",
                                                      "MarginRateByMoney": money,
                                                      "MarginRateByVolume": volume}


def test_combination_margin_on_the_larger_leg(books):
    _combination(books)
    books.order("SP a1&a5", direction="1", volume=2, price=-100.0)
    # price 3100 (leg 2 not traded: pre-settlement), multiplier of leg 1, leg 1's short ratio
    assert books.s.get_frozen_margin() == 2 * (3100.0 * 10 * 0.06)


def test_combination_margin_from_held_legs(books):
    _combination(books, held_legs=[(0.07, 0.0), (math.nan, 3.0), (0.09, 1.0)])
    books.order("SP a1&a5", direction="0", volume=1, price=-100.0)
    assert books.s.get_frozen_margin() == 1 * (3100.0 * 10 * 0.09 + 3.0)


def test_combination_margin_without_leg_snapshot_is_left_out_and_logged(books, capsys):
    _combination(books, quotes_in_book=False)
    del books.s._Quote["a1"]
    books.s._UnsubQuote.add("a5")
    books.s.get_quote = lambda i: None  # the snapshot query failed
    books.order("SP a1&a5", direction="0", volume=1, price=-100.0)
    books.add_instrument("rb", exchange="SHFE").update(margin(0.1, 0.1))
    books.order("rb", direction="0", volume=1, price=3000.0, exchange="SHFE")
    assert books.s.get_frozen_margin() == 3000.0
    assert "SP a1&a5" in capsys.readouterr().out


def test_position_margin(books):
    assert books.s.get_pos_margin() == 0 and type(books.s.get_pos_margin()) is int
    books.s._PositionDict.update({"rb20": {"UseMargin": 1000.0}, "rb30": {"UseMargin": 2500.5}})
    assert books.s.get_pos_margin() == 3500.5


# ---- frozen commission ----

@pytest.mark.parametrize("offset, exchange, want", [
    ("0", "SHFE", 2 * (3500.0 * 10 * 0.0003 + 0.5)),
    ("3", "SHFE", 2 * (3500.0 * 10 * 0.0001 + 3.0)),
    ("1", "SHFE", 2 * (3500.0 * 10 * 0.0002 + 1.0)),
    ("4", "INE", 2 * (3500.0 * 10 * 0.0002 + 1.0)),
    ("1", "DCE", 2 * (3500.0 * 10 * 0.0002 + 3.0)),  # larger of each ratio
    ("3", "DCE", 2 * (3500.0 * 10 * 0.0002 + 3.0)),
])
def test_frozen_commission_exchange_table(books, offset, exchange, want):
    books.add_instrument("x", exchange=exchange).update(commission(0.0003, 0.5, 0.0002, 1.0, 0.0001, 3.0))
    books.order("x", offset=offset, volume=2, price=3500.0, exchange=exchange)
    books.order("x", offset=offset, volume=2, price=3500.0, exchange=exchange, status="5")
    assert books.s.get_frozen_commission("x") == want
    books.mirror()
    assert books.s.get_frozen_commission2("x") == want


def test_frozen_commission_each_instrument_at_its_own_rates(books):
    books.add_instrument("rb", exchange="SHFE").update(commission(open_m=0.0001))
    books.add_instrument("m", exchange="DCE", multiple=5).update(commission(open_v=1.5))
    books.order("rb", volume=2, price=3500.0, exchange="SHFE")
    books.order("m", volume=3, price=0.0)
    assert books.s.get_frozen_commission() == 7.0 + 4.5
    books.mirror()
    assert books.s.get_frozen_commission2() == 7.0 + 4.5
    assert books.s.get_frozen_commission("none") == 0.0


def test_frozen_commission_of_a_combination_per_leg(books):
    _combination(books)
    books.s._ProductPropertyDict["a1"].update(commission(open_m=0.0001, open_v=1.0))
    books.s._ProductPropertyDict["a5"].update(commission(open_v=2.0))
    books.order("SP a1&a5", direction="0", volume=2, price=-100.0)
    # leg 1: 2 × (3000 × 10 × 0.0001 + 1); leg 2: 2 × (3100 × 20 × 0 + 2); never the negative spread
    assert books.s.get_frozen_commission() == 2 * (3000.0 * 10 * 0.0001 + 1.0) + 2 * (3100.0 * 20 * 0.0 + 2.0)


def test_frozen_commission_uncached_is_zero_without_query(books):
    books.add_instrument("rb", exchange="SHFE")
    books.order("rb", volume=2, price=3500.0, exchange="SHFE")
    assert books.s.get_frozen_commission() == 0.0
    assert "OpenRatioByMoney" not in books.s._ProductPropertyDict["rb"]
    assert books.s._sendReqQryqueue.empty()


# ---- a spread whose quotes are incomplete ----

def test_spread_with_a_leg_gone_from_the_quote_book_is_left_out_and_logged(books, capsys):
    # The owner unsubscribed leg 2 while the spread order works: the spread's own quote stays.
    _combination(books)
    del books.s._Quote["a5"]
    books.order("SP a1&a5", direction="0", volume=1, price=-100.0)
    books.add_instrument("rb", exchange="SHFE").update(margin(0.1, 0.1))
    books.order("rb", direction="0", volume=1, price=3000.0, exchange="SHFE")
    for block in (False, True):
        assert books.s.get_frozen_margin(block=block) == 3000.0
    assert "组合合约SP a1&a5腿行情快照不可用" in capsys.readouterr().out


def test_frozen_commission_without_block_sends_nothing(books, capsys):
    _combination(books, quotes_in_book=False)
    del books.s._Quote["a1"], books.s._Quote["a5"]
    asked = []
    books.s.get_quote = lambda i: asked.append(i["InstrumentID"])  # a snapshot query per call
    books.s._ProductPropertyDict["a1"].update(commission(open_m=0.0001, open_v=1.0))
    books.s._ProductPropertyDict["a5"].update(commission(open_v=2.0))
    books.order("SP a1&a5", direction="0", volume=2, price=-100.0)
    # No leg price at hand: each leg is charged by volume only, and nothing is asked of the broker.
    assert books.s.get_frozen_commission() == 2 * 1.0 + 2 * 2.0
    assert asked == [] and books.s._sendReqQryqueue.empty()
    assert "合约a1无可用价格" in capsys.readouterr().out
    books.s.get_frozen_commission(block=True)
    assert asked == ["a1", "a5"]
