"""Input files as users write them: each value is read one way across every file (a day in either
of its forms, an hour of one digit), so the back-test gives the
result of the clean data; what the driver cannot read one way is refused naming the file, the row
and the column."""
import json
import re
import warnings

import polars as pl
import pytest

from tarvesk import backtest, weftchannel as wc
from tarvesk.backtest import BackTest, BackTestInputError, BackTestInputWarning

from backtest_kit import new_owner

MARK = "1.7976931348623157e+308"  # the CTP API's no-value mark, the largest double
INFOS = {iid: {"ExchangeID": "SHFE", "VolumeMultiple": 10, "PriceTick": 1.0, "OpenRatioByMoney": 0.1,
               "OpenRatioByVolume": 2.0} for iid in ("a1", "b1")}
INFO_FIELDS = ["InstrumentID", "ExchangeID", "VolumeMultiple", "PriceTick", "OpenRatioByMoney",
               "OpenRatioByVolume"]
# Trading day 0305 (its day session) and 0306: its night on the evening of 0305, after midnight
# on 0306, and its day session.
TIMES = [("20240305", "20240305", "09:00:0"), ("20240305", "20240305", "09:00:2"),
         ("20240305", "20240305", "14:59:0"), ("20240306", "20240305", "21:00:0"),
         ("20240306", "20240305", "23:59:0"), ("20240306", "20240306", "00:30:0"),
         ("20240306", "20240306", "09:00:0")]


def tick(iid, k, second, **extra):
    trading_day, action_day, time = TIMES[k]
    price = 100.0 + k
    row = {"InstrumentID": iid, "TradingDay": trading_day, "ActionDay": action_day,
           "UpdateTime": f"{time}{second}", "UpdateMillisec": 0, "LastPrice": price, "Volume": k + 1,
           "Turnover": price * 10.0 * (k + 1), "UpperLimitPrice": 200.0, "LowerLimitPrice": 50.0,
           "PreSettlementPrice": 100.0, "BidPrice1": price - 1, "BidVolume1": 3,
           "AskPrice1": price + 1, "AskVolume1": 4}
    # Levels 2 to 5 too, as a recorder writes them (and as a quote the strategy takes has them).
    for level in range(2, 6):
        row.update({f"BidPrice{level}": price - level, f"BidVolume{level}": 5,
                    f"AskPrice{level}": price + level, f"AskVolume{level}": 5})
    row.update(extra)
    return row


def clean_rows(iid):
    """An instrument's ticks, the two instruments' one second apart."""
    return [tick(iid, k, 0 if iid == "a1" else 1) for k in range(len(TIMES))]


def write_csv(path, rows, encoding="utf-8", lines=None):
    """Rows as a user writes a CSV by hand: every cell as text, an empty cell for None; `lines`
    edits the list of lines (the header first) before it is written."""
    cell = lambda v: "" if v is None else str(v)  # noqa: E731
    text = [",".join(rows[0])] + [",".join(cell(r[c]) for c in rows[0]) for r in rows]
    if lines:
        text = lines(text)
    path.write_bytes(("\n".join(text) + "\n").encode(encoding))
    return path


def write_parquet(path, rows):
    pl.DataFrame(rows).write_parquet(path)
    return path


def write_infos(path, entries=None, lines=None, encoding="utf-8"):
    rows = [{"InstrumentID": iid, **info} for iid, info in (entries or INFOS).items()]
    return write_csv(path, [{f: r.get(f) for f in INFO_FIELDS} for r in rows], encoding, lines)


def clean_files(tmp_path):
    return [write_csv(tmp_path / "a1.csv", clean_rows("a1")), write_csv(tmp_path / "b1.csv", clean_rows("b1"))]


# ---- refused naming file, row and column ----

def with_row(tmp_path, k, suffix="csv", **bad):
    """a1's file with row k (from 1) changed."""
    rows = clean_rows("a1")
    rows[k - 1].update(bad)
    path = tmp_path / f"q.{suffix}"
    return write_csv(path, rows) if suffix == "csv" else write_parquet(path, rows)


