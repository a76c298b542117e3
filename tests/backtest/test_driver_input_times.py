"""Times in a user's files read as the instants they are: a date-time in any zone (a zoned
column, text with an offset) as the exchanges' clock, night ticks in true time order however the
files are cut and whichever day a feed dates them, and the dates typed as arguments by the data's
rules; what cannot be read is refused naming it."""
import datetime as dt
import re
import warnings

import polars as pl
import pytest

from tarvesk.backtest import BackTest, BackTestInputError, BackTestInputWarning

from test_driver_input_read import (  # noqa: F401  (checks_run: a fixture)
    INFOS, SEEN, TIMES, checks_run, replay, tick, write_csv, write_parquet)

# A night before a Monday: trading day Friday 0308 (its day session), then Monday 0311's night on
# Friday evening, after midnight on Saturday 0309, and its day session.
FRIDAY = [("20240308", "20240308", "09:00:0"), ("20240308", "20240308", "09:00:2"),
          ("20240308", "20240308", "14:59:0"), ("20240311", "20240308", "21:00:0"),
          ("20240311", "20240308", "23:59:0"), ("20240311", "20240309", "00:30:0"),
          ("20240311", "20240311", "09:00:0")]
# A night that ends before midnight (as on DCE), beside one that runs past it.
SHORT_NIGHT = [("20240305", "20240305", "09:00:0"), ("20240305", "20240305", "09:00:2"),
               ("20240305", "20240305", "14:59:0"), ("20240306", "20240305", "21:00:0"),
               ("20240306", "20240305", "22:59:0"), ("20240306", "20240306", "09:00:0"),
               ("20240306", "20240306", "09:01:0")]

# A night without evening ticks (a contract that printed nothing in the evening, a recorder started
# after midnight): trading day 0305's day session, then 0306's ticks after midnight and its day.
NO_EVENING = [("20240305", "20240305", "09:00:0"), ("20240305", "20240305", "09:00:2"),
              ("20240305", "20240305", "14:59:0"), ("20240306", "20240306", "00:30:0"),
              ("20240306", "20240306", "00:40:0"), ("20240306", "20240306", "01:00:0"),
              ("20240306", "20240306", "09:00:0")]
# A data set that starts after midnight: trading day 0305 from its night's hours after midnight on.
AFTER_MIDNIGHT = [("20240305", "20240305", "00:30:0"), ("20240305", "20240305", "00:40:0"),
                  ("20240305", "20240305", "09:00:0"), ("20240306", "20240305", "21:00:0"),
                  ("20240306", "20240305", "23:00:0"), ("20240306", "20240306", "00:30:0"),
                  ("20240306", "20240306", "09:00:0")]


def rows_of(iid, times=TIMES, second=None, **action_days):
    """An instrument's ticks at `times` (a1's at second 0 and b1's at 1, unless `second`); ActionDay
    of row k (from 1) replaced by action_days["rk"]."""
    second = (0 if iid == "a1" else 1) if second is None else second
    rows = [tick(iid, k, second, TradingDay=d, ActionDay=a, UpdateTime=f"{t}{second}")
            for k, (d, a, t) in enumerate(times)]
    for k, day in action_days.items():
        rows[int(k[1:]) - 1]["ActionDay"] = day
    return rows


def exchange_time(rows):
    """The rows' times (ActionDay and UpdateTime) as a naive date-time column."""
    frame = pl.DataFrame(rows)
    return frame.with_columns((pl.col("ActionDay") + " " + pl.col("UpdateTime"))
                              .str.strptime(pl.Datetime("us"), "%Y%m%d %H:%M:%S").alias("datetime"))


def in_zone(rows, zone):
    """The rows with a `datetime` column of the same instants held in `zone`."""
    return exchange_time(rows).with_columns(
        pl.col("datetime").dt.replace_time_zone("Asia/Shanghai").dt.convert_time_zone(zone))


def as_text(rows, form):
    """The rows with a `datetime` column of text: the same instants in UTC ("Z") or at an offset
    from UTC ("+05:30"), written ISO-style with milliseconds."""
    if form == "Z":
        frame, suffix = in_zone(rows, "UTC"), "Z"
    else:
        sign = -1 if form[0] == "-" else 1
        minutes = sign * (int(form[1:3]) * 60 + int(form[4:6]))
        frame, suffix = exchange_time(rows).with_columns(
            pl.col("datetime") + pl.duration(minutes=minutes - 480)), form
    return frame.with_columns((pl.col("datetime").dt.strftime("%Y-%m-%dT%H:%M:%S%.3f") + suffix)
                              .alias("datetime")).to_dicts()


