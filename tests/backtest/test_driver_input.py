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
     r"q\.csv: datetime 列不是日期时间文本"),
    # An empty file, a file of headers only.
    (lambda tmp: dict(quotes=(tmp / "q.csv", (tmp / "q.csv").write_text(""))[0]), r"q\.csv: 文件是空的"),
    (lambda tmp: dict(quotes=(tmp / "q.csv", (tmp / "q.csv").write_text(",".join(tick())))[0]),
     r"q\.csv: 行情文件没有数据行"),
    # An instrument file that is empty, or lacks the rate columns a future's fills read.
    (lambda tmp: dict(quotes=csv(tmp, tick()), symbol_infos=(tmp / "i.csv", (tmp / "i.csv").write_text(""))[0]),
     r"i\.csv: 合约信息文件是空的"),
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