def edited(tmp_path, lines, encoding="utf-8"):
    return write_csv(tmp_path / "q.csv", clean_rows("a1"), encoding, lines)


def with_name(rows):
    """Rows with a column of Chinese text, which a file in GBK writes in bytes UTF-8 has not."""
    return [{**r, "Name": "螺纹钢"} for r in rows]


def named_lines(lines):
    return [lines[0] + ",名称"] + [line + ",螺纹" for line in lines[1:]]


def write_json(path, text):
    path.write_text(text, encoding="utf-8")
    return path


def twice(lines):
    # a1's row again, its fee changed: the later row would take the place of the first.
    return lines + [lines[1].replace(",2.0", ",5.0")]


REFUSED = {
    "an instrument twice in the instrument file": (
        lambda t: (clean_files(t), write_infos(t / "i.csv", lines=twice)),
        r"{i}: 合约 a1 有两行, 第 1 行数据和第 3 行数据; 每个合约只能有一行"),
    "an instrument twice in a JSON instrument file": (
        lambda t: (clean_files(t), write_json(t / "i.json", '{"a1": {"ExchangeID": "SHFE", "VolumeMultiple": 10,'
                                              ' "PriceTick": 1.0, "OpenRatioByMoney": 0.1, "OpenRatioByVolume": 2.0},'
                                              ' "b1": {}, "a1": {}}')),
        r"{i}: 'a1' 在同一个对象里写了两次"),
    "TradingDay in two forms in one file": (
        lambda t: (with_row(t, 3, TradingDay="2024-03-05"), INFOS),
        r"{q}: 合约 a1 第 3 行数据的 TradingDay 为 '2024-03-05', 与本列第一个日期 '20240305' 写法不同; "
        r"一个文件中一列的日期须用同一种写法 \(YYYYMMDD 或 YYYY-MM-DD\)"),
    "ActionDay in two forms in one Parquet file": (
        lambda t: (with_row(t, 2, "parquet", ActionDay="2024-03-05"), INFOS),
        r"{q}: 合约 a1 第 2 行数据的 ActionDay 为 '2024-03-05', 与本列第一个日期 '20240305' 写法不同"),
    "a TradingDay that is no day": (
        lambda t: (with_row(t, 2, TradingDay="2024-02-30"), INFOS),
        r"{q}: 合约 a1 第 2 行数据的 TradingDay 为 '2024-02-30', 须为交易日 \(YYYYMMDD 或 YYYY-MM-DD\)"),
    "the no-value mark as a limit price": (
        lambda t: (with_row(t, 2, UpperLimitPrice=MARK), INFOS),
        r"{q}: 合约 a1 第 2 行数据的 UpperLimitPrice 为 1\.7976931348623157e\+308 \(CTP 的无值标记, 即空\), "
        r"须为有限的正数"),
    "the no-value mark printed with six digits, as a last price in Parquet": (
        lambda t: (with_row(t, 4, "parquet", LastPrice=1.79769e308), INFOS),
        r"{q}: 合约 a1 第 4 行数据的 LastPrice 为 1\.79769e\+308 \(CTP 的无值标记, 即空\), 须为有限的正数"),
    # Spreadsheets and "%.15g" write the mark with 15 digits, which reads as more than the largest
    # double: still the mark, shown as the file writes it.
    "the no-value mark printed with 15 digits, as a last price in a CSV": (
        lambda t: (with_row(t, 3, LastPrice="1.79769313486232e+308"), INFOS),
        r"{q}: 合约 a1 第 3 行数据的 LastPrice 为 1\.79769313486232e\+308 \(CTP 的无值标记, 即空\), 须为有限的正数"),
    "the no-value mark printed with 16 digits, as a limit price in a text column of a Parquet file": (
        lambda t: (write_parquet(t / "q.parquet", [{**r, "UpperLimitPrice": "1.797693134862316e+308" if k == 1 else
                                                    str(r["UpperLimitPrice"])} for k, r in enumerate(clean_rows("a1"))]),
                   INFOS),
        r"{q}: 合约 a1 第 2 行数据的 UpperLimitPrice 为 1\.797693134862316e\+308 \(CTP 的无值标记, 即空\), "
        r"须为有限的正数"),
    "a number beyond the largest double, as a last price in a CSV": (
        lambda t: (with_row(t, 3, LastPrice="1e400"), INFOS),
        r"{q}: 合约 a1 第 3 行数据的 LastPrice 为 1e400, 须为有限的正数"),
    "the no-value mark printed with 15 digits, as an instrument's fee in a CSV": (
        lambda t: (clean_files(t),
                   write_infos(t / "i.csv", {**INFOS, "b1": {**INFOS["b1"], "OpenRatioByVolume": "1.79769313486232e+308"}})),
        r"{i}: 合约 b1 第 2 行数据的 OpenRatioByVolume 为 1\.79769313486232e\+308 \(CTP 的无值标记, 即空\), "
        r"须为不小于 0 的有限数"),
    "the no-value mark printed with 16 digits, as an instrument's fee in JSON": (
        lambda t: (clean_files(t), write_json(t / "i.json", json.dumps({**INFOS, "b1": {**INFOS["b1"], "PriceTick": "@"}})
                                              .replace('"@"', "1.797693134862316e+308"))),
        r"{i}: 合约 b1 的 PriceTick 为 1\.797693134862316e\+308 \(CTP 的无值标记, 即空\), 须为大于 0 的有限数"),
    "the no-value mark as an instrument's fee": (
        lambda t: (clean_files(t),
                   write_infos(t / "i.csv", {**INFOS, "b1": {**INFOS["b1"], "OpenRatioByVolume": MARK}})),
        r"{i}: 合约 b1 第 2 行数据的 OpenRatioByVolume 为 1\.7976931348623157e\+308 \(CTP 的无值标记, 即空\), "
        r"须为不小于 0 的有限数"),
    "a blank line": (
        lambda t: (edited(t, lambda x: x[:3] + [""] + x[3:]), INFOS),
        r"{q}: 第 3 行数据 \(文件第 4 行\) 是空行"),
    "a line of blanks in a file of CRLF line ends": (
        lambda t: (edited(t, lambda x: [v + "\r" for v in x[:6] + ["  "] + x[6:]]), INFOS),
        r"{q}: 第 6 行数据 \(文件第 7 行\) 是空行"),
    "a blank line in the instrument file": (
        lambda t: (clean_files(t), write_infos(t / "i.csv", lines=lambda x: x[:2] + [""] + x[2:])),
        r"{i}: 第 2 行数据 \(文件第 3 行\) 是空行"),
    "a short line": (
        lambda t: (edited(t, lambda x: x[:5] + [x[5].rsplit(",", 1)[0]] + x[6:]), INFOS),
        r"{q}: 第 5 行数据 \(文件第 6 行\) 有 30 个字段, 表头有 31 列"),
    "a line of a cell left out": (
        lambda t: (edited(t, lambda x: x[:2] + [x[2].replace(",200.0,", ",")] + x[3:]), INFOS),
        r"{q}: 第 2 行数据 \(文件第 3 行\) 有 30 个字段, 表头有 31 列"),
    "a long line": (
        lambda t: (edited(t, lambda x: x[:4] + [x[4] + ",7"] + x[5:]), INFOS),
        r"{q}: 第 4 行数据 \(文件第 5 行\) 有 32 个字段, 表头有 31 列"),
    "an instrument missing from the instrument file": (
        lambda t: (clean_files(t), write_infos(t / "i.csv", {"a1": INFOS["a1"]})),
        r"{b}: 合约 b1 第 1 行数据的 InstrumentID 为 'b1', 不在合约信息 {i} 中"),
    "a quote file in GBK": (
        lambda t: (write_csv(t / "q.csv", with_name(clean_rows("a1")), "gbk"), INFOS),
        r"{q}: 第 1 行数据 \(文件第 2 行, 字节偏移 \d+\) 不是 UTF-8 编码的文本 \(字节 0x[0-9a-f]{{2}}\); "
        r"文件须为 UTF-8 编码"),
    "an instrument file in GBK": (
        lambda t: (clean_files(t), write_infos(t / "i.csv", lines=named_lines, encoding="gbk")),
        r"{i}: 表头 \(文件第 1 行, 字节偏移 \d+\) 不是 UTF-8 编码的文本 .*文件须为 UTF-8 编码"),
    "a row without an instrument in Parquet": (
        lambda t: (with_row(t, 2, "parquet", InstrumentID=None), INFOS),
        r"{q}: 第 2 行数据的 InstrumentID 为 空, 须为合约代码"),
    "an UpdateTime that is no time": (
        lambda t: (with_row(t, 6, UpdateTime="9h30"), INFOS),
        r"{q}: 合约 a1 第 6 行数据的 UpdateTime 为 '9h30', 须为时间 HH:MM:SS"),
}


