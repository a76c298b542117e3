"""The hours a market trades, at its exchange's own bells: the back-test checks an order against
them (an order fills only while its own market trades).

The hours are the exchanges' published ones (`_published`, the table in exchange_hours.toml): a
product the table holds (a futures product by its code, an option by its underlying's), on a
trading day it holds, takes that day's sessions from it, so a thin product's quiet stretches, stray
prints, closing stamps and pre-open snapshots move nothing. The ticks decide only what no table can
know:

- a night the table gives is held where the exchange held nights that evening (`night_held`: no
  night on a holiday's eve or in a suspension) and some product of the same exchange has a tick in
  the night's bells that evening: a holiday or suspension the table lacks is the data's silence;
- the table is the prior of the same likelihood the fit weighs (`_table_chains`, `_fit_table`):
  only a product whose firm ticks (their day's Volume above 0) clearly show other hours reads
  otherwise on those days, and the load says so once, naming the product, the days and both hours.
  A bell costs the ticks it leaves outside (as the fit's `_left_out`) and the silence of the
  stretches just before it, a Poisson count of none at the day's pace in its certain part (a thin
  tail of a liquid night is the night open; stretches without a tick night after night are not).
  Where the table gives a night, no night is a choice too: it leaves out every firm tick of the
  night, and a night the product trades by day without a tick in (not even a quote) while the
  exchange holds it costs, kept open, its silence over its first two hours, a Poisson count of
  none at the day session's pace (its firm minutes by day, around the day) times the night's share
  of it learnt from the product's nights with ticks, a day at the day's pace added (`_silent_night`:
  a product never seen trading at night is taken at its day's pace, one whose nights are thinner
  than its days at theirs, so a thin product's quiet nights and a liquid night quiet by chance
  cost little against PRIOR_DAY and DEPART; a night the exchange did not hold weighs nothing).
  Departing costs DEPART once, on the first day of a stretch of days that departs, and PRIOR_DAY
  each day; a day's ticks weigh at most DAY_MOST between two hours. DAY_MOST 120 is what two hours
  of a liquid product's silence cost (a minute with ticks every minute), PRIOR_DAY 10 more than a
  day's stray print (6) and closing stamp (0.5) and than a thin product's quiet stretch, DEPART 500
  so that five days in a row of a liquid product trading past the published close, or silent
  inside it (a liquid product's night without a tick: DAY_MOST), are needed (4 x 110 < 500 < 5 x
  110): a liquid night quiet by chance, a handful of stray prints or a thin product's quiet
  fortnight never beat the table (a night at a pace of n minutes with ticks, silent, weighs n - 10
  a day against the table: nothing below ten, 500 / (n - 10) nights in a row above it);
- a product or a date the table does not hold is read from its ticks (the fit below), and the load
  says once which products' hours were, over which days.

Each session carries its source (`_bells.Session`): "table", or "ticks" where the fit read it or
the ticks departed from the table. A quote whose day's Volume is 0 that moves the book is the
contract quoted in an open market: it shows the market (it holds a night, and the fit weighs it),
but whether it lies before the open is the table's answer, so it never weighs against the table (a
pre-open snapshot, an export without volumes).

Where the fit runs, the bells are the exchanges': for SHFE, INE, DCE, CZCE and GFEX a day of
09:00-10:15, 10:30-11:30 and 13:30-15:00, and a night from 21:00 to 23:00, 01:00 or 02:30 (DCE, CZCE
and GFEX also 23:30, which SHFE and INE never kept); for CFFEX 09:15 or 09:30 to 11:30 and 13:00 to
15:00 or 15:15. Of them the fit chooses which a product's sessions use (whether it has a night and
when the night closes; CFFEX's open and close), read per product (the instrument table's
``ProductID``, else the letters an instrument id starts with) from every tick of all its contracts
that shows the market, in every row of the files given: a tick that changes the contract's book
(its last price, volume, or a price or size of its best levels) from its tick before, whatever its
day's Volume, and a contract's first row when its Volume is above 0; a row repeating the book shows
nothing. Ticks up to LATE after a close or AUCTION before an open lie near a bell; a tick outside
every bell (a settlement snapshot) opens nothing. A product most of whose ticks lie outside every
bell was not recorded on its exchange's clock (generated ticks): it is said, and no sessions are
listed for it (never refused for the hours).

A trading day without a tick in the night's bells has no night. Otherwise the hours over the
product's trading days are the one sequence of choices among the bells that its ticks make most
likely, found exactly over all days at once (`_fit`, a dynamic programme over days and choices).
Every tick is weighed; none is free and none is a wall. Ticks are counted by the minutes they fall
in (a print and the book's moves around it are one). On a day, a choice costs:

- the ticks it keeps open past the part every choice shares (the night to 23:00, CFFEX from 09:30
  and to 15:00), as a gamma-Poisson count (`_chain`): the day's pace is its shared part's (the
  mean of the days around it) times a factor of the day's own, whose spread is learnt from the
  product's daily counts there (a quiet day of a product whose days vary is such a day; a product
  whose days are steadier than a Poisson count weighs its silences by as much, down to NARROW_MIN
  of a Poisson count's spread), each stretch at its own share of that pace, learnt from the days
  whose ticks show it open (a later stretch, or one half of it for the other, with two minutes of
  ticks and SHOWS of the day's pace), never from the fit's own choices;
- the ticks it leaves outside (`_left_out`): prints past its close or before its open, a Poisson
  count of e^-STRAY a day (each further print costs more), a closing stamp in a close's first
  STAMP_US costing STAMP; the call auction is only the minute before an open (09:29, CFFEX's 09:14
  for a 09:15 open), so a trade before it is continuous trading under an earlier open.

A change of hours between two trading days costs CHANGE, and the hours before the data and after
it are taken to be one (a fit whose first and last hours differ pays CHANGE once more), so an
excursion at the data's edge costs what one in its middle does. The evenings on which a product
changes clearly (its ticks of the day before and after each weigh STRONG against the other hours)
are each exchange's: every product of it is fitted again with a change there costing
SHARED_CHANGE (exchanges change many products' hours at once).

What the constants buy, over 20 seeds of each shape in tests/backtest/test_driver_hours_fit.py:
CHANGE 5 holds a thin treasury's month with quiet afternoons 19/20 (2.5: 17/20; 7.5: 20/20, but
then three nights of a product trading every half hour no longer show its change to 23:00, 10 not
three of a product trading every few minutes); STRAY 6 reads a product trading once a session to
02:30 16/20 (3: 12/20; main's rule: 11/20); SHOWS 0.1 keeps a liquid night's two stray prints from
teaching its pace after 23:00 (0: 0/20); NARROW_MIN 0.5 shows three steady nights' change (1: not).
"""
from __future__ import annotations

