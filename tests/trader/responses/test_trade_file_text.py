"""The trade files as the CSV writer writes them after fills: trade.csv, positiondetailtrade.csv
and positioncombinetrade.csv read exactly as the framing of their books (the mirrors) writes them,
rows and order included, and a write frames no DataFrame while the books hold what the files'
text is formed from. Books the text cannot order as the framing does are framed as before."""
import csv
import io
import os
import random

import polars as pl
import pytest

from session_kit import wait_until
from tarvesk.libs import vantrel

DataFrame = pl.DataFrame  # the real class, also while a test counts the framings


def file_text(s, name):
    path = os.path.join(s._logfile, name)
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8", newline="") as f:
        return f.read()


def by_numbers(df, keys):
    """Sorted by the whole numbers the named text columns hold (blanks taken out where asked)."""
    nums = [(pl.col(c).str.replace_all(" ", "", literal=True) if strip else pl.col(c))
            .cast(pl.Int64).alias(c + "_n") for c, strip in keys]
    return df.with_columns(nums).sort([c + "_n" for c, _ in keys]).drop([c + "_n" for c, _ in keys])


def blanked(df):
    """The frame as the session writes it: an empty text as a missing value."""
    texts = pl.col(pl.String)
    return df.with_columns(pl.when(texts == "").then(None).otherwise(texts).name.keep())


def expected_files(s):
    """Each trade file as a framing of its book writes it: types inferred from every record, the
    trades one per instrument, side and trade id (the last one booked) in the time order of the
    fills, the details by open date, trade id and side, an empty text as an empty field."""
    out = {}
    books = (("trade.csv", s._TradeDict), ("positiondetailtrade.csv", s._PositionDetailDict),
             ("positioncombinetrade.csv", s._PositionCombineDetailDict))
    for name, book in books:
        if not book:
            continue
        df = DataFrame(list(book.values()), infer_schema_length=None)
        if name == "trade.csv":
            df = df.unique(subset=["InstrumentID", "Direction", "TradeID"], keep="last",
                           maintain_order=True)
            df = s.sort_by_datetime(df, "TradeDate", "TradeTime")
        elif name == "positiondetailtrade.csv":
            df = by_numbers(df, [("OpenDate", False), ("TradeID", True), ("Direction", True)])
        else:
            df = by_numbers(df, [("OpenDate", False), ("TradeID", True), ("ComTradeID", True),
                                 ("Direction", True)])
        out[name] = blanked(df).write_csv(null_value="")
    return out


def written(s, framed=None):
    """Asks the writer for the trade files and waits until each reads as the framing of its book;
    the heights of the DataFrames `framed` collected meanwhile."""
    expected = expected_files(s)
    start = len(framed) if framed is not None else 0
    s._save_data_queue.put("trade")
    for name, text in expected.items():
        assert wait_until(lambda: file_text(s, name) == text, 10), (name, file_text(s, name))
    return framed[start:] if framed is not None else None


def stamp(rng):
    return f"{rng.randint(9, 14):02d}:{rng.choice([0, 1, 59]):02d}:{rng.choice([0, 30]):02d}"


def trade(rng, k):
    return {"InstrumentID": rng.choice(["rb2505", "ag2506", "IF2503"]),
            "ExchangeID": rng.choice(["SHFE", "CFFEX"]), "OrderSysID": f"{k:>12}",
            # few trade ids and sides: the same instrument, side and id under two trade keys
            "TradeID": f"{rng.randint(1, 40):>20}", "Direction": rng.choice("01"),
            "TradeDate": rng.choice(["20261214", "20261215"]), "TradeTime": stamp(rng),
            "Price": rng.choice([3100.0, 3100.5, 0.1 + 0.2]), "Volume": rng.randint(1, 5),
            "TradeType": "0", "OrderRef": rng.choice(["", str(k)]),
            "FrontID_SessionID": "1_7", "trade_id": f"t{k}"}


def detail(rng, k, combine=False):
    rec = {"InstrumentID": rng.choice(["rb2505", "ag2506"]), "OpenDate": rng.choice(
        ["20261214", "20261215"]), "TradeID": f"{k:>20}", "Direction": rng.choice("01"),
        "Volume": rng.randint(0, 3), "OpenPrice": 3100.0 + k, "Margin": None if k % 7 else 12.5,
        "CloseVolume": rng.randint(0, 2), "TradeType": "0"}
    # the broker's answer gives it as text, the session's own booking of a fill as a number
    rec["SpecPosiType"] = rng.choice(["", 0])
    if combine:
        rec["ComTradeID"] = f"{rng.randint(1, 1000):>20}"
    if k % 11 == 0:
        rec["Remark"] = "a, \"quoted\" note"  # a column only some records have
    return rec


