"""The hours a market trades, as the quotes of its product reveal them: the back-test checks an
order against them (an order fills only while its own market trades).

The hours are read per product (the instrument table's ``ProductID``, else the letters an
instrument id starts with), from the trading ticks of all its contracts in every row of the files
given, whatever span is replayed: a quiet far month trades in the hours its product's other months
show. A trading tick is one that shows new volume (its Volume differs from the contract's tick
before it); a snapshot with no new volume (a settlement snapshot after the close) is not trading.

A session is a stretch of the product's trading ticks broken by a gap longer than QUIET, or by a
pause: the product traded up to a bell, then not for at least PAUSE_US (10:15-10:30). It opens at
its first trading tick and closes at the bell its last trading tick belongs to (see `_bell`). The
sessions of every day of the data are joined: an hour of the clock that any day traded counts as
trading hours, so a pause is closed only where every day shows it.
"""
from __future__ import annotations

import datetime as _dt
import re

import polars as pl

# The longest stretch without a trading tick that is still one session. The shortest break
# between two sessions of the exchanges is the 90-minute midday break (11:30-13:00); a quiet hour
# is shorter.
QUIET = _dt.timedelta(minutes=75)
MINUTE_US = 60 * 1_000_000
# The exchanges' bells ring on a quarter hour (10:15, 11:30, 15:00, 15:15, 23:00, 01:00, 02:30).
BELL_STEP_US = 15 * MINUTE_US
# A last trading tick this close before a bell closes at it.
BEFORE_BELL_US = MINUTE_US
# A closing snapshot stamped this late after its bell still belongs to it.
LATE_US = 5 * MINUTE_US
# A pause: no trading tick for this long after a bell the product traded up to (the morning pause
# is a quarter hour; a minute of slack for the recorder's clock).
PAUSE_US = 14 * MINUTE_US
DAY_US = 24 * 3600 * 1_000_000
# No market trades across 18:00 (between the day's close and the night's open): the sessions are
# joined on a clock that starts there, so a night over midnight is one stretch of it.
_EVENING_US = 18 * 3600 * 1_000_000