def both(a1, b1=None, clean_b1=TIMES):
    """Files of a1 (made by `a1`) and of b1 (clean, at `clean_b1`, unless made by `b1`)."""
    def make(t):
        made = a1(t)
        made = made if isinstance(made, list) else [made]
        return made + (b1(t) if b1 else [write_csv(t / "b1.csv", rows_of("b1", clean_b1))])
    return make


def clean(times_a1=TIMES, times_b1=TIMES):
    return lambda t: [write_csv(t / "a1.csv", rows_of("a1", times_a1)), write_csv(t / "b1.csv", rows_of("b1", times_b1))]


def per_day(name, rows, cuts):
    """`rows` written as one CSV file a calendar day: `cuts` are the rows (from 1) each file
    starts at; the files are named name_1.csv, name_2.csv, ..."""
    def make(t):
        bounds = list(cuts) + [len(rows) + 1]
        return [write_csv(t / f"{name}_{k}.csv", rows[bounds[k - 1] - 1:bounds[k] - 1])
                for k in range(1, len(bounds))]
    return make


def per_day_parquet(name, frame, cuts):
    def make(t):
        bounds = list(cuts) + [frame.height + 1]
        out = []
        for k in range(1, len(bounds)):
            path = t / f"{name}_{k}.parquet"
            frame.slice(bounds[k - 1] - 1, bounds[k] - bounds[k - 1]).write_parquet(path)
            out.append(path)
        return out
    return make


def days_both(a1_rows, b1_rows, a1_cuts, b1_cuts):
    """One CSV file a calendar day holding both instruments' rows of that day, a1's first."""
    def make(t):
        out = []
        a_bounds, b_bounds = list(a1_cuts) + [len(a1_rows) + 1], list(b1_cuts) + [len(b1_rows) + 1]
        for k in range(1, len(a_bounds)):
            rows = a1_rows[a_bounds[k - 1] - 1:a_bounds[k] - 1] + b1_rows[b_bounds[k - 1] - 1:b_bounds[k] - 1]
            out.append(write_csv(t / f"day_{k}.csv", rows))
        return out
    return make


# A night before a Monday holiday: trading day Friday 0308 (its day session), then Tuesday 0312's
# night on Friday evening, after midnight on Saturday 0309, and its day session.
HOLIDAY = [("20240308", "20240308", "09:00:0"), ("20240308", "20240308", "09:00:2"),
           ("20240308", "20240308", "14:59:0"), ("20240312", "20240308", "21:00:0"),
           ("20240312", "20240308", "23:59:0"), ("20240312", "20240309", "00:30:0"),
           ("20240312", "20240312", "09:00:0")]

# How the evening a night opens on was found.
BY_DATA = "数据中的前一交易日 {}"
BY_WEEKDAY = "数据中没有更早的交易日, 取交易日前一个工作日 {}"


def evening_dated(n, c, row, trading="20240306", rule=BY_DATA.format("20240305")):
    return (f"合约 a1 有 {n} 行午夜后的夜盘行情的 {c} 是前一晚的日期 (第一处在第 {row} 行, 交易日 {trading}; "
            f"夜盘开盘的晚上为{rule}), 按次日回放 ({c} 加一天), 排在当晚的行情之后")


def dated_by_trading_day(c, exchange="SHFE"):
    """The form a night dated its trading day is read in, as the warnings name it."""
    if exchange == "DCE":
        return f"大商所 (DCE) 的写法: 夜盘的 {c} 写成交易日"
    return f"交易所 {exchange} 的行情本不这样写, 按大商所的写法读: 夜盘的 {c} 写成交易日"


def trading_dated_evening(n, c, row, trading="20240311", rule=BY_DATA.format("20240308"), exchange="SHFE", iid="a1"):
    return (f"合约 {iid} 有 {n} 行夜盘行情 (18:00 起) 的 {c} 是其交易日 (第一处在第 {row} 行, 交易日 {trading}; "
            f"{dated_by_trading_day(c, exchange)}), 按夜盘开盘的晚上 ({rule}) 回放, 排在前一交易日的日盘之后")


def trading_dated_after(n, c, row, trading="20240311", to="20240309", rule=BY_DATA.format("20240308")):
    return (f"合约 a1 有 {n} 行午夜后的夜盘行情的 {c} 是其交易日 (第一处在第 {row} 行, 交易日 {trading}; "
            f"{dated_by_trading_day(c)}), 按夜盘开盘次日 ({to}; 夜盘开盘的晚上为{rule}) 回放, 排在当晚的行情之后")