import datetime as _dt
import math
import re
import statistics
import warnings

import polars as pl

from . import _published
from ._bells import Session
from ._read import BackTestInputWarning


MINUTE_US = 60 * 1_000_000
HOUR_US = 60 * MINUTE_US
DAY_US = 24 * HOUR_US
# Which ticks lie near a bell at all (`_spans`): up to LATE after a close, AUCTION before an open.
LATE_US = 5 * MINUTE_US
AUCTION_US = 5 * MINUTE_US
# The fit counts a stretch's ticks by the minutes they fall in: a print and the book's moves
# around it are one.
PRINT_US = MINUTE_US
# A closing stamp: a tick within a close's first seconds (the last trade, stamped as it is sent).
STAMP_US = 30 * 1_000_000
# The costs, in the log-likelihood's units; the module's docstring says what each buys.
# A print past a bell (a Poisson count of e^-STRAY a day), a closing stamp, a change of hours
# between two trading days, one on an evening another product of the exchange changes clearly
# (its ticks weighing STRONG against the other hours on both sides of it).
STRAY = 6.0
STAMP = 0.5
CHANGE = 5.0
SHARED_CHANGE = 0.3
STRONG = 10.0
# A session's pace is counted over its certain part (its two hours every choice shares), each
# day's as the mean over it and the trading days around it (a product may thin out).
CERTAIN_US = 2 * HOUR_US
PACE_DAYS = 5
# The least shape of the spread of a product's days (the gamma's r): a day may be very quiet;
# the narrowest spread of a steady product's days, as a share of a Poisson count's.
SPREAD_MIN = 0.5
NARROW_MIN = 0.5
# That narrowness is counted only for products with this many minutes with ticks in a day's certain part (a
# product of one trade a session is narrow by its count alone, not by its pace).
NARROW_FROM = 2
# A stretch is shown open by a stretch after it, or one half of it by the other, holding two
# minutes with ticks and at least this share of what the day's certain pace would make there.
SHOWS = 0.1
# What a tick that shows the market changes: the book, as the strategy sees it.
BOOK_COLUMNS = ("LastPrice", "Volume") + tuple(f"{side}{what}{k}" for k in range(1, 6)
                                               for side in ("Bid", "Ask") for what in ("Price", "Volume"))
# Times of day as microseconds of a clock that starts at 18:00 (no market trades across it), so
# a night over midnight is one stretch of it.
_EVENING_US = 18 * HOUR_US


def _e(clock: str) -> int:
    return _e_of(_dt.time.fromisoformat(clock))


def _e_of(t: _dt.time) -> int:
    """A time of day on the clock from 18:00."""
    return ((t.hour * 60 + t.minute) * MINUTE_US + t.second * 1_000_000 - _EVENING_US) % DAY_US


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


def _fit(costs: list[list[float]], changes: list[float], edges: float) -> list[int]:
    """The choice for each day (an index into its costs, shorter hours first) that makes the sum of
    the days' costs and, for each change between two days after one another, that evening's cost
    (`changes[d]`, before day d) least, the hours before the first day and after the last being
    one, `edges` for each edge whose hours differ from it (so a change at the data's edge costs
    what one in its middle does): a dynamic programme over days and choices. Of equal sums, the
    one keeping its hours longer, then the shorter hours."""
    if not costs:
        return []
    found = None
    for outside in range(len(costs[0])):
        best, back = [c + (edges if k != outside else 0.0) for k, c in enumerate(costs[0])], []
        for row, change in zip(costs[1:], changes[1:]):
            least = min(best)
            moved = best.index(least)
            came = [k if best[k] <= least + change else moved for k in range(len(row))]
            best = [cost + min(best[k], least + change) for k, cost in enumerate(row)]
            back.append(came)
        best = [c + (edges if k != outside else 0.0) for k, c in enumerate(best)]
        if found is None or min(best) < found[0]:
            found = min(best), best, back
    _, best, back = found
    chosen = [best.index(min(best))]
    for came in reversed(back):
        chosen.append(came[chosen[-1]])
    return chosen[::-1]


