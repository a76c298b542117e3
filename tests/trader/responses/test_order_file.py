"""order.csv and the order mirror as the CSV writer keeps them: after any run of changes to the
order book (orders added, changed in place, replaced, removed, columns that change type or appear)
the file reads exactly as a full framing of the book writes it, and the mirror equals a full
framing of the book. An order return costs no framing of the whole book."""
import csv
import io
import os
import random
import struct
import time

import polars as pl
import pytest

from helpers import log_text
from session_kit import wait_until
from tarvesk.libs import vantrel

DataFrame = pl.DataFrame  # the real class, also while a test counts the framings


def full_framing(book):
    """order.csv as a framing of the whole book writes it: types inferred from every record,
    without trades_list, an empty text written as an empty field."""
    df = DataFrame(list(book.values()), infer_schema_length=None)
    if "trades_list" in df.columns:
        df = df.drop("trades_list")
    texts = pl.col(pl.String)
    df = df.with_columns(pl.when(texts == "").then(None).otherwise(texts).name.keep())
    return df.write_csv(null_value="")


def file_text(s):
    path = s._logfile + "/order.csv"
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8", newline="") as f:
        return f.read()


def saved(s):
    """Asks the writer for order.csv and waits until the file reads as the full framing."""
    expected = full_framing(s._OrderDict)
    s._save_data_queue.put("order")
    wait_until(lambda: file_text(s) == expected, 10)
    assert file_text(s) == expected


def random_float(rng):
    kind = rng.random()
    if kind < 0.4:  # any bit pattern: tiny, huge, negative, subnormal
        return struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
    if kind < 0.8:  # prices and amounts around each notation's edge
        return round(rng.uniform(-1, 1) * 10 ** rng.randint(-9, 19), rng.randint(0, 12))
    return rng.choice([0.0, -0.0, 1e16, 9999999999999998.0, 1e-5, 0.00000999, 1e15, 2.5e-5,
                       float("inf"), float("-inf"), float("nan"), 3100.0, 0.1 + 0.2])


def random_text(rng):
    return "".join(rng.choice(["a", "Z", "0", "9", " ", ",", '"', "\n", "\r", "报单", "é", ""])
                   for _ in range(rng.randint(0, 6)))


def random_value(rng, kind):
    if rng.random() < 0.1:
        return None
    return {"int": lambda: rng.randint(-2**63, 2**63 - 1) if rng.random() < 0.2
            else rng.randint(-5, 5000),
            "float": lambda: random_float(rng),
            "bool": lambda: rng.random() < 0.5,
            "text": lambda: random_text(rng)}[kind]()


KINDS = {"OrderRef": "text", "InstrumentID": "text", "Direction": "text", "LimitPrice": "float",
         "VolumeTotalOriginal": "int", "VolumeTraded": "int", "OrderStatus": "text",
         "StatusMsg": "text", "IsSwapOrder": "bool", "trade_price": "float", "FrontID": "int",
         "order_id": "text"}


def random_order(rng, k):
    rec = {name: random_value(rng, kind) for name, kind in KINDS.items()}
    rec["OrderRef"] = str(k)
    if rng.random() < 0.3:
        rec["trades_list"] = [{"TradeID": str(k), "Volume": 1}]
    if rng.random() < 0.2:
        rec["extra_" + rng.choice("xyz")] = random_value(rng, rng.choice(list(KINDS.values())))
    return rec


def step(rng, book, k):
    """One change of the book, of the kinds the session's workers make."""
    op = rng.random()
    ids = list(book)
    if op < 0.3 or not ids:
        book[f"1_7_{k}"] = random_order(rng, k)
    elif op < 0.55:  # a return changes a few fields in place
        rec = book[rng.choice(ids)]
        for name in rng.sample(list(KINDS), 3):
            rec[name] = random_value(rng, KINDS[name])
    elif op < 0.7:  # a whole return merged in
        book[rng.choice(ids)].update(random_order(rng, k))
    elif op < 0.78:  # the record replaced by another object
        book[rng.choice(ids)] = random_order(rng, k)
    elif op < 0.82:
        del book[rng.choice(ids)]
    elif op < 0.86:  # removed and filed again: it comes last
        key = rng.choice(ids)
        book[key] = book.pop(key)
    elif op < 0.93:  # a column changes type in one record: int becomes float, or back
        rec = book[rng.choice(ids)]
        rec["VolumeTraded"] = float(rec["VolumeTraded"] or 0) if rng.random() < 0.5 else 3
    else:  # a value only the full framing writes (a mixed column), taken back later
        rec = book[rng.choice(ids)]
        rec["FrontID"] = rng.choice(["1", 2**70, [1]])
        return rec
    return None


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_order_file_reads_as_a_full_framing_after_every_change(writer, seed):
    s, rng = writer, random.Random(seed)
    odd = None
    for k in range(120):
        for _ in range(rng.randint(1, 3)):
            if odd is not None:
                odd["FrontID"] = 1
                odd = None
            odd = step(rng, s._OrderDict, k)
        if odd is not None and isinstance(odd["FrontID"], list):
            # polars cannot frame a list beside integers: the full framing fails too
            odd["FrontID"] = 1
            odd = None
        if not s._OrderDict:
            continue
        saved(s)
        if k % 10 == 0:
            assert s._OrderData.equals(pl.DataFrame(list(s._OrderDict.values()),
                                                    infer_schema_length=None))


