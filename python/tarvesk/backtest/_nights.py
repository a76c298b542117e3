"""The night and trading-day rules: the evening each trading day's night opens on, and night ticks
put at the instant their dates say when a feed or recorder dates them otherwise."""
from __future__ import annotations

import datetime as _dt

import polars as pl

from ._read import _EVENING_FROM, _FILE, _NAMED, _NIGHT_UNTIL, _ROW, _place


# The kinds of night tick put on another day (see _night_ticks), in the order they are said, and
# evening ticks dated their trading day whose night has ticks on its evening too (not moved).
_TRADING_DATED_EVENING, _TRADING_DATED_AFTER, _EVENING_DATED, _TWO_EVENINGS = 0, 1, 2, 3


def _weekday_before(trading_day: pl.Expr) -> pl.Expr:
    """The weekday before a trading day (Friday for Monday)."""
    weekday = trading_day.dt.weekday()
    return trading_day - pl.duration(days=pl.when(weekday == 1).then(3).when(weekday == 7).then(2).otherwise(1))


def _weekday_after(day: pl.Expr) -> pl.Expr:
    """The weekday after a day (Monday for Friday)."""
    weekday = day.dt.weekday()
    return day + pl.duration(days=pl.when(weekday == 5).then(3).when(weekday == 6).then(2).otherwise(1))


def _night_evenings(frames: list) -> pl.DataFrame:
    """The evening each trading day of the data opens its night on: the trading day before it
    among those the data holds (every file's, every instrument's), since no night opens on a
    holiday (Friday's evening for a Tuesday after a Monday holiday); the weekday before it where
    the data holds no earlier day. Columns trading_day, evening and by_weekday (which rule), and
    likewise the trading day whose night opens on its evening: next and next_by_weekday."""
    days = pl.concat([f.lazy().select(pl.col("TradingDay").unique()) for f in frames]).unique() \
        .select(pl.col("TradingDay").str.strptime(pl.Date, "%Y%m%d").alias("trading_day")).sort("trading_day")
    before, after = pl.col("trading_day").shift(1), pl.col("trading_day").shift(-1)
    return days.with_columns(before.fill_null(_weekday_before(pl.col("trading_day"))).alias("evening"),
                             before.is_null().alias("by_weekday"),
                             after.fill_null(_weekday_after(pl.col("trading_day"))).alias("next"),
                             after.is_null().alias("next_by_weekday")).collect()


def _evening_dated_nights(df: pl.DataFrame, files: list, built: bool, evenings: pl.DataFrame,
                          exchanges: dict, said) -> pl.DataFrame:
    """CZCE's feed writes a night tick's TradingDay as its evening's own date (its ActionDay is
    right): an evening tick (from 18:00) of a CZCE instrument dated its TradingDay stays where it
    was recorded and takes the trading day its night belongs to, the next one the data holds (the
    weekday after where it holds none later). Said once per file, instrument and rule, naming the
    first row. `df` holds files one after another (see _checked_rows); the warnings go to `said`
    (see _input._Said)."""
    czce = [iid for iid, exchange in exchanges.items() if exchange == "CZCE"]
    if not czce:
        return df
    name = "ActionDay" if built else "datetime"
    hour, day = pl.col("datetime").dt.hour(), pl.col("datetime").dt.date()
    trading_day = pl.col("TradingDay").str.strptime(pl.Date, "%Y%m%d")
    rows = df.lazy().select(pl.int_range(pl.len(), dtype=pl.UInt32).alias("index"), "InstrumentID", "TradingDay",
                            "datetime", _FILE, _ROW) \
        .filter(pl.col("InstrumentID").is_in(czce) & (hour >= _EVENING_FROM)).filter(day == trading_day) \
        .with_columns(trading_day.replace_strict(evenings["trading_day"], evenings[c]).alias(c)
                      for c in ("next", "next_by_weekday")).collect()
    if not rows.height:
        return df
    found = rows.group_by(_FILE, "InstrumentID", "next_by_weekday", maintain_order=True) \
        .agg(pl.len(), pl.col(_ROW).first() + 1, pl.col("TradingDay", "next").first()) \
        .sort(_FILE, "next_by_weekday", maintain_order=True)
    for k, iid, by_weekday, n, row, trading, following in found.iter_rows():
        rule = f"数据中没有更晚的交易日, 取下一个工作日 {following:%Y%m%d}" if by_weekday else \
            f"数据中的下一交易日 {following:%Y%m%d}"
        said.add("evening-dated nights", k,
                 f"{files[k]}: 合约 {iid} 有 {n} 行夜盘行情 (18:00 起) 的 TradingDay 是当晚的日期 (第一处在第 {row} 行, "
                 f"TradingDay {trading}; 郑商所 (CZCE) 的写法: 夜盘的 TradingDay 写成当晚的日期, {name} 是真实的), "
                 f"按记录的时间回放, TradingDay 取这一夜盘所属的交易日: {rule}", _place(files[k], row, iid), n)
    return df.with_columns(df.get_column("TradingDay").clone().scatter(rows["index"],
                                                                       rows["next"].dt.strftime("%Y%m%d")))