def _left_out(strays: int, stamp: bool) -> float:
    """The cost of the ticks a choice leaves outside its session: `strays` prints past its bell (a
    Poisson count of rate e^-STRAY a day: each further print costs more, none is a wall), and a
    closing stamp in the bell's first seconds (`stamp`), which costs little."""
    return strays * STRAY + math.lgamma(strays + 1) + (STAMP if stamp else 0.0)


def _chain(certain: list[int], stretches: list[list[tuple]], lengths: list[int],
           outside: list[list[float]]) -> list[list[float]]:
    """Each day's cost of each choice among bells one after another (choice k keeps the k
    stretches `lengths` open past the certain part): `certain`, each day's minutes with ticks in
    its certain part; `stretches`, each stretch's (minutes with ticks, (its first half's minutes,
    time), (its second half's)); `outside`, each choice's cost of the ticks it leaves past its
    bells.

    The ticks a choice keeps open are a gamma-Poisson count: the day's pace is the product's
    around it (`expected`, over the certain part) times the day's own factor, gamma-distributed
    with the spread the product's days show, and known better from the day's own certain count; a
    stretch's pace is the certain one times its share, learnt from the days whose ticks show it
    open (`shows`: a later stretch, or one half of it for the other), never from the choices the
    fit makes."""
    counts = [[c for c, *_ in day] for day in stretches]
    n = len(certain)
    expected = [max(statistics.fmean(certain[max(0, d - PACE_DAYS // 2):d + PACE_DAYS // 2 + 1]), 0.5)
                for d in range(n)]
    # The spread of the days about their pace (method of moments: a Poisson count's variance is
    # its mean): wider, a gamma-Poisson count of shape r; narrower (a product trading at a
    # steady pace), a Poisson one whose deviance weighs 1/narrow.
    excess = sum((c - m) ** 2 - m for c, m in zip(certain, expected)) if n >= 3 else 0.0
    r = max(SPREAD_MIN, sum(m * m for m in expected) / excess) if excess > 0 else math.inf
    narrow = max(NARROW_MIN, 1 + excess / sum(expected)) if excess < 0 and sum(certain) >= NARROW_FROM * n else 1.0
    # Each day's own pace, as its certain count tells it (the days that show a stretch open are
    # busier days).
    own = [m * (r + c) / (r + m) if r != math.inf else m for c, m in zip(certain, expected)]
    def shows(count, time, d):
        """Whether `count` minutes with ticks in `time` show the market open: two at least, and
        a share SHOWS of what the day's certain pace would make there (a liquid product's two
        stray prints show nothing)."""
        return count >= max(2, SHOWS * own[d] * time / CERTAIN_US)

    share = []
    for i, length in enumerate(lengths):
        seen = time = 0.0
        for d in range(n):
            _, first, second = stretches[d][i]
            if any(shows(c, t, d) for (c, *_), t in zip(stretches[d][i + 1:], lengths[i + 1:])):
                seen, time = seen + counts[d][i], time + own[d] * length
            elif shows(*first, d) or shows(*second, d):
                half = second if shows(*first, d) else first
                seen, time = seen + half[0], time + own[d] * half[1]
        # A pseudo-tick each way: a stretch nothing shows open keeps the certain pace.
        share.append((1 + seen) / (1 + time / CERTAIN_US))
    costs = []
    for d in range(n):
        a, b = r + certain[d], r + expected[d]
        paces = [expected[d] * s * length / CERTAIN_US for s, length in zip(share, lengths)]
        row, kept, opened, split = [], 0, 0.0, 0.0
        for k in range(len(lengths) + 1):
            if k:
                count, pace = counts[d][k - 1], paces[k - 1]
                kept += count
                opened += pace
                split += (count * math.log(count / pace) - count + pace) / narrow + math.lgamma(count + 1) \
                    - (count * math.log(count) - count if count else 0.0) if count else pace / narrow
            if r == math.inf:
                # Given the day's pace, each stretch's count is its own Poisson one.
                cost = split
            else:
                # The count kept open (gamma-Poisson), and how it falls among the stretches.
                cost = -(math.lgamma(kept + a) - math.lgamma(a) - math.lgamma(kept + 1)
                         + a * math.log(b / (b + opened)) + (kept * math.log(opened / (b + opened)) if kept else 0.0))
                if kept:
                    cost -= math.lgamma(kept + 1) + sum(
                        c * math.log(p / opened) - math.lgamma(c + 1) for c, p in zip(counts[d][:k], paces))
            row.append(cost + outside[d][k])
        costs.append(row)
    return costs


def _stretch(e, lo: int, hi: int, prefix: str) -> list:
    """A day's minutes with ticks in each half of lo < e <= hi (`prefix`a, `prefix`b)."""
    mid = (lo + hi) // 2
    return [(e // PRINT_US).filter((e > a) & (e <= b)).n_unique().alias(prefix + half)
            for half, a, b in (("a", lo, mid), ("b", mid, hi))]


def _halves(row: dict, prefix: str, lo: int, hi: int) -> tuple:
    """A stretch's minutes with ticks, and each half's (minutes, time)."""
    a, b = row[prefix + "a"], row[prefix + "b"]
    mid = (lo + hi) // 2
    return a + b, (a, mid - lo), (b, hi - mid)


def _cffex_hours(ticks: pl.DataFrame) -> tuple:
    """A CFFEX product's days and its two chains (the open, the close), each (name, days, costs),
    and how the chosen choices make each day's sessions."""
    e = pl.col("e")
    auction = CFFEX_OPENS[0] - PRINT_US  # the 09:30 open's call auction, stamped 09:29
    days = ticks.group_by("day").agg(
        (e // PRINT_US).filter((e >= CFFEX_OPENS[0]) & (e < CFFEX_MIDDAY[0])).n_unique().alias("morning"),
        (e // PRINT_US).filter((e >= CFFEX_MIDDAY[1]) & (e < CFFEX_CLOSES[0])).n_unique().alias("afternoon"),
        # Trades from 09:15 to the auction's minute are continuous trading under a 09:15 open;
        # the minute before 09:15 is that open's auction.
        *_stretch(e, CFFEX_OPENS[1] - 1, auction - 1, "early"),
        ((e >= CFFEX_OPENS[1] - PRINT_US) & (e < CFFEX_OPENS[1])).any().alias("early_auction"),
        *_stretch(e, CFFEX_CLOSES[0] + STAMP_US, CFFEX_CLOSES[1], "late"),
        ((e > CFFEX_CLOSES[0]) & (e <= CFFEX_CLOSES[0] + STAMP_US)).any().alias("stamp"),
    ).sort("day")
    rows = days.rows(named=True)
    early = [_halves(r, "early", CFFEX_OPENS[1] - 1, auction - 1) for r in rows]
    late = [_halves(r, "late", CFFEX_CLOSES[0] + STAMP_US, CFFEX_CLOSES[1]) for r in rows]
    opens = _chain([r["morning"] for r in rows], [[x] for x in early], [auction - CFFEX_OPENS[1]],
                   [[_left_out(x[0] + r["early_auction"], False), 0.0] for r, x in zip(rows, early)])
    closes = _chain([r["afternoon"] for r in rows], [[x] for x in late], [CFFEX_CLOSES[1] - CFFEX_CLOSES[0] - STAMP_US],
                    [[_left_out(x[0], r["stamp"]), 0.0] for r, x in zip(rows, late)])
    dates = [r["day"] for r in rows]

    def hours(chosen):
        return [(day, ((CFFEX_OPENS[o], CFFEX_MIDDAY[0]), (CFFEX_MIDDAY[1], CFFEX_CLOSES[c])))
                for day, o, c in zip(dates, *chosen)]
    return [("open", dates, opens), ("close", dates, closes)], hours


def _commodity_hours(ticks: pl.DataFrame, exchange: str) -> tuple:
    """A product of the five commodity exchanges: its chain (the night's close over the days with a
    night tick), and how the chosen closes make each day's sessions (no night without a tick in
    the night's bells)."""
    closes = _NIGHT_CLOSES_OF.get(exchange, NIGHT_CLOSES)
    e = pl.col("e")
    night = (e >= NIGHT_OPEN - AUCTION_US) & (e <= closes[-1] + LATE_US)
    stretches = list(zip(closes, closes[1:]))
    days = ticks.group_by("day").agg(
        night.any().alias("night"),
        (e // PRINT_US).filter((e >= NIGHT_OPEN) & (e < closes[0])).n_unique().alias("certain"),
        *(x for k, (lo, hi) in enumerate(stretches) for x in _stretch(e, lo + STAMP_US, hi, f"in{k}")),
        *(((e > c) & (e <= c + STAMP_US)).any().alias(f"stamp{k}") for k, c in enumerate(closes[:-1])),
    ).sort("day")
    nights = days.filter("night").rows(named=True)
    ks = range(len(stretches))
    seen = [[_halves(r, f"in{k}", lo + STAMP_US, hi) for k, (lo, hi) in enumerate(stretches)] for r in nights]
    counts = [[c for c, *_ in day] for day in seen]
    # Past a close: the prints of every stretch after it, the later bells' stamps among them.
    outside = [[_left_out(sum(c[k:]) + sum(r[f"stamp{j}"] for j in range(k + 1, len(stretches))),
                          k < len(stretches) and r[f"stamp{k}"]) for k in range(len(closes))]
               for r, c in zip(nights, counts)]
    costs = _chain([r["certain"] for r in nights], seen, [hi - lo - STAMP_US for lo, hi in stretches], outside)
    dates, all_days = [r["day"] for r in nights], days["day"].to_list()

    def hours(chosen):
        close_of = dict(zip(dates, (closes[k] for k in chosen[0])))
        return [(day, (((NIGHT_OPEN, close_of[day]),) if day in close_of else ()) + tuple(COMMODITY_DAY))
                for day in all_days]
    return [("night", dates, costs)], hours


def _hours_by_day(ticks: pl.DataFrame, exchange: str) -> tuple:
    """The chains of choices of `ticks` (columns day, e: the evening clock; every tick within a
    bell), each (name, days, each day's cost of each choice), and the function that makes each
    trading day's sessions, (open, close) pairs on the evening clock in order from the evening,
    from the choices of each chain."""
    return _cffex_hours(ticks) if exchange == "CFFEX" else _commodity_hours(ticks, exchange)


def _changes(days: list, cheap: set) -> list[float]:
    """Each day's cost of a change of hours from the day before it: CHANGE, SHARED_CHANGE on an
    evening another product of the exchange changes."""
    return [0.0] + [SHARED_CHANGE if any(days[d - 1] < day <= days[d] for day in cheap) else CHANGE
                    for d in range(1, len(days))]


def _refit(costs: list, days: list, cheap: set):
    """The choices with a cheap change on the evenings `cheap` that fall within `days` (the hours
    on either side of the data then free), else None."""
    if not days or not any(days[0] < day <= days[-1] for day in cheap):
        return None
    return _fit(costs, _changes(days, cheap), 0.0)


def _fit_products(plans: dict) -> dict:
    """Each product's days with their sessions and their source ("ticks"), from its plan (exchange, chains, hours; None: no
    tick). Every chain is fitted once; the evenings a product changes its hours on clearly (its
    ticks of the day before and of the day after each weigh STRONG against the other hours) are
    collected per exchange and chain, and every product of that exchange fitted again with a
    cheap change there: an exchange changes many products' hours at once."""
    fitted, strong = {}, {}
    for product, plan in plans.items():
        if plan is None:
            continue
        exchange, chains, _ = plan
        for name, days, costs in chains:
            chosen = _fit(costs, _changes(days, set()), CHANGE)
            fitted[product, name] = chosen
            for d in range(1, len(days)):
                old, new = chosen[d - 1], chosen[d]
                if old != new and min(costs[d][old] - costs[d][new], costs[d - 1][new] - costs[d - 1][old]) >= STRONG:
                    strong.setdefault((exchange, name), set()).add(days[d])
    out = {}
    for product, plan in plans.items():
        if plan is None:
            out[product] = []
            continue
        exchange, chains, hours = plan
        refits = [_refit(costs, days, strong.get((exchange, name), set())) for name, days, costs in chains]
        out[product] = [(day, by, "ticks") for day, by in hours([fitted[product, name] if again is None else again
                                                                for (name, _, _), again in zip(chains, refits)])]
    return out


def _periods(by_day: list, evenings: dict) -> list:
    """The sessions as BackTest.trading_sessions lists them, each a Session with where its bells
    came from: (open, close) as datetime.time when every day keeps the same hours; else (open,
    close, from, until) for each stretch of days with the same hours (and source), applying to
    moments from the evening (18:00) its first day's night opens on until the next stretch's (None:
    unbounded). `by_day`: (day, hours, source) in the order of the days."""
    if not by_day:
        return []
    stretches = []  # [first day, hours, source]
    for day, hours, source in by_day:
        if not stretches or stretches[-1][1:] != [hours, source]:
            stretches.append([day, hours, source])
    pairs = lambda hours: [(_time(o), _time(c)) for o, c in hours]  # noqa: E731
    if len(stretches) == 1:
        return [Session(pair, stretches[0][2]) for pair in pairs(stretches[0][1])]
    starts = [None] + [_dt.datetime.combine(evenings[day], _dt.time(18)) for day, _, _ in stretches[1:]]
    out = []
    for k, (_, hours, source) in enumerate(stretches):
        until = starts[k + 1] if k + 1 < len(starts) else None
        out += [Session((o, c, starts[k], until), source) for o, c in pairs(hours)]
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
    """A contract's ticks as trading day (day), evening clock (e) and whether the tick is firm
    (its day's Volume above 0): those that show its market (`shown`), else all of them. A tick
    shows the market when it moves the book from the tick before, whatever its day's Volume (a row
    whose Volume is 0 that moves the book is the contract quoted in an open market, no trade yet);
    a contract's first row shows it when its Volume shows a trade. Whether a quote lies before the
    open is the published hours' answer: against them only firm ticks weigh (a pre-open snapshot
    moves its sizes at Volume 0). Without a Volume (a column it lacks, an empty cell) no tick is
    firm."""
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
    firm = (volume > 0).fill_null(False)
    if shown:
        # Whether each tick moves its contract's book, told within the contract so no copy of its
        # book columns is made (a column it lacks never moves; NaN reads as no value).
        book = [numbers(c) if part.schema[c].is_float() else pl.col(c) for c in BOOK_COLUMNS if c in part.columns]
        moved = pl.any_horizontal([c.ne_missing(c.shift()) for c in book]) if book else pl.lit(False)
        first = pl.int_range(pl.len()) == 0
        keep = pl.when(first).then(firm).otherwise(moved)
    else:
        keep = pl.lit(True)
    # The clock from 18:00: microseconds since the epoch of the exchange's own (zone-less) clock.
    # Each column of the contract's rows in one select, before any is filtered out.
    return ticks.select(day.alias("day"), ((stamp.dt.epoch("us") - _EVENING_US) % DAY_US).alias("e"),
                        firm.alias("firm"), keep.alias("keep")).filter("keep").drop("keep")


def _showing_ticks(parts: list[pl.DataFrame]) -> pl.DataFrame:
    """The ticks (day, e, firm) that show a product's market over its contracts' rows `parts`,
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


def _table_code(product: str, exchange: str) -> str | None:
    """The product of the published hours whose hours `product` trades (an option its
    underlying's), where the table lists it on `exchange` (on any, where none is given); else None."""
    code = _published.underlying_product(product) or product
    listed = _published.exchange_of(code)
    return code if listed is not None and (not exchange or listed == exchange) else None


def product_sessions(per_instrument: dict[str, pl.DataFrame], infos: dict, said=None) -> dict[str, list]:
    """Each instrument's sessions: its product's, day by day the exchange's published hours where
    the table holds the product and the date, else chosen at its exchange's bells from all the rows
    given of every contract of that product (`per_instrument`: instrument id -> its rows, with
    datetime, TradingDay and the book's columns). A contract whose book never changes chooses
    nothing while another contract of its product's does. The pass holds one product's showing
    ticks at a time. Its warnings go to `said` (the load's, see _input._Said), else are warned."""
    products: dict[str, list[str]] = {}
    for iid in per_instrument:
        products.setdefault(product_of(iid, infos.get(iid, {})), []).append(iid)
    plans, tables, nights = {}, {}, {}
    for p, (product, members) in enumerate(products.items()):
        ticks = _showing_ticks([per_instrument[iid] for iid in members]).drop_nulls("day")
        plans[product], tables[product] = _product_plan(p, product, members, ticks, infos, nights, said)
        del ticks
    per_product = _fit_products(plans)
    fitted = [product for product, by_day in per_product.items() if by_day]
    held_days = sorted({day for table in tables.values() if table is not None for day in table[3]}
                       | {day for by_day in per_product.values() for day, _, _ in by_day})
    previous = dict(zip(held_days, [None] + held_days[:-1]))
    departures = []
    for product, table in tables.items():
        if table is not None:
            by_day, departed = _table_days(table, nights, previous)
            per_product[product] = sorted(per_product[product] + by_day, key=lambda d: d[0])
            departures += departed
    evenings = _evenings(held_days)
    out = {}
    for product, members in products.items():
        sessions = _periods(per_product[product], evenings)
        out.update((iid, sessions) for iid in members)
    _say_sources({p: per_product[p] for p in fitted}, departures, said)
    return out


def _exchange_of(members: list[str], infos: dict) -> str:
    return str(infos.get(members[0], {}).get("ExchangeID") or "").strip().upper()


def _product_plan(p: int, product: str, members: list[str], ticks: pl.DataFrame, infos: dict, nights: dict, said):
    """A product's plans from its showing ticks (its index `p` among them): for _fit_products,
    (exchange, chains, hours) of the days the published hours do not hold, and for _table_days,
    (product, exchange, table code, each day's published hours, its chains with the published
    choice each day): each None where there are none. A product not recorded on its exchange's
    clock (said) has neither. Each trading day on which a tick of it lies in the night's bells is
    added to `nights` (exchange -> days)."""
    exchange = _exchange_of(members, infos)
    code = _table_code(product, exchange)
    if code is not None and not exchange:
        exchange = _published.exchange_of(code)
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
        return None, None
    ticks = ticks.filter(inside)
    if not ticks.height:
        return None, None
    if exchange != "CFFEX":
        night = ticks.filter(e <= _spans(exchange)[0][1]).get_column("day").unique()
        nights.setdefault(exchange, set()).update(night.to_list())
    published = {}
    if code is not None:
        for day in ticks.get_column("day").unique().sort().to_list():
            hours = _published.day_hours(code, day)
            if hours is not None:
                published[day] = tuple((_e_of(o), _e_of(c)) for o, c in hours)
    if not published:
        return (exchange, *_hours_by_day(ticks, exchange)), None
    held = pl.col("day").is_in(list(published))
    rest = ticks.filter(~held)
    plan = (exchange, *_hours_by_day(rest, exchange)) if rest.height else None
    firm = ticks.filter(held & pl.col("firm"))
    night_days = set(night.to_list()) if exchange != "CFFEX" else set()
    return plan, (product, exchange, code, published, _table_chains(firm, exchange, published, night_days))


# The published hours are the prior of the same likelihood the fit weighs (`_table_chains`,
# `_fit_table`): departing from them costs DEPART once, on the first day of a stretch of days that
# departs, and PRIOR_DAY each day it lasts; a day's ticks weigh at most DAY_MOST between two
# choices. The module's docstring says what each buys.
DEPART = 500.0
PRIOR_DAY = 10.0
DAY_MOST = 120.0


def _is_night(session: tuple) -> bool:
    return session[0] < 12 * HOUR_US  # opens before 06:00 on the clock from 18:00


def _silence(pace: float, lengths: list, counts: list) -> float:
    """The cost of the stretches just before a bell kept open without a tick (`counts` of each,
    trailing ones back from the bell until one holds a tick) at the day's `pace` (minutes with
    ticks per microsecond in its certain part): a Poisson count of none."""
    cost = 0.0
    for length, count in zip(reversed(lengths), reversed(counts)):
        if count:
            break
        cost += pace * length
    return cost


def _capped(row: list[float]) -> list[float]:
    least = min(row)
    return [min(c, least + DAY_MOST) for c in row]


def _paces(certain: list[int]) -> list[float]:
    """Each day's pace in its certain part, the mean over it and the days around it, in minutes
    with ticks per microsecond."""
    n = len(certain)
    return [statistics.fmean(certain[max(0, d - PACE_DAYS // 2):d + PACE_DAYS // 2 + 1]) / CERTAIN_US
            for d in range(n)]


def _table_chains(firm: pl.DataFrame, exchange: str, published: dict, night_days: set) -> list:
    """A product's chains over the days the published hours hold: each (name, its bells, the days
    on which both the hours and its firm ticks `firm` have that bell, each day's cost of each bell,
    each day's published bell's index). A bell costs the ticks it leaves outside (_left_out) and
    the silence of the stretches just before it, a Poisson count at the day's certain pace (the
    product's liquid pace, not the stretch's own: a thin tail of a liquid session is the session
    open, a stretch without a tick night after night is not). The night's bells are no night
    (None) and its closes: a day on which the hours have a night and the product trades by day
    without any tick in the night (`night_days`: the days it has one, a quote included) weighs its
    night's silence (`_silent_night`)."""
    e = pl.col("e")
    if exchange == "CFFEX":
        auction = CFFEX_OPENS[0] - PRINT_US
        days = firm.group_by("day").agg(
            (e // PRINT_US).filter((e >= CFFEX_OPENS[0]) & (e < CFFEX_MIDDAY[0])).n_unique().alias("morning"),
            (e // PRINT_US).filter((e >= CFFEX_MIDDAY[1]) & (e < CFFEX_CLOSES[0])).n_unique().alias("afternoon"),
            (e // PRINT_US).filter((e >= CFFEX_OPENS[1]) & (e < auction)).n_unique().alias("early"),
            ((e >= CFFEX_OPENS[1] - PRINT_US) & (e < CFFEX_OPENS[1])).any().alias("early_auction"),
            (e // PRINT_US).filter((e > CFFEX_CLOSES[0] + STAMP_US) & (e <= CFFEX_CLOSES[1])).n_unique().alias("late"),
            ((e > CFFEX_CLOSES[0]) & (e <= CFFEX_CLOSES[0] + STAMP_US)).any().alias("stamp"),
        ).sort("day").rows(named=True)
        early, late = auction - CFFEX_OPENS[1], CFFEX_CLOSES[1] - CFFEX_CLOSES[0] - STAMP_US
        chains = []
        for name, bells, certain, cost, at in (
                ("open", CFFEX_OPENS, "morning",
                 lambda r, pace: [_left_out(r["early"] + r["early_auction"], False), _silence(pace, [early], [r["early"]])],
                 lambda hours: hours[0][0]),
                ("close", CFFEX_CLOSES, "afternoon",
                 lambda r, pace: [_left_out(r["late"], r["stamp"]), _silence(pace, [late], [r["late"]])],
                 lambda hours: hours[-1][1])):
            rows = [r for r in days if at(published[r["day"]]) in bells]
            paces = _paces([r[certain] for r in rows])
            chains.append((name, bells, [r["day"] for r in rows],
                           [_capped(cost(r, pace)) for r, pace in zip(rows, paces)],
                           [bells.index(at(published[r["day"]])) for r in rows]))
        return chains
    closes = _NIGHT_CLOSES_OF.get(exchange, NIGHT_CLOSES)
    stretches = list(zip(closes, closes[1:]))
    lengths = [hi - lo - STAMP_US for lo, hi in stretches]
    night = (e >= NIGHT_OPEN - AUCTION_US) & (e <= closes[-1] + LATE_US)
    in_day = pl.any_horizontal([(e >= o) & (e < c) for o, c in COMMODITY_DAY])
    rows = [r for r in firm.group_by("day").agg(
        night.any().alias("night"),
        (night & (e < NIGHT_OPEN)).any().alias("auction"),
        (e // PRINT_US).filter((e >= NIGHT_OPEN) & (e < closes[0])).n_unique().alias("certain"),
        *((e // PRINT_US).filter((e > lo + STAMP_US) & (e <= hi)).n_unique().alias(f"in{k}")
          for k, (lo, hi) in enumerate(stretches)),
        *(((e > c) & (e <= c + STAMP_US)).any().alias(f"stamp{k}") for k, c in enumerate(closes[:-1])),
        (e // PRINT_US).filter(in_day).n_unique().alias("by_day"),
    ).sort("day").rows(named=True)
        if _is_night(published[r["day"]][0]) and published[r["day"]][0][1] in closes
        and (r["night"] or r["day"] not in night_days)]
    seen = [r for r in rows if r["night"]]
    paces = dict(zip([r["day"] for r in seen], _paces([r["certain"] for r in seen])))
    silent = _silent_night(rows, seen)
    costs = []
    for r, quiet in zip(rows, silent):
        if not r["night"]:
            costs.append(_capped([0.0] + [quiet] * len(closes)))
            continue
        c = [r[f"in{k}"] for k in range(len(stretches))]
        stamps = [r[f"stamp{k}"] for k in range(len(stretches))]
        costs.append(_capped([_left_out(r["auction"] + r["certain"] + sum(c) + sum(stamps), False)] + [
            _left_out(sum(c[k:]) + sum(stamps[k + 1:]), k < len(stretches) and stamps[k])
            + _silence(paces[r["day"]], lengths[:k], c[:k]) for k in range(len(closes))]))
    bells = [None, *closes]
    return [("night", bells, [r["day"] for r in rows], costs,
             [bells.index(published[r["day"]][0][1]) for r in rows])]


def _silent_night(rows: list, seen: list) -> list[float]:
    """Each day's cost of a night without a tick kept open, a Poisson count of none over the
    night's certain part (its first two hours, which every close keeps): its expected minutes with
    ticks are the day session's (the product's firm minutes by day, the mean over the day and the
    days around it, at the certain part's length), times the night's share of the day's pace,
    learnt from the days whose nights have ticks, a day at the day's pace added (so a product
    never seen trading at night is taken at its day's pace, one whose nights are thinner than its
    days at theirs, and a night never costs more than the day's pace makes it)."""
    scale = CERTAIN_US / sum(c - o for o, c in COMMODITY_DAY)
    if not rows:
        return []
    pseudo = statistics.fmean(r["by_day"] for r in rows) * scale
    share = min(1.0, (sum(r["certain"] for r in seen) + pseudo)
                / (sum(r["by_day"] for r in seen) * scale + pseudo)) if pseudo else 0.0
    return [pace * CERTAIN_US * share for pace in _paces([r["by_day"] * scale for r in rows])]


def _fit_table(costs: list[list[float]], prior: list[int]) -> list[int]:
    """The choice for each day that makes the sum of the days' costs and the prior's least: the
    published choice `prior[d]` costs nothing; another costs PRIOR_DAY a day and DEPART on the
    day a stretch of them starts (the hours before the data being the published ones), a change
    among them or back to the published hours CHANGE. A dynamic programme over days and choices;
    of equal sums, the published hours."""
    if not costs:
        return []
    n, choices = len(costs), range(len(costs[0]))

    def step(j, k, d):
        off, was_off = k != prior[d], d > 0 and j != prior[d - 1]
        if off and not was_off:
            return DEPART
        return 0.0 if j == k or not (off or was_off) else CHANGE

    best = [costs[0][k] + (PRIOR_DAY + DEPART if k != prior[0] else 0.0) for k in choices]
    back = []
    for d in range(1, n):
        came = [min(choices, key=lambda j: (best[j] + step(j, k, d), j != prior[d - 1])) for k in choices]
        best = [best[j] + step(j, k, d) + costs[d][k] + (PRIOR_DAY if k != prior[d] else 0.0)
                for k, j in zip(choices, came)]
        back.append(came)
    chosen = [min(choices, key=lambda k: (best[k], k != prior[-1]))]
    for came in reversed(back):
        chosen.append(came[chosen[-1]])
    return chosen[::-1]


def _table_days(table: tuple, nights: dict, previous: dict) -> tuple[list, list]:
    """A product's days the published hours hold, each (day, hours, source), and the stretches of
    days on which its ticks clearly show other hours, each (product, code, chain, first day, last
    day, the published bell, the ticks' bell). A night is held where the hours have one, the
    exchange held nights that evening (or the table cannot tell) and some product of the exchange
    has a tick in it: a holiday or suspension the table lacks is told by the data's silence."""
    product, exchange, code, published, chains = table
    held = nights.get(exchange, set())

    def night_held(day):
        return day in held and _published.night_held(exchange, day, previous.get(day)) is not False

    departed, departures = {}, []
    for name, bells, days, costs, prior in chains:
        if name == "night":
            # A night the exchange did not hold weighs nothing (the product's silence in it least).
            kept = [d for d, day in enumerate(days) if night_held(day)]
            days, costs, prior = ([x[d] for d in kept] for x in (days, costs, prior))
        chosen = _fit_table(costs, prior)
        for d, (day, k, t) in enumerate(zip(days, chosen, prior)):
            if k == t:
                continue
            departed.setdefault(day, {})[name] = bells[k]
            if d and chosen[d - 1] == k and prior[d - 1] == t and departures[-1][2] == name:
                departures[-1][4] = day
            else:
                departures.append([product, code, name, day, day, bells[t], bells[k]])
    out = []
    for day, hours in sorted(published.items()):
        hours, their = list(hours), departed.get(day, {})
        if hours and _is_night(hours[0]):
            if not night_held(day) or their.get("night", 0) is None:
                hours.pop(0)
            elif "night" in their:
                hours[0] = (hours[0][0], their["night"])
        if "open" in their:
            hours[0] = (their["open"], hours[0][1])
        if "close" in their:
            hours[-1] = (hours[-1][0], their["close"])
        out.append((day, tuple(hours), "ticks" if their else "table"))
    return out, departures


_BELL_NAMES = {"night": "夜盘收盘", "open": "开盘", "close": "收盘"}


def _say_sources(fitted: dict, departures: list, said) -> None:
    """Said once each: the products whose hours (over the days named) were read from their ticks
    alone, and the stretches of days on which a product's ticks clearly show other hours than the
    published ones."""
    texts = []
    if fitted:
        named = "; ".join(f"{product} ({by_day[0][0]:%Y%m%d} 至 {by_day[-1][0]:%Y%m%d})"
                          for product, by_day in fitted.items())
        texts.append(("hours from ticks",
                      f"交易所公布的交易时段表中没有这些品种 (或这些日期): {named}; 其交易时段按其行情读出 "
                      f"(有无夜盘与夜盘收盘, 中金所的开盘与收盘), 报单按其判断"))
    if departures:
        named = "; ".join(
            f"品种 {product} {first:%Y%m%d} 至 {last:%Y%m%d} "
            + (f"按行情无夜盘, 公布的夜盘收盘为 {_time(table):%H:%M}" if theirs is None else
               f"的{_BELL_NAMES[name]}按行情为 {_time(theirs):%H:%M}, 公布的为 {_time(table):%H:%M}")
            + f" ({_published.source_note(code, first)})"
            for product, code, name, first, last, table, theirs in departures)
        texts.append(("hours departed",
                      f"行情明显显示与交易所公布的不同的交易时段, 这些日子按行情: {named}; 报单按行情的交易时段判断"))
    for kind, text in texts:
        if said is None:
            # product_sessions called on its own: the caller of it.
            warnings.warn(text, BackTestInputWarning, stacklevel=3)
        else:
            said.add(kind, 0, text)