def with_others(text, rows, *places):
    """A warning of several places, said once for the load: the first place's text, how many
    places and rows, and the other places (file and row)."""
    return f"{text} (本次加载中同类情况共 {len(places) + 1} 处, 共 {rows} 行; 以上为第一处, 其后: {'; '.join(places)})"


HOLIDAY_NIGHT = dict(trading="20240312", rule=BY_DATA.format("20240308"))
FRIDAY_NIGHT = dict(trading="20240311", rule=BY_DATA.format("20240308"))
# The data's first trading day (0305, a Tuesday) has no day before it in the data.
FIRST_DAY = dict(trading="20240305", rule=BY_WEEKDAY.format("20240304"))

# case: (the files, the warnings they give as (file, text), the clean files whose result they give)
LAYOUTS = {
    # ---- a date-time in a zone: the instant it is, on the exchanges' clock ----
    "a datetime column in UTC, Parquet": (
        both(lambda t: write_parquet(t / "a1.parquet", in_zone(rows_of("a1"), "UTC").to_dicts())), [], clean()),
    "a datetime column in New York time, Parquet": (
        both(lambda t: write_parquet(t / "a1.parquet", in_zone(rows_of("a1"), "America/New_York").to_dicts())), [],
        clean()),
    "a frame whose datetime column is in UTC": (
        both(lambda t: in_zone(rows_of("a1"), "UTC")), [], clean()),
    "a frame whose datetime column is in Tokyo time": (
        both(lambda t: in_zone(rows_of("a1"), "Asia/Tokyo")), [], clean()),
    "a naive datetime column, exchange time": (
        both(lambda t: write_parquet(t / "a1.parquet", exchange_time(rows_of("a1")).to_dicts())), [], clean()),
    "datetime text in UTC (Z)": (
        both(lambda t: write_csv(t / "a1.csv", as_text(rows_of("a1"), "Z"))), [], clean()),
    "datetime text at +08:00": (
        both(lambda t: write_csv(t / "a1.csv", as_text(rows_of("a1"), "+08:00"))), [], clean()),
    "datetime text at -05:00": (
        both(lambda t: write_csv(t / "a1.csv", as_text(rows_of("a1"), "-05:00"))), [], clean()),
    # ---- a night cut at midnight into a file a day, after midnight dated the evening ----
    "a night cut at midnight, ActionDay of the evening after midnight": (
        both(per_day("a1", rows_of("a1", r6="20240305"), [1, 6])),
        [("a1_2.csv", evening_dated(1, "ActionDay", 1))], clean()),
    "a night cut at midnight, a datetime column built from the evening's ActionDay": (
        both(per_day_parquet("a1", exchange_time(rows_of("a1", r6="20240305")), [1, 6])),
        [("a1_2.parquet", evening_dated(1, "datetime", 1))], clean()),
    "two instruments on different night hours, a file a day of both": (
        days_both(rows_of("a1", r6="20240305"), rows_of("b1", SHORT_NIGHT), [1, 6], [1, 6]),
        [("day_2.csv", evening_dated(1, "ActionDay", 1))], clean(TIMES, SHORT_NIGHT)),
    # ---- night ticks dated their trading day, across a Friday night ----
    "a Friday night dated its trading day, one file": (
        both(lambda t: write_csv(t / "a1.csv", rows_of("a1", FRIDAY, r4="20240311", r5="20240311", r6="20240311")),
             clean_b1=FRIDAY),
        [("a1.csv", trading_dated_evening(2, "ActionDay", 4)),
         ("a1.csv", trading_dated_after(1, "ActionDay", 6))], clean(FRIDAY, FRIDAY)),
    "a Friday night dated its trading day, a file a calendar day": (
        both(per_day("a1", rows_of("a1", FRIDAY, r4="20240311", r5="20240311", r6="20240311"), [1, 6, 7]),
             clean_b1=FRIDAY),
        [("a1_1.csv", trading_dated_evening(2, "ActionDay", 4)),
         ("a1_2.csv", trading_dated_after(1, "ActionDay", 1))], clean(FRIDAY, FRIDAY)),
    "a Friday night dated its trading day, a datetime column": (
        both(lambda t: exchange_time(rows_of("a1", FRIDAY, r4="20240311", r5="20240311", r6="20240311")),
             clean_b1=FRIDAY),
        [("DataFrame", trading_dated_evening(2, "datetime", 4)),
         ("DataFrame", trading_dated_after(1, "datetime", 6))], clean(FRIDAY, FRIDAY)),
    # ---- after midnight dated the evening, on a night without an evening tick: by TradingDay ----
    "a night without evening ticks, after midnight dated the evening, ActionDay": (
        both(lambda t: write_csv(t / "a1.csv", rows_of("a1", NO_EVENING, r4="20240305", r5="20240305",
                                                         r6="20240305"))),
        [("a1.csv", evening_dated(3, "ActionDay", 4))], clean(NO_EVENING, TIMES)),
    "a night without evening ticks, after midnight dated the evening, a datetime column": (
        both(lambda t: write_parquet(t / "a1.parquet", exchange_time(
            rows_of("a1", NO_EVENING, r4="20240305", r5="20240305", r6="20240305")).to_dicts())),
        [("a1.parquet", evening_dated(3, "datetime", 4))], clean(NO_EVENING, TIMES)),
    "a data set that starts after midnight dated the evening before": (
        both(lambda t: write_csv(t / "a1.csv", rows_of("a1", AFTER_MIDNIGHT, r1="20240304", r2="20240304")),
             lambda t: [write_parquet(t / "b1.parquet", exchange_time(
                 rows_of("b1", AFTER_MIDNIGHT, r1="20240304", r2="20240304")).to_dicts())]),
        [("a1.csv", lambda where: with_others(evening_dated(2, "ActionDay", 1, **FIRST_DAY), 4,
                                              f"{where('b1.parquet')} 第 1 行数据 (合约 b1)"))],
        clean(AFTER_MIDNIGHT, AFTER_MIDNIGHT)),
    # The evening dated its trading day, the hours after midnight the evening's day, cut apart.
    "a Friday night's evening dated its trading day, after midnight the evening's day, a file a day": (
        both(per_day("a1", rows_of("a1", FRIDAY, r4="20240311", r5="20240311", r6="20240308"), [1, 6, 7]),
             clean_b1=FRIDAY),
        [("a1_1.csv", trading_dated_evening(2, "ActionDay", 4)),
         ("a1_2.csv", evening_dated(1, "ActionDay", 1, **FRIDAY_NIGHT))], clean(FRIDAY, FRIDAY)),
    # ---- a Friday night before a Monday holiday: the night opens on the data's previous trading day ----
    "a Friday night before a Monday holiday, after midnight dated the evening": (
        both(lambda t: write_csv(t / "a1.csv", rows_of("a1", HOLIDAY, r6="20240308")), clean_b1=HOLIDAY),
        [("a1.csv", evening_dated(1, "ActionDay", 6, **HOLIDAY_NIGHT))], clean(HOLIDAY, HOLIDAY)),
    "a Friday night before a Monday holiday, after midnight dated the evening, a file a calendar day": (
        both(per_day("a1", rows_of("a1", HOLIDAY, r6="20240308"), [1, 6, 7]), clean_b1=HOLIDAY),
        [("a1_2.csv", evening_dated(1, "ActionDay", 1, **HOLIDAY_NIGHT))], clean(HOLIDAY, HOLIDAY)),
    "a Friday night before a Monday holiday dated its trading day": (
        both(lambda t: write_csv(t / "a1.csv", rows_of("a1", HOLIDAY, r4="20240312", r5="20240312", r6="20240312")),
             clean_b1=HOLIDAY),
        [("a1.csv", trading_dated_evening(2, "ActionDay", 4, **HOLIDAY_NIGHT)),
         ("a1.csv", trading_dated_after(1, "ActionDay", 6, **HOLIDAY_NIGHT))], clean(HOLIDAY, HOLIDAY)),
    "a Friday night before a Monday holiday dated its trading day, a datetime column": (
        both(lambda t: exchange_time(rows_of("a1", HOLIDAY, r4="20240312", r5="20240312", r6="20240312")),
             clean_b1=HOLIDAY),
        [("DataFrame", trading_dated_evening(2, "datetime", 4, **HOLIDAY_NIGHT)),
         ("DataFrame", trading_dated_after(1, "datetime", 6, **HOLIDAY_NIGHT))], clean(HOLIDAY, HOLIDAY)),
}