def _moved(df: pl.DataFrame, moved: pl.DataFrame) -> pl.DataFrame:
    """The frame with the rows at moved["index"] put at moved["to"] (the same time of day on
    another day), and their ActionDay (where the file has one as text) that day too, as a live
    quote carries the day it was handled. Only the moved rows are written."""
    index, to = moved.get_column("index"), moved.get_column("to")
    columns = [df.get_column("datetime").clone().scatter(index, to)]
    if df.schema.get("ActionDay") == pl.String:
        columns.append(df.get_column("ActionDay").clone().scatter(index, to.dt.strftime("%Y%m%d")))
    return df.with_columns(columns)


def _night_rows(df: pl.DataFrame, evenings: pl.DataFrame, *columns: pl.Expr) -> pl.LazyFrame:
    """The rows of a night's hours (from 18:00, or before 06:00), with their index in the frame,
    hour, day, TradingDay as a date, the evening its night opens on (see _night_evenings), and
    `columns`."""
    hour = pl.col("datetime").dt.hour()
    return df.lazy().select(pl.int_range(pl.len(), dtype=pl.UInt32).alias("index"), pl.col("datetime"),
                            pl.col("TradingDay"), *columns) \
        .filter((hour >= _EVENING_FROM) | (hour < _NIGHT_UNTIL)) \
        .with_columns(hour.alias("hour"), pl.col("datetime").dt.date().alias("day"),
                      pl.col("TradingDay").str.strptime(pl.Date, "%Y%m%d").alias("trading_day")) \
        .with_columns(pl.col("trading_day").replace_strict(evenings["trading_day"], evenings[c]).alias(c)
                      for c in ("evening", "by_weekday"))


def _evening_rule(by_weekday: bool, evening: _dt.date) -> str:
    """How the evening a night opens on was found, as the warnings say it."""
    if by_weekday:
        return f"数据中没有更早的交易日, 取交易日前一个工作日 {evening:%Y%m%d}"
    return f"数据中的前一交易日 {evening:%Y%m%d}"


# An instrument's night: its id and TradingDay.
_NIGHT = ["InstrumentID", "TradingDay"]


def _nights_as_dated(frames: list) -> pl.DataFrame:
    """How the instruments' nights date their evening ticks (from 18:00), per night (see _NIGHT)
    that has any: `own`, the day of the first one dated before its trading day (the night's own
    evening, as recorded; null when none is), with its file and row; and `trading_dated`, whether
    any is dated its trading day."""
    hour, day = pl.col("datetime").dt.hour(), pl.col("datetime").dt.date()
    before = pl.col("day") < pl.col("trading_day")
    return pl.concat([f.lazy().filter(hour >= _EVENING_FROM)
                      .select(*_NIGHT, day.alias("day"), _FILE, _ROW,
                              pl.col("TradingDay").str.strptime(pl.Date, "%Y%m%d").alias("trading_day"))
                      for f in frames]) \
        .group_by(_NIGHT, maintain_order=True) \
        .agg(pl.col("day").filter(before).first().alias("own"), pl.col(_FILE, _ROW).filter(before).first(),
             (pl.col("day") == pl.col("trading_day")).any().alias("trading_dated")).collect()


