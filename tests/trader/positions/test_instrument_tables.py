"""Instrument tables as DataFrames: date ordering, the filter with type cast, the instrument table
query and the instrument and option look-ups."""
import datetime

import polars as pl
import pytest


def row(iid, product="rb", cls="1", exchange="SHFE", life="1", expire="20250515", days=30,
        options="0", underlying="", strike=0.0):
    return {"InstrumentID": iid, "ExchangeID": exchange, "ProductID": product,
            "ProductClass": cls, "OptionsType": options, "UnderlyingInstrID": underlying,
            "InstLifePhase": life, "StrikePrice": strike, "ExpireDate": expire,
            "expire_rest_days": days}


TABLE = [
    row("rb2510", days=250, expire="20251015"),
    row("rb2505", days=100, expire="20250515"),
    row("rb2501", days=-5, expire="20250102"),
    row("rb2409", life="0", days=-100, expire="20240913"),
    row("cu2503", "cu", days=31, expire="20250317"),
    row("m2505", "m", exchange="DCE", days=30, expire="20250515"),
    row("m2505-C-3100", "m_o", "2", "DCE", days=20, expire="20250408", options="1",
        underlying="m2505", strike=3100.0),
    row("m2505-C-3000", "m_o", "2", "DCE", days=20, expire="20250408", options="1",
        underlying="m2505", strike=3000.0),
    row("m2505-P-3000", "m_o", "2", "DCE", days=20, expire="20250408", options="2",
        underlying="m2505", strike=3000.0),
    row("m2505-C-2900", "m_o", "2", "DCE", days=50, expire="20250508", options="1",
        underlying="m2505", strike=2900.0),
    row("m2505-C-2800", "m_o", "2", "DCE", life="2", days=20, expire="20250408", options="1",
        underlying="m2505", strike=2800.0),
    row("SP m2505&m2509", "SP", "3", "DCE", days=30, expire="20250515"),
]


@pytest.fixture
def table(book):
    book._ProductPropertyData = pl.DataFrame(TABLE)
    return book


def ids(df):
    return df["InstrumentID"].to_list()


# ---- sort_by_date ----

def test_sort_by_date(book):
    empty = pl.DataFrame({"ExpireDate": []}, schema={"ExpireDate": pl.String})
    assert book.sort_by_date(empty) is empty
    blank = pl.DataFrame({"ExpireDate": ["20250102", ""], "k": [1, 2]})
    assert book.sort_by_date(blank) is blank
    ints = pl.DataFrame({"k": [1, 2, 3], "D": [20250301, 20250201, 20250101]})
    out = book.sort_by_date(ints, "D")
    assert out.columns == ["k", "D"] and out.schema["D"] == pl.Date
    assert out["k"].to_list() == [3, 2, 1] and out["D"][0] == datetime.date(2025, 1, 1)
    with pytest.raises(pl.exceptions.PolarsError):
        book.sort_by_date(pl.DataFrame({"ExpireDate": ["2025-01-02"]}))


# ---- filter_with_auto_cast ----

FRAME = pl.DataFrame({"OpenDate": ["20250106", "20250107"], "Day": [20250106, 20250107]})


@pytest.mark.parametrize("col, value, op, expected", [
    ("OpenDate", "20250107", "==", [False, True]),
    ("Day", "20250107", "==", [False, True]),         # text cast to the integer it spells
    ("Day", 20250106, "!=", [False, True]),
    ("Day", 20250106, ">", [False, True]),
    ("Day", 20250107, "<", [True, False]),
    ("Day", 20250107, ">=", [False, True]),
    ("OpenDate", 20250106, "<=", [True, False]),      # integer cast to text
])
def test_filter_with_auto_cast(book, col, value, op, expected):
    cond = book.filter_with_auto_cast(FRAME, col, value, op)
    assert FRAME.select(cond.alias("c"))["c"].to_list() == expected


def test_filter_with_auto_cast_refusals(book, capsys):
    cond = book.filter_with_auto_cast(FRAME, "Day", "tomorrow", "bogus")
    assert FRAME.filter(cond).height == 0
    assert "警告：值 tomorrow 无法转换为 Int64 类型，返回空结果" in capsys.readouterr().out
    for op in ("=", "in", ""):
        with pytest.raises(ValueError, match="^不支持的运算符：" + op + "$"):
            book.filter_with_auto_cast(FRAME, "Day", 1, op)
    empty = FRAME.clear()
    assert empty.filter(book.filter_with_auto_cast(empty, "missing", 1, "=")).height == 0
    with pytest.raises(Exception):
        book.filter_with_auto_cast(FRAME, "missing", 1)


# ---- get_symbols_info ----

