"""Night dating read as each exchange writes it, and only rows whose dates contradict each other put
right: correctly dated ticks stay where they were recorded whatever trading days the data lacks, a
CZCE night dated by its evening and a DCE night dated by its trading day each replay at their true
instants, a file a day late is refused like one a day early, and warnings name the wrong rows."""
import warnings

import polars as pl
import pytest

from tarvesk.backtest import BackTest, BackTestInputError, BackTestInputWarning

from backtest_kit import run_with_orders
from test_driver_input_read import INFOS, write_csv, write_parquet
from test_driver_input_times import (
    BY_DATA, BY_WEEKDAY, NO_EVENING, TIMES, both, clean, evening_dated, exchange_time, rows_of,
    same_as_clean, trading_dated_evening, with_others)


def told(caught):
    return [str(w.message) for w in caught if issubclass(w.category, BackTestInputWarning)]


def placed(bt):
    return {frame["InstrumentID"][0]: frame["datetime"].to_list() for frame in bt.data_dfs}


# Trading day Wed 0306 is missing (the recorder did not run): Tuesday 0305's day session, then
# Thursday 0307's night on Wednesday evening, after midnight on Thursday, and its day session.
GAP = [("20240305", "20240305", "09:00:0"), ("20240305", "20240305", "09:00:2"),
       ("20240305", "20240305", "14:59:0"), ("20240307", "20240306", "21:00:0"),
       ("20240307", "20240306", "23:59:0"), ("20240307", "20240307", "00:30:0"),
       ("20240307", "20240307", "09:00:0")]
# The same gap for a contract without evening ticks: Thursday's hours after midnight only.
GAP_NO_EVENING = [("20240305", "20240305", "09:00:0"), ("20240305", "20240305", "09:00:2"),
                  ("20240305", "20240305", "14:59:0"), ("20240307", "20240307", "00:30:0"),
                  ("20240307", "20240307", "00:40:0"), ("20240307", "20240307", "01:00:0"),
                  ("20240307", "20240307", "09:00:0")]

# Rightly dated files of a data set missing a trading day: (a1's times, b1's times, written as)
MISSING_DAY = {
    "a night after the gap, ActionDay": (GAP, GAP, "csv"),
    "a night after the gap, a datetime column": (GAP, GAP, "parquet"),
    "a night after the gap without evening ticks, beside one with them": (GAP_NO_EVENING, GAP, "csv"),
    "a night after the gap without evening ticks, alone": (GAP_NO_EVENING, GAP_NO_EVENING, "csv"),
}


@pytest.mark.parametrize("case", list(MISSING_DAY))
def test_correctly_dated_ticks_stay_where_recorded_when_a_trading_day_is_missing(tmp_path, case):
    *times, kind = MISSING_DAY[case]
    write = write_csv if kind == "csv" else lambda path, rows: write_parquet(path, exchange_time(rows).to_dicts())
    files = [write(tmp_path / f"{iid}.{kind}", rows_of(iid, t)) for iid, t in zip(("a1", "b1"), times)]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        warnings.filterwarnings("ignore", "交易所公布的交易时段表中没有")  # made-up products: hours from their ticks
        bt = BackTest(files, INFOS, result_file=tmp_path / "out")
    assert told(caught) == []
    assert placed(bt) == {iid: exchange_time(rows_of(iid, t))["datetime"].to_list() for iid, t in zip(("a1", "b1"), times)}


# The instruments' exchanges: a1 CZCE, b1 DCE.
EXCHANGES = {**INFOS, "a1": {**INFOS["a1"], "ExchangeID": "CZCE"}, "b1": {**INFOS["b1"], "ExchangeID": "DCE"}}
# A night that ends at 23:00, as CZCE's and DCE's do.
SHORT = [("20240305", "20240305", "09:00:0"), ("20240305", "20240305", "09:00:2"),
         ("20240305", "20240305", "14:59:0"), ("20240306", "20240305", "21:00:0"),
         ("20240306", "20240305", "22:59:0"), ("20240306", "20240306", "09:00:0"),
         ("20240306", "20240306", "09:01:0")]
# Friday 0308's day session and Monday 0311's night on Friday evening.
FRIDAY_SHORT = [("20240308", "20240308", "09:00:0"), ("20240308", "20240308", "09:00:2"),
                ("20240308", "20240308", "14:59:0"), ("20240311", "20240308", "21:00:0"),
                ("20240311", "20240308", "22:00:0"), ("20240311", "20240308", "22:59:0"),
                ("20240311", "20240311", "09:00:0")]