def _form(iid: str, exchanges: dict, name: str) -> str:
    """The form a night tick dated its trading day is read in, as the warnings say it."""
    exchange = exchanges.get(iid, "")
    if exchange == "DCE":
        return f"大商所 (DCE) 的写法: 夜盘的 {name} 写成交易日"
    return f"交易所 {exchange} 的行情本不这样写, 按大商所的写法读: 夜盘的 {name} 写成交易日"


def _night_ticks(df: pl.DataFrame, files: list, built: bool, evenings: pl.DataFrame, dated: pl.DataFrame,
                 exchanges: dict, said) -> pl.DataFrame:
    """Night ticks whose dates contradict each other put on the day their TradingDay says, each
    kind said once per instrument and rule naming the file and rows. A night opens on its own
    evening where its evening ticks are dated one (`dated`, see _nights_as_dated), else on the
    one its file records for another instrument's night of that trading day, else on the
    evening _night_evenings gives. An evening tick (from 18:00) dated its trading day goes to the
    evening the night opens (CZCE's are put right before, see _evening_dated_nights). A tick
    after midnight goes to the day after that evening when it is dated that evening (as some
    recorders write it; told by its TradingDay alone, so a night without evening ticks, or a data
    set that starts after midnight, reads as one with them), or when it is dated its trading day
    and that day is not the one after the evening: where the night's own evening says so, where
    its evening ticks are dated their trading day or its exchange dates nights so (DCE), or where
    the day before its trading day is no weekday (Monday's night is on Friday evening). Any other
    such tick is where its dates say, whatever trading days the data lacks, and stays. An evening
    tick dated its trading day whose night has evening ticks dated its own evening too is not
    one: a night has one evening, so its TradingDay does not fit its time. It stays as recorded,
    is said once per instrument naming both rows, and marked _NAMED. `df` holds files one after
    another (see _checked_rows); the warnings go to `said` (see _input._Said), one kind per kind
    of tick and form read in."""
    name = "ActionDay" if built else "datetime"
    dce = [iid for iid, exchange in exchanges.items() if exchange == "DCE"]
    hour, day, trading_day, own = pl.col("hour"), pl.col("day"), pl.col("trading_day"), pl.col("own")
    # All instruments trade one trading day's night on one evening: a night without its own
    # evening opens on the one its file records for another instrument's night of that day.
    in_file = dated.lazy().filter(pl.col("own").is_not_null()) \
        .group_by(_FILE, "TradingDay", maintain_order=True) \
        .agg(pl.col("own").first().alias("file_own"), pl.col("InstrumentID").first().alias("file_iid"),
             pl.col(_ROW).first().alias("file_row"))
    evening = own.fill_null(pl.col("file_own")).fill_null(pl.col("evening"))
    after = evening + pl.duration(days=1)
    by_trading_day = own.is_not_null() | pl.col("trading_dated").fill_null(False) \
        | pl.col("InstrumentID").is_in(dce) | trading_day.dt.weekday().is_in([1, 7])
    kind = pl.when(hour >= _EVENING_FROM).then(pl.when(day == trading_day).then(
        pl.when(own.is_not_null()).then(pl.lit(_TWO_EVENINGS)).otherwise(pl.lit(_TRADING_DATED_EVENING)))) \
        .when(hour < _NIGHT_UNTIL).then(
            pl.when((day == trading_day) & (after != trading_day) & by_trading_day).then(pl.lit(_TRADING_DATED_AFTER))
            .when(day == evening).then(pl.lit(_EVENING_DATED)))
    to = pl.when(kind == _TRADING_DATED_EVENING).then(evening).when(kind != _TWO_EVENINGS).then(after)
    # Where the night's own evening is not the one the data's days give, the warning names it.
    by_own = own.is_not_null() & ((own != pl.col("evening")) | pl.col("by_weekday"))
    by_file = own.is_null() & pl.col("file_own").is_not_null() \
        & ((pl.col("file_own") != pl.col("evening")) | pl.col("by_weekday"))
    moved = _night_rows(df, evenings, pl.col("InstrumentID"), _FILE, _ROW) \
        .filter((pl.col("hour") < _NIGHT_UNTIL) | (pl.col("day") == pl.col("trading_day"))) \
        .join(dated.lazy().select(*_NIGHT, "own", "trading_dated"), on=_NIGHT, how="left") \
        .join(in_file, on=[_FILE, "TradingDay"], how="left") \
        .select("index", _ROW, "InstrumentID", "TradingDay", "by_weekday", by_own.alias("by_own"),
                by_file.alias("by_file"), "file_iid", "file_row", _FILE,
                evening.alias("evening"), kind.alias("kind"),
                to.dt.combine(pl.col("datetime").dt.time(), "us").alias("to")) \
        .filter(pl.col("kind").is_not_null()).collect().sort("index")
    if not moved.height:
        return df
    found = moved.group_by(_FILE, "kind", "InstrumentID", "by_weekday", "by_own", "by_file", maintain_order=True) \
        .agg(pl.len(), pl.col(_ROW).first() + 1,
             pl.col("TradingDay", "evening", "to", "file_iid", "file_row").first()) \
        .sort(_FILE, "kind", "by_weekday", "by_own", "by_file", maintain_order=True)
    for k, what, iid, weekday, by_own, by_file, n, row, trading, evening_day, when, other, other_row in found.iter_rows():
        rule = f"这一夜盘 18:00 起的行情的日期 {evening_day:%Y%m%d}" if by_own else \
            (f"同一文件中合约 {other} 这一交易日的夜盘开盘的晚上 {evening_day:%Y%m%d} ({files[k]} 第 {other_row + 1} 行数据)"
             if by_file else _evening_rule(weekday, evening_day))
        if what == _TWO_EVENINGS:
            other = dated.row(by_predicate=(pl.col("InstrumentID") == iid) & (pl.col("TradingDay") == trading), named=True)
            text = (f"有 {n} 行夜盘行情 (18:00 起) 的 {name} 是其交易日 (第一处在第 {row} 行, 交易日 {trading}), "
                    f"而这一交易日的夜盘已有记在开盘那晚 ({evening_day:%Y%m%d}) 的行情 ({files[other[_FILE]]} "
                    f"第 {other[_ROW] + 1} 行数据): 一个交易日的夜盘只有一个晚上, 这些行的 TradingDay 与时间不符, "
                    f"按记录的时间回放, 不移动; 请检查这些行的交易日")
        elif what == _TRADING_DATED_EVENING:
            text = (f"有 {n} 行夜盘行情 (18:00 起) 的 {name} 是其交易日 (第一处在第 {row} 行, 交易日 {trading}; "
                    f"{_form(iid, exchanges, name)}), 按夜盘开盘的晚上 ({rule}) 回放, 排在前一交易日的日盘之后")
        elif what == _TRADING_DATED_AFTER:
            text = (f"有 {n} 行午夜后的夜盘行情的 {name} 是其交易日 (第一处在第 {row} 行, 交易日 {trading}; "
                    f"{_form(iid, exchanges, name)}), 按夜盘开盘次日 ({when:%Y%m%d}; 夜盘开盘的晚上为{rule}) 回放, "
                    f"排在当晚的行情之后")
        else:
            text = (f"有 {n} 行午夜后的夜盘行情的 {name} 是前一晚的日期 (第一处在第 {row} 行, 交易日 {trading}; "
                    f"夜盘开盘的晚上为{rule}), 按次日回放 ({name} 加一天), 排在当晚的行情之后")
        # DCE's own form is one kind, another exchange's ticks read in it another.
        said.add(("night ticks", what, exchanges.get(iid) == "DCE"), k, f"{files[k]}: 合约 {iid} {text}",
                 _place(files[k], row, iid), n)
    kept = moved.filter(pl.col("kind") == _TWO_EVENINGS).get_column("index")
    if kept.len():
        df = df.with_columns(pl.col(_NAMED) | pl.int_range(pl.len(), dtype=pl.UInt32).is_in(kept.implode()))
        moved = moved.filter(pl.col("kind") != _TWO_EVENINGS)
    return _moved(df, moved) if moved.height else df