@pytest.mark.parametrize("case", list(LAYOUTS))
def test_times_written_any_way_give_the_result_of_the_clean_data(make_bt, tmp_path, checks_run, case):
    same_as_clean(make_bt, tmp_path, *LAYOUTS[case])


def same_as_clean(make_bt, tmp_path, make, said, clean_files, infos=INFOS):
    """The files `make` writes give the warnings `said` ((file, text) pairs; a text that names other
    files, a function of where a file's name is) and the replay of the files `clean_files` writes."""
    (tmp_path / "clean").mkdir()
    expected = replay(make_bt, BackTest(clean_files(tmp_path / "clean"), infos, result_file=tmp_path / "clean_out"))
    # Every order of the clean run is filled: the layouts have something to get wrong.
    assert expected[1] == ["filled"] * 12
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        warnings.filterwarnings("ignore", "交易所公布的交易时段表中没有")  # made-up products: hours from their ticks
        bt = BackTest(make(tmp_path), infos, result_file=tmp_path / "out")
    told = [str(w.message) for w in caught if issubclass(w.category, BackTestInputWarning)]
    where = lambda name: name if name == "DataFrame" else str(tmp_path / name)  # noqa: E731
    assert told == [f"{where(name)}: {text(where) if callable(text) else text}" for name, text in said]
    # Each points at the line that made the BackTest.
    assert {w.filename for w in caught if issubclass(w.category, BackTestInputWarning)} <= {__file__}
    table, answers, quotes = replay(make_bt, bt)
    assert answers == expected[1]
    assert table.equals(expected[0]), (table, expected[0])
    assert [[q[k] for k in SEEN] for q in quotes] == [[q[k] for k in SEEN] for q in expected[2]]


