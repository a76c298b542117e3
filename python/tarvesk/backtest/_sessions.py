"""The hours a market trades, at its exchange's own bells: the back-test checks an order against
them (an order fills only while its own market trades).

The bells are the exchanges': for SHFE, INE, DCE, CZCE and GFEX a day of 09:00-10:15,
10:30-11:30 and 13:30-15:00, and a night from 21:00 to 23:00, 01:00 or 02:30 (DCE, CZCE and GFEX
also 23:30, which SHFE and INE never kept); for CFFEX 09:15 or 09:30 to 11:30 and 13:00 to 15:00 or
15:15. The data never says where a bell is, only which of them a product's sessions use (whether
it has a night and when the night closes; CFFEX's open and close), read per product (the
instrument table's ``ProductID``, else the letters an instrument id starts with) from every tick
of all its contracts that moves the market, in every row of the files given: a tick whose day's
Volume is above 0 that changes the contract's book (its last price, volume, or a price or size of
its best levels) from its tick before, and a contract's first row when its Volume is above 0; a row
whose day's Volume is 0 shows no trade, however its sizes move (a pre-open snapshot). A
tick up to LATE after a close belongs to the session it closed, one up to AUCTION before an open to
that open (the call auction's, before a trading day's first open: CFFEX's 09:25-09:30 is no 09:15
open); a tick outside every bell (a settlement snapshot) opens nothing. A product
most of whose ticks lie outside every bell was not recorded on its exchange's clock (generated
ticks): it is said, and no sessions are listed for it (never refused for the hours).

A trading day without a tick in the night's bells has no night. Otherwise the hours over the
product's trading days are the one sequence of choices among the bells that its ticks make most
likely, found exactly over all days at once (`_fit`, a dynamic programme over days and choices).
On a day, a choice costs the silence it keeps open past the part every choice shares (the night to
23:00, CFFEX from 09:30 and to 15:00): the ticks the product's pace makes likely there (Poisson:
rate times time; the pace of that day's shared part, the median of the days around it, times the
stretch's own share of it, learnt from the days the fit keeps it open), plus STRAY for a lone print
past its close or before its open (more ticks there rule it out). A change of choice between two
trading days costs CHANGE.
"""
from __future__ import annotations

import datetime as _dt
import math
import re
import statistics
import warnings

import polars as pl

from ._read import BackTestInputWarning


MINUTE_US = 60 * 1_000_000
HOUR_US = 60 * MINUTE_US
DAY_US = 24 * HOUR_US
# A tick this long after a close still belongs to the session it closed (a closing snapshot
# stamped late).
LATE_US = 5 * MINUTE_US
# The call auction: this long before an open, its ticks the open's (stamped a minute before it).
AUCTION_US = 5 * MINUTE_US
# Ticks this close after a print's first are that print (its trade and the book's moves around it).
PRINT_US = MINUTE_US
# The costs, in the log-likelihood's units: a lone print past a close (a known kind of noise, never
# a session), and a change of hours between two trading days (exchanges change them rarely).
STRAY = 8.0
CHANGE = 2.5
# A session's pace is counted over its certain part (its two hours every choice shares), each
# day's as the median of its own and the trading days around it (a product may thin out).
CERTAIN_US = 2 * HOUR_US
PACE_DAYS = 5
# The fit's rounds: the pace past a bell is learnt from the days the previous round keeps open.
FIT_ROUNDS = 5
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
    """The stretches of the clock any session of the exchange lies in, AUCTION before an open and
    LATE after a close included."""
    spans = [(CFFEX_OPENS[1], CFFEX_MIDDAY[0]), (CFFEX_MIDDAY[1], CFFEX_CLOSES[1])] if exchange == "CFFEX" \
        else [(NIGHT_OPEN, NIGHT_CLOSES[-1]), *COMMODITY_DAY]
    return [(o - AUCTION_US, c + LATE_US) for o, c in spans]


