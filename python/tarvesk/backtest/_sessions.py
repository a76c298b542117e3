"""The hours a market trades, at its exchange's own bells: the back-test checks an order against
them (an order fills only while its own market trades).

The bells are the exchanges': for SHFE, INE, DCE, CZCE and GFEX a day of 09:00-10:15,
10:30-11:30 and 13:30-15:00, and a night from 21:00 to 23:00, 23:30, 01:00 or 02:30; for CFFEX
09:15 or 09:30 to 11:30 and 13:00 to 15:00 or 15:15. The data never says where a bell is, only
which of them a product's sessions use (whether it has a night and when the night closes; CFFEX's
open and close), read per product (the instrument table's ``ProductID``, else the letters an
instrument id starts with) from the trading ticks of all its contracts in every row of the files
given, day by day: a trading tick is one that shows new volume (its Volume differs from the
contract's tick before it). A tick up to LATE after a bell belongs to the session that bell
closed; a tick outside every bell (a pre-open or settlement snapshot, a stray print) opens nothing.
A product most of whose trades lie outside every bell was not recorded on its exchange's clock
(generated ticks): it is said, and no sessions are listed for it (never refused for the hours).

A day's ticks show a lower bound of its hours (a thin product's last trade at 22:40 shows a night,
not that it closed at 23:00). Each day takes the longest hours shown on some day before it and on
some day after it, so a quiet day inside the data is no change; a change stands only where the
days on its shorter side show the shorter hours plainly (trading up to their bell), so a quiet
first or last day is no change either.
"""
from __future__ import annotations

import datetime as _dt
import re
import warnings

import polars as pl

from ._read import BackTestInputWarning


MINUTE_US = 60 * 1_000_000
HOUR_US = 60 * MINUTE_US
DAY_US = 24 * HOUR_US
# A tick this long after a bell still belongs to the session the bell closed (a closing
# snapshot stamped late).
LATE_US = 5 * MINUTE_US
# The call auction ends this long before its session's open (its tick is stamped there).
AUCTION_US = MINUTE_US
# Times of day as microseconds of a clock that starts at 18:00 (no market trades across it), so
# a night over midnight is one stretch of it.
_EVENING_US = 18 * HOUR_US


def _e(clock: str) -> int:
    t = _dt.time.fromisoformat(clock)
    return ((t.hour * 60 + t.minute) * MINUTE_US - _EVENING_US) % DAY_US