def test_a_night_opens_on_the_trading_day_before_it_that_any_file_holds(tmp_path):
    # a1's file holds Tuesday 0312's night and day only (after midnight dated the evening, Friday);
    # Friday's day session is in b1's file: the night still opens on Friday, not on Monday.
    a1 = write_csv(tmp_path / "a1.csv", rows_of("a1", HOLIDAY, r6="20240308")[3:])
    b1 = write_csv(tmp_path / "b1.csv", rows_of("b1", HOLIDAY))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        warnings.filterwarnings("ignore", "交易所公布的交易时段表中没有")  # made-up products: hours from their ticks
        bt = BackTest([a1, b1], INFOS, result_file=tmp_path / "out")
    told = [str(w.message) for w in caught if issubclass(w.category, BackTestInputWarning)]
    assert told == [f"{a1}: {evening_dated(1, 'ActionDay', 3, **HOLIDAY_NIGHT)}"]
    placed = {frame["InstrumentID"][0]: frame["datetime"].to_list() for frame in bt.data_dfs}
    assert placed["a1"] == [dt.datetime(2024, 3, 8, 21, 0, 0), dt.datetime(2024, 3, 8, 23, 59, 0),
                            dt.datetime(2024, 3, 9, 0, 30, 0), dt.datetime(2024, 3, 12, 9, 0, 0)]


BACK = ("合约 a1 的 TradingDay 按回放的时间顺序有 1 处后退, 第一处: {f} 第 {row} 行数据 (交易日 {day}, 时间 {at}) "
        "排在 {f0} 第 {row0} 行数据 (交易日 {day0}, 时间 {at0}) 之后; 请检查这些行的日期和交易日")
# A TradingDay that goes back in replay order, which no night rule can put right: (the files, where
# it goes back first: the row and the row before it, as (file, row, TradingDay, time)). A day-session
# tick dated the next trading day is named for what it is (test_driver_input_dating.py).
GOING_BACK = {
    "a tick after midnight dated two days before its trading day, in the next file": (
        per_day("a1", rows_of("a1", r6="20240304"), [1, 6]),
        ("a1_1.csv", 1, "20240305", "2024-03-05 09:00:00"), ("a1_2.csv", 1, "20240306", "2024-03-04 00:30:00")),
}


@pytest.mark.parametrize("case", list(GOING_BACK))
def test_a_trading_day_that_goes_back_in_replay_order_is_warned_naming_file_and_rows(tmp_path, case):
    make, (f, row, day, at), (f0, row0, day0, at0) = GOING_BACK[case]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        warnings.filterwarnings("ignore", "交易所公布的交易时段表中没有")  # made-up products: hours from their ticks
        BackTest(make(tmp_path), INFOS, result_file=tmp_path / "out")
    told = [str(w.message) for w in caught if issubclass(w.category, BackTestInputWarning)]
    assert told == [BACK.format(f=tmp_path / f, row=row, day=day, at=at, f0=tmp_path / f0, row0=row0, day0=day0,
                                at0=at0)]


# ---- rows that cannot be right: named for what they are, never moved ----

def longer_day(iid, **trading_days):
    """An instrument's ticks at TIMES, then trading day 0306's day session on to 11:00 (rows 8 to
    11: 09:30, 10:00, 10:30, 11:00); TradingDay of row k (from 1) replaced by trading_days["rk"]."""
    rows = rows_of(iid)
    second = rows[0]["UpdateTime"][-1]
    rows += [{**rows[-1], "UpdateTime": f"{t}{second}", "LastPrice": 106.0 + k}
             for k, t in enumerate(("09:30:0", "10:00:0", "10:30:0", "11:00:0"), 1)]
    for k, day in trading_days.items():
        rows[int(k[1:]) - 1]["TradingDay"] = day
    return rows


