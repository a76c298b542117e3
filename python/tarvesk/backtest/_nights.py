"""The night and trading-day rules: the evening each trading day's night opens on, and night ticks
put at the instant their dates say when a feed or recorder dates them otherwise."""
from __future__ import annotations

import datetime as _dt
import warnings

import polars as pl

from ._read import _EVENING_FROM, _FILE, _NAMED, _NIGHT_UNTIL, _ROW, BackTestInputWarning


# The kinds of night tick put on another day (see _night_ticks), in the order they are said, and
# evening ticks dated their trading day whose night has ticks on its evening too (not moved).
_TRADING_DATED_EVENING, _TRADING_DATED_AFTER, _EVENING_DATED, _TWO_EVENINGS = 0, 1, 2, 3


def _weekday_before(trading_day: pl.Expr) -> pl.Expr:
    """The weekday before a trading day (Friday for Monday)."""
    weekday = trading_day.dt.weekday()
    return trading_day - pl.duration(days=pl.when(weekday == 1).then(3).when(weekday == 7).then(2).otherwise(1))


def _night_evenings(frames: list) -> pl.DataFrame:
    """The evening each trading day of the data opens its night on: the trading day before it
    among those the data holds (every file's, every instrument's), since no night opens on a
    holiday (Friday's evening for a Tuesday after a Monday holiday); the weekday before it where
    the data holds no earlier day. Columns trading_day, evening and by_weekday (which rule)."""
    days = pl.concat([f.lazy().select(pl.col("TradingDay").unique()) for f in frames]).unique() \
        .select(pl.col("TradingDay").str.strptime(pl.Date, "%Y%m%d").alias("trading_day")).sort("trading_day")
    before = pl.col("trading_day").shift(1)
    return days.with_columns(before.fill_null(_weekday_before(pl.col("trading_day"))).alias("evening"),
                             before.is_null().alias("by_weekday")).collect()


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


def _night_key() -> pl.Expr:
    """An instrument's night: its id and TradingDay."""
    return pl.concat_str(["InstrumentID", "TradingDay"], separator="\x00").alias("key")


def _nights_on_their_evening(frames: list, evenings: pl.DataFrame) -> pl.DataFrame:
    """The instruments' nights that have evening ticks (from 18:00) dated the evening they open
    on: their key (see _night_key), and the first such tick's file and row."""
    return pl.concat([_night_rows(f, evenings, pl.col("InstrumentID"), pl.col(_FILE), pl.col(_ROW))
                      .filter((pl.col("hour") >= _EVENING_FROM) & (pl.col("day") == pl.col("evening")))
                      .select(_night_key(), _FILE, _ROW) for f in frames]) \
        .group_by("key", maintain_order=True).first().collect()


def _night_ticks(df: pl.DataFrame, origin: str, built: bool, evenings: pl.DataFrame, on_evening: pl.DataFrame,
                 files: list) -> pl.DataFrame:
    """Night ticks put on the day their TradingDay says (see _night_evenings), each kind said once
    per instrument and rule naming the file and rows: an evening tick (from 18:00) dated its
    trading day goes to the evening the night opens; a tick after midnight, to the day after that
    evening, when it is dated its trading day (it moves only where that evening is not the day
    before: Saturday after a Friday evening) or that evening (as some recorders write it; told by
    its TradingDay alone, so a night without evening ticks, or a data set that starts after
    midnight, reads as one with them). An evening tick dated its trading day whose night has
    evening ticks dated that evening too (`on_evening`, see _nights_on_their_evening) is not one:
    a night has one evening, so its TradingDay does not fit its time. It stays as recorded, is
    said once per instrument naming both rows, and marked _NAMED."""
    name = "ActionDay" if built else "datetime"
    hour, day, trading_day, evening = pl.col("hour"), pl.col("day"), pl.col("trading_day"), pl.col("evening")
    after = evening + pl.duration(days=1)
    two = _night_key().is_in(on_evening["key"].implode())
    kind = pl.when(hour >= _EVENING_FROM).then(pl.when(day == trading_day).then(
        pl.when(two).then(pl.lit(_TWO_EVENINGS)).otherwise(pl.lit(_TRADING_DATED_EVENING)))) \
        .when(hour < _NIGHT_UNTIL).then(
            pl.when((day == trading_day) & (after != trading_day)).then(pl.lit(_TRADING_DATED_AFTER))
            .when(day == evening).then(pl.lit(_EVENING_DATED)))
    to = pl.when(kind == _TRADING_DATED_EVENING).then(evening).when(kind != _TWO_EVENINGS).then(after)
    moved = _night_rows(df, evenings, pl.col("InstrumentID")) \
        .select("index", "InstrumentID", "TradingDay", "evening", "by_weekday", _night_key(), kind.alias("kind"),
                to.dt.combine(pl.col("datetime").dt.time(), "us").alias("to")) \
        .filter(pl.col("kind").is_not_null()).collect()
    if not moved.height:
        return df
    said = moved.group_by("kind", "InstrumentID", "by_weekday", maintain_order=True) \
        .agg(pl.len(), pl.col("index").first() + 1, pl.col("TradingDay", "evening", "to", "key").first()) \
        .sort("kind", "by_weekday", maintain_order=True)
    for what, iid, weekday, n, row, trading, evening_day, when, key in said.iter_rows():
        rule = _evening_rule(weekday, evening_day)
        if what == _TWO_EVENINGS:
            other = on_evening.row(by_predicate=pl.col("key") == key, named=True)
            text = (f"有 {n} 行夜盘行情 (18:00 起) 的 {name} 是其交易日 (第一处在第 {row} 行, 交易日 {trading}), "
                    f"而这一交易日的夜盘已有记在开盘那晚 ({evening_day:%Y%m%d}) 的行情 ({files[other[_FILE]]} "
                    f"第 {other[_ROW] + 1} 行数据): 一个交易日的夜盘只有一个晚上, 这些行的 TradingDay 与时间不符, "
                    f"按记录的时间回放, 不移动; 请检查这些行的交易日")
        elif what == _TRADING_DATED_EVENING:
            text = (f"有 {n} 行夜盘行情 (18:00 起) 的 {name} 是其交易日 (第一处在第 {row} 行, 交易日 {trading}), "
                    f"按夜盘开盘的晚上 ({rule}) 回放, 排在前一交易日的日盘之后")
        elif what == _TRADING_DATED_AFTER:
            text = (f"有 {n} 行午夜后的夜盘行情的 {name} 是其交易日 (第一处在第 {row} 行, 交易日 {trading}), "
                    f"按夜盘开盘次日 ({when:%Y%m%d}; 夜盘开盘的晚上为{rule}) 回放, 排在当晚的行情之后")
        else:
            text = (f"有 {n} 行午夜后的夜盘行情的 {name} 是前一晚的日期 (第一处在第 {row} 行, 交易日 {trading}; "
                    f"夜盘开盘的晚上为{rule}), 按次日回放 ({name} 加一天), 排在当晚的行情之后")
        warnings.warn(f"{origin}: 合约 {iid} {text}", BackTestInputWarning, stacklevel=4)
    kept = moved.filter(pl.col("kind") == _TWO_EVENINGS).get_column("index")
    if kept.len():
        df = df.with_columns(pl.col(_NAMED) | pl.int_range(pl.len(), dtype=pl.UInt32).is_in(kept.implode()))
        moved = moved.filter(pl.col("kind") != _TWO_EVENINGS)
    return _moved(df, moved) if moved.height else df