def fill_books(s, rng, n):
    for k in range(n):
        t = trade(rng, k)
        s._TradeDict[f"{t['ExchangeID']}_{k}_{t['TradeID']}"] = t
        d = detail(rng, rng.randrange(10**6) * 100 + k)
        s._PositionDetailDict[f"d{k}"] = d
        if k % 3 == 0:
            s._PositionCombineDetailDict[f"c{k}"] = detail(rng, rng.randrange(10**6) * 100 + k,
                                                           combine=True)


@pytest.fixture
def counting(monkeypatch):
    """The heights of the DataFrames built from now on."""
    framed = []

    class Counting(DataFrame):
        def __init__(self, data=None, *a, **kw):
            framed.append(len(data) if data is not None else 0)
            super().__init__(data, *a, **kw)

    monkeypatch.setattr(pl, "DataFrame", Counting)
    return framed


@pytest.mark.parametrize("seed", [1, 2])
def test_trade_files_read_as_the_framing_and_a_write_frames_nothing(writer, counting, seed):
    s, rng = writer, random.Random(seed)
    fill_books(s, rng, 150)
    # the same instrument, side and trade id twice: the framing keeps the last one booked
    dup = dict(next(iter(s._TradeDict.values())), ExchangeID="DCE", Price=4000.0)
    s._TradeDict["DCE_x_dup"] = dup
    seen = written(s, counting)
    if vantrel._fast_paths:
        assert seen == []
    else:
        assert seen  # the general way frames the books, as it always did
    trades = pl.read_csv(os.path.join(s._logfile, "trade.csv"), infer_schema_length=0)
    assert 0 < trades.height < len(s._TradeDict)  # the duplicates are not written twice
    assert 4000.0 in trades["Price"].cast(float).to_list()
    # fills change the books in place and add to them: written again as the framing reads them
    for rec in list(s._TradeDict.values())[:20]:
        rec["TradeTime"] = stamp(rng)
    for rec in list(s._PositionDetailDict.values())[:20]:
        rec["Volume"] = 0
    fill_books(s, rng, 30)
    written(s)


def _tie(s):
    first = next(iter(s._PositionDetailDict.values()))
    s._PositionDetailDict["tie"] = dict(first, InstrumentID="other")


def _own_ordering(s):
    sort = s.sort_by_datetime
    s.sort_by_datetime = lambda df, *cols: sort(df, *cols)


def _a_value_the_text_does_not_form(s):
    next(iter(s._TradeDict.values()))["Volume"] = 2**70


@pytest.mark.parametrize("change", [_tie, _own_ordering, _a_value_the_text_does_not_form])
def test_books_the_text_does_not_order_or_form_are_framed(writer, counting, change):
    """Two details with the same date, trade id and side (their order is the framing's), the
    session's own ordering of trades replaced, a number the text does not form: those files are
    framed and written as before."""
    s = writer
    fill_books(s, random.Random(3), 40)
    change(s)
    seen = written(s, counting)
    assert seen  # framed, not formed as text


def test_a_trade_file_that_cannot_be_written_is_reported_and_the_writer_goes_on(writer):
    s = writer
    fill_books(s, random.Random(4), 10)
    os.makedirs(os.path.join(s._logfile, "trade.csv"))  # a folder in the way: the write fails
    s._save_data_queue.put("trade")
    assert wait_until(lambda: "trade.csv" in str(getattr(s, "_write_failure", "")), 10)
    assert s.savedata.is_alive()
    os.rmdir(os.path.join(s._logfile, "trade.csv"))
    written(s)


