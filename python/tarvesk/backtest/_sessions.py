"""The hours a market trades, at its exchange's own bells: the back-test checks an order against
them (an order fills only while its own market trades).

The bells are the exchanges': for SHFE, INE, DCE, CZCE and GFEX a day of 09:00-10:15,
10:30-11:30 and 13:30-15:00, and a night from 21:00 to 23:00, 01:00 or 02:30 (DCE, CZCE and GFEX
also 23:30, which SHFE and INE never kept); for CFFEX 09:15 or 09:30 to 11:30 and 13:00 to 15:00 or
15:15. The data never says where a bell is, only which of them a product's sessions use (whether
it has a night and when the night closes; CFFEX's open and close), read per product (the
instrument table's ``ProductID``, else the letters an instrument id starts with) from every tick
of all its contracts that shows the market, in every row of the files given, day by day: a tick
that changes the contract's book (its last price, volume, or a price or size of its best levels)
from its tick before. A tick up to LATE after a bell belongs to the session that bell closed; a
tick outside every bell (a pre-open or settlement snapshot) opens nothing. A product most of whose
ticks lie outside every bell was not recorded on its exchange's clock (generated ticks): it is
said, and no sessions are listed for it (never refused for the hours).

The ticks are weighed by the product's own pace (its usual gap between ticks within a session):
ticks past a bell's lateness in silence the pace cannot explain, before and after them (a stray
print), open nothing;
a trading day without a tick in the night's bells has no night; a day's last tick shows a lower
bound of its hours, and a stretch of days showing shorter hours than the days beside it keeps them
only where the silence the longer hours would add over its days is more than its pace explains
(a thin product's quiet last night is no change; a close moved earlier is one).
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
# Silence longer than this many of a product's usual gaps between ticks is not chance: the market
# was shut (a stray print after it opens nothing; shorter hours over it are a change).
SILENT_GAPS = 8
# A product's usual gap: this quantile of its gaps between ticks within a session (its lulls
# count, so a thin or bursty product is not read as shut in one).
PACE_QUANTILE = 0.9
# What a tick that shows the market changes: the book, as the strategy sees it.
BOOK_COLUMNS = ("LastPrice", "Volume") + tuple(f"{side}{what}{k}" for k in range(1, 6)
                                               for side in ("Bid", "Ask") for what in ("Price", "Volume"))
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
_NIGHT_CLOSES_OF = {"SHFE": [_e("23:00"), _e("01:00"), _e("02:30")]}
_NIGHT_CLOSES_OF["INE"] = _NIGHT_CLOSES_OF["SHFE"]
CFFEX_OPENS = [_e("09:30"), _e("09:15")]  # from the shorter hours to the longer
CFFEX_CLOSES = [_e("15:00"), _e("15:15")]
CFFEX_MIDDAY = (_e("11:30"), _e("13:00"))


def _spans(exchange: str) -> list[tuple[int, int]]:
    """The stretches of the clock any session of the exchange lies in, its call auction's minute
    before an open and LATE after a close included."""
    spans = [(CFFEX_OPENS[1], CFFEX_MIDDAY[0]), (CFFEX_MIDDAY[1], CFFEX_CLOSES[1])] if exchange == "CFFEX" \
        else [(NIGHT_OPEN, NIGHT_CLOSES[-1]), *COMMODITY_DAY]
    return [(o - AUCTION_US, c + LATE_US) for o, c in spans]


def _unexplained(silence: int, pace: float | None) -> bool:
    """Whether the product's pace cannot explain `silence` (microseconds without a tick). Without a
    pace (never two ticks in one session) it explains any."""
    return pace is not None and silence > SILENT_GAPS * pace


def _shown(last, before: list, after: list, bells: list[int], start: int, pace) -> int | None:
    """The bell a day's session closes at by its ticks (evening clock; `last`: its last tick, None
    without any): the first bell its last tick belongs to, where the ticks past a bell's lateness
    open nothing when they lie in silence the pace cannot explain on both sides (a stray print):
    before the first of them (`after`) since the tick before it (`before`, else `start`), and after
    the last of them up to the bell it belongs to. None: no tick, or only stray ones."""
    if last is None:
        return None
    for k, (bell, a, b) in enumerate(zip(bells, before, after)):
        if last <= bell + LATE_US:
            return bell
        closes = next((c for c in bells[k + 1:] if last <= c + LATE_US), bells[-1])
        if _unexplained(b - (start if a is None else a), pace) and _unexplained(closes - last, pace):
            return None if a is None else bell
    return None


def _resolved(shown: list, pace) -> list:
    """Each day's hours from what each day shows (a value that is larger for longer hours; None:
    none, which stays): a stretch of days showing shorter hours than a stretch beside it takes the
    nearer of the longer hours beside it where the silence they would add over its days is what the
    product's pace explains (a quiet stretch: no change); otherwise it keeps its own."""
    got = list(shown)
    while True:
        runs = []  # [first, past, level]
        for k, level in enumerate(got):
            if runs and runs[-1][2] == level:
                runs[-1][1] = k + 1
            else:
                runs.append([k, k + 1, level])
        for r, (first, past, level) in enumerate(runs):
            longer = [runs[s][2] for s in (r - 1, r + 1) if level is not None and 0 <= s < len(runs)
                      and runs[s][2] is not None and runs[s][2] > level]
            if longer and not _unexplained((past - first) * (min(longer) - level), pace):
                got[first:past] = [min(longer)] * (past - first)
                break
        else:
            return got