def _time(e: int) -> _dt.time:
    us = (e + _EVENING_US) % DAY_US
    return _dt.time(us // HOUR_US, us // MINUTE_US % 60)


COMMODITY_DAY = [(_e("09:00"), _e("10:15")), (_e("10:30"), _e("11:30")), (_e("13:30"), _e("15:00"))]
NIGHT_OPEN = _e("21:00")
NIGHT_CLOSES = [_e("23:00"), _e("23:30"), _e("01:00"), _e("02:30")]
CFFEX_OPENS = [_e("09:30"), _e("09:15")]  # from the shorter hours to the longer
CFFEX_CLOSES = [_e("15:00"), _e("15:15")]
CFFEX_MIDDAY = (_e("11:30"), _e("13:00"))


def _level(last: int | None, bells: list[int]) -> tuple[int | None, bool]:
    """Of `bells` (closes, in order), the first whose session the tick at `last` (evening clock)
    belongs to, and whether the product traded up to it (its last tick within a minute before
    the bell, or stamped up to LATE after it). None past every bell (a stray print)."""
    if last is None:
        return None, False
    for k, bell in enumerate(bells):
        if last <= bell + LATE_US:
            return k, bell - MINUTE_US <= last
    return None, False


def _resolved(levels: list) -> list:
    """Each day's level (how long its hours are) from what each day shows, (lower bound or None,
    whether exactly): the longest shown both on some day at or before it and on some day at or
    after it; then a stretch of days shorter than a neighbour's that none of its days shows
    exactly takes the neighbour's (a quiet stretch, no change). None where no day shows any."""
    n = len(levels)
    before, after, best = [None] * n, [None] * n, None
    for k, (low, _) in enumerate(levels):
        if low is not None:
            best = low if best is None else max(best, low)
        before[k] = best
    best = None
    for k in range(n - 1, -1, -1):
        low = levels[k][0]
        if low is not None:
            best = low if best is None else max(best, low)
        after[k] = best
    got = [a if b is None else b if a is None else min(a, b) for a, b in zip(after, before)]
    while True:
        runs = []  # [first, past, level]
        for k, level in enumerate(got):
            if runs and runs[-1][2] == level:
                runs[-1][1] = k + 1
            else:
                runs.append([k, k + 1, level])
        changed = False
        for r, (first, past, level) in enumerate(runs):
            if level is None or any(levels[k][1] and levels[k][0] == level for k in range(first, past)):
                continue
            higher = [runs[s][2] for s in (r - 1, r + 1)
                      if 0 <= s < len(runs) and runs[s][2] is not None and runs[s][2] > level]
            if higher:
                got[first:past] = [max(higher)] * (past - first)
                changed = True
                break
        if not changed:
            return got


def _day_hours(exchange: str, night: int | None, cffex_open: int | None, cffex_close: int | None) \
        -> tuple:
    """A day's sessions on the evening clock, (open, close) pairs in order from the evening."""
    if exchange == "CFFEX":
        return ((CFFEX_OPENS[cffex_open or 0], CFFEX_MIDDAY[0]),
                (CFFEX_MIDDAY[1], CFFEX_CLOSES[cffex_close or 0]))
    night_session = () if night is None else ((NIGHT_OPEN, NIGHT_CLOSES[night]),)
    return night_session + tuple(COMMODITY_DAY)


def _days_shown(ticks: pl.DataFrame, exchange: str) -> pl.DataFrame:
    """Per trading day (day) what its trading ticks (columns day, e: the evening clock) show."""
    e = pl.col("e")
    # The night's ticks, from its call auction's tick to the latest close's lateness.
    night = (e >= NIGHT_OPEN - AUCTION_US) & (e <= NIGHT_CLOSES[-1] + LATE_US)
    day = (e >= _e("09:00") - AUCTION_US) & (e <= CFFEX_CLOSES[-1] + LATE_US)
    return ticks.group_by("day").agg(
        e.filter(night).max().alias("night_last"),
        e.filter(day).max().alias("day_last"),
        # CFFEX's early open: a trade between 09:15 and its later open's call auction.
        e.filter((e >= CFFEX_OPENS[1]) & (e < CFFEX_OPENS[0] - AUCTION_US)).len().alias("early"),
        e.filter((e >= CFFEX_OPENS[0] - AUCTION_US) & (e < CFFEX_OPENS[0] + MINUTE_US)).len().alias("at_open"),
    ).with_columns(pl.col("day").str.strptime(pl.Date, "%Y%m%d", strict=False)).drop_nulls("day").sort("day")


def _outside(ticks: pl.DataFrame, exchange: str) -> int:
    """How many of `ticks` lie outside every bell the exchange keeps or kept, its call auction's
    minute before an open and LATE after a close included."""
    e = pl.col("e")
    spans = [(CFFEX_OPENS[1], CFFEX_MIDDAY[0]), (CFFEX_MIDDAY[1], CFFEX_CLOSES[1])] if exchange == "CFFEX" \
        else [(NIGHT_OPEN, NIGHT_CLOSES[-1]), *COMMODITY_DAY]
    inside = pl.any_horizontal([(e >= o - AUCTION_US) & (e <= c + LATE_US) for o, c in spans])
    return int(ticks.select((~inside).sum()).item())


def _hours_by_day(ticks: pl.DataFrame, exchange: str) -> list[tuple[_dt.date, tuple]]:
    """Each trading day of `ticks` with its sessions (see _day_hours)."""
    shown = _days_shown(ticks, exchange)
    days = shown["day"].to_list()
    if exchange == "CFFEX":
        opens = [((1 if early else 0), bool(early or at_open)) if last is not None else (None, False)
                 for early, at_open, last in zip(shown["early"], shown["at_open"], shown["day_last"])]
        closes = [_level(last, CFFEX_CLOSES) for last in shown["day_last"]]
        hours = [_day_hours(exchange, None, o, c) for o, c in zip(_resolved(opens), _resolved(closes))]
    else:
        nights = _resolved([_level(last, NIGHT_CLOSES) for last in shown["night_last"]])
        hours = [_day_hours(exchange, n, None, None) for n in nights]
    return list(zip(days, hours))


def _periods(by_day: list, evenings: dict) -> list:
    """The sessions as BackTest.trading_sessions lists them: (open, close) as datetime.time when
    every day keeps the same hours; else (open, close, from, until) for each stretch of days with
    the same hours, applying to moments from the evening (18:00) its first day's night opens on
    until the next stretch's (None: unbounded)."""
    if not by_day:
        return []
    stretches = []  # [first day, hours]
    for day, hours in by_day:
        if not stretches or stretches[-1][1] != hours:
            stretches.append([day, hours])
    pairs = lambda hours: [(_time(o), _time(c)) for o, c in hours]  # noqa: E731
    if len(stretches) == 1:
        return pairs(stretches[0][1])
    starts = [None] + [_dt.datetime.combine(evenings[day], _dt.time(18)) for day, _ in stretches[1:]]
    out = []
    for k, (_, hours) in enumerate(stretches):
        until = starts[k + 1] if k + 1 < len(starts) else None
        out += [(o, c, starts[k], until) for o, c in pairs(hours)]
    return out


def product_of(iid: str, info: dict) -> str:
    """The product whose hours an instrument trades in: its entry's ProductID, else the letters its
    id starts with; a combination (two legs) is a product of its own."""
    product = info.get("ProductID")
    if isinstance(product, str) and product.strip():
        return product.strip()
    letters = re.match(r"[A-Za-z]+", iid)
    return letters.group() if letters and "&" not in iid and " " not in iid else iid


def _tells(part: pl.DataFrame) -> bool:
    """Whether a contract's Volume tells its trading ticks: it takes more than one value."""
    return part.get_column("Volume").cast(pl.Float64).fill_nan(None).drop_nulls().n_unique() > 1


def _trading_ticks(part: pl.DataFrame, tells: bool) -> pl.DataFrame:
    """A contract's trading ticks, as its trading day (day) and evening clock (e): those with new
    volume (a Volume that is not the contract's tick before's), or no Volume to tell by; every
    tick when its Volume tells nothing."""
    cols = [pl.col("datetime"), pl.col("Volume").cast(pl.Float64).fill_nan(None)]
    if "TradingDay" in part.columns:
        cols.append(pl.col("TradingDay").cast(pl.String).alias("day"))
    ticks = part.select(cols)
    if not ticks["datetime"].is_sorted():
        ticks = ticks.sort("datetime", maintain_order=True)
    if getattr(ticks.schema["datetime"], "time_zone", None):
        ticks = ticks.with_columns(pl.col("datetime").dt.replace_time_zone(None))
    if tells:
        volume = pl.col("Volume")
        ticks = ticks.filter(volume.is_null() | ((volume > 0) & volume.ne_missing(volume.shift())))
    # Without a TradingDay: an evening tick belongs to the next day's trading day.
    day = pl.col("day")
    if "day" not in ticks.columns or ticks["day"].null_count():
        guess = (pl.col("datetime") + pl.duration(hours=24 - _EVENING_US // HOUR_US)).dt.strftime("%Y%m%d")
        day = day.fill_null(guess) if "day" in ticks.columns else guess
    # The clock from 18:00: microseconds since the epoch of the exchange's own (zone-less) clock.
    clock = pl.col("datetime").cast(pl.Datetime("us")).dt.epoch("us")
    return ticks.select(day.alias("day"), ((clock - _EVENING_US) % DAY_US).alias("e"))


def _evenings(days: list) -> dict:
    """The evening each trading day's night opens on: the trading day before it among `days`,
    else the weekday before it."""
    out, before = {}, None
    for day in sorted(days):
        if before is None:
            back = 3 if day.weekday() == 0 else 2 if day.weekday() == 6 else 1
            before = day - _dt.timedelta(days=back)
        out[day], before = before, day
    return out


def product_sessions(per_instrument: dict[str, pl.DataFrame], infos: dict) -> dict[str, list]:
    """Each instrument's sessions: its product's, at its exchange's bells, chosen from all the rows
    given of every contract of that product (`per_instrument`: instrument id -> its rows, with
    datetime, Volume and TradingDay). A contract whose Volume tells nothing chooses nothing while
    another contract of its product tells."""
    products: dict[str, list[str]] = {}
    for iid in per_instrument:
        products.setdefault(product_of(iid, infos.get(iid, {})), []).append(iid)
    per_product, all_days = {}, set()
    for product, members in products.items():
        tells = {iid: _tells(per_instrument[iid]) for iid in members}
        telling = [iid for iid in members if tells[iid]] or members
        ticks = pl.concat([_trading_ticks(per_instrument[iid], tells[iid]) for iid in telling])
        exchange = str(infos.get(members[0], {}).get("ExchangeID") or "").strip().upper()
        outside = _outside(ticks, exchange) if ticks.height else 0
        if 2 * outside > ticks.height:
            # Most of the product's trades lie outside its exchange's hours: not recorded on the
            # exchange's clock (generated ticks, another market's), so no bell can be its hours.
            warnings.warn(f"品种 {product} (合约 {', '.join(members)}) 的 {ticks.height} 行成交行情中有 {outside} 行不在交易所 "
                          f"{exchange or '(未写)'} 的交易时段内 (多于一半), 不是按交易所的时间记录的: 不列其交易时段, "
                          f"其报单不因交易时段被拒", BackTestInputWarning, stacklevel=4)
            ticks = ticks.clear()
        by_day = _hours_by_day(ticks, exchange) if ticks.height else []
        all_days.update(day for day, _ in by_day)
        per_product[product] = by_day
    evenings = _evenings(list(all_days))
    out = {}
    for product, members in products.items():
        sessions = _periods(per_product[product], evenings)
        out.update((iid, sessions) for iid in members)
    return out