@pytest.fixture(params=["run at once", "planned"])
def checks_run(request, monkeypatch):
    """The checks run as a short file's (at once) and as a long file's (planned first)."""
    if request.param == "planned":
        monkeypatch.setattr(backtest._read, "_PLANNED_FROM", 0)


@pytest.mark.parametrize("case", list(REFUSED))
def test_input_not_read_one_way_is_refused_naming_file_row_and_column(tmp_path, checks_run, case):
    make, expected = REFUSED[case]
    quotes, infos = make(tmp_path)
    names = {k: re.escape(str(tmp_path / f)) for k, f in
             (("q", "q.csv" if (tmp_path / "q.csv").exists() else "q.parquet"), ("b", "b1.csv"),
              ("i", "i.json" if (tmp_path / "i.json").exists() else "i.csv"))}
    with pytest.raises(BackTestInputError) as refused:
        BackTest(quotes, infos, result_file=tmp_path / "out")
    assert re.match(expected.format(**names), str(refused.value)), str(refused.value)
    assert not (tmp_path / "out").exists()


# ---- read one way: the result of the clean data ----

# What the strategy reads of a quote, compared between runs.
SEEN = ("InstrumentID", "TradingDay", "ActionDay", "UpdateTime", "datetime", "ctp_datetime", "LastPrice",
        "Volume", "BidPrice1", "AskPrice1", "BidVolume1", "AskVolume1", "AskPrice2")