@pytest.mark.parametrize("value, text", [
    (3100.0, "3100.0"), (0.1, "0.1"), (1e16, "1e+16"), (1e15, "1000000000000000.0"),
    (1e-5, "0.00001"), (1e-6, "1e-6"), (1.5000000000000002e-09, "1.5000000000000002e-9"),
    (-0.0, "-0.0"), (float("nan"), "NaN"), (float("-inf"), "-inf"), (5e-324, "5e-324"),
    (1.7976931348623157e308, "1.7976931348623157e+308"), (123456789012345678.0,
                                                           "1.2345678901234568e+17"),
])
def test_float_forms(writer, value, text):
    s = writer
    s._OrderDict["1_7_1"] = {"order_id": "1_7_1", "LimitPrice": value, "Volume": 1}
    saved(s)
    assert file_text(s).splitlines()[1].split(",")[1] == text


@pytest.mark.parametrize("records, line", [
    ([{"a": 1}, {"a": 2.5}], "1.0"),             # an integer in a float column
    ([{"a": 1}, {"a": None}], "1"),
    ([{"a": None}, {"a": None}], ""),            # a column of nothing
    ([{"a": ""}, {"a": "x"}], ""),               # an empty text as a missing value
    ([{"a": 'say "hi", then\nleave'}, {"a": "x"}], '"say ""hi"", then'),
    ([{"a": True}, {"a": False}], "true"),
    ([{"a": 1}, {"b": 2}], "1,"),                # a column the first record lacks
    ([{"a": -7}, {"a": "x"}], "-7"),             # a whole number in a text column
])
def test_column_types_and_fields(writer, records, line):
    s = writer
    for k, rec in enumerate(records):
        s._OrderDict[f"1_7_{k}"] = rec
    saved(s)
    assert file_text(s).split("\n")[1] == line


def _drop_float_row(book):
    del book["1_7_1"]


def _replace_float_row(book):
    book["1_7_1"] = {"a": 3}


def _set_float_field(book):
    book["1_7_1"]["a"] = 3


def _swap_book(book):
    raise AssertionError("replaced by the test itself")


@pytest.mark.parametrize("change", [_drop_float_row, _replace_float_row, _set_float_field,
                                    _swap_book])
def test_a_column_type_follows_the_rows_left(writer, change):
    """The only float of a column leaves the book (its row removed or replaced, the field set
    again, the whole book swapped for a copy): the column is written as whole numbers again."""
    s = writer
    s._OrderDict["1_7_0"] = {"a": 1}
    s._OrderDict["1_7_1"] = {"a": 2.5}
    saved(s)
    assert file_text(s).split("\n")[1] == "1.0"
    if change is _swap_book:
        s._OrderDict = {"1_7_0": {"a": 1}, "1_7_1": {"a": 3}}
    else:
        change(s._OrderDict)
    saved(s)
    assert file_text(s).split("\n")[1] == "1"


def test_an_order_return_frames_no_whole_book(writer, monkeypatch):
    """Each "order" request rewrites the file from what changed; the mirror is framed once, when
    it is read."""
    s = writer
    for k in range(50):
        s._OrderDict[f"1_7_{k}"] = {"order_id": f"1_7_{k}", "LimitPrice": 3000.0 + k,
                                    "VolumeTraded": 0, "OrderStatus": "3"}
    saved(s)
    s._OrderData  # the mirror framed once for the book as it stands
    framed = []

    class Counting(DataFrame):
        def __init__(self, data=None, *a, **kw):
            if isinstance(data, list) and len(data) > 1:
                framed.append(len(data))
            super().__init__(data, *a, **kw)

    monkeypatch.setattr(pl, "DataFrame", Counting)
    for k in range(20):
        s._OrderDict[f"1_7_{k}"]["OrderStatus"] = "5"
        s._OrderDict[f"1_7_{k}"]["VolumeTraded"] = k
        s._save_data_queue.put("order")
    saved(s)
    if vantrel._fast_paths:
        assert framed == []
        written = [50]  # the mirror, framed when read
    else:
        # The general way (TARVESK_NO_FAST_PATHS) writes the file from a framing of the whole
        # book, which is the mirror then: reading it frames nothing more.
        assert framed and set(framed) == {50}
        written = list(framed)
    df = s._OrderData
    assert framed == written and df["OrderStatus"].to_list()[:20] == ["5"] * 20
    assert s._OrderData is df and framed == written  # read again: not framed again


