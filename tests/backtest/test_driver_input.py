"""The driver's input checks: each runs in the constructor and says which file, instrument and row;
what the driver replays differently from the file is said once per instrument."""
import datetime as dt
import math
import pathlib
import warnings

import polars as pl
import pytest

from tarvesk.backtest import BackTest, BackTestInputError, BackTestInputWarning

DATA = pathlib.Path(__file__).resolve().parents[2] / "data" / "backtest"
RATES = {"OpenRatioByMoney": 0.1, "OpenRatioByVolume": 2.0}
INFOS = {"a1": {"ExchangeID": "SHFE", "VolumeMultiple": 10, "PriceTick": 1.0, **RATES}}
OPTION = {"ExchangeID": "SHFE", "VolumeMultiple": 10, "PriceTick": 0.5, "OptionsType": "1",
          **{k: 0.0 for k in ("FixedMargin", "MiniMargin", "ExchFixedMargin", "ExchMiniMargin",
                              "OpenRatioByMoney", "OpenRatioByVolume", "CloseRatioByMoney",
                              "CloseRatioByVolume", "CloseTodayRatioByMoney",
                              "CloseTodayRatioByVolume", "StrikeRatioByMoney", "StrikeRatioByVolume")}}


def tick(when="20240305 09:00:00", price=100.0, **extra):
    row = {"InstrumentID": "a1", "TradingDay": "20240305", "UpdateTime": when[9:],
           "ActionDay": when[:8], "UpdateMillisec": 0, "LastPrice": price, "Volume": 1,
           "Turnover": price * 10.0, "UpperLimitPrice": 200.0, "LowerLimitPrice": 50.0,
           "PreSettlementPrice": 100.0, "BidPrice1": price - 1, "BidVolume1": 3,
           "AskPrice1": price + 1, "AskVolume1": 4}
    row.update(extra)
    return row


def without_time(row):
    return {k: v for k, v in row.items() if k not in ("ActionDay", "UpdateMillisec")}


def csv(tmp_path, *rows, name="q.csv"):
    path = tmp_path / name
    pl.DataFrame(list(rows)).write_csv(path)
    return path


def text_file(tmp, name, text):
    path = tmp / name
    path.write_text(text)
    return path


def second_row(**bad):
    """Two rows of a1 in a CSV; the second carries the fault."""
    return lambda tmp: dict(quotes=csv(tmp, tick(), tick("20240305 09:00:01", **bad)))