def _fit(costs: list[list[float]]) -> list[int]:
    """The choice for each day (an index into its costs, shorter hours first) that makes the sum of
    the days' costs and CHANGE for each change between two days after one another least: a dynamic
    programme over days and choices. Of equal sums, the one keeping its hours longer, then the
    shorter hours."""
    if not costs:
        return []
    best, back = list(costs[0]), []
    for row in costs[1:]:
        least = min(best)
        moved = best.index(least)
        came = [k if best[k] <= least + CHANGE else moved for k in range(len(row))]
        best = [cost + min(best[k], least + CHANGE) for k, cost in enumerate(row)]
        back.append(came)
    chosen = [best.index(min(best))]
    for came in reversed(back):
        chosen.append(came[chosen[-1]])
    return chosen[::-1]


def _chain(certain: list[int], counts: list[list[int]], lengths: list[int], outside: list[list[float]]) -> list[int]:
    """Each day's choice among bells one after another (choice k keeps the k stretches `lengths`
    open past the certain part): `certain`, each day's ticks in its certain part; `counts`, its
    ticks in each stretch; `outside`, each choice's cost of the ticks it leaves past its bells. A
    stretch's pace is the day's certain pace times the stretch's own share of it, learnt from the
    days kept open over it (none: the same)."""
    paces = [max(1.0, statistics.median(certain[max(0, d - PACE_DAYS // 2):d + PACE_DAYS // 2 + 1])) / CERTAIN_US
             for d in range(len(certain))]
    share, chosen = [1.0] * len(lengths), None
    for _ in range(FIT_ROUNDS):
        opened = [[pace * sum(share[i] * lengths[i] for i in range(k)) for k in range(len(lengths) + 1)]
                  for pace in paces]
        got = _fit([[o + x for o, x in zip(kept, out)] for kept, out in zip(opened, outside)])
        if got == chosen:
            break
        chosen = got
        # A pseudo-tick each way: a stretch never kept open keeps the certain pace.
        share = [(1 + sum(c[i] for c, k in zip(counts, chosen) if k > i))
                 / (1 + sum(p * lengths[i] for p, k in zip(paces, chosen) if k > i)) for i in range(len(lengths))]
    return chosen


def _left_out(edge, beyond, bell: int, later: bool) -> float:
    """The cost of the ticks a choice leaves outside its session: none past `bell` (for a close,
    `later`: the day's last tick `edge` no later than it; for an open, its first no earlier), a
    lone print (every tick past the bell within PRINT_US of the outermost one, `beyond` the tick
    nearest it outside the print) or more."""
    inside = (lambda t: t <= bell) if later else (lambda t: t >= bell)
    if edge is None or inside(edge):
        return 0.0
    return STRAY if beyond is None or inside(beyond) else math.inf


def _cffex_hours(ticks: pl.DataFrame) -> list[tuple]:
    """Each trading day of a CFFEX product with its sessions: the open and the close each a chain."""
    e = pl.col("e")
    morning, afternoon = e < CFFEX_MIDDAY[0] + LATE_US, e >= CFFEX_MIDDAY[1] - AUCTION_US
    first, last = e.filter(morning).min(), e.filter(afternoon).max()
    early = (CFFEX_OPENS[1], CFFEX_OPENS[0])
    days = ticks.group_by("day").agg(
        first.alias("first"), e.filter(morning & (e > first + PRINT_US)).min().alias("after"),
        last.alias("last"), e.filter(afternoon & (e < last - PRINT_US)).max().alias("before"),
        e.filter((e >= CFFEX_OPENS[0]) & (e < CFFEX_MIDDAY[0])).n_unique().alias("morning"),
        e.filter((e >= CFFEX_MIDDAY[1]) & (e < CFFEX_CLOSES[0])).n_unique().alias("afternoon"),
        e.filter((e >= early[0]) & (e < early[1])).n_unique().alias("early"),
        e.filter((e > CFFEX_CLOSES[0]) & (e <= CFFEX_CLOSES[1])).n_unique().alias("late"),
    ).sort("day")
    rows = days.rows(named=True)
    opens = _chain([r["morning"] for r in rows], [[r["early"]] for r in rows], [early[1] - early[0]],
                   [[_left_out(r["first"], r["after"], CFFEX_OPENS[0] - AUCTION_US, False), 0.0] for r in rows])
    closes = _chain([r["afternoon"] for r in rows], [[r["late"]] for r in rows], [CFFEX_CLOSES[1] - CFFEX_CLOSES[0]],
                    [[_left_out(r["last"], r["before"], c + LATE_US, True) for c in CFFEX_CLOSES] for r in rows])
    return [(r["day"], ((CFFEX_OPENS[o], CFFEX_MIDDAY[0]), (CFFEX_MIDDAY[1], CFFEX_CLOSES[c])))
            for r, o, c in zip(rows, opens, closes)]


def _commodity_hours(ticks: pl.DataFrame, exchange: str) -> list[tuple]:
    """Each trading day of a product of the five commodity exchanges with its sessions: no night
    without a tick in the night's bells, else the night's close a chain over the days with one."""
    closes = _NIGHT_CLOSES_OF.get(exchange, NIGHT_CLOSES)
    e = pl.col("e")
    night = (e >= NIGHT_OPEN - AUCTION_US) & (e <= closes[-1] + LATE_US)
    last = e.filter(night).max()
    stretches = list(zip(closes, closes[1:]))
    days = ticks.group_by("day").agg(
        night.any().alias("night"), last.alias("last"),
        e.filter(night & (e < last - PRINT_US)).max().alias("before"),
        e.filter((e >= NIGHT_OPEN) & (e < closes[0])).n_unique().alias("certain"),
        *(e.filter((e > lo) & (e <= hi)).n_unique().alias(f"in{k}") for k, (lo, hi) in enumerate(stretches)),
    ).sort("day")
    nights = days.filter("night").rows(named=True)
    chosen = _chain([r["certain"] for r in nights], [[r[f"in{k}"] for k in range(len(stretches))] for r in nights],
                    [hi - lo for lo, hi in stretches],
                    [[_left_out(r["last"], r["before"], c + LATE_US, True) for c in closes] for r in nights])
    close_of = {r["day"]: closes[k] for r, k in zip(nights, chosen)}
    return [(day, (((NIGHT_OPEN, close_of[day]),) if day in close_of else ()) + tuple(COMMODITY_DAY))
            for day in days["day"]]


def _hours_by_day(ticks: pl.DataFrame, exchange: str) -> list[tuple[_dt.date, tuple]]:
    """Each trading day of `ticks` (columns day, e: the evening clock; every tick within a bell)
    with its sessions, (open, close) pairs on the evening clock in order from the evening."""
    return _cffex_hours(ticks) if exchange == "CFFEX" else _commodity_hours(ticks, exchange)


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


def _contract_ticks(part: pl.DataFrame, shown: bool) -> pl.LazyFrame:
    """A contract's ticks as trading day (day), evening clock (e) and whether the tick shows new
    volume (traded: its day's Volume above the contract's tick before's of the same day, or above 0
    on its first of the day): those that show its market (`shown`), else all of them. A tick shows
    the market when its day's Volume is above 0 and it moves the book from the tick before (a
    contract's first row: when its Volume shows a trade); a row whose day's Volume is 0 shows none
    however its sizes move (a pre-open snapshot). Without a Volume (a column it lacks, an empty
    cell), a tick that moves the book shows the market."""
    stamp = pl.col("datetime")
    if getattr(part.schema["datetime"], "time_zone", None):
        stamp = stamp.dt.replace_time_zone(None)
    stamp = stamp.cast(pl.Datetime("us"))
    ticks = part.lazy()
    if not part.get_column("datetime").is_sorted():
        ticks = ticks.sort("datetime", maintain_order=True)
    # Without a TradingDay: an evening tick belongs to the next day's trading day.
    guess = (stamp + pl.duration(hours=24 - _EVENING_US // HOUR_US)).dt.date()
    if "TradingDay" in part.columns:
        given = pl.col("TradingDay").cast(pl.String)
        day = pl.when(given.is_null()).then(guess).otherwise(given.str.strptime(pl.Date, "%Y%m%d", strict=False))
    else:
        day = guess
    numbers = lambda c: pl.col(c).cast(pl.Float64, strict=False).fill_nan(None)  # noqa: E731
    volume = numbers("Volume") if "Volume" in part.columns else pl.lit(None, pl.Float64)
    traded = (volume > pl.when(day.shift() == day).then(volume.shift()).otherwise(0.0)).fill_null(False)
    if shown:
        # Whether each tick moves its contract's book, told within the contract so no copy of its
        # book columns is made (a column it lacks never moves; NaN reads as no value).
        book = [numbers(c) if part.schema[c].is_float() else pl.col(c) for c in BOOK_COLUMNS if c in part.columns]
        moved = pl.any_horizontal([c.ne_missing(c.shift()) for c in book]) if book else pl.lit(False)
        first = pl.int_range(pl.len()) == 0
        keep = pl.when(volume.is_null()).then(moved & ~first).otherwise((volume > 0) & (moved | first))
    else:
        keep = pl.lit(True)
    # The clock from 18:00: microseconds since the epoch of the exchange's own (zone-less) clock.
    # Each column of the contract's rows in one select, before any is filtered out.
    return ticks.select(day.alias("day"), ((stamp.dt.epoch("us") - _EVENING_US) % DAY_US).alias("e"),
                        traded.alias("traded"), keep.alias("keep")).filter("keep").drop("keep")


def _showing_ticks(parts: list[pl.DataFrame]) -> pl.DataFrame:
    """The ticks (day, e, traded) that show a product's market over its contracts' rows `parts`,
    as _contract_ticks gives them, filtered within each contract: every tick of them all when none
    of its contracts shows its market (a product none of whose books change). A product at a time:
    the contracts of one are read together, and products together would hold more at once."""
    for shown in (True, False):
        ticks = pl.concat([_contract_ticks(part, shown) for part in parts]).collect()
        if ticks.height:
            break
    return ticks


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


def product_sessions(per_instrument: dict[str, pl.DataFrame], infos: dict, said=None) -> dict[str, list]:
    """Each instrument's sessions: its product's, at its exchange's bells, chosen from all the rows
    given of every contract of that product (`per_instrument`: instrument id -> its rows, with
    datetime, TradingDay and the book's columns). A contract whose book never changes chooses
    nothing while another contract of its product's does. The pass holds one product's showing
    ticks at a time. Its warnings go to `said` (the load's, see _input._Said), else are warned."""
    products: dict[str, list[str]] = {}
    for iid in per_instrument:
        products.setdefault(product_of(iid, infos.get(iid, {})), []).append(iid)
    per_product, all_days = {}, set()
    for p, (product, members) in enumerate(products.items()):
        ticks = _showing_ticks([per_instrument[iid] for iid in members]).drop_nulls("day")
        per_product[product] = _product_hours(p, product, members, ticks, infos, said)
        del ticks
        all_days.update(day for day, _ in per_product[product])
    evenings = _evenings(list(all_days))
    out = {}
    for product, members in products.items():
        sessions = _periods(per_product[product], evenings)
        out.update((iid, sessions) for iid in members)
    return out


def _product_hours(p: int, product: str, members: list[str], ticks: pl.DataFrame, infos: dict, said) -> list:
    """Each trading day of a product (its index `p` among them) with its sessions, from its showing
    ticks; a product not recorded on its exchange's clock is said and has none."""
    exchange = str(infos.get(members[0], {}).get("ExchangeID") or "").strip().upper()
    e = pl.col("e")
    inside = pl.any_horizontal([(e >= lo) & (e <= hi) for lo, hi in _spans(exchange)])
    outside = int(ticks.select((~inside).sum()).item()) if ticks.height else 0
    if 2 * outside > ticks.height:
        # Most of the product's ticks lie outside its exchange's hours: not recorded on the
        # exchange's clock (generated ticks, another market's), so no bell can be its hours.
        text = (f"品种 {product} (合约 {', '.join(members)}) 的 {ticks.height} 行有变动的行情中有 {outside} 行不在交易所 "
                f"{exchange or '(未写)'} 的交易时段内 (多于一半), 不是按交易所的时间记录的: 不列其交易时段, "
                f"其报单不因交易时段被拒")
        if said is None:
            # product_sessions called on its own: the caller of it.
            warnings.warn(text, BackTestInputWarning, stacklevel=3)
        else:
            # One kind per exchange, naming the products.
            said.add(("off the clock", exchange), p, text, f"品种 {product}")
        return []
    ticks = ticks.filter(inside)
    return _hours_by_day(ticks, exchange) if ticks.height else []