def _time(us: int) -> _dt.time:
    us %= DAY_US
    seconds, micro = divmod(us, 1_000_000)
    return _dt.time(seconds // 3600, seconds // 60 % 60, seconds % 60, micro)


def _ticks_within(times: pl.Series, lo: int, hi: int) -> int:
    """How many of `times` (sorted microseconds) lie in [lo, hi]."""
    return int(times.search_sorted(hi, "right")) - int(times.search_sorted(lo, "left"))


def _bell(times: pl.Series, at: int, opened: int) -> tuple[int, bool]:
    """The bell (as microseconds) the trading tick at `at` belongs to when no trading follows it
    soon, and whether the product traded up to that bell (its stretch of ticks, from `opened`, was
    open over a minute before it): the quarter hour at or after the tick when the tick is at most a
    minute before it; the quarter hour before it when the tick came at most LATE_US after it and
    the product traded up to that quarter hour, in the minute before it too (a closing snapshot
    stamped late); otherwise the next quarter hour (a quiet market's last trade)."""
    down = at - at % BELL_STEP_US
    up = down if down == at else down + BELL_STEP_US
    if up - at <= BEFORE_BELL_US:
        return up, opened < up - MINUTE_US
    if at - down <= LATE_US and opened < down - MINUTE_US \
            and _ticks_within(times, down - MINUTE_US, down):
        return down, True
    return up, False


def trading_sessions(times: pl.Series) -> list[tuple[_dt.time, _dt.time]]:
    """The sessions of the clock that `times` (a product's trading tick times) reveal, as
    (open, close) pairs from the evening on; a close before its open runs past midnight. Empty
    when the ticks show no break (a market that trades around the clock)."""
    if not times.len():
        return []
    # Microseconds since the epoch: a bell is then a multiple of BELL_STEP_US on the local clock.
    if getattr(times.dtype, "time_zone", None):
        times = times.dt.replace_time_zone(None)
    us = times.dt.epoch("us")
    if not us.is_sorted():
        us = us.sort()
    quiet_us = QUIET // _dt.timedelta(microseconds=1)
    gaps = us.shift(-1) - us
    # A pause counts from its bell: a closing snapshot stamped late shortens the gap after it.
    ends = gaps.is_null() | (gaps >= PAUSE_US - LATE_US)
    runs, start = [], us[0]
    for at, gap in zip(us.filter(ends).to_list(), gaps.filter(ends).to_list()):
        bell, up_to_it = _bell(us, at, start)
        if gap is not None and gap <= quiet_us:
            # A shorter gap is a pause only where the product traded up to the bell, at least
            # twice in the minute before it (a quiet market's gap is no pause), and not for
            # PAUSE_US after it.
            if not (up_to_it and _ticks_within(us, bell - MINUTE_US, bell) >= 2
                    and at + gap - bell >= PAUSE_US):
                continue
        runs.append((start, bell))
        if gap is not None:
            start = at + gap
    stretches = []  # on the clock from 18:00: (from, to), 0 <= from <= to <= DAY_US
    for open_at, close_at in set((o % DAY_US, c - o) for o, c in runs):
        if close_at >= DAY_US:
            return []
        begin = (open_at - _EVENING_US) % DAY_US
        end = begin + close_at
        if end > DAY_US:
            stretches += [(begin, DAY_US), (0, end - DAY_US)]
        else:
            stretches.append((begin, end))
    stretches.sort()
    joined = [list(stretches[0])]
    for begin, end in stretches[1:]:
        if begin <= joined[-1][1]:
            joined[-1][1] = max(joined[-1][1], end)
        else:
            joined.append([begin, end])
    if joined[0][0] == 0 and joined[-1][1] == DAY_US:
        if len(joined) == 1:
            return []
        # The clock's start is no break: the stretches on both sides of 18:00 are one session.
        joined[0][0] = joined.pop()[0] - DAY_US
    return [(_time(begin + _EVENING_US), _time(end + _EVENING_US)) for begin, end in joined]


def product_of(iid: str, info: dict) -> str:
    """The product whose hours an instrument trades in: its entry's ProductID, else the letters its
    id starts with; a combination (two legs) is a product of its own."""
    product = info.get("ProductID")
    if isinstance(product, str) and product.strip():
        return product.strip()
    letters = re.match(r"[A-Za-z]+", iid)
    return letters.group() if letters and "&" not in iid and " " not in iid else iid


def _trading_times(part: pl.DataFrame) -> pl.Series:
    """The times of a contract's trading ticks: those with new volume (a Volume that is not the
    contract's tick before's), or no Volume to tell by. A contract whose Volume never changes tells
    nothing by it: every tick counts."""
    ticks = part.select("datetime", pl.col("Volume").cast(pl.Float64).fill_nan(None))
    if not ticks["datetime"].is_sorted():
        ticks = ticks.sort("datetime", maintain_order=True)
    volume = ticks["Volume"]
    if volume.drop_nulls().n_unique() <= 1:
        return ticks["datetime"]
    new = volume.is_null() | ((volume > 0) & volume.ne_missing(volume.shift()))
    return ticks["datetime"].filter(new)


def product_sessions(per_instrument: dict[str, pl.DataFrame], infos: dict) \
        -> dict[str, list[tuple[_dt.time, _dt.time]]]:
    """Each instrument's sessions: its product's, read from all the rows given of every contract of
    that product (`per_instrument`: instrument id -> its rows, with datetime and Volume)."""
    products: dict[str, list[str]] = {}
    for iid in per_instrument:
        products.setdefault(product_of(iid, infos.get(iid, {})), []).append(iid)
    out = {}
    for members in products.values():
        times = pl.concat([_trading_times(per_instrument[iid]) for iid in members])
        sessions = trading_sessions(times)
        out.update((iid, sessions) for iid in members)
    return out