def _day_hours(exchange: str, night: int | None, cffex_open: int | None, cffex_close: int | None) \
        -> tuple:
    """A day's sessions on the evening clock, (open, close) pairs in order from the evening."""
    if exchange == "CFFEX":
        return ((cffex_open, CFFEX_MIDDAY[0]), (CFFEX_MIDDAY[1], cffex_close))
    night_session = () if night is None else ((NIGHT_OPEN, night),)
    return night_session + tuple(COMMODITY_DAY)


def _pace(ticks: pl.DataFrame, spans: list) -> float | None:
    """The product's usual gap between ticks (microseconds) within one session of one day, ticks at
    one instant counted once; None without two ticks in any session."""
    e = pl.col("e")
    span = pl.lit(None, pl.Int32)
    for k, (lo, hi) in reversed(list(enumerate(spans))):
        span = pl.when((e >= lo) & (e <= hi)).then(pl.lit(k, pl.Int32)).otherwise(span)
    gaps = (ticks.select("day", "e").unique().sort("day", "e")
            .with_columns(span.alias("span"))
            .select(pl.when((pl.col("day") == pl.col("day").shift()) & (pl.col("span") == pl.col("span").shift()))
                    .then(e.diff())).drop_nulls())
    return gaps.to_series().quantile(PACE_QUANTILE) if gaps.height else None


def _hours_by_day(ticks: pl.DataFrame, exchange: str) -> list[tuple[_dt.date, tuple]]:
    """Each trading day of `ticks` (columns day, e: the evening clock; every tick within a bell)
    with its sessions (see _day_hours)."""
    pace = _pace(ticks, _spans(exchange))
    e = pl.col("e")
    if exchange == "CFFEX":
        bells, start = CFFEX_CLOSES, CFFEX_OPENS[1] - AUCTION_US
        within = e >= start
    else:
        bells, start = _NIGHT_CLOSES_OF.get(exchange, NIGHT_CLOSES), NIGHT_OPEN - AUCTION_US
        within = (e >= start) & (e <= NIGHT_CLOSES[-1] + LATE_US)
    aggs = [e.filter(within).max().alias("last")]
    for k, bell in enumerate(bells):
        aggs += [e.filter(within & (e <= bell + LATE_US)).max().alias(f"before{k}"),
                 e.filter(within & (e > bell + LATE_US)).min().alias(f"after{k}")]
    # CFFEX's early open: a tick between 09:15 and its later open's call auction.
    aggs.append(e.filter((e >= CFFEX_OPENS[1]) & (e < CFFEX_OPENS[0] - AUCTION_US)).len().alias("early"))
    shown = ticks.group_by("day").agg(aggs).sort("day")
    days = shown["day"].to_list()
    closes = [_shown(row["last"], [row[f"before{k}"] for k in range(len(bells))],
                     [row[f"after{k}"] for k in range(len(bells))], bells, start, pace)
              for row in shown.iter_rows(named=True)]
    if exchange == "CFFEX":
        # Larger for longer hours: an earlier open is a negative clock's larger value.
        opens = _resolved([-CFFEX_OPENS[1] if early else -CFFEX_OPENS[0] for early in shown["early"]], pace)
        closes = _resolved([c if c is not None else CFFEX_CLOSES[0] for c in closes], pace)
        hours = [_day_hours(exchange, None, -o, c) for o, c in zip(opens, closes)]
    else:
        hours = [_day_hours(exchange, n, None, None) for n in _resolved(closes, pace)]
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