def replay(make_bt, bt):
    """A short back-test: each instrument is bought at its first and second quote, one lot sold
    at its third (close today), one bought at its fourth (the night of the next trading day), the
    lot of the day before sold at its sixth and the night's at its seventh (close today). Returns
    the result table, the answers to the orders and every quote the strategy took."""
    owner = new_owner()
    session = make_bt(bt, quote_queue=wc.ThreadChan(), Notify=owner.notify(), Reqqueue=owner.req,
                      Subscribequeue=owner.subs, VTexception_queue=owner.exc)
    seen, answers, quotes, req = {}, [], [], 0
    orders = {1: ("Buy", "Open"), 2: ("Buy", "Open"), 3: ("Sell", "CloseToday"), 4: ("Buy", "Open"),
              6: ("Sell", "Close"), 7: ("Sell", "CloseToday")}
    while True:
        item = owner.quote.get(timeout=10)
        if "backtestfinished" in item:
            break
        q = item["quote"]
        quotes.append(dict(q))
        n = seen[q["InstrumentID"]] = seen.get(q["InstrumentID"], 0) + 1
        if n in orders:
            req += 1
            direction, offset = orders[n]
            owner.req.put({"reqfuncname": "insert_order", "InstrumentID": q["InstrumentID"],
                           "LimitPrice": q["LastPrice"], "Volume": 1, "Direction": direction,
                           "Offset": offset, "ExchangeID": bt.symbol_infos[q["InstrumentID"]]["ExchangeID"],
                           "_signal_quote": q, "ReqID": req})
            while True:  # its answer, skipping the readiness flag
                answer = owner.ans.get(timeout=10)
                if isinstance(answer, dict) and req in answer:
                    answers.append(answer[req] if isinstance(answer[req], str) else "filled")
                    break
    session.testquote.join(30)
    assert not session.testquote.is_alive()
    return pl.read_csv(bt.result_file + "/backtest_result.csv"), answers, quotes


