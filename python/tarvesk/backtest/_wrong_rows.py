"""The checks that name rows which cannot be right: refused, or warned about naming file and row,
and replayed as recorded, never moved by another rule."""
from __future__ import annotations

import polars as pl

from ._read import _EVENING_FROM, _FILE, _NAMED, _NIGHT_UNTIL, _ROW, BackTestInputError, _place


def _misdated_day_rows(frames: list, files: list, built: list, said) -> list:
    """Day-session rows (06:00 to 18:00) whose day is not their TradingDay, after it or before
    it: a day session's trading day is its own day, so no night rule can explain them and none
    moves them. Where the instrument has no day-session row dated rightly on that day (a whole
    trading day written with another day's TradingDay, a file a day early or a day late) the data
    is refused, naming the first file that holds such a day: its night would read as another
    rule's and be moved to another evening, and its fills booked to another day. Otherwise (a
    stray row, an hour of them) they are replayed as recorded and warned about once per file,
    instrument and way, naming the first row (to `said`, see _input._Said). `frames` hold
    files one after another (see _checked_rows). Returns the frames with the column _NAMED true on
    those rows, which the warnings of a TradingDay that goes back leave to this one."""
    hour = pl.col("datetime").dt.hour()
    day, trading_day = pl.col("day"), pl.col("trading_day")
    plans = []
    for f in frames:
        rows = f.lazy().with_row_index("index").filter((hour >= _NIGHT_UNTIL) & (hour < _EVENING_FROM)) \
            .select("index", _FILE, _ROW, "InstrumentID", "TradingDay", pl.col("datetime").dt.date().alias("day"),
                    pl.col("TradingDay").str.strptime(pl.Date, "%Y%m%d").alias("trading_day"))
        plans += [rows.filter(day == trading_day).select("InstrumentID", "day").unique(),
                  rows.filter(day != trading_day).with_columns((day > trading_day).alias("after"))]
    found = pl.collect_all(plans)
    right, wrong = pl.concat(found[0::2]).unique(), found[1::2]
    wholes = [(g, rows.join(right, on=["InstrumentID", "day"], how="anti")) for g, rows in enumerate(wrong)]
    wholes = [(g, whole.sort(_FILE, _ROW)) for g, whole in wholes if whole.height]
    if wholes:
        g, whole = min(wholes, key=lambda w: w[1][_FILE][0])
        name = "ActionDay" if built[g] else "datetime"
        k, iid, on, trading, after = (whole[c][0] for c in (_FILE, "InstrumentID", "day", "TradingDay", "after"))
        those = whole.filter((pl.col(_FILE) == k) & (pl.col("InstrumentID") == iid) & (day == on))
        raise BackTestInputError(
            f"{files[k]}: 合约 {iid} 在 {on:%Y%m%d} 的日盘行情 (06:00 至 18:00) 没有一行的 TradingDay 是这一天: "
            f"{those.height} 行 (第 {those[_ROW][0] + 1} 至 {those[_ROW][-1] + 1} 行数据) 的 {name} "
            f"{'晚于' if after else '早于'}其 TradingDay (交易日 {trading}); 日盘行情的交易日就是它的日期, 整个交易日的 "
            f"TradingDay 写成了{'更早' if after else '更晚'}的交易日, 照读会把它的夜盘放到另一个晚上、成交记到另一个交易日; "
            f"请改正这些行的 TradingDay")
    out = []
    for g, (frame, rows) in enumerate(zip(frames, wrong)):
        name = "ActionDay" if built[g] else "datetime"
        firsts = rows.group_by(_FILE, "InstrumentID", "after", maintain_order=True) \
            .agg(pl.len(), pl.col(_ROW).first() + 1, pl.col("day", "TradingDay").first())
        for k, iid, after, n, row, on, trading in firsts.iter_rows():
            said.add(("misdated day rows", after), k,
                     f"{files[k]}: 合约 {iid} 有 {n} 行日盘行情 (06:00 至 18:00) 的 {name} {'晚于' if after else '早于'}"
                     f"其 TradingDay (第一处在第 {row} 行数据, {name} {on:%Y%m%d}, 交易日 {trading}); 日盘行情的交易日就是"
                     f"它的日期, 这些行的 TradingDay 写错了: 按记录的时间回放, 不移到别处"
                     # An earlier day than the one reached starts no day row of the result table.
                     f"{', 也不另起结果表的一天' if after else ''}", _place(files[k], row, iid), n)
        out.append(frame.with_columns(pl.int_range(pl.len(), dtype=pl.UInt32).is_in(rows["index"].implode())
                                      .alias(_NAMED)))
    return out


def _where(rows: pl.DataFrame, k: int, files: list, day: str = "day") -> str:
    """Row k of `rows` as the warnings name it: file, row in it, trading day (in the column `day`)
    and time."""
    return f"{files[rows[_FILE][k]]} 第 {rows[_ROW][k] + 1} 行数据 (交易日 {rows[day][k]}, 时间 {rows['datetime'][k]})"


def _replayed_rows(frames: list) -> pl.DataFrame:
    """The rows of every instrument (`frames`: one instrument's rows each, sorted by time) that
    the day checks below read, as one frame of narrow columns: `part` is the instrument's place in
    `frames`, `day` its TradingDay as a number; rows already named by their cause (_NAMED) are
    left out."""
    return pl.concat([f.lazy().filter(~pl.col(_NAMED)).select(
        "datetime", _FILE, _ROW, pl.lit(n, pl.UInt32).alias("part"), pl.col("TradingDay").cast(pl.UInt32).alias("day"))
        for n, f in enumerate(frames)]).collect()