LATE = ("合约 a1 有 {n} 行日盘行情 (06:00 至 18:00) 的 {c} 晚于其 TradingDay (第一处在第 {row} 行数据, {c} 20240306, "
        "交易日 20240305); 日盘行情的交易日就是它的日期, 这些行的 TradingDay 写错了: 按记录的时间回放, 不移到别处, "
        "也不另起结果表的一天")
HOUR = dict(r8="20240305", r9="20240305", r10="20240305")
# Day-session rows of 0306 whose TradingDay is the day before, among rows dated rightly: (a1's
# file, how many, the warning)
STRAY = {
    "one stray row with the previous TradingDay": (
        lambda t: write_csv(t / "a1.csv", longer_day("a1", r9="20240305")), 1, LATE.format(n=1, c="ActionDay", row=9)),
    "an hour of them": (
        lambda t: write_csv(t / "a1.csv", longer_day("a1", **HOUR)), 3, LATE.format(n=3, c="ActionDay", row=8)),
    "an hour of them, a datetime column": (
        lambda t: write_parquet(t / "a1.parquet", exchange_time(longer_day("a1", **HOUR)).to_dicts()), 3,
        LATE.format(n=3, c="datetime", row=8)),
}


@pytest.mark.parametrize("case", list(STRAY))
def test_stray_day_rows_with_an_older_trading_day_are_warned_and_do_not_multiply_day_rows(make_bt, tmp_path, case):
    make, stray, text = STRAY[case]
    (tmp_path / "clean").mkdir()
    twin = [write_csv(tmp_path / "clean" / f"{iid}.csv", longer_day(iid)) for iid in ("a1", "b1")]
    expected = replay(make_bt, BackTest(twin, INFOS, result_file=tmp_path / "clean_out"))
    a1 = make(tmp_path)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        warnings.filterwarnings("ignore", "交易所公布的交易时段表中没有")  # made-up products: hours from their ticks
        bt = BackTest([a1, write_csv(tmp_path / "b1.csv", longer_day("b1"))], INFOS, result_file=tmp_path / "out")
    assert [str(w.message) for w in caught if issubclass(w.category, BackTestInputWarning)] == [f"{a1}: {text}"]
    table, answers, quotes = replay(make_bt, bt)
    assert answers == expected[1] == ["filled"] * 12
    # One day row a trading day (the table's rows without a fill, less the closing row), as in the
    # clean run: the stray rows start no day of their own.
    assert table.filter(pl.col("Direction").fill_null("") == "").height - 1 == 2
    assert table.equals(expected[0]), (table, expected[0])
    # Replayed where they were recorded, with the TradingDay they carry.
    seen = ("InstrumentID", "datetime", "LastPrice")
    assert [[q[k] for k in seen] for q in quotes] == [[q[k] for k in seen] for q in expected[2]]
    assert sum(q["TradingDay"] == "20240305" and q["datetime"].day == 6 for q in quotes) == stray


WHOLE_DAY = ("{f}: 合约 a1 在 {day} 的日盘行情 (06:00 至 18:00) 没有一行的 TradingDay 是这一天: 1 行 (第 7 至 7 行数据) "
             "的 {c} 晚于其 TradingDay (交易日 {trading}); 日盘行情的交易日就是它的日期, 整个交易日的 TradingDay 写成了"
             "更早的交易日, 照读会把它的夜盘放到另一个晚上、成交记到另一个交易日; 请改正这些行的 TradingDay")
# A whole trading day (its night and day session) written with the TradingDay of the day before:
# (a1's file, the day, the TradingDay written, the column of the day)
WHOLE_DAY_OFF = {
    "trading day 0306 written 0305": (
        lambda t: write_csv(t / "a1.csv", [dict(r, TradingDay="20240305") for r in rows_of("a1")]),
        "20240306", "20240305", "ActionDay"),
    "Friday night and Monday written with Friday's TradingDay": (
        lambda t: write_csv(t / "a1.csv", [dict(r, TradingDay="20240308") for r in rows_of("a1", FRIDAY)]),
        "20240311", "20240308", "ActionDay"),
    "Friday night and Monday written with Friday's TradingDay, a datetime column": (
        lambda t: write_parquet(t / "a1.parquet", exchange_time(
            [dict(r, TradingDay="20240308") for r in rows_of("a1", FRIDAY)]).to_dicts()),
        "20240311", "20240308", "datetime"),
}