def test_a_burst_of_order_returns_ends_written_and_the_stop_writes_what_is_asked(writer):
    """Order returns one after another are written together, a short gap after the last write:
    the book the last of them left is in the file, and a stop asked for meanwhile writes it
    before the writer ends."""
    s = writer
    s._OrderDict["1_7_0"] = {"order_id": "1_7_0", "OrderStatus": "3", "LimitPrice": 3000.0}
    saved(s)
    for k in range(1, 40):
        s._OrderDict[f"1_7_{k}"] = {"order_id": f"1_7_{k}", "OrderStatus": "3",
                                    "LimitPrice": 3000.0 + k}
        s._save_data_queue.put("order")
    expected = full_framing(s._OrderDict)
    wait_until(lambda: file_text(s) == expected, 10)
    assert file_text(s) == expected
    s._OrderDict["1_7_0"]["OrderStatus"] = "5"
    s._save_data_queue.put("order")
    s._save_data_queue.put("exception")
    s.savedata.join(10)
    assert not s.savedata.is_alive()
    assert file_text(s) == full_framing(s._OrderDict)


def test_the_writer_outlives_order_requests_that_keep_coming_as_its_gap_ends(writer):
    """Order returns that keep coming while the writer waits out the order file's gap: each wait
    is given the time still left, never a time already run out, however near the gap's end a
    request lands. The writer stays up, and the file still follows the book."""
    s = writer
    s._OrderDict["1_7_0"] = {"order_id": "1_7_0", "OrderStatus": "3", "LimitPrice": 3000.0}
    requests = s._save_data_queue
    # ~50 ends of the gap with requests streaming in: each a chance for one to land just before it
    end = time.monotonic() + 5
    while time.monotonic() < end and s.savedata.is_alive():
        for _ in range(2000):
            requests.put("order")
        requests.wait_empty(1.0)
    assert s.savedata.is_alive(), log_text(s)[-1500:]
    s._OrderDict["1_7_0"]["OrderStatus"] = "5"
    saved(s)


def order(k, n=0):
    return {"order_id": f"1_7_{k}", "LimitPrice": 3000.0 + k, "VolumeTraded": n,
            "StatusMsg": f"traded {n}", "OrderStatus": "1"}


@pytest.fixture
def sliced(sliced_writer, writer_holds):
    s = sliced_writer
    for k in range(40):
        s._OrderDict[f"1_7_{k}"] = order(k)
    saved(s)
    writer_holds(s)
    return s


def test_the_writer_reads_changed_records_in_holds_of_their_own(sliced):
    """Forty records changed between two writes are read in forty holds of data_lock (and of the
    interpreter), not in one: the other threads get both between them."""
    s = sliced
    with s.data_lock:
        for k in range(40):
            s._OrderDict[f"1_7_{k}"].update(VolumeTraded=1, StatusMsg="traded 1")
        s.data_lock.count = 0
    saved(s)
    assert s.data_lock.count >= 40


def _in_place(book, n):
    book[f"1_7_{n % 40}"].update(VolumeTraded=n, StatusMsg=f"traded {n}")


def _replaced(book, n):
    book[f"1_7_{n % 40}"] = order(n % 40, n)


def _added(book, n):
    book[f"1_8_{n}"] = dict(order(n, n), order_id=f"1_8_{n}")


def _removed(book, n):  # the first twenty go; the book keeps the rest
    book.pop(f"1_7_{n % 20}", None)


def _filed_again(book, n):  # removed and filed again under its key: it comes last
    key = f"1_7_{n % 40}"
    book[key] = book.pop(key)


@pytest.mark.parametrize("change", [_in_place, _replaced, _added, _removed, _filed_again])
def test_records_changed_between_the_writers_slices_end_in_the_file(sliced, change):
    """A record changed while the writer reads the book in slices is written whole, as one change
    left it, and the next write brings the file to the book."""
    s = sliced
    halves = []

    def between(n):
        if n > 60:
            return
        text = file_text(s)
        for row in csv.DictReader(io.StringIO(text)):
            if row["StatusMsg"] != f"traded {row['VolumeTraded']}":
                halves.append(row)
        change(s._OrderDict, n)
        s._save_data_queue.put("order")

    with s.data_lock:
        for k in range(0, 40, 2):
            _in_place(s._OrderDict, k)
    assert s.data_lock.run(between, lambda: s._save_data_queue.put("order"), 60)
    saved(s)
    assert halves == []