@pytest.mark.parametrize("make, fragment", [
    # A price the session marks, checks or fills at: empty, NaN, infinite, zero or negative.
    (second_row(LastPrice=None), r"q\.csv: 合约 a1 第 2 行数据的 LastPrice 为 空"),
    (second_row(UpperLimitPrice=math.nan), r"q\.csv: 合约 a1 第 2 行数据的 UpperLimitPrice 为 nan"),
    (second_row(LowerLimitPrice=math.inf), r"合约 a1 第 2 行数据的 LowerLimitPrice 为 inf"),
    (second_row(PreSettlementPrice=0.0), r"合约 a1 第 2 行数据的 PreSettlementPrice 为 0\.0"),
    (second_row(LastPrice=-1.0), r"合约 a1 第 2 行数据的 LastPrice 为 -1\.0"),
    (lambda tmp: dict(quotes=csv(tmp, dict(without_time(tick()), datetime="noon"))),
     r"q\.csv: 合约 a1 第 1 行数据的 datetime 为 'noon', 须为日期时间 \("),
    # An empty file, a file of headers only.
    (lambda tmp: dict(quotes=(tmp / "q.csv", (tmp / "q.csv").write_text(""))[0]), r"q\.csv: 文件是空的"),
    # One of blank lines, as polars writes an empty frame, or of whitespace.
    (lambda tmp: dict(quotes=(tmp / "q.csv", pl.DataFrame().write_csv(tmp / "q.csv"))[0]), r"q\.csv: 文件是空的"),
    (lambda tmp: dict(quotes=text_file(tmp, "q.csv", "\n\n\n")), r"q\.csv: 文件是空的"),
    (lambda tmp: dict(quotes=text_file(tmp, "q.csv", " \t\r\n  \n")), r"q\.csv: 文件是空的"),
    (lambda tmp: dict(quotes=(tmp / "q.csv", (tmp / "q.csv").write_text(",".join(tick())))[0]),
     r"q\.csv: 行情文件没有数据行"),
    # An instrument file that is empty, or lacks the rate columns a future's fills read.
    (lambda tmp: dict(quotes=csv(tmp, tick()), symbol_infos=(tmp / "i.csv", (tmp / "i.csv").write_text(""))[0]),
     r"i\.csv: 合约信息文件是空的"),
    (lambda tmp: dict(quotes=csv(tmp, tick()), symbol_infos=text_file(tmp, "i.csv", "\n")), r"i\.csv: 合约信息文件是空的"),
    (lambda tmp: dict(quotes=csv(tmp, tick()), symbol_infos=(
        tmp / "i.csv", (tmp / "i.csv").write_text("InstrumentID,ExchangeID,VolumeMultiple,PriceTick\n"
                                                  "a1,SHFE,10,1.0\n"))[0]),
     r"i\.csv: 合约 a1 缺少保证金/手续费字段 OpenRatioByMoney, OpenRatioByVolume"),
    # An option without a field its premium, margin or fees read.
    (lambda tmp: dict(quotes=csv(tmp, tick()), symbol_infos=dict(INFOS, o1=OPTION)),
     "symbol_infos: 期权 o1 缺少保证金/手续费字段 Royalty"),
    # A result folder that cannot be written.
    (lambda tmp: dict(quotes=csv(tmp, tick()), result_file=(tmp / "f", (tmp / "f").write_text("x"))[0]),
     r"结果文件夹 .*f 无法写入"),
])
def test_bad_input_is_refused_in_the_constructor(tmp_path, make, fragment):
    kwargs = dict(symbol_infos=INFOS, result_file=tmp_path / "out")
    kwargs.update(make(tmp_path))
    with pytest.raises(BackTestInputError, match=fragment):
        BackTest(**kwargs)


def test_an_end_given_as_a_day_runs_through_that_day(tmp_path):
    rows = [tick("20240305 09:00:00", 100.0), tick("20240305 14:59:00", 101.0),
            tick("20240306 09:00:00", 102.0, TradingDay="20240306")]
    for end in ("2024-03-05", "20240305", dt.date(2024, 3, 5)):
        bt = BackTest(pl.DataFrame(rows), INFOS, end_datetime=end, result_file=tmp_path)
        assert [r["LastPrice"] for r in bt.quote_dfs[0]] == [100.0, 101.0]
        assert bt.end_datetime == dt.datetime(2024, 3, 6)


@pytest.mark.parametrize("start, end, shown", [
    ("20240306", "20240305", "start_datetime (2024-03-06 00:00:00) 须早于 end_datetime (2024-03-05 00:00:00,当天全天),"
                             "发送的值:start_datetime='20240306', end_datetime='20240305'"),
    ("2024-03-05 10:00:00", "2024-03-05 09:00:00",
     "start_datetime (2024-03-05 10:00:00) 须早于 end_datetime (2024-03-05 09:00:00),"
     "发送的值:start_datetime='2024-03-05 10:00:00', end_datetime='2024-03-05 09:00:00'"),
])
def test_an_end_before_the_start_is_refused_with_both_values_sent(tmp_path, start, end, shown):
    rows = [tick("20240305 09:00:00", 100.0), tick("20240306 09:00:00", 102.0, TradingDay="20240306")]
    with pytest.raises(BackTestInputError) as refused:
        BackTest(pl.DataFrame(rows), INFOS, start_datetime=start, end_datetime=end, result_file=tmp_path)
    assert str(refused.value) == shown


def test_night_ticks_stamped_with_their_trading_day_are_said_once(tmp_path):
    rows = [tick("20240305 21:00:00", 100.0, TradingDay="20240305"),
            tick("20240305 21:00:05", 101.0, TradingDay="20240305"),
            tick("20240305 09:00:00", 102.0)]
    with pytest.warns(BackTestInputWarning) as said:
        BackTest(csv(tmp_path, *rows), INFOS, result_file=tmp_path / "out")
    night = [str(w.message) for w in said if "ActionDay" in str(w.message)]
    assert len(night) == 1 and "合约 a1 有 2 行夜盘行情" in night[0] and "第 1 行" in night[0]


