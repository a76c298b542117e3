"""The API's no-value mark (the largest double) in a recorded best price or size reaches the
strategy as recorded, as a live session hands on what the front sent; the back-test's own checks,
marks and fills read it as no order on that side, as they read an empty cell: the run gives the
marks, fills and results of the same data with those cells empty."""
import math
import struct

import polars as pl
import pytest

from tarvesk import weftchannel as wc
from tarvesk.backtest import BackTest
from tarvesk.libs import vantrel

from backtest_kit import new_owner
from session_kit import stop_session

MARK = 1.7976931348623157e308  # the CTP API's no-value mark
COMB = "SP a1&b1"
INFOS = {iid: {"ExchangeID": "SHFE", "VolumeMultiple": 10, "PriceTick": 1.0, "OpenRatioByMoney": 0.1,
               "OpenRatioByVolume": 2.0} for iid in ("a1", "b1")}
INFOS[COMB] = {**INFOS["a1"], "ProductClass": "3"}
STEPS = 9
# The legs' cells without a value, by step: a side without an order (its price and size), the
# day's volume and turnover of a tick.
EMPTY = {2: ("BidPrice1", "BidVolume1"), 3: ("AskPrice1", "AskVolume1"), 4: ("BidPrice1", "AskPrice1"),
         5: ("Volume", "Turnover", "BidVolume1", "AskVolume1", "AskPrice2")}
# The forms a recorder writes the mark in: in a CSV in full, with six digits (the value then
# recorded is 1.79769e308), with 15 or 16 (as spreadsheets and "%.15g" print it: text beyond the
# largest double, the mark itself is recorded), and as a Parquet float.
FORMS = {"CSV": ("csv", "1.7976931348623157e+308", MARK), "CSV, six digits": ("csv", "1.79769e+308", 1.79769e308),
         "CSV, 15 digits": ("csv", "1.79769313486232e+308", MARK),
         "CSV, 16 digits": ("csv", "1.797693134862316e+308", MARK), "Parquet": ("parquet", MARK, MARK)}
# The strategy's orders, by instrument and its quote's step: the combination and a1 bought, then
# sold again the same day, while the legs' sides come and go.
ORDERS = {(COMB, 1): ("Buy", "Open"), ("a1", 1): ("Buy", "Open"), (COMB, 3): ("Buy", "Open"),
          ("a1", 4): ("Sell", "CloseToday"), (COMB, 6): ("Sell", "CloseToday"), ("b1", 5): ("Sell", "Open"),
          ("b1", 7): ("Buy", "CloseToday")}


def rows(empty):
    """Three instruments' ticks, a second apart; the legs' cells of EMPTY hold `empty`."""
    out = []
    for k in range(STEPS):
        for iid, base in (("a1", 100.0), ("b1", 90.0 + (k % 3)), (COMB, 10.0)):
            p = base + k
            row = {"InstrumentID": iid, "TradingDay": "20240305", "ActionDay": "20240305",
                   "UpdateTime": f"09:00:{k:02d}", "LastPrice": p, "Volume": float(k + 1),
                   "Turnover": p * 10.0 * (k + 1), "UpperLimitPrice": 200.0 if iid != COMB else 150.0,
                   "LowerLimitPrice": 50.0 if iid != COMB else 1.0, "PreSettlementPrice": base,
                   "BidPrice1": p - 1, "BidVolume1": 3.0, "AskPrice1": p + 1, "AskVolume1": 4.0,
                   "BidPrice2": p - 2, "AskPrice2": p + 2}
            if iid != COMB:
                row.update(dict.fromkeys(EMPTY.get(k, ()), empty))
            out.append(row)
    return out


def written(folder, form, empty):
    suffix, text, _ = FORMS[form]
    folder.mkdir()
    path = folder / f"q.{suffix}"
    data = rows(None if empty is None else (text if suffix == "csv" else MARK))
    if suffix == "parquet":
        pl.DataFrame(data, schema_overrides={c: pl.Float64 for c in data[0] if c not in (
            "InstrumentID", "TradingDay", "ActionDay", "UpdateTime")}).write_parquet(path)
    else:
        cell = lambda v: "" if v is None else str(v)  # noqa: E731
        lines = [",".join(data[0])] + [",".join(cell(r[c]) for c in data[0]) for r in data]
        path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return path


# What differs between two runs of the same data whatever the data: the local time of a push.
CLOCK = {"local_timestamp", "InsertTime", "UpdateTime", "TradeTime", "InsertDate", "TradeDate"}


def same(a, b):
    """Equal, a NaN equal to a NaN, the keys of CLOCK not compared."""
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a if k not in CLOCK)
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return type(a) is type(b) and a == b