@pytest.mark.parametrize("case", list(WHOLE_DAY_OFF))
def test_a_whole_trading_day_with_the_previous_trading_day_is_refused_naming_file_and_rows(tmp_path, case):
    make, day, trading, column = WHOLE_DAY_OFF[case]
    a1 = make(tmp_path)
    with pytest.raises(BackTestInputError) as refused:
        BackTest([a1, write_csv(tmp_path / "b1.csv", rows_of("b1", FRIDAY if day == "20240311" else TIMES))], INFOS,
                 result_file=tmp_path / "out")
    assert str(refused.value) == WHOLE_DAY.format(f=a1, day=day, c=column, trading=trading)
    assert not (tmp_path / "out").exists()


# Thursday 0307's evening opens Friday 0308's night (dated the evening), Friday's day session, then
# Friday evening's ticks: Monday 0311's night, b1's rightly dated (rows 6, 7).
FRIDAY_EVENING = [("20240308", "20240307", "21:00:0"), ("20240308", "20240307", "23:59:0"),
                  ("20240308", "20240308", "09:00:0"), ("20240308", "20240308", "09:00:2"),
                  ("20240308", "20240308", "14:59:0"), ("20240311", "20240308", "21:00:0"),
                  ("20240311", "20240308", "23:59:0")]


def with_trading_days(rows, ks, day):
    for k in ks:
        rows[k - 1]["TradingDay"] = day
    return rows


# Rows whose TradingDay does not fit, replayed as recorded and named: (a1's rows, b1's rows, the
# warning given the two files)
AS_RECORDED = {
    # b1's hours after midnight (it has no evening) carry the day before's TradingDay, while a1 has
    # been on trading day 0306 since 21:00.
    "instruments whose trading days disagree at one time": (
        rows_of("a1"), with_trading_days(rows_of("b1", NO_EVENING), (4, 5, 6), "20240305"),
        lambda a1, b1: f"合约 b1 有 3 行的 TradingDay 早于别的合约同一时刻已到的交易日, 第一处: {b1} 第 4 行数据 "
                       f"(交易日 20240305, 时间 2024-03-06 00:30:01), 而合约 a1 在 {a1} 第 4 行数据 (交易日 20240306, "
                       f"时间 2024-03-05 21:00:00) 起已是交易日 20240306; 同一时刻各合约的交易日相同, 这些行按记录的时间回放; "
                       f"请检查这些行的交易日"),
    # a1's Friday evening carries Friday's TradingDay: read as night ticks dated their trading day,
    # its rows 6 and 7 would move onto Thursday evening, over its rows 1 and 2.
    "evening ticks of a night whose evening is in the data already": (
        with_trading_days(rows_of("a1", FRIDAY_EVENING), (6, 7), "20240308"), rows_of("b1", FRIDAY_EVENING),
        lambda a1, b1: f"{a1}: 合约 a1 有 2 行夜盘行情 (18:00 起) 的 ActionDay 是其交易日 (第一处在第 6 行, 交易日 "
                       f"20240308), 而这一交易日的夜盘已有记在开盘那晚 (20240307) 的行情 ({a1} 第 1 行数据): 一个交易日的"
                       f"夜盘只有一个晚上, 这些行的 TradingDay 与时间不符, 按记录的时间回放, 不移动; 请检查这些行的交易日"),
}


@pytest.mark.parametrize("case", list(AS_RECORDED))
def test_rows_whose_trading_day_does_not_fit_are_warned_and_replayed_as_recorded(tmp_path, case):
    a1_rows, b1_rows, text = AS_RECORDED[case]
    a1, b1 = write_csv(tmp_path / "a1.csv", a1_rows), write_csv(tmp_path / "b1.csv", b1_rows)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        warnings.filterwarnings("ignore", "交易所公布的交易时段表中没有")  # made-up products: hours from their ticks
        bt = BackTest([a1, b1], INFOS, result_file=tmp_path / "out")
    told = [str(w.message) for w in caught if issubclass(w.category, BackTestInputWarning)]
    assert told == [text(a1, b1)]
    placed = {frame["InstrumentID"][0]: frame for frame in bt.data_dfs}
    for iid, rows in (("a1", a1_rows), ("b1", b1_rows)):
        assert placed[iid]["datetime"].to_list() == exchange_time(rows)["datetime"].to_list()
        assert placed[iid]["TradingDay"].to_list() == [r["TradingDay"] for r in rows]


def test_quotes_of_one_instant_replay_in_the_order_of_the_file_list(make_bt, tmp_path):
    # b1's file first, then a file of a1 and the rest of b1: at each instant b1's quote comes first.
    b1, a1 = rows_of("b1", second=0), rows_of("a1", second=0)
    files = [write_csv(tmp_path / "b1.csv", b1[:3]), write_csv(tmp_path / "both.csv", a1 + b1[3:])]
    _, _, quotes = replay(make_bt, BackTest(files, INFOS, result_file=tmp_path / "out"))
    assert [q["InstrumentID"] for q in quotes] == ["b1", "a1"] * len(TIMES)