_CLEAN = {}


def clean_run(make_bt, tmp_path):
    """The run of the clean files, made once."""
    if not _CLEAN:
        folder = tmp_path / "clean"
        folder.mkdir()
        _CLEAN["run"] = replay(make_bt, BackTest(clean_files(folder), INFOS, result_file=folder / "out"))
        assert _CLEAN["run"][1] == ["filled"] * 12
    return _CLEAN["run"]


def rows_with(iid, **changes):
    """The clean rows of an instrument, row k (from 1) changed by changes["rk"]."""
    rows = clean_rows(iid)
    for k, change in changes.items():
        rows[int(k[1:]) - 1].update(change)
    return rows


def dashed(day):
    return f"{day[:4]}-{day[4:6]}-{day[6:]}"


def saved_quotes(tmp_path):
    # The quotes the strategy took in the clean run, saved as a user saves them.
    path = tmp_path / "saved.csv"
    pl.DataFrame(_CLEAN["run"][2]).write_csv(path)
    return [path]


def with_b1(a1_file):
    return lambda t: [a1_file(t), write_csv(t / "b1.csv", clean_rows("b1"))]


# case: (the files, the warnings they give, the clean files whose result they give when not the
# clean files of every case)
READ_ONE_WAY = {
    # A file of the quotes the strategy took, ctp_datetime and all.
    "the quotes a strategy took, saved and replayed": (
        saved_quotes, ["saved.csv: 列 ctp_datetime 是回测给每行行情加的时间"], None),
    # A column named as one the driver used inside; it reaches the strategy as written.
    "a column named _row": (
        with_b1(lambda t: write_csv(t / "a1.csv", [{**r, "_row": 7} for r in clean_rows("a1")])), [], None),
    # Each file writes its days its own way: YYYY-MM-DD, or a Parquet date column.
    "days written YYYY-MM-DD in one file and YYYYMMDD in the other": (
        with_b1(lambda t: write_csv(t / "a1.csv", [{**r, "TradingDay": dashed(r["TradingDay"]),
                                                    "ActionDay": dashed(r["ActionDay"])}
                                                   for r in clean_rows("a1")])), [], None),
    "days as a Parquet date column beside a CSV": (
        with_b1(lambda t: write_parquet(t / "a1.parquet", pl.DataFrame(clean_rows("a1")).with_columns(
            pl.col("TradingDay", "ActionDay").str.to_date("%Y%m%d")).to_dicts())), [], None),
    # Some recorders date the ticks after midnight with the evening's day.
    "ticks after midnight dated the evening before": (
        lambda t: [write_csv(t / "a1.csv", rows_with("a1", r6={"ActionDay": "20240305"})),
                   write_csv(t / "b1.csv", rows_with("b1", r6={"ActionDay": "20240305"}))],
        # Said once, naming b1's row among its places.
        [("a1.csv: 合约 a1 有 1 行午夜后的夜盘行情的 ActionDay 是前一晚的日期 (第一处在第 6 行, 交易日 20240306; "
          "夜盘开盘的晚上为数据中的前一交易日 20240305), 按次日回放",
          "(本次加载中同类情况共 2 处, 共 2 行; 以上为第一处, 其后: ", "b1.csv 第 6 行数据 (合约 b1))")], None),
    # An editor's or an export's blank last line, empty or of blanks, is no row.
    "a blank last line": (
        with_b1(lambda t: write_csv(t / "a1.csv", clean_rows("a1"), lines=lambda lines: lines + [""])), [], None),
    "a last line of blanks": (
        with_b1(lambda t: write_csv(t / "a1.csv", clean_rows("a1"), lines=lambda lines: lines + ["  "])), [], None),
    "an hour of one digit": (
        with_b1(lambda t: write_csv(t / "a1.csv", [{**r, "UpdateTime": r["UpdateTime"].removeprefix("0")}
                                                   for r in clean_rows("a1")])), [], None),
}