def _showing_ticks(per_instrument: dict[str, pl.DataFrame], product_index: dict[str, int]) -> pl.DataFrame:
    """The ticks that show each product's market, as its index (p), trading day (day) and evening
    clock (e), over every instrument at once: a contract's ticks that change its book from its tick
    before (its first tick shows one); every tick of a contract whose book never changes, and only
    when no contract of its product's does."""
    book = [c for c in BOOK_COLUMNS if any(c in part.columns for part in per_instrument.values())]
    parts = []
    for k, (iid, part) in enumerate(per_instrument.items()):
        stamp = pl.col("datetime")
        if getattr(part.schema["datetime"], "time_zone", None):
            stamp = stamp.dt.replace_time_zone(None)
        day = pl.col("TradingDay").cast(pl.String) if "TradingDay" in part.columns else pl.lit(None, pl.String)
        if not part.get_column("datetime").is_sorted():
            part = part.sort("datetime", maintain_order=True)
        # One schema for every contract (a column it lacks is empty), so the frames stack as they are.
        parts.append(part.select(
            pl.lit(k, pl.UInt32).alias("k"), pl.lit(product_index[iid], pl.UInt32).alias("p"),
            stamp.cast(pl.Datetime("us")).alias("datetime"), day.alias("day"),
            *(pl.col(c).cast(pl.Float64, strict=False).fill_nan(None) if c in part.columns
              else pl.lit(None, pl.Float64).alias(c) for c in book)))
    # Each contract's ticks in time order, one contract after another.
    ticks = pl.concat(parts).lazy()
    first = pl.col("k").ne_missing(pl.col("k").shift())
    moved = pl.any_horizontal([pl.col(c).ne_missing(pl.col(c).shift()) for c in book]) if book else pl.lit(False)
    shows = pl.any_horizontal([pl.col(c).is_not_null() for c in book]) if book else pl.lit(False)
    ticks = ticks.select("k", "p", "datetime", "day", pl.when(first).then(shows).otherwise(moved).alias("changed"),
                         (moved & ~first).alias("later")).collect()
    # Which contracts' books change after their first tick, and so which products': a few rows.
    telling = ticks.lazy().filter("later").select("k", "p").unique().collect()
    ticks = ticks.lazy().filter(pl.when(pl.col("p").is_in(telling["p"].implode()))
                                .then(pl.col("k").is_in(telling["k"].implode()) & pl.col("changed"))
                                .otherwise(True))
    # Without a TradingDay: an evening tick belongs to the next day's trading day.
    guess = (pl.col("datetime") + pl.duration(hours=24 - _EVENING_US // HOUR_US)).dt.date()
    day = pl.when(pl.col("day").is_null()).then(guess) \
        .otherwise(pl.col("day").str.strptime(pl.Date, "%Y%m%d", strict=False))
    # The clock from 18:00: microseconds since the epoch of the exchange's own (zone-less) clock.
    clock = pl.col("datetime").dt.epoch("us")
    return ticks.select("p", day.alias("day"), ((clock - _EVENING_US) % DAY_US).alias("e")).collect()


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
    datetime, TradingDay and the book's columns). A contract whose book never changes chooses
    nothing while another contract of its product's does."""
    products: dict[str, list[str]] = {}
    for iid in per_instrument:
        products.setdefault(product_of(iid, infos.get(iid, {})), []).append(iid)
    index = {iid: p for p, members in enumerate(products.values()) for iid in members}
    shown = _showing_ticks(per_instrument, index) if per_instrument else pl.DataFrame()
    by_product = shown.partition_by("p", as_dict=True, include_key=False) if shown.height else {}
    per_product, all_days = {}, set()
    for p, (product, members) in enumerate(products.items()):
        ticks = by_product.get((p,), pl.DataFrame(schema={"day": pl.Date, "e": pl.Int64}))
        ticks = ticks.drop_nulls("day")
        exchange = str(infos.get(members[0], {}).get("ExchangeID") or "").strip().upper()
        e = pl.col("e")
        inside = pl.any_horizontal([(e >= lo) & (e <= hi) for lo, hi in _spans(exchange)])
        outside = int(ticks.select((~inside).sum()).item()) if ticks.height else 0
        if 2 * outside > ticks.height:
            # Most of the product's ticks lie outside its exchange's hours: not recorded on the
            # exchange's clock (generated ticks, another market's), so no bell can be its hours.
            warnings.warn(f"品种 {product} (合约 {', '.join(members)}) 的 {ticks.height} 行有变动的行情中有 {outside} 行不在交易所 "
                          f"{exchange or '(未写)'} 的交易时段内 (多于一半), 不是按交易所的时间记录的: 不列其交易时段, "
                          f"其报单不因交易时段被拒", BackTestInputWarning, stacklevel=4)
            ticks = ticks.clear()
        ticks = ticks.filter(inside)
        by_day = _hours_by_day(ticks, exchange) if ticks.height else []
        all_days.update(day for day, _ in by_day)
        per_product[product] = by_day
    evenings = _evenings(list(all_days))
    out = {}
    for product, members in products.items():
        sessions = _periods(per_product[product], evenings)
        out.update((iid, sessions) for iid in members)
    return out