def run(tmp_path, path, name):
    """The strategy of ORDERS over `path`. Returns the quotes it took, the answers to its orders,
    the position and account pushes (the marks and fills), the result table and whatever the
    session told on its exception channel."""
    owner = new_owner()
    bt = BackTest(path, INFOS, balance=100_000.0, result_file=tmp_path / f"out-{name}")
    s = vantrel.TraderBackTestApi("9999", "u1", "pw", bt, Notify=owner.notify(), Reqqueue=owner.req,
                                  Subscribequeue=owner.subs, VTexception_queue=owner.exc,
                                  flowfile=str(tmp_path / f"flow-{name}"), quote_queue=wc.ThreadChan())
    try:
        quotes, answers, seen, req = [], [], {}, 0
        while "backtestfinished" not in (item := owner.quote.get(timeout=30)):
            q = item["quote"]
            quotes.append(dict(q))
            step = seen[q["InstrumentID"]] = seen.get(q["InstrumentID"], -1) + 1
            if (q["InstrumentID"], step) not in ORDERS:
                continue
            direction, offset = ORDERS[q["InstrumentID"], step]
            req += 1
            owner.req.put({"reqfuncname": "insert_order", "InstrumentID": q["InstrumentID"],
                           # A combination's buy pays at most 50, its sell gets at least 1.
                           "LimitPrice": q["LastPrice"] if q["InstrumentID"] != COMB else (
                               50.0 if direction == "Buy" else 1.0),
                           "Volume": 1, "Direction": direction, "Offset": offset, "ExchangeID": "SHFE",
                           "_signal_quote": q, "ReqID": req})
            while not (isinstance(answer := owner.ans.get(timeout=30), dict) and req in answer):
                pass
            answers.append(answer[req] if isinstance(answer[req], str) else "filled")
        s.testquote.join(30)
        assert not s.testquote.is_alive()
        pushes = []
        while not owner.rtn.empty():
            item = owner.rtn.get_nowait()
            if isinstance(item, dict) and ("pos" in item or "account" in item):
                pushes.append(item)
        told = []
        while not owner.exc.empty():
            told.append(owner.exc.get_nowait())
        table = pl.read_csv(tmp_path / f"out-{name}" / "backtest_result.csv")
        return quotes, answers, pushes, table, told
    finally:
        stop_session(s)


def bits(x):
    return struct.pack("<d", x)


@pytest.mark.parametrize("form", list(FORMS))
def test_a_recorded_mark_reaches_the_strategy_while_the_books_read_no_order(tmp_path, form):
    marked = run(tmp_path, written(tmp_path / "marked", form, MARK), "marked")
    empty = run(tmp_path, written(tmp_path / "empty", form, None), "empty")
    recorded = FORMS[form][2]
    quotes, answers, pushes, table, told = marked
    # The run ends, every order is answered as with empty cells, and both combination orders and
    # the legs' orders fill.
    assert told == [] and empty[4] == []
    assert answers == empty[1] and answers.count("filled") == len(ORDERS), answers
    # Marks and fills: every position and account push, and the result table, as with empty cells.
    assert len(pushes) == len(empty[2]) and same(pushes, empty[2])
    assert table.equals(empty[3]), (table, empty[3])
    assert (table["InstrumentID"] == COMB).sum() == 3
    # The strategy's quotes: the mark where it was recorded, bit for bit, the rest as with empty
    # cells (where the strategy gets None); the AveragePrice of a tick without a volume is NaN.
    # (A combination's quote is pushed again after each leg's.)
    assert len(quotes) == len(empty[0]) > 3 * STEPS
    for q, e in zip(quotes, empty[0]):
        step = int(q["UpdateTime"][-2:]) if q["UpdateTime"].startswith("09:00:") else None
        cells = EMPTY.get(step, ()) if q["InstrumentID"] != COMB else ()
        for key in cells:
            assert type(q[key]) is float and bits(q[key]) == bits(recorded), (q["InstrumentID"], step, key, q[key])
            assert e[key] is None
        assert same({k: v for k, v in q.items() if k not in cells}, {k: v for k, v in e.items() if k not in cells})
        if "Volume" in cells:
            assert math.isnan(q["AveragePrice"])


SPREAD_LEGS = {"a1": (100.0, 200.0, 50.0), "b1": (90.0, 180.0, 45.0)}


def leg(iid, **cells):
    last, upper, lower = SPREAD_LEGS[iid]
    q = {"InstrumentID": iid, "LastPrice": last, "UpperLimitPrice": upper, "LowerLimitPrice": lower}
    for k in range(1, 6):
        q.update({f"BidPrice{k}": last - k, f"AskPrice{k}": last + k, f"BidVolume{k}": 3, f"AskVolume{k}": 4})
    q.update(cells)
    return q


@pytest.mark.parametrize("value", [MARK, 1.79769e308, None], ids=["mark", "mark six digits", "empty"])
def test_a_spread_level_with_a_leg_side_without_value_has_no_price(value):
    """The spread of two legs (the combination's marks and the strategy's spread_price): a level
    whose leg price holds no value has no price (NaN), its other levels are priced; a size without
    a value bounds nothing."""
    for cls in (vantrel.TraderBackTestApi, vantrel.TraderApi):
        sp = cls.spread_price(object(), leg("a1", BidPrice1=value, AskVolume2=value), leg("b1", BidPrice3=value))
        assert math.isnan(sp["BidPrice1"]) and math.isnan(sp["AskPrice3"])
        assert (sp["AskPrice1"], sp["BidPrice2"], sp["BidPrice3"]) == (101.0 - 89.0, 98.0 - 92.0, 97.0 - 93.0)
        # Leg 1's ask size at level 2 without a value: leg 2's bid size there.
        assert (sp["AskVolume2"], sp["BidVolume1"], sp["AskVolume1"]) == (3, 3, 3)


@pytest.mark.parametrize("cells, priced", [
    ({}, True),
    ({"BidPrice1": MARK}, False), ({"AskPrice1": MARK}, False), ({"BidPrice1": None}, False),
    ({"AskPrice1": None}, False), ({"AskPrice1": 1.79769e308}, False),
    # At a limit the other side is empty, and the quote passes.
    ({"BidPrice1": 200.0, "AskPrice1": MARK}, True), ({"BidPrice1": 200.0, "AskPrice1": None}, True),
    ({"BidPrice1": None, "AskPrice1": 50.0}, True),
], ids=lambda v: repr(v))
def test_the_combination_quote_check_reads_a_side_without_value_as_no_order(make_bt, cells, priced):
    s = make_bt()
    assert s.check_price(leg("a1", **cells)) is priced