@pytest.mark.parametrize("case", list(READ_ONE_WAY))
def test_input_written_another_way_gives_the_result_of_the_clean_data(make_bt, tmp_path, case):
    make, said, clean = READ_ONE_WAY[case]
    expected = clean_run(make_bt, tmp_path)
    if clean:
        (tmp_path / "clean_too").mkdir()
        expected = replay(make_bt, BackTest(clean(tmp_path / "clean_too"), INFOS,
                                            result_file=tmp_path / "clean_out"))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        warnings.filterwarnings("ignore", "交易所公布的交易时段表中没有")  # made-up products: hours from their ticks
        bt = BackTest(make(tmp_path), INFOS, result_file=tmp_path / "out")
    told = [str(w.message) for w in caught if issubclass(w.category, BackTestInputWarning)]
    # Each warning holds its text, or each of its parts.
    assert len(told) == len(said) and all(all(p in t for p in (s if isinstance(s, tuple) else (s,)))
                                          for s, t in zip(said, told)), told
    table, answers, quotes = replay(make_bt, bt)
    assert answers == expected[1]
    assert table.equals(expected[0]), (table, expected[0])
    assert [[q[k] for k in SEEN] for q in quotes] == [[q[k] for k in SEEN] for q in expected[2]]


def test_what_the_strategy_gets_is_read_one_way(tmp_path, checks_run):
    """The values handed on: days as YYYYMMDD, an hour with two digits, a tick after midnight on
    its calendar day, the no-value mark as recorded (test_quote_marker.py: the books read it as an
    empty side); a column of the file's own passes."""
    rows = rows_with("a1", r2={"AskPrice1": MARK}, r6={"ActionDay": "2024-03-05", "UpdateTime": "0:30:00"})
    for r in rows:
        r.update(TradingDay=f"{r['TradingDay'][:4]}-{r['TradingDay'][4:6]}-{r['TradingDay'][6:]}", _row="mine")
        if r["ActionDay"] != "2024-03-05":
            r["ActionDay"] = f"{r['ActionDay'][:4]}-{r['ActionDay'][4:6]}-{r['ActionDay'][6:]}"
    with pytest.warns(BackTestInputWarning, match="午夜后"):
        bt = BackTest(write_csv(tmp_path / "q.csv", rows), INFOS, result_file=tmp_path / "out")
    got = list(bt.quote_dfs[0])
    assert [(r["TradingDay"], r["ActionDay"], r["UpdateTime"]) for r in got] == \
        [(d, a, t + "0") for d, a, t in TIMES]
    assert got[1]["AskPrice1"] == float(MARK) == 1.7976931348623157e308 and got[0]["AskPrice1"] == 101.0
    assert [r["datetime"] for r in got] == sorted(r["datetime"] for r in got)
    assert {r["_row"] for r in got} == {"mine"}
    assert all(r["ctp_datetime"] == r["datetime"] for r in got)