def test_the_sample_data_replays_every_row_without_a_word(tmp_path):
    with warnings.catch_warnings():
        warnings.simplefilter("error", BackTestInputWarning)
        bt = BackTest([DATA / "rb2405.csv", DATA / "m2405.parquet"], DATA / "instruments.csv",
                      result_file=tmp_path)
    rows = pl.read_csv(DATA / "rb2405.csv").height + pl.read_parquet(DATA / "m2405.parquet").height
    replayed = sum(1 for rows_ in bt.quote_dfs for r in rows_ if r["InstrumentID"])
    assert replayed == sum(d.height for d in bt.data_dfs) == rows


# ---- every number the back-test reads, checked in the constructor ----

POSITIVE = "须为有限的正数"
SIDE_PRICE = "须为有限的正数, 该档无报价时为空"
SIZE = "须为不小于 0 的有限数, 或为空"
PRICE_COLUMNS = ("LastPrice", "UpperLimitPrice", "LowerLimitPrice", "PreSettlementPrice")


def write_quotes(folder, rows, kind):
    """The rows as a user writes them: a CSV typed by hand (every cell as text, an empty cell for
    None), or a Parquet file whose column holds text when any of its values is text."""
    path = folder / f"q.{kind}"
    if kind == "csv":
        cell = lambda v: "" if v is None else str(v)  # noqa: E731
        lines = [",".join(rows[0])] + [",".join(cell(r[c]) for c in rows[0]) for r in rows]
        path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    else:
        columns = {c: [r[c] for r in rows] for c in rows[0]}
        for c, values in columns.items():
            if any(isinstance(v, str) for v in values) and c not in ("InstrumentID", "TradingDay",
                                                                       "ActionDay", "UpdateTime"):
                columns[c] = [None if v is None else str(v) for v in values]
        pl.DataFrame(columns, strict=False).write_parquet(path)
    return path


BAD_QUOTES = (
    [(c, v, POSITIVE) for c in PRICE_COLUMNS for v in ("lots", 0, -1.0, math.nan, None)]
    + [(c, v, SIDE_PRICE) for c in ("BidPrice1", "AskPrice1", "AskPrice5") for v in ("lots", 0, -2.5, math.inf)]
    + [(c, v, SIZE) for c in ("Volume", "Turnover", "BidVolume1", "AskVolume1", "BidVolume2")
       for v in ("lots", -1, math.inf)]
    + [("UpdateMillisec", v, "须为 0 至 999 的整数") for v in ("half", 1000, -1, 0.5, None)]
    + [("TradingDay", None, "须为交易日 (YYYYMMDD 或 YYYY-MM-DD)")]
)


@pytest.mark.parametrize("kind", ["csv", "parquet"])
@pytest.mark.parametrize("column, value, expected", BAD_QUOTES)
def test_a_bad_quote_value_is_named_by_file_instrument_row_and_column(tmp_path, kind, column, value, expected):
    # Levels 2 to 5 present, so that their columns are read too.
    depth = {f"{s}{k}": (100.0 + k if "Price" in s else 5) for k in range(2, 6)
             for s in ("BidPrice", "AskPrice", "BidVolume", "AskVolume")}
    rows = [tick(**depth), tick("20240305 09:00:01", **depth), tick("20240305 09:00:02", **depth)]
    rows[1][column] = value
    path = write_quotes(tmp_path, rows, kind)
    with pytest.raises(BackTestInputError) as refused:
        BackTest(path, INFOS, result_file=tmp_path / "out")
    text = str(refused.value)
    assert text.startswith(f"{path}: 合约 a1 第 2 行数据的 {column} 为 ") and text.endswith(expected)
    if isinstance(value, str):
        assert f"'{value}'" in text


def test_empty_sides_and_sizes_are_replayed_as_empty_and_numeric_text_as_numbers(tmp_path):
    rows = [tick(), tick("20240305 09:00:01", BidPrice1=None, BidVolume1=None, Volume=math.nan),
            tick("20240305 09:00:02", AskPrice1=math.nan, AskVolume1=None, Turnover=None)]
    for r in rows:  # a column of text that reads as numbers, as a frame of objects gives it
        r["AskVolume1"] = None if r["AskVolume1"] is None else str(r["AskVolume1"])
    bt = BackTest(write_quotes(tmp_path, rows, "parquet"), INFOS, result_file=tmp_path / "out")
    got = list(bt.quote_dfs[0])
    assert [r["AskVolume1"] for r in got] == [4.0, 4.0, None]
    assert got[1]["BidPrice1"] is None and got[1]["BidVolume1"] is None and math.isnan(got[1]["Volume"])
    assert math.isnan(got[2]["AskPrice1"]) and got[2]["Turnover"] is None