# A data set that opens with a night: Tuesday 0305's night on Monday evening, its day, Wednesday's night.
FIRST_NIGHT = [("20240305", "20240304", "21:00:0"), ("20240305", "20240304", "22:59:0"),
               ("20240305", "20240305", "09:00:0"), ("20240305", "20240305", "09:00:2"),
               ("20240305", "20240305", "14:59:0"), ("20240306", "20240305", "21:00:0"),
               ("20240306", "20240306", "09:00:0")]


def czce(times):
    """a1's ticks as CZCE's feed dates them: a night tick's TradingDay is its evening's date."""
    return [dict(r, TradingDay=r["ActionDay"]) if r["UpdateTime"] >= "18" else r for r in rows_of("a1", times)]


def dce(times):
    """b1's ticks as DCE's feed dates them: a night tick's ActionDay is its trading day."""
    return [dict(r, ActionDay=r["TradingDay"]) if r["UpdateTime"] >= "18" else r for r in rows_of("b1", times)]


def czce_said(n, row, trading, rule, c="ActionDay"):
    return (f"合约 a1 有 {n} 行夜盘行情 (18:00 起) 的 TradingDay 是当晚的日期 (第一处在第 {row} 行, TradingDay {trading}; "
            f"郑商所 (CZCE) 的写法: 夜盘的 TradingDay 写成当晚的日期, {c} 是真实的), 按记录的时间回放, TradingDay 取这一夜盘"
            f"所属的交易日: {rule}")


NEXT = "数据中的下一交易日 {}"

# A CZCE night dated by its evening beside a DCE night dated by its trading day: (the files, the
# warnings as (file, text), the clean files)
BY_EXCHANGE = {
    "a weekday night": (
        lambda t: [write_csv(t / "a1.csv", czce(SHORT)), write_csv(t / "b1.csv", dce(SHORT))],
        [("a1.csv", czce_said(2, 4, "20240305", NEXT.format("20240306"))),
         ("b1.csv", trading_dated_evening(2, "ActionDay", 4, "20240306", BY_DATA.format("20240305"), "DCE", "b1"))],
        clean(SHORT, SHORT)),
    "a Friday night": (
        lambda t: [write_csv(t / "a1.csv", czce(FRIDAY_SHORT)), write_csv(t / "b1.csv", dce(FRIDAY_SHORT))],
        [("a1.csv", czce_said(3, 4, "20240308", NEXT.format("20240311"))),
         ("b1.csv", trading_dated_evening(3, "ActionDay", 4, "20240311", BY_DATA.format("20240308"), "DCE", "b1"))],
        clean(FRIDAY_SHORT, FRIDAY_SHORT)),
    "the data's first night, a datetime column": (
        lambda t: [exchange_time(czce(FIRST_NIGHT)), exchange_time(dce(FIRST_NIGHT))],
        [("DataFrame", czce_said(3, 1, "20240304", NEXT.format("20240305"), "datetime")),
         ("DataFrame", with_others(trading_dated_evening(1, "datetime", 6, "20240306", BY_DATA.format("20240305"), "DCE",
                                                         "b1"), 3, "DataFrame 第 1 行数据 (合约 b1)"))],
        clean(FIRST_NIGHT, FIRST_NIGHT)),
}


@pytest.mark.parametrize("case", list(BY_EXCHANGE))
def test_each_exchange_s_night_dating_replays_at_its_true_instant(make_bt, tmp_path, case):
    same_as_clean(make_bt, tmp_path, *BY_EXCHANGE[case], infos=EXCHANGES)


# ---- a missing day with the hours after midnight dated the evening: put right by the night's own evening ----

MISSING_DAY_MOVED = {
    "after midnight dated the evening, after a missing day": (
        both(lambda t: write_csv(t / "a1.csv", rows_of("a1", GAP, r6="20240306")), clean_b1=GAP),
        [("a1.csv", evening_dated(1, "ActionDay", 6, trading="20240307",
                                  rule="这一夜盘 18:00 起的行情的日期 20240306"))], clean(GAP, GAP)),
}


@pytest.mark.parametrize("case", list(MISSING_DAY_MOVED))
def test_a_night_after_a_missing_day_opens_on_its_own_evening(make_bt, tmp_path, case):
    same_as_clean(make_bt, tmp_path, *MISSING_DAY_MOVED[case])


# ---- a file a day late: refused like one a day early ----