def test_only_ticks_after_midnight_dated_the_evening_before_move(tmp_path):
    # The night of Thursday 0307 (for Friday 0308) dates its tick after midnight 0307, the evening
    # before; the night of Friday 0308 trades for Monday 0311, and its tick after midnight rightly
    # carries Saturday 0309: before its TradingDay too, but no evening tick has that day.
    days = [("20240308", "20240307", "21:00:00"), ("20240308", "20240307", "00:30:00"),
            ("20240308", "20240308", "09:00:00"), ("20240311", "20240308", "21:00:00"),
            ("20240311", "20240309", "00:30:00"), ("20240311", "20240311", "09:00:00")]
    rows = [tick("a1", 0, 0, TradingDay=d, ActionDay=a, UpdateTime=t) for d, a, t in days]
    with pytest.warns(BackTestInputWarning) as said:
        bt = BackTest(write_csv(tmp_path / "q.csv", rows), INFOS, result_file=tmp_path / "out")
    assert [str(w.message) for w in said if "交易时段表中没有" not in str(w.message)] == [
        f"{tmp_path / 'q.csv'}: 合约 a1 有 1 行午夜后的夜盘行情的 ActionDay 是前一晚的日期 (第一处在第 2 行, 交易日 20240308; "
        f"夜盘开盘的晚上为这一夜盘 18:00 起的行情的日期 20240307), 按次日回放 (ActionDay 加一天), 排在当晚的行情之后"]
    got = list(bt.quote_dfs[0])
    assert [(str(r["datetime"]), r["ActionDay"], r["TradingDay"]) for r in got] == [
        ("2024-03-07 21:00:00", "20240307", "20240308"), ("2024-03-08 00:30:00", "20240308", "20240308"),
        ("2024-03-08 09:00:00", "20240308", "20240308"), ("2024-03-08 21:00:00", "20240308", "20240311"),
        ("2024-03-09 00:30:00", "20240309", "20240311"), ("2024-03-11 09:00:00", "20240311", "20240311")]


@pytest.mark.parametrize("last", ["", "  ", "\t\r"])
def test_an_instrument_file_whose_last_line_is_blank_loads(tmp_path, last):
    files = clean_files(tmp_path)
    clean = BackTest(files, write_infos(tmp_path / "i.csv"), result_file=tmp_path / "out")
    blank = BackTest(files, write_infos(tmp_path / "blank.csv", lines=lambda lines: lines + [last]),
                     result_file=tmp_path / "out")
    assert blank.symbol_infos == clean.symbol_infos


def volumes(iid, values):
    """An instrument's clean rows with these Volumes (None: empty), Turnover to match."""
    return [{**r, "Volume": v, "Turnover": None if v is None else r["LastPrice"] * 10.0 * v}
            for r, v in zip(clean_rows(iid), values)]


NO_VOLUMES = "回测无法凭 Volume 分辨成交与报价"
# Each tick's own volume: it falls within each trading day (0305: rows 1-3, 0306: rows 4-7).
PER_TICK = [3, 1, 2, 4, 1, 3, 2]


# (case, a1's and b1's Volumes, the files the one warning names, the words it holds)
@pytest.mark.parametrize("case, a1, b1, named, words", [
    ("Volume 0 on every row", [0] * 7, None, ["a1.csv"], "Volume 列每行都是 0 或空"),
    ("Volume empty on every row", [None] * 7, None, ["a1.csv"], "Volume 列每行都是 0 或空"),
    ("both files without volumes, said once", [0] * 7, [None] * 7, ["a1.csv", "b1.csv"], "Volume 列每行都是 0 或空"),
    ("a per-tick Volume", PER_TICK, None, ["a1.csv"], "是每笔的成交量而非当日累计成交量"),
    ("a running total", None, None, [], None),
])
def test_quotes_without_a_days_volume_are_said_once_naming_the_file(tmp_path, case, a1, b1, named, words):
    files = [write_csv(tmp_path / f"{iid}.csv", clean_rows(iid) if v is None else volumes(iid, v))
             for iid, v in (("a1", a1), ("b1", b1))]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        BackTest(files, INFOS, result_file=tmp_path / "out")
    # The made-up products' hours read from their ticks are said too: not this test's warning.
    told = [str(w.message) for w in caught if issubclass(w.category, BackTestInputWarning)
            and not str(w.message).startswith("交易所公布的交易时段表中没有")]
    if words is None:
        assert told == []
        return
    (said,) = told
    assert said.startswith(f"{tmp_path / named[0]}: Volume 列") and words in said and NO_VOLUMES in said, said
    assert all(str(tmp_path / name) in said for name in named), said