def test_a_login_answer_writes_its_file_from_the_book_and_the_mirror_is_framed_when_read(
        fed, counting):
    """A re-login's trade and position-detail answers: trade.csv holds every trade in time order
    and positiondetail.csv the details in their order, as the framing writes them; the mirrors read
    the same, framed when read."""
    s, feed = fed
    s._is_login = True
    rng = random.Random(5)
    trades = [trade(rng, k) for k in range(60)]
    trades.append(dict(trades[0], ExchangeID="DCE", Price=4000.0))  # the same id under another key
    for i, t in enumerate(trades):
        feed("OnRspQryTrade", t, 1, i == len(trades) - 1)
    details = [detail(rng, k * 7 + 1) for k in range(40)]
    for i, d in enumerate(details):
        feed("OnRspQryInvestorPositionDetail", d, 1, i == len(details) - 1)
    assert (counting == []) == vantrel._fast_paths
    every = s.sort_by_datetime(DataFrame(list(s._TradeDict.values()), infer_schema_length=None),
                               "TradeDate", "TradeTime")
    assert every.height == len(trades)
    assert file_text(s, "trade.csv") == blanked(every).write_csv(null_value="")
    assert s._TradeData.equals(every)
    ordered = by_numbers(DataFrame(list(s._PositionDetailDict.values()), infer_schema_length=None),
                         [("OpenDate", False), ("TradeID", True), ("Direction", True)])
    assert file_text(s, "positiondetail.csv") == blanked(ordered).write_csv(null_value="")
    assert s._PositionDetailData.equals(ordered)
    # A fill after it: the mirror holds one trade per instrument, side and id again.
    kept = every.unique(subset=["InstrumentID", "Direction", "TradeID"]).height
    assert kept < len(trades)
    s._save_data_queue.put("trade")
    assert wait_until(lambda: s._TradeData.height == kept)



BOOKS = ("_TradeDict", "_PositionDetailDict", "_PositionCombineDetailDict")


# The general way (TARVESK_NO_FAST_PATHS) frames each book whole, in one hold, as it always did.
sliced_text = pytest.mark.skipif(not vantrel._fast_paths, reason="the books are framed whole")


@pytest.fixture
def sliced_books(sliced_writer, writer_holds):
    """The writer reading one changed trade record per hold of data_lock, its books written once
    and its holds counted from then on."""
    s = sliced_writer
    fill_books(s, random.Random(6), 60)
    written(s)
    writer_holds(s)
    return s


@sliced_text
@pytest.mark.parametrize("book", BOOKS)
def test_the_writer_reads_changed_trade_records_in_holds_of_their_own(sliced_books, book):
    """Twenty records of a trade book changed between two writes are read in twenty holds of
    data_lock (and of the interpreter), not in one: the other threads get both between them."""
    s = sliced_books
    with s.data_lock:
        for rec in list(getattr(s, book).values())[:20]:
            rec["Volume"] += 1
        s.data_lock.count = 0
    written(s)
    assert s.data_lock.count >= 20


def _in_place(s, n):
    rec = list(s._PositionDetailDict.values())[n % 20]
    rec.update(Volume=n % 4, CloseVolume=n % 4, Remark=f"volume {n % 4}")


def _replaced(s, n):
    key = list(s._PositionDetailDict)[n % 20]
    s._PositionDetailDict[key] = dict(s._PositionDetailDict[key], Volume=n % 4, CloseVolume=n % 4,
                                      Remark=f"volume {n % 4}")


def _added(s, n):
    s._PositionDetailDict[f"n{n}"] = dict(detail(random.Random(n), 10**9 + n), CloseVolume=1,
                                          Volume=1, Remark="volume 1")


def _removed(s, n):
    s._PositionDetailDict.pop(list(s._PositionDetailDict)[n % 20])


@sliced_text
@pytest.mark.parametrize("change", [_in_place, _replaced, _added, _removed])
def test_details_changed_between_the_writers_slices_end_in_the_file(sliced_books, change):
    """A detail changed while the writer reads the book in slices is written whole, as one change
    left it, and the next write brings the file to the book."""
    s = sliced_books
    for rec in s._PositionDetailDict.values():
        rec.update(CloseVolume=rec["Volume"], Remark=f"volume {rec['Volume']}")
    written(s)
    halves = []

    def between(n):
        if n > 40:
            return
        text = file_text(s, "positiondetailtrade.csv")
        for row in csv.DictReader(io.StringIO(text)):
            if row["Remark"] != f"volume {row['CloseVolume']}":
                halves.append(row)
        change(s, n)
        s._save_data_queue.put("trade")

    with s.data_lock:
        for rec in list(s._PositionDetailDict.values())[:20:2]:
            rec.update(Volume=3, CloseVolume=3, Remark="volume 3")
    assert s.data_lock.run(between, lambda: s._save_data_queue.put("trade"), 40)
    written(s)
    assert halves == []
