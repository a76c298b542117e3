"""Ordering of trades, lots and combination legs, and the commission of the day's trades in its
dict and DataFrame forms."""
import pytest

from fee_records import commission

# Close pair 1 per contract, close-today pair 10 per contract, open pair 100 per contract.
FLAT = commission(open_v=100.0, close_v=1.0, today_v=10.0)


def test_ordering_of_trades(books):
    rows = [
        {"TradeDate": "20250107", "TradeTime": "09:00:01", "TradeID": "10", "n": 0},
        {"TradeDate": "20250107", "TradeTime": "09:00:01", "TradeID": "9", "n": 1},
        {"TradeDate": "20250107", "TradeTime": "", "TradeID": "        50", "n": 2},
        {"TradeDate": "20250106", "TradeTime": "21:00:00", "TradeID": "    99", "n": 3},
        {"TradeDate": "20250107", "TradeTime": "09:00:01", "TradeID": "  9", "n": 4},
    ]
    before = [dict(r) for r in rows]
    got = books.s.sort_by_datetime_and_tradeid(rows, "trade")
    assert [r["n"] for r in got] == [3, 2, 1, 4, 0]  # "9" before "10"; ties keep input order
    assert got[0] is rows[3] and rows == before
    assert books.s.sort_by_datetime_and_tradeid([], "trade") == []


def test_ordering_of_position_details(books):
    rows = [{"OpenDate": "20250107", "TradeID": "1"}, {"OpenDate": "20250106", "TradeID": "99"},
            {"OpenDate": "20250107", "TradeID": " 0"}]
    got = books.s.sort_by_datetime_and_tradeid(rows, "pos")
    assert got == [rows[1], rows[2], rows[0]]
    with pytest.raises(ValueError):
        books.s.sort_by_datetime_and_tradeid([{"OpenDate": "20250107", "TradeID": " "}], "pos")


def test_ordering_of_combination_legs_by_dce_priority(books):
    for iid, exch in (("m1", "DCE"), ("m5", "DCE"), ("c1", "SHFE"), ("c5", "SHFE")):
        books.add_instrument(iid, exchange=exch)

    def leg(comb, date, n):
        return {"CombInstrumentID": comb, "OpenDate": date, "TradeID": str(n), "ComTradeID": str(n),
                "n": n}

    rows = [leg("SP m1&m5", "20250101", 1), leg("XYZ m1&m5", "20250101", 2),
            leg("SPC m1&m5", "20250105", 3), leg("BFO m1&m5", "20250107", 4),
            leg("SPC c1&c5", "20250103", 5), leg("SP c1&c5", "20250102", 6)]
    got = books.s.sort_by_datetime_and_tradeid(rows, "pos_combin")
    # DCE: BFO, SPC, SP, then untyped and every SHFE leg by date
    assert [r["n"] for r in got] == [4, 3, 1, 2, 6, 5]
    with pytest.raises(KeyError):
        books.s.sort_by_datetime_and_tradeid([leg("SP m1&zz", "20250101", 1)], "pos_combin")


def _day(books, trades, exchange="DCE", rates=FLAT, multiple=10):
    books.add_instrument("x", exchange=exchange, multiple=multiple).update(rates)
    for n, (direction, offset, volume) in enumerate(trades, start=1):
        books.trade("x", direction, offset, volume, 1000.0, "09:00:%02d" % n, "%12d" % n, exchange=exchange)
    books.mirror()


@pytest.mark.parametrize("trades, want", [
    # buy open 2, buy open 3, sell close 4: all at close-today
    ([("0", "0", 2), ("0", "0", 3), ("1", "1", 4)], 500.0 + 40.0),
    # buy open 2, sell close 3: 2 at close-today + 1 at close
    ([("0", "0", 2), ("1", "1", 3)], 200.0 + 21.0),
    # sell close 5, buy open 3, sell close 2: both closes at the close pair
    ([("1", "1", 5), ("0", "0", 3), ("1", "1", 2)], 300.0 + 5.0 + 2.0),
    # buy open 5, sell close 3, sell close 4 (a "3" flag outside SHFE is split like any close)
    ([("0", "0", 5), ("1", "1", 3), ("1", "3", 4)], 500.0 + 30.0 + 22.0),
    # sell open 1, buy close 1: the short side charges close-today
    ([("1", "0", 1), ("0", "1", 1)], 100.0 + 10.0),
])
def test_close_today_split_outside_shfe(books, trades, want):
    _day(books, trades)
    assert books.s.get_trade_commission() == want
    assert books.s.get_trade_commission2() == want
    assert books.s.get_trade_commission("x") == want


def test_shfe_closes_by_their_own_flag(books):
    _day(books, [("0", "0", 1), ("1", "3", 1), ("1", "1", 2), ("1", "4", 3)], exchange="SHFE")
    assert books.s.get_trade_commission() == 100.0 + 10.0 + 2.0 + 3.0
    assert books.s.get_trade_commission2() == 100.0 + 10.0 + 2.0 + 3.0


def test_one_trade_by_its_id(books):
    _day(books, [("0", "0", 2), ("1", "1", 3)])
    close_id, open_id = "%12d" % 2, "%12d" % 1
    for f in (books.s.get_trade_commission, books.s.get_trade_commission2):
        assert f(TradeID=close_id) == 21.0
        assert f("x", close_id) == 21.0
        assert f(TradeID=open_id) == 200.0
        assert f(TradeID="2") == 0.0  # leading blanks are part of the id
        assert f("y") == 0.0


def test_rounding_to_cents_in_the_dict_form_only(books):
    # 1 × (1000 × 1 × 0.000125) = 0.125: round gives 0.12, the frame form keeps it
    _day(books, [("0", "0", 1)], rates=commission(open_m=0.000125), multiple=1)
    assert books.s.get_trade_commission() == 0.12
    assert books.s.get_trade_commission2() == 0.125


def test_option_rates_and_missing_rates(books):
    books.add_instrument("o", options_type=2, multiple=10).update(
        commission(open_v=0.6), StrikeRatioByMoney=0.0, StrikeRatioByVolume=1.0)
    books.add_instrument("f", multiple=10)
    books.trade("o", "0", "0", 5, 20.0, "09:00:01", "1")
    books.trade("f", "0", "0", 5, 20.0, "09:00:02", "2")
    books.mirror()
    assert books.s.get_trade_commission() == 3.0  # option at its rates, the future without any
    assert books.s.get_trade_commission2() == 3.0
    assert books.s._sendReqQryqueue.empty()


def test_empty_books(books):
    assert books.s.get_trade_commission() == 0.0
    assert books.s.get_trade_commission2() == 0.0