@pytest.mark.parametrize("kw, expected", [
    ({"ExchangeID": "SHFE"}, ["cu2503", "rb2505", "rb2510"]),
    ({"ProductID": "rb"}, ["rb2505", "rb2510"]),
    ({"ProductID": ["rb", "cu"]}, ["cu2503", "rb2505", "rb2510"]),
    ({"ProductID": "rb", "min_expire_rest_days": -5}, ["rb2501", "rb2505", "rb2510"]),
    ({"ProductID": "rb", "max_expire_rest_days": 100}, ["rb2505"]),
    ({"ProductID": "rb", "max_expire_rest_days": -1}, ["rb2505", "rb2510"]),
    ({"ProductClass": "Future", "OptionsType": "CALL", "ExchangeID": "DCE"}, ["m2505"]),
    ({"ProductClass": "Combination", "ExchangeID": "DCE"}, ["SP m2505&m2509"]),
    ({"OptionsType": "PUT"}, ["m2505-P-3000"]),
    ({"ProductClass": "Combination", "OptionsType": "PUT"}, ["m2505-P-3000"]),
    # options on the product's futures, plus those whose own product is named (any life phase)
    ({"ProductClass": "Option", "ProductID": "m"},
     ["m2505-C-3100", "m2505-C-3000", "m2505-P-3000", "m2505-C-2900"]),
    ({"ProductClass": "Option", "ProductID": "m_o", "OptionsType": "CALL"},
     ["m2505-C-3100", "m2505-C-3000", "m2505-C-2800", "m2505-C-2900"]),
])
def test_symbols_info(table, kw, expected):
    out = table.get_symbols_info(**kw)
    assert out.columns == table._ProductPropertyData.columns
    assert sorted(ids(out)) == sorted(expected)
    dates = out["ExpireDate"].to_list()
    assert dates == sorted(dates)


def test_symbols_info_whole_table_and_empty_selection(table):
    for kw in ({}, {"ProductClass": "future"}, {"ProductID": []}):
        assert table.get_symbols_info(**kw) is table._ProductPropertyData
    none = table.get_symbols_info(ProductID="zz")
    assert none.height == 0 and none.schema["ExpireDate"] == pl.String


def test_symbols_info_with_an_empty_expiry_keeps_table_order(table):
    table._ProductPropertyData = pl.DataFrame(TABLE + [row("rb2599", expire="", days=0)])
    out = table.get_symbols_info(ProductID="rb")
    assert ids(out) == ["rb2510", "rb2505", "rb2599"] and out.schema["ExpireDate"] == pl.String


# ---- get_symbol_info, get_symbol_option, get_option ----

def test_symbol_info(table):
    rec = table.get_symbol_info("rb2505")
    assert rec is table._ProductPropertyDict["rb2505"]
    listed = table.get_symbol_info(["rb2505", "rb2505", "nope"])
    assert [d["InstrumentID"] for d in listed] == ["rb2505"]
    assert table.get_symbol_info("rb2505", False).height == 1
    missing = table.get_symbol_info("nope", to_dicts=False)
    assert missing.height == 0 and missing.columns == table._ProductPropertyData.columns
    with pytest.raises(KeyError):
        table.get_symbol_info("nope")


def test_symbol_option_tables(table):
    calls = table.get_symbol_option("m2505", "CALL")
    assert [ids(t) for t in calls] == [["m2505-C-3000", "m2505-C-3100"], ["m2505-C-2900"]]
    assert calls[0].columns[0] == "row_index" and calls[0]["row_index"].to_list() == [0, 1]
    assert calls[0]["ExpireDate"][0] == datetime.date(2025, 4, 8)
    both = table.get_symbol_option("m2505", "call")
    assert sorted(ids(both[0])) == ["m2505-C-3000", "m2505-C-3100", "m2505-P-3000"]
    assert table.get_symbol_option("zz", "PUT") == []


def chain(strikes, options="1"):
    return pl.DataFrame([row(f"o{int(k)}", "m_o", "2", "DCE", options=options, strike=k,
                             days=20 + i) for i, k in enumerate(strikes)])


@pytest.mark.parametrize("options, price, level, picked, spread", [
    ("1", 115.0, 0, 110.0, 10.0), ("1", 115.0, 1, 100.0, 10.0), ("1", 115.0, -1, 120.0, 10.0),
    ("1", 116.0, 1, 110.0, 10.0), ("1", 116.0, -1, None, None),
    ("2", 116.0, 1, None, None), ("2", 116.0, -1, 110.0, 10.0),
    ("1", 110.0, 0, 110.0, 10.0), ("1", 130.0, 0, None, None),
    ("1", 90.0, 0, 100.0, 10.0),      # below every strike: the step to the next strike up
])
def test_get_option(book, options, price, level, picked, spread):
    group = chain([120.0, 100.0, 110.0], options)
    pick = book.get_option(price, level, group)
    assert list(pick) == ["option", "strike_price", "expire_rest_days", "ExpireDate", "spread"]
    assert pick["strike_price"] == picked and pick["spread"] == spread
    assert pick["option"] == (None if picked is None else f"o{int(picked)}")
    assert (pick["expire_rest_days"], pick["ExpireDate"]) == (20, "20250515")
    assert group["StrikePrice"].to_list() == [120.0, 100.0, 110.0]


def test_get_option_on_an_empty_or_mixed_group(book):
    empty = book.get_option(100.0, 0, chain([100.0]).clear())
    assert empty == dict.fromkeys(["option", "strike_price", "expire_rest_days", "ExpireDate",
                                   "spread"])
    mixed = pl.concat([chain([100.0]), chain([110.0], "2")])
    pick = book.get_option(105.0, 0, mixed)
    assert pick["option"] is None and pick["expire_rest_days"] == 20