BAD_FIELDS = (
    [(f, v, "大于 0") for f in ("VolumeMultiple", "PriceTick") for v in ("ten", 0, -1, "nan")]
    + [(f, v, "不小于 0") for f in ("OpenRatioByMoney", "OpenRatioByVolume") for v in ("fee", -0.5, "inf")]
)


@pytest.mark.parametrize("field, value, expected", BAD_FIELDS)
def test_a_bad_instrument_field_is_named_by_file_instrument_row_and_field(tmp_path, field, value, expected):
    # Two instruments in a file a user writes; the second one's field is bad. A text cell makes
    # the whole column text, so the first one's good value is text too and must pass.
    fields = ["InstrumentID", "ExchangeID", "VolumeMultiple", "PriceTick", "OpenRatioByMoney",
              "OpenRatioByVolume", "CloseRatioByVolume"]
    good = {"InstrumentID": "a1", "ExchangeID": "SHFE", "VolumeMultiple": 10, "PriceTick": 0.2,
            "OpenRatioByMoney": 0.1, "OpenRatioByVolume": 2.0, "CloseRatioByVolume": "not read"}
    bad = dict(good, InstrumentID="b1", **{field: value})
    path = tmp_path / "i.csv"
    path.write_text("\n".join([",".join(fields)] + [",".join(str(r[f]) for f in fields) for r in (good, bad)]),
                    encoding="utf-8")
    with pytest.raises(BackTestInputError) as refused:
        BackTest(csv(tmp_path, tick()), path, result_file=tmp_path / "out")
    text = str(refused.value)
    assert text.startswith(f"{path}: 合约 b1 第 2 行数据的 {field} 为 ") and text.endswith(f", 须为{expected} 的有限数")
    assert str(value) in text
    # The same entry given as a mapping: no row to name.
    infos = dict(INFOS, b1={**INFOS["a1"], field: value})
    with pytest.raises(BackTestInputError, match=f"^symbol_infos: 合约 b1 的 {field} 为 "):
        BackTest(csv(tmp_path, tick()), infos, result_file=tmp_path / "out")


def test_an_option_rate_and_a_combination_leg_are_checked(tmp_path):
    with pytest.raises(BackTestInputError, match=r"^symbol_infos: 合约 o1 的 Royalty 为 -1\.0, 须为不小于 0"):
        BackTest(csv(tmp_path, tick()), dict(INFOS, o1=dict(OPTION, Royalty=-1.0)), result_file=tmp_path)
    spread = dict(INFOS, **{"SP a1&b1": INFOS["a1"]})
    with pytest.raises(BackTestInputError, match=r"^symbol_infos: 组合合约 SP a1&b1 的腿 b1 不在合约信息中"):
        BackTest(csv(tmp_path, tick(InstrumentID="SP a1&b1")), spread, result_file=tmp_path)
    with pytest.raises(BackTestInputError, match=r"q\.csv: 组合合约 a1&b1&c1 不能分成两条腿"):
        BackTest(csv(tmp_path, tick(InstrumentID="a1&b1&c1")), dict(INFOS, **{"a1&b1&c1": INFOS["a1"]}),
                 result_file=tmp_path)


def test_instrument_numbers_given_as_text_reach_the_session_as_numbers(tmp_path):
    path = tmp_path / "i.json"
    path.write_text('{"a1": {"ExchangeID": "SHFE", "VolumeMultiple": "10", "PriceTick": " 0.2",'
                    ' "OpenRatioByMoney": "0.1", "OpenRatioByVolume": 2}}', encoding="utf-8")
    bt = BackTest(csv(tmp_path, tick()), path, result_file=tmp_path / "out")
    assert bt.symbol_infos["a1"] == {"ExchangeID": "SHFE", "VolumeMultiple": 10, "PriceTick": 0.2,
                                     "OpenRatioByMoney": 0.1, "OpenRatioByVolume": 2}