def _day_session_days(frames: list) -> pl.Series:
    """The days some instrument trades a day session on, as its rows date it (06:00 to 18:00, the
    day its TradingDay): the trading days the data surely holds, sorted."""
    hour, day = pl.col("datetime").dt.hour(), pl.col("datetime").dt.date()
    trading_day = pl.col("TradingDay").str.strptime(pl.Date, "%Y%m%d")
    return pl.concat([f.lazy().filter((hour >= _NIGHT_UNTIL) & (hour < _EVENING_FROM)).select(day.alias("day"),
                                                                                           trading_day.alias("t"))
                      .filter(pl.col("day") == pl.col("t")).select("day").unique() for f in frames]) \
        .unique().sort("day").collect().get_column("day")


def _late_nights(df: pl.DataFrame, files: list, days: pl.Series, said) -> pl.DataFrame:
    """Nights, where the night rules put them, whose TradingDay is later than the first day after
    their evening on which the data trades a day session (`days`, see _day_session_days): a night
    belongs to the trading day after its evening, so such a night (a night file dated a day late)
    cannot be right. Told by its evening ticks (from 18:00), where none of the instrument's ticks
    of that evening is dated that day (a stray row among rightly dated ones, or a tick after
    midnight alone, may as well have its time wrong, and is left to the checks that name rows).
    The night's ticks take that day's TradingDay, so they neither start a day the data does not
    trade nor book a fill to one; their time stays. Said once per file and instrument, naming the
    first row: `df` holds files one after another (see _checked_rows); the warnings go to `said`
    (see _input._Said)."""
    if not days.len():
        return df
    hour = pl.col("datetime").dt.hour()
    evening = pl.when(hour >= _EVENING_FROM).then(pl.col("datetime").dt.date()) \
        .otherwise(pl.col("datetime").dt.date() - pl.duration(days=1))
    # Each file's nights of each instrument, as its evening ticks date them: few rows, whatever the
    # frame's size; the rows themselves are looked at only for a night found late.
    nights = df.lazy().filter(hour >= _EVENING_FROM) \
        .select(_FILE, "InstrumentID", "TradingDay", pl.col("datetime").dt.date().alias("evening")).unique() \
        .with_columns(pl.col("TradingDay").str.strptime(pl.Date, "%Y%m%d").alias("trading_day")).collect()
    if not nights.height:
        return df
    at = days.search_sorted(nights["evening"], side="right")
    nights = nights.with_columns(days.gather(at.clip(upper_bound=days.len() - 1)).alias("next")).filter(at < days.len())
    # Per file: a night is judged by the ticks its own file holds.
    right = nights.filter(pl.col("next") == pl.col("trading_day")).select(_FILE, "InstrumentID", "evening").unique()
    late = nights.filter((pl.col("next") < pl.col("trading_day")) & (pl.col("evening") < pl.col("trading_day"))) \
        .join(right, on=[_FILE, "InstrumentID", "evening"], how="anti") \
        .select(_FILE, "InstrumentID", "TradingDay", "evening", "next")
    if not late.height:
        return df
    night = df.lazy().with_row_index("index").filter((hour >= _EVENING_FROM) | (hour < _NIGHT_UNTIL)) \
        .select("index", _FILE, "InstrumentID", "TradingDay", _ROW, evening.alias("evening")) \
        .join(late.lazy(), on=[_FILE, "InstrumentID", "TradingDay", "evening"]).sort("index").collect()
    found = night.group_by(_FILE, "InstrumentID", maintain_order=True) \
        .agg(pl.len(), pl.col(_ROW).first() + 1, pl.col("evening", "TradingDay", "next").first())
    for k, iid, n, row, evening_day, trading, following in found.iter_rows():
        said.add("late nights", k,
                 f"{files[k]}: 合约 {iid} 有 {n} 行夜盘行情的 TradingDay 晚于夜盘开盘那晚之后的交易日 (第一处在第 {row} 行数据, "
                 f"夜盘开盘的晚上 {evening_day:%Y%m%d}, TradingDay {trading}; 数据中这一晚之后的交易日是 {following:%Y%m%d}, "
                 f"有这一天的日盘行情): 夜盘属于开盘那晚之后的交易日, 这些行的 TradingDay 写错了 (文件的交易日可能晚了一天); "
                 f"按记录的时间回放, TradingDay 取 {following:%Y%m%d}, 不另起数据没有的交易日", _place(files[k], row, iid), n)
    return df.with_columns(df.get_column("TradingDay").clone().scatter(night["index"],
                                                                       night["next"].dt.strftime("%Y%m%d")))