# ---- refused naming file, row and column, in one line ----

def with_text(tmp_path, k, text):
    """a1's file with a datetime column of text, row k (from 1) written `text`."""
    rows = as_text(rows_of("a1"), "+08:00")
    rows[k - 1]["datetime"] = text
    return write_csv(tmp_path / "q.csv", rows)


UNREADABLE = {
    "an hour written with h": (3, "2024-03-05 9h00:20"),
    "a day that is none": (2, "2024-02-30T09:00:20+08:00"),
    "an offset of 25 hours": (4, "2024-03-05T21:00:00+25:00"),
    "an offset of 75 minutes": (4, "2024-03-05T21:00:00+08:75"),
    "a minute of 60": (5, "2024-03-05 23:60:00"),
    "a day without a time": (1, "2024-03-05"),
    "a zone by name": (6, "2024-03-06 00:30:00 CST"),
    "an empty cell": (7, None),
}


@pytest.mark.parametrize("case", list(UNREADABLE))
def test_datetime_text_that_cannot_be_read_is_refused_naming_file_row_and_column(tmp_path, checks_run, case):
    k, text = UNREADABLE[case]
    path = with_text(tmp_path, k, text)
    with pytest.raises(BackTestInputError) as refused:
        BackTest(path, INFOS, result_file=tmp_path / "out")
    shown = "空" if text is None else repr(text)
    assert str(refused.value).startswith(f"{path}: 合约 a1 第 {k} 行数据的 datetime 为 {shown}, 须为日期时间 (")
    assert "\n" not in str(refused.value)


# ---- the dates typed as arguments ----

UTC = dt.timezone.utc
READ_ARGUMENTS = [
    ("20240305", dt.datetime(2024, 3, 5)),
    ("2024-03-05", dt.datetime(2024, 3, 5)),
    (dt.date(2024, 3, 5), dt.datetime(2024, 3, 5)),
    ("2024-03-05 09:00:20", dt.datetime(2024, 3, 5, 9, 0, 20)),
    ("20240305 9:00:20", dt.datetime(2024, 3, 5, 9, 0, 20)),
    ("2024-03-05T09:00:20.250", dt.datetime(2024, 3, 5, 9, 0, 20, 250000)),
    ("2024-03-05T01:00:20Z", dt.datetime(2024, 3, 5, 9, 0, 20)),
    ("2024-03-04T20:00:20-05:00", dt.datetime(2024, 3, 5, 9, 0, 20)),
    (dt.datetime(2024, 3, 5, 1, 0, 20, tzinfo=UTC), dt.datetime(2024, 3, 5, 9, 0, 20)),
    (dt.datetime(2024, 3, 5, 9, 0, 20), dt.datetime(2024, 3, 5, 9, 0, 20)),
]


@pytest.mark.parametrize("value, expected", READ_ARGUMENTS, ids=[repr(v) for v, _ in READ_ARGUMENTS])
def test_a_date_argument_is_read_by_the_forms_of_the_data(tmp_path, value, expected):
    bt = BackTest(pl.DataFrame(rows_of("a1")), INFOS, start_datetime=value, result_file=tmp_path / "out")
    assert bt.start_datetime == expected
    assert bt.start_datetime.tzinfo is None
    assert bt.data_dfs[0]["datetime"].min() >= expected


MISTYPED = ["2024035", "2024-3-5", "2024/03/05", "2024-03-05 09:00", "20240230", "2024-03-05 24:00:00",
            "2024-03-05T09:00:00+08:75", "yesterday", 20240305, 1.5]


@pytest.mark.parametrize("argument", ["start_datetime", "end_datetime"])
@pytest.mark.parametrize("value", MISTYPED, ids=[repr(v) for v in MISTYPED])
def test_a_mistyped_date_argument_is_refused_by_name(tmp_path, argument, value):
    with pytest.raises(BackTestInputError) as refused:
        BackTest(pl.DataFrame(rows_of("a1")), INFOS, result_file=tmp_path / "out", **{argument: value})
    assert re.match(rf"{argument} 为 {re.escape(repr(value))}, 须为 datetime 或 date, 或文本: 日期 "
                    rf"\(YYYYMMDD 或 YYYY-MM-DD\), 或日期时间 \(YYYY-MM-DD HH:MM:SS", str(refused.value)), str(refused.value)