def later(rows, by):
    """The rows with each TradingDay replaced by `by`'s."""
    return [dict(r, TradingDay=by.get(r["TradingDay"], r["TradingDay"])) for r in rows]


LATE_BY = {"20240305": "20240306", "20240306": "20240307", "20240308": "20240311", "20240311": "20240312"}
DAY_LATE_TEXT = ("{f}: 合约 a1 在 {day} 的日盘行情 (06:00 至 18:00) 没有一行的 TradingDay 是这一天: 3 行 (第 {first} 至 {last} 行数据) "
                 "的 {c} 早于其 TradingDay (交易日 {trading}); 日盘行情的交易日就是它的日期, 整个交易日的 TradingDay 写成了"
                 "更晚的交易日, 照读会把它的夜盘放到另一个晚上、成交记到另一个交易日; 请改正这些行的 TradingDay")
# (a1's times, written as, the refusal's day, TradingDay, column and rows)
DAY_LATE = {
    "trading days 0305 and 0306 written 0306 and 0307": (TIMES, "csv", "20240305", "20240306", "ActionDay", 1, 3),
    "a night without evening ticks, a datetime column": (NO_EVENING, "parquet", "20240305", "20240306", "datetime", 1, 3),
    "a Friday and Monday's night written Monday and Tuesday": (FRIDAY_SHORT, "csv", "20240308", "20240311", "ActionDay",
                                                              1, 3),
}


@pytest.mark.parametrize("case", list(DAY_LATE))
def test_a_file_a_day_late_is_refused_naming_file_and_rows(tmp_path, case):
    times, kind, day, trading, column, first, last = DAY_LATE[case]
    rows = later(rows_of("a1", times), LATE_BY)
    a1 = write_csv(tmp_path / "a1.csv", rows) if kind == "csv" else \
        write_parquet(tmp_path / "a1.parquet", exchange_time(rows).to_dicts())
    with warnings.catch_warnings(record=True) as caught, pytest.raises(BackTestInputError) as refused:
        warnings.simplefilter("always")
        warnings.filterwarnings("ignore", "交易所公布的交易时段表中没有")  # made-up products: hours from their ticks
        BackTest([a1, write_csv(tmp_path / "b1.csv", rows_of("b1", times))], INFOS, result_file=tmp_path / "out")
    assert str(refused.value) == DAY_LATE_TEXT.format(f=a1, day=day, c=column, trading=trading, first=first, last=last)
    # Nothing blames b1, whose dates are right.
    assert told(caught) == []


def test_a_stray_day_row_dated_a_later_trading_day_is_named_by_file_and_row(tmp_path):
    rows = rows_of("a1")
    rows[1]["TradingDay"] = "20240306"
    a1, b1 = write_csv(tmp_path / "a1.csv", rows), write_csv(tmp_path / "b1.csv", rows_of("b1"))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        warnings.filterwarnings("ignore", "交易所公布的交易时段表中没有")  # made-up products: hours from their ticks
        bt = BackTest([a1, b1], INFOS, result_file=tmp_path / "out")
    assert told(caught) == [
        f"{a1}: 合约 a1 有 1 行日盘行情 (06:00 至 18:00) 的 ActionDay 早于其 TradingDay (第一处在第 2 行数据, ActionDay "
        f"20240305, 交易日 20240306); 日盘行情的交易日就是它的日期, 这些行的 TradingDay 写错了: 按记录的时间回放, 不移到别处"]
    assert placed(bt)["a1"] == exchange_time(rows)["datetime"].to_list()


# ---- the same instant twice: the warning names the file and row left out, and the one replayed ----

def test_ticks_at_the_same_time_are_named_by_file_and_row(tmp_path):
    rows = rows_of("a1")
    a1_1, a1_2 = write_csv(tmp_path / "a1_1.csv", rows[:4]), write_csv(tmp_path / "a1_2.csv", rows[3:])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        warnings.filterwarnings("ignore", "交易所公布的交易时段表中没有")  # made-up products: hours from their ticks
        bt = BackTest([a1_1, a1_2], INFOS, result_file=tmp_path / "out")
    assert told(caught) == [
        f"{a1_1}: 合约 a1 有 1 行与同合约另一行时间相同, 同一时刻只回放最后一行; 第一处: {a1_1} 第 4 行数据 (交易日 20240306, "
        f"时间 2024-03-05 21:00:00) 与 {a1_2} 第 1 行数据 (交易日 20240306, 时间 2024-03-05 21:00:00) 时间相同, 回放后者"]
    assert placed(bt)["a1"] == exchange_time(rows)["datetime"].to_list()


