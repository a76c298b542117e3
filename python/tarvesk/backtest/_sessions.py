"""The trading sessions an instrument's own quotes reveal: the hours of the clock its market
trades, which the back-test checks an order against (an order fills only while its own market
trades).

A session is a stretch of the instrument's ticks without a gap longer than QUIET; a longer gap is
a break between sessions. Each session is placed on the clock (open: its first tick; close: its
last tick, rounded up to the quarter hour the exchanges close on), and the sessions of every day
of the data are joined: an hour that any day traded counts as trading hours. So a quiet stretch
(no tick for a while) inside hours the data shows trading is open; the hours after the last
session of the night, before the next day's first, are not.
"""
from __future__ import annotations

import datetime as _dt

import polars as pl

# The longest stretch without a tick that is still one session. The shortest break between two
# sessions of the exchanges is the 90-minute midday break (11:30-13:00); a quiet hour is shorter.
QUIET = _dt.timedelta(minutes=75)
# Sessions close on a quarter hour (10:15, 11:30, 15:00, 15:15, 23:00, 01:00, 02:30): a last tick
# a few seconds before the close leaves the session open until it.
CLOSE_STEP_US = 15 * 60 * 1_000_000
DAY_US = 24 * 3600 * 1_000_000
# No market trades across 18:00 (between the day's close and the night's open): the sessions are
# joined on a clock that starts there, so a night over midnight is one stretch of it.
_EVENING_US = 18 * 3600 * 1_000_000


def _clock_us(t: pl.Expr) -> pl.Expr:
    return ((t.dt.hour().cast(pl.Int64) * 60 + t.dt.minute()) * 60 + t.dt.second()) * 1_000_000 \
        + t.dt.microsecond()


def _time(us: int) -> _dt.time:
    us %= DAY_US
    seconds, micro = divmod(us, 1_000_000)
    return _dt.time(seconds // 3600, seconds // 60 % 60, seconds % 60, micro)


def trading_sessions(times: pl.Series) -> list[tuple[_dt.time, _dt.time]]:
    """The sessions of the clock that `times` (one instrument's tick times, sorted) reveal, as
    (open, close) pairs from the evening on; a close before its open runs past midnight. Empty
    when the ticks show no break (a market that trades around the clock)."""
    if not times.len():
        return []
    runs = (pl.DataFrame({"t": times})
            .with_columns(((pl.col("t").diff() > QUIET).fill_null(False).cum_sum()).alias("run"))
            .group_by("run")
            .agg(pl.col("t").first().alias("first"), pl.col("t").last().alias("last"))
            .select(_clock_us(pl.col("first")).alias("open"),
                    (pl.col("last") - pl.col("first")).dt.total_microseconds().alias("span"))
            .unique())
    stretches = []  # on the clock from 18:00: (from, to), 0 <= from <= to <= DAY_US
    for open_us, span in runs.iter_rows():
        # The close rounded up to its quarter hour on the clock (DAY_US is a whole number of them).
        close_us = -(-(open_us + span) // CLOSE_STEP_US) * CLOSE_STEP_US
        if close_us - open_us >= DAY_US:
            return []
        start = (open_us - _EVENING_US) % DAY_US
        end = start + close_us - open_us
        if end > DAY_US:
            stretches += [(start, DAY_US), (0, end - DAY_US)]
        else:
            stretches.append((start, end))
    stretches.sort()
    joined = [list(stretches[0])]
    for start, end in stretches[1:]:
        if start <= joined[-1][1]:
            joined[-1][1] = max(joined[-1][1], end)
        else:
            joined.append([start, end])
    if joined[0][0] == 0 and joined[-1][1] == DAY_US:
        if len(joined) == 1:
            return []
        # The clock's start is no break: the stretches on both sides of 18:00 are one session.
        joined[0][0] = joined.pop()[0] - DAY_US
    return [(_time(start + _EVENING_US), _time(end + _EVENING_US)) for start, end in joined]