def _trading_days_back(rows: pl.DataFrame, instruments: list, files: list, said) -> None:
    """Says, once per instrument, where its TradingDay goes back in replay order (its rows
    sorted by time): a day the night rules could not place, or a row dated wrongly; `rows` as
    _replayed_rows gives them of `instruments`. The warnings go to `said` (see _input._Said), in
    the order of the instruments."""
    # The instruments' rows follow each other: a row's one before is its instrument's where
    # both are of one part.
    day, part = pl.col("day"), pl.col("part")
    at = rows.select((part.eq(part.shift(1)) & (day < day.shift(1))).arg_true()).to_series()
    if not at.len():
        return
    back = rows.gather(at).with_columns(at.alias("at")).group_by("part", maintain_order=True) \
        .agg(pl.len().alias("times"), pl.col("at").first())
    for n, times, k in back.iter_rows():
        iid = instruments[n]
        said.add("trading days back", n,
                 f"合约 {iid} 的 TradingDay 按回放的时间顺序有 {times} 处后退, "
                 f"第一处: {_where(rows, k, files)} 排在 {_where(rows, k - 1, files)} 之后; 请检查这些行的日期和交易日",
                 _place(files[rows[_FILE][k]], rows[_ROW][k] + 1, iid))


def _instruments_disagree(rows: pl.DataFrame, instruments: list, files: list, said) -> None:
    """Says, once per instrument, where its TradingDay is older than one another instrument had
    already reached by then (every instrument trades the same trading day at one time): the first
    such row and the row where the other instrument reached its day, naming file, row, trading day
    and time. Only a day that its instrument never goes back from counts as reached (a row its own
    later rows contradict is warned as going back). `rows` as _replayed_rows gives them of
    `instruments`; the warnings go to `said` (see _input._Said)."""
    if not rows.height or rows["part"][-1] == 0:
        return
    day = pl.col("day")
    # Where each instrument's day changes, and of those the days it never goes back from; the
    # first row of each such day, in time order: what is reached by when.
    firsts = rows.lazy().filter(day.ne_missing(day.shift(1)).over("part")) \
        .filter((day <= day.cum_min(reverse=True)).over("part")) \
        .group_by("part", "day", maintain_order=True).agg(pl.all().first()) \
        .sort("datetime", maintain_order=True).with_columns(reached=day.cum_max()).collect()
    # What was reached at each row's time: that of the last first row at or before it.
    at = firsts["datetime"].search_sorted(rows["datetime"], side="right").cast(pl.Int64) - 1
    reached = pl.when(pl.lit(at) >= 0).then(pl.lit(firsts["reached"].gather(at.clip(lower_bound=0))))
    del at
    found = rows.lazy().with_columns(reached.alias("reached"), day.cum_max().shift(1).over("part").alias("own")) \
        .filter((day < pl.col("reached")) & (pl.col("own").is_null() | (day >= pl.col("own")))) \
        .group_by("part", maintain_order=True).agg(pl.len(), pl.all().first()).sort("part").collect()
    for k in range(found.height):
        first = firsts.filter(day == found["reached"][k]).head(1)
        iid, n = instruments[found["part"][k]], found["len"][k]
        said.add("trading days disagree", found["part"][k],
                 f"合约 {iid} 有 {n} 行的 TradingDay 早于别的合约同一时刻已到的交易日, "
                 f"第一处: {_where(found, k, files)}, 而合约 {instruments[first['part'][0]]} 在 {_where(first, 0, files)} 起"
                 f"已是交易日 {first['day'][0]}; 同一时刻各合约的交易日相同, 这些行按记录的时间回放; "
                 f"请检查这些行的交易日", _place(files[found[_FILE][k]], found[_ROW][k] + 1, iid), n)


def _same_instants(part: pl.DataFrame, iid: str, files: list, at: int, said) -> pl.DataFrame:
    """The replay has one step per instant: of an instrument's ticks that share a time (`part`,
    sorted by time) it keeps the last, as a feed would show it, and says how many it left out,
    naming the first one left out and the one replayed in its place (to `said`, see _input._Said,
    at `at`)."""
    times = part.get_column("datetime")
    if times.len() < 2:
        return part
    # Sorted, a time shared is the next row's: a compare, cheaper than hashing every time.
    repeated = times.slice(0, times.len() - 1) == times.slice(1)
    if not repeated.any():
        return part
    kept = repeated.not_().extend_constant(True, 1)
    left_out = repeated.arg_true()
    first = left_out[0]
    instead = first + kept.slice(first).arg_max()
    file = files[part[_FILE][first]]
    said.add("same instants", at, f"{file}: 合约 {iid} 有 {left_out.len()} 行与同合约另一行时间相同, 同一时刻只回放最后一行; "
                                  f"第一处: {_where(part, first, files, 'TradingDay')} 与 {_where(part, instead, files, 'TradingDay')} "
                                  f"时间相同, 回放后者",
             _place(file, part[_ROW][first] + 1, iid), left_out.len())
    return part.filter(kept)