# ---- a night file a day late beside day files: a quiet DCE contract's rows are named too ----

NIGHT_RATES = {"VolumeMultiple": 10, "PriceTick": 1.0, "OpenRatioByMoney": 0.1, "OpenRatioByVolume": 2.0}
NIGHT_INFOS = {"ag2406": {"ExchangeID": "SHFE", **NIGHT_RATES}, "m2405": {"ExchangeID": "DCE", **NIGHT_RATES}}


def tick(iid, trading, action, clock, volume):
    return {"InstrumentID": iid, "TradingDay": trading, "ActionDay": action, "UpdateTime": clock, "UpdateMillisec": 0,
            "LastPrice": 100.0, "Volume": volume, "Turnover": 1000.0 * volume, "UpperLimitPrice": 110.0,
            "LowerLimitPrice": 90.0, "PreSettlementPrice": 100.0, "BidPrice1": 99.0, "BidVolume1": 1,
            "AskPrice1": 101.0, "AskVolume1": 1}


@pytest.mark.parametrize("late", [False, True], ids=["dated rightly", "a day late"])
def test_a_night_file_a_day_late_names_a_quiet_dce_contracts_rows(late, tmp_path):
    """Day rows of ag2406 only (m2405 is quiet by day); the nights of 0305 and 0306 in a file of
    their own, ag2406's at their true times, m2405's dated as DCE writes them (ActionDay the
    trading day). A day late, the file's ag2406 rows show the night of "0306" on the evening of
    0304, before the day session of 0305: both contracts' rows are named as dated late, m2405's
    night opens on the evening its file records, and each night replays as the trading day after
    its evening, so the result has no day row for 0307, which the data does not trade."""
    shift = {"20240305": "20240306", "20240306": "20240307"} if late else {}
    day = [tick("ag2406", d, d, c, k) for d in ("20240305", "20240306")
           for k, c in enumerate(("09:00:00", "10:00:00", "14:59:00"), 1)]
    night = []
    for trading, evening in (("20240305", "20240304"), ("20240306", "20240305")):
        written = shift.get(trading, trading)
        for k, c in enumerate(("21:00:00", "22:00:00", "22:59:00"), 1):
            night += [tick("ag2406", written, evening, c, k), tick("m2405", written, written, c, k)]
    days, nights = write_csv(tmp_path / "days.csv", day), write_csv(tmp_path / "nights.csv", night)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        warnings.filterwarnings("ignore", "交易所公布的交易时段表中没有")  # made-up products: hours from their ticks
        bt = BackTest([days, nights], NIGHT_INFOS, result_file=tmp_path / "out")
    said = told(caught)
    assert [w for w in said if "合约 m2405" in w], said
    # The day file is right: no warning names it.
    assert not [w for w in said if str(days) in w], said
    # Said once for both contracts, the quiet one's first row among its places.
    late_said = with_others(f"{nights}: 合约 ag2406 有 6 行夜盘行情的 TradingDay 晚于夜盘开盘那晚之后的交易日 (第一处在第 1 行数据, "
                            f"夜盘开盘的晚上 20240304, TradingDay 20240306; 数据中这一晚之后的交易日是 20240305, 有这一天的日盘行情): "
                            f"夜盘属于开盘那晚之后的交易日, 这些行的 TradingDay 写错了 (文件的交易日可能晚了一天); 按记录的时间回放, "
                            f"TradingDay 取 20240305, 不另起数据没有的交易日", 12, f"{nights} 第 2 行数据 (合约 m2405)")
    assert [w for w in said if "晚于夜盘开盘那晚之后的交易日" in w] == ([late_said] if late else []), said
    # Late or not, every night replays at its true evening as the trading day after it.
    evenings = {"20240305": "2024-03-04", "20240306": "2024-03-05"}
    for frame in bt.data_dfs:
        nights_of = frame.filter(pl.col("datetime").dt.hour() >= 18)
        assert [(t, f"{d:%Y-%m-%d}") for t, d in nights_of.select("TradingDay", "datetime").iter_rows()] == \
            [(t, evenings[t]) for t in ("20240305",) * 3 + ("20240306",) * 3], frame
    _, table = run_with_orders(tmp_path, bt, lambda s, q, last: [])
    assert sorted(set(table["TradingDay"].to_list())) == [20240305, 20240306], table
