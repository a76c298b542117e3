"""Recorded shapes over a few real trading days, each read as its exchange's real hours: a night
sparser than its day, a contract that thins out, a treasury quieter after 15:00, pre-open snapshots
and a print before CFFEX's open, a lone print a few paces before a later bell, and a night's close
moved earlier with one and three days after the change, for a thin and a liquid product. A product
the published hours hold takes them; where a shape gives hours a real product never had on its
dates, it is a made-up product code, whose hours the fit reads from its ticks. The shapes that
fooled the fit alone keep a real product at its published hours; a made-up product is read by the
fit and said; a liquid product trading night after night past its published close, or silent for
weeks inside its published night while its exchange trades, reads otherwise, said with both hours."""
import datetime as dt
import random
import warnings

import polars as pl
import pytest

from tarvesk.backtest import BackTestInputWarning
from tarvesk.backtest._sessions import product_sessions

T = dt.time.fromisoformat
D = dt.datetime
DAY = [(T("09:00"), T("10:15")), (T("10:30"), T("11:30")), (T("13:30"), T("15:00"))]
NIGHT_23, NIGHT_2330, NIGHT_01 = ([(T("21:00"), T(close))] + DAY for close in ("23:00", "23:30", "01:00"))
CFFEX_INDEX = [(T("09:30"), T("11:30")), (T("13:00"), T("15:00"))]
TREASURY = [(T("09:30"), T("11:30")), (T("13:00"), T("15:15"))]
COMMODITY_DAY = [("09:00:00", "10:14:59"), ("10:30:00", "11:29:59"), ("13:30:00", "14:59:59")]
CFFEX_DAY = [("09:30:00", "11:29:59"), ("13:00:00", "14:59:59")]


def weekdays(first, n):
    out, day = [], first
    while len(out) < n:
        if day.weekday() < 5:
            out.append(day)
        day += dt.timedelta(days=1)
    return out


def at(day, clock):
    """A trading day's moment: its night's from 18:00 on the weekday before, after midnight the day after."""
    t = T(clock)
    evening = day - dt.timedelta(days=3 if day.weekday() == 0 else 1)
    if t.hour >= 18:
        return D.combine(evening, t)
    return D.combine(evening + dt.timedelta(days=1) if t.hour < 6 else day, t)


def steps(rng, day, first, last, gaps):
    """Moments from `first` to `last`, the gaps between them drawn from `gaps` seconds (lo, hi)."""
    t, end, out = at(day, first), at(day, last), []
    while t <= end:
        out.append(t)
        t += dt.timedelta(seconds=rng.uniform(*gaps))
    return out


def spans(*parts):
    """A trading day's moments: each part (first, last, gaps), or a clock for a single moment."""
    def make(rng, day):
        return [m for p in parts for m in ([at(day, p)] if isinstance(p, str) else steps(rng, day, *p))]
    return make


def day_of(gaps, sessions=COMMODITY_DAY):
    return [(a, b, gaps) for a, b in sessions]


def book(iid, days, make, seed=7, preopen=None, moves=None, volumes=True):
    """Rows of `iid` over `days`, a trade at each moment `make(rng, day)` gives (Volume counting up from
    the trading day's start, the price stepping); `preopen`: a clock at which each day's first row repeats
    the book before it, Volume back at 0 (the contract's first row on the first day); `moves(day)`:
    moments at which only the best bid moves, no trade (at Volume 0 before the day's first trade);
    `volumes` "zero" or "blank": every row's Volume 0 or empty (an export without volumes)."""
    rng, out, price = random.Random(seed), [], 100.0
    for day in days:
        moments = sorted([(t, True) for t in make(rng, day)] + [(t, False) for t in (moves(day) if moves else [])])
        if preopen is not None:
            out.append((at(day, preopen), day, 0, price, price - 1))
        volume = 0
        for k, (t, trade) in enumerate(moments):
            if trade:
                volume += 1
                price += 1.0 if volume % 2 else -1.0
            out.append((t, day, volume, price, price - 1 if trade else price - 2 - k % 2))
    volume = {True: [float(r[2]) for r in out], "zero": [0.0] * len(out), "blank": [None] * len(out)}[volumes]
    return pl.DataFrame({"InstrumentID": iid, "datetime": [r[0] for r in out],
                         "TradingDay": [r[1].strftime("%Y%m%d") for r in out],
                         "Volume": volume, "LastPrice": [r[3] for r in out],
                         "BidPrice1": [r[4] for r in out]},
                        schema_overrides={"datetime": pl.Datetime("us"), "Volume": pl.Float64})


def with_sizes_moving(frame, days, clocks):
    """`frame` with pre-open snapshots at `clocks` of each of `days`: the day's Volume at 0, the
    best bid's size moving from one to the next."""
    rows = [(at(day, c), day, k) for day in days for k, c in enumerate(clocks)]
    snapshots = pl.DataFrame({"InstrumentID": frame["InstrumentID"][0], "datetime": [r[0] for r in rows],
                              "TradingDay": [r[1].strftime("%Y%m%d") for r in rows], "Volume": 0.0,
                              "LastPrice": 100.0, "BidVolume1": [float(3 + r[2]) for r in rows]},
                             schema_overrides={"datetime": pl.Datetime("us")})
    return pl.concat([frame, snapshots], how="diagonal_relaxed").sort("datetime", maintain_order=True)


def changed(before, after, first_after):
    """Hours `before` up to the evening of the trading day `first_after`, `after` from it."""
    evening = D.combine(at(first_after, "21:00").date(), T("18:00"))
    return [(o, c, None, evening) for o, c in before] + [(o, c, evening, None) for o, c in after]


MARCH_24 = weekdays(dt.date(2024, 3, 4), 6)
SPRING_19 = weekdays(dt.date(2019, 3, 25), 7)  # DCE's nights closed at 23:30 before, 23:00 after
LIQUID, FAST, THIN = (2, 8), (0.5, 1.5), (180, 780)


def dce_change(days_after, night, quiet, gaps):
    """A DCE product's days over its night's change from 23:30 to 23:00: moves `night` seconds apart
    from 21:00 and `gaps` apart by day; before the change to 23:29, `quiet` apart from 23:00 (None:
    as before it)."""
    before = SPRING_19[:4]

    def make(rng, day):
        nights = [("21:00:00", "22:59:00", night)] if day not in before else \
            [("21:00:00", "23:29:00", night)] if quiet is None else \
            [("21:00:00", "22:59:00", night), ("23:00:00", "23:29:00", quiet)]
        return spans(*nights, *day_of(gaps))(rng, day)
    return make, before + SPRING_19[4:4 + days_after]


MONTH = weekdays(dt.date(2024, 3, 4), 20)
NIGHT_0230 = [(T("21:00"), T("02:30"))] + DAY
CFFEX_0915 = [(T("09:15"), T("11:30")), (T("13:00"), T("15:15"))]
TREASURY_DAY = [("09:30:00", "11:29:59"), ("13:00:00", "15:14:59")]


def varying(rng, day, sessions, mean_s):
    """A thin product's trades as the exchanges' data has them: the day's pace drawn about its
    usual one (gamma, mean 1), the gaps exponential about `mean_s` seconds at it, from 2 to 60 minutes."""
    pace, out = rng.gammavariate(2.0, 0.5), []
    for first, last in sessions:
        t, end = at(day, first) + dt.timedelta(seconds=rng.uniform(0, mean_s / pace)), at(day, last)
        while t <= end:
            out.append(t)
            t += dt.timedelta(seconds=min(3600, max(120, rng.expovariate(pace / mean_s))))
    return out


def except_on(odd, make, keep, extra):
    """`make`'s moments, on the day `odd` only those `keep` keeps and the clocks `extra`."""
    return lambda rng, day: make(rng, day) if day != odd else \
        [t for t in make(rng, day) if keep(t.time())] + [at(day, c) for c in extra]


def cases():
    out = []
    # Dense by day and to 23:00, then a move every 16-24 s to 00:59:45.
    out.append(("a night sparser than its day", "SHFE",
                {"cu2405": book("cu2405", MARCH_24[:3], spans(("21:00:00", "22:59:59", FAST),
                                                              ("23:00:00", "00:59:45", (16, 24)), *day_of(FAST)))},
                NIGHT_01))
    liquid = spans(("21:00:00", "00:59:50", (5, 15)), *day_of((5, 15)))
    thin = spans(("21:00:00", "00:59:00", (480, 960)), *day_of((480, 960)))
    out.append(("a contract liquid for three days, then trading every 8-16 minutes", "SHFE",
                {"zn2405": book("zn2405", MARCH_24,
                                lambda rng, day: (liquid if day in MARCH_24[:3] else thin)(rng, day))},
                NIGHT_01))
    closing = {0: ["15:02:40", "15:05:40", "15:08:50"], 1: ["15:01:30", "15:04:50", "15:08:10", "15:11:30", "15:13:50"],
               2: ["15:02:10", "15:05:50"], 3: ["15:03:00", "15:06:20", "15:09:40", "15:12:50"]}
    out.append(("a treasury moving every 5-20 s to 15:00, then every 3 minutes to 15:05-15:14", "CFFEX",
                {"T2406": book("T2406", MARCH_24[:4], lambda rng, day: spans(*day_of((5, 20), CFFEX_DAY))(rng, day)
                               + [at(day, c) for c in closing[MARCH_24.index(day)]])},
                TREASURY))
    out.append(("a pre-open snapshot at 09:27 repeating the day before's book, Volume back at 0", "CFFEX",
                {"IF2403": book("IF2403", MARCH_24[:3], spans(*day_of((5, 15), CFFEX_DAY)), preopen="09:27:00")},
                CFFEX_INDEX))
    out.append(("a day-only product's snapshot at 20:59:30 repeating its book, Volume back at 0", "CZCE",
                {"AP405": book("AP405", MARCH_24[:3], spans(*day_of((5, 15))), preopen="20:59:30")},
                DAY))
    out.append(("CFFEX pre-open snapshots from 09:16 to 09:24, Volume at 0, the bid's size moving", "CFFEX",
                {"IF2403": with_sizes_moving(book("IF2403", MARCH_24[:3], spans(*day_of((5, 15), CFFEX_DAY))),
                                             MARCH_24[:3], ["09:16:00", "09:18:00", "09:20:00", "09:22:00", "09:24:00"])},
                CFFEX_INDEX))
    # A thin product's first row: the one trade of its first night, or that night's only row the
    # call auction's at 20:59.
    for first in ("21:40:00", "20:59:00"):
        out.append((f"a thin product's first night, its one row a trade at {first}", "SHFE",
                    {"qs2405": book("qs2405", MARCH_24[:3], lambda rng, day, f=first: spans(
                        *([f] if day == MARCH_24[0] else [("21:00:00", "22:58:00", (300, 600))]),
                        *day_of((300, 600)))(rng, day))},
                    NIGHT_23))
    out.append(("one print at 09:20 before a 09:30 open", "CFFEX",
                {"IF2403": book("IF2403", MARCH_24[:3], lambda rng, day: spans(*day_of((5, 15), CFFEX_DAY))(rng, day)
                                + ([at(day, "09:20:00")] if day == MARCH_24[1] else []))},
                CFFEX_INDEX))
    for exchange, iid, print_at in (("DCE", "i2405", "23:20:00"), ("SHFE", "rb2405", "00:58:00")):
        out.append((f"a {exchange} night to 23:00, a move every 60-120 s, one print at {print_at}", exchange,
                    {iid: book(iid, MARCH_24[:3], lambda rng, day, p=print_at: spans(
                        ("21:00:00", "22:59:00", (60, 120)), *day_of((60, 120)))(rng, day)
                        + ([at(day, p)] if day == MARCH_24[1] else []))},
                    NIGHT_23))
    # A thin product, and one liquid to 23:00 whose last half hour was quiet.
    for name, night, quiet, gaps, after in (("thin", THIN, None, THIN, (3,)), ("liquid", LIQUID, (60, 180), LIQUID, (1, 3))):
        for days_after in after:
            make, days = dce_change(days_after, night, quiet, gaps)
            out.append((f"a {name} DCE night from 23:30 to 23:00, {days_after} days after the change", "DCE",
                        {"qm1905": book("qm1905", days, make)}, changed(NIGHT_2330, NIGHT_23, SPRING_19[4])))
    # Alone, one quiet last night of a thin product is what a quiet night in the middle of the data
    # is: no change of hours (the data cannot tell, and the reference keeps the hours then).
    make, days = dce_change(1, THIN, None, THIN)
    out.append(("a thin DCE night quiet after 23:00 on the data's last night only, no other product", "DCE",
                {"qm1905": book("qm1905", days, make)}, NIGHT_2330))
    # One night after the change, a product trading every 10-30 minutes at night cannot tell it
    # from a quiet last night; a liquid one of its exchange changing that evening can.
    (thin, days), (liquid, _) = dce_change(1, (600, 1800), None, THIN), dce_change(1, LIQUID, (60, 180), LIQUID)
    out.append(("a thin DCE product beside a liquid one, one night after 23:30 became 23:00", "DCE",
                {"qm1905": book("qm1905", days, thin, seed=0), "qy1905": book("qy1905", days, liquid, seed=1)},
                changed(NIGHT_2330, NIGHT_23, SPRING_19[4])))
    treasury = lambda rng, day: varying(rng, day, TREASURY_DAY, 900)  # noqa: E731
    out.append(("a thin treasury over a month, its days' pace varying, quiet after 15:00 on some", "CFFEX",
                {"T2406": book("T2406", MONTH, treasury, seed=0)}, TREASURY))
    out.append(("a thin treasury's last two afternoons quiet after 15:00", "CFFEX",
                {"T2406": book("T2406", MONTH[:10], lambda rng, day: [
                    t for t in treasury(rng, day) if day not in MONTH[8:] or t.time() <= T("15:00")], seed=3)},
                TREASURY))
    out.append(("a thin treasury trading at 15:01, 15:02:30 and 15:04, then quiet to 15:15", "CFFEX",
                {"T2406": book("T2406", MONTH, except_on(MONTH[7], treasury, lambda t: t <= T("15:00"),
                                                         ("15:01:00", "15:02:30", "15:04:00")), seed=3)},
                TREASURY))
    out.append(("a thin CZCE night to 23:30 trading at 23:01, 23:02:30 and 23:04, then quiet", "CZCE",
                {"QR405": book("QR405", MONTH, except_on(
                    MONTH[7], lambda rng, day: varying(rng, day, [("21:00:00", "23:29:59"), *COMMODITY_DAY], 900),
                    lambda t: not T("23:00") < t < T("23:59"), ("23:01:00", "23:02:30", "23:04:00")), seed=0)},
                NIGHT_2330))
    out.append(("a thin treasury opening at 09:15 whose first trade of a day is at 09:27:06", "CFFEX",
                {"QT1906": book("QT1906", MONTH, except_on(
                    MONTH[7], lambda rng, day: varying(rng, day, [("09:15:00", "11:29:59"), ("13:00:00", "15:14:59")], 600),
                    lambda t: t >= T("09:30"), ("09:27:06",)), seed=2)},
                CFFEX_0915))
    out.append(("a product trading once a session, its nights to 02:30", "SHFE",
                {"ag2406": book("ag2406", MONTH, lambda rng, day: [
                    at(day, a) + dt.timedelta(seconds=rng.uniform(0, (at(day, b) - at(day, a)).total_seconds()))
                    for a, b in [("21:00:00", "02:29:00"), *COMMODITY_DAY]], seed=6, preopen="20:58:00")},
                NIGHT_0230))
    out.append(("a DCE night trading every 10-30 minutes to 23:00, its book moving once at 23:18", "DCE",
                {"qd2405": book("qd2405", MONTH, spans(("21:00:00", "22:59:00", (600, 1800)), *day_of(THIN)), seed=0,
                                moves=lambda day: [at(day, "23:18:00")] if day == MONTH[7] else [])},
                NIGHT_23))
    out.append(("a liquid SHFE night to 23:00 with two prints 90 s apart at 23:10", "SHFE",
                {"rb2405": book("rb2405", MONTH[:8], lambda rng, day: spans(("21:00:00", "22:59:59", LIQUID), *day_of(LIQUID))(
                    rng, day) + ([at(day, "23:10:00"), at(day, "23:11:30")] if day == MONTH[3] else []))},
                NIGHT_23))
    out.append(("a thin index future with one print between 15:06 and 15:14", "CFFEX",
                {"IC2406": book("IC2406", MONTH, lambda rng, day: varying(rng, day, CFFEX_DAY, 300) + (
                    [at(day, "15:06:00") + dt.timedelta(seconds=rng.uniform(0, 480))] if day == MONTH[7] else []), seed=1)},
                CFFEX_INDEX))
    half_hourly = [f"{h:02}:{m:02}:00" for h in (21, 22, 23, 0) for m in (0, 30)]
    out.append(("a product trading every half hour at night, hourly by day, its night from 01:00 to 23:00",
                "SHFE",
                {"qa2405": book("qa2405", MARCH_24, lambda rng, day: [at(day, c) for c in (
                    half_hourly if day in MARCH_24[:3] else half_hourly[:4])
                    + ["09:05:00", "10:10:00", "10:35:00", "11:25:00", "13:35:00", "14:55:00"]])},
                changed(NIGHT_01, NIGHT_23, MARCH_24[3])))
    return out


CASES = cases()


@pytest.mark.parametrize("case,exchange,parts,hours", CASES, ids=[c[0] for c in CASES])
def test_the_hours_are_the_exchanges_real_ones(case, exchange, parts, hours):
    assert product_sessions(parts, {iid: {"ExchangeID": exchange} for iid in parts}) == {iid: hours for iid in parts}


NIGHT_0230_DAYS = MONTH[:10]
DEC_19 = weekdays(dt.date(2019, 12, 5), 10)  # CZCE's nights to 23:30, then to 23:00 from 13 December
SPRING_19_AFTER = weekdays(dt.date(2019, 3, 25), 7)  # DCE's nights to 23:00 from trading day 1 April
PRE_OPEN = [f"09:{m:02}:00" for m in range(15, 30)]


def night_then_day(night, gaps, sessions=COMMODITY_DAY):
    return spans(*night, *day_of(gaps, sessions))


def real_cases():
    out = []
    quiet_night = lambda day: [at(day, f"{h}:{m:02}:00") for h in (21, 22) for m in range(0, 60, 5)]  # noqa: E731
    out.append(("a thin DCE y contract quoting every 5 minutes at night without a trade", "DCE",
                {"y2409": book("y2409", MONTH[:5], night_then_day([], THIN), moves=quiet_night)}, NIGHT_23))
    out.append(("a CZCE SF contract quoting every 5 minutes at night without a trade", "CZCE",
                {"SF409": book("SF409", MONTH[:5], night_then_day([], THIN), moves=quiet_night)}, DAY))
    half_hourly = lambda last: lambda rng, day: [at(day, c) for c in (  # noqa: E731
        "21:10:00", "21:40:00", "22:10:00", "22:40:00", *(["23:10:00"] if day < last else []),
        "09:10:00", "10:10:00", "10:40:00", "11:10:00", "13:40:00", "14:40:00")]
    out.append(("a DCE product trading every 30 minutes across its 2019 change to 23:00", "DCE",
                {"m1909": book("m1909", SPRING_19_AFTER, half_hourly(dt.date(2019, 4, 1)))},
                changed(NIGHT_2330, NIGHT_23, dt.date(2019, 4, 1))))
    out.append(("a sparse CZCE product across its 12 December 2019 change to 23:00, alone", "CZCE",
                {"SR005": book("SR005", DEC_19, lambda rng, day: varying(
                    rng, day, [("21:00:00", "23:29:00" if day < dt.date(2019, 12, 13) else "22:59:00"),
                               *COMMODITY_DAY], 1800), seed=4)},
                changed(NIGHT_2330, NIGHT_23, dt.date(2019, 12, 13))))
    stamp = lambda clock: lambda day: [at(day, clock)]  # noqa: E731
    out.append(("an IH far month trading every hour or so, its book moving at 15:00:10", "CFFEX",
                {"IH2412": book("IH2412", MONTH[:8], lambda rng, day: varying(rng, day, CFFEX_DAY, 3600),
                                moves=stamp("15:00:10"), seed=5)}, CFFEX_INDEX))
    out.append(("a DCE y contract trading every 1-2 hours to 23:00, its book moving at 23:00:10", "DCE",
                {"y2409": book("y2409", MONTH[:8], spans(("21:00:00", "22:59:00", (3600, 7200)), *day_of(THIN)),
                               moves=stamp("23:00:10"))},
                NIGHT_23))
    for exchange, iid, after in (("SHFE", "au2406", [("01:00:00", "02:29:00", (1800, 3600))]),
                                 ("INE", "sc2406", ["01:20:00", "02:05:00"])):
        out.append((f"{iid[:2]} liquid to 01:00, then {'every 30-60 minutes' if len(after) == 1 else 'two trades'} "
                    f"to 02:30", exchange,
                    {iid: book(iid, NIGHT_0230_DAYS, night_then_day([("21:00:00", "00:59:50", LIQUID), *after],
                                                                    LIQUID))}, NIGHT_0230))
    out.append(("a liquid copper night quiet after 23:00 on one night", "SHFE",
                {"cu2405": book("cu2405", MONTH[:8], lambda rng, day: night_then_day(
                    [("21:00:00", "22:59:50" if day == MONTH[4] else "00:59:50", LIQUID)], LIQUID)(rng, day))},
                NIGHT_01))
    deferred = lambda rng, day: [t for t in varying(rng, day, TREASURY_DAY, 1500)  # noqa: E731
                                 if day not in MONTH[5:15] or t.time() <= T("15:00")]
    out.append(("deferred TF and TS months trading every ~25 minutes, ten afternoons quiet after 15:00", "CFFEX",
                {"TF2412": book("TF2412", MONTH, deferred, seed=1), "TS2412": book("TS2412", MONTH, deferred, seed=2)},
                TREASURY))
    # A thin DCE product (a few trades a night, hourly or so) silent on five nights in a row and
    # two more, and a liquid one silent on two nights in a row, while another product of the
    # exchange trades every night.
    thin_nights = [("21:00:00", "22:59:00", (1200, 3600))]
    for name, iid, night, gaps, silent in (
            ("a thin", "y2409", thin_nights, THIN, MONTH[5:10] + MONTH[13:15]),
            ("a liquid", "i2409", [("21:00:00", "22:59:50", LIQUID)], LIQUID, MONTH[6:8])):
        out.append((f"{name} DCE product without a tick on {len(silent)} nights, another trading them", "DCE",
                    {iid: book(iid, MONTH, lambda rng, day, n=night, g=gaps, s=silent: night_then_day(
                        [] if day in s else n, g)(rng, day), seed=3),
                     "p2409": book("p2409", MONTH, night_then_day([("21:00:00", "22:59:50", LIQUID)], LIQUID))},
                    NIGHT_23))
    for volumes in ("zero", "blank"):
        out.append((f"IF and TS pre-open snapshots each minute from 09:15, Volume {volumes} on every row", "CFFEX",
                    {iid: book(iid, MONTH[:5], spans(*day_of((5, 15), sessions)), volumes=volumes,
                               moves=lambda day: [at(day, c) for c in PRE_OPEN])
                     for iid, sessions in (("IF2406", CFFEX_DAY), ("TS2406", TREASURY_DAY))},
                    {"IF2406": CFFEX_INDEX, "TS2406": TREASURY}))
    return out


REAL_CASES = real_cases()


def hours_of(parts, hours):
    return hours if isinstance(hours, dict) else {iid: hours for iid in parts}


@pytest.mark.parametrize("case,exchange,parts,hours", REAL_CASES, ids=[c[0] for c in REAL_CASES])
def test_a_real_products_hours_are_its_published_ones(case, exchange, parts, hours):
    with warnings.catch_warnings():
        warnings.simplefilter("error", BackTestInputWarning)
        sessions = product_sessions(parts, {iid: {"ExchangeID": exchange} for iid in parts})
    assert sessions == hours_of(parts, hours)
    assert {s.source for listed in sessions.values() for s in listed} == {"table"}


def test_a_product_the_table_lacks_is_read_from_its_ticks_and_said():
    parts = {"qx2405": book("qx2405", MARCH_24[:3], night_then_day([("21:00:00", "00:59:50", LIQUID)], LIQUID))}
    with pytest.warns(BackTestInputWarning, match=r"没有这些品种 \(或这些日期\): qx \(20240304 至 20240306\)"):
        sessions = product_sessions(parts, {"qx2405": {"ExchangeID": "SHFE"}})
    assert sessions == {"qx2405": NIGHT_01}
    assert {s.source for s in sessions["qx2405"]} == {"ticks"}


def periods(first, *then):
    """Each session of `first` until the evening of the next's first trading day, and so on: `then`
    (hours, first trading day, source) each."""
    parts = [(first[0], None, first[1])] + list(then)
    starts = [None] + [D.combine(at(day, "21:00").date(), T("18:00")) for _, day, _ in then] + [None]
    return [((o, c, starts[k], starts[k + 1]), source) for k, (hours, _, source) in enumerate(parts) for o, c in hours]


LIQUID_NIGHT = [("21:00:00", "22:59:50", LIQUID)]
DEPARTURES = [
    # rb's nights close at 23:00; ten nights trading every few seconds to 01:00 are other hours.
    ("a liquid product trading ten nights past its published close",
     {"rb2405": book("rb2405", MONTH[:10], night_then_day([("21:00:00", "00:59:50", LIQUID)], LIQUID))}, "SHFE",
     r"品种 rb 20240304 至 20240315 的夜盘收盘按行情为 01:00, 公布的为 23:00",
     {"rb2405": [(s, "ticks") for s in NIGHT_01]}),
    # i's nights close at 23:00; fifteen nights without a tick while j trades them are no night.
    ("a liquid product without a tick on fifteen nights another product of its exchange trades",
     {"i2405": book("i2405", MONTH, lambda rng, day: night_then_day([] if day in MONTH[3:18] else LIQUID_NIGHT, LIQUID)(
         rng, day)), "j2405": book("j2405", MONTH, night_then_day(LIQUID_NIGHT, LIQUID), seed=1)}, "DCE",
     r"品种 i 20240307 至 20240327 按行情无夜盘, 公布的夜盘收盘为 23:00",
     {"i2405": periods((NIGHT_23, "table"), (DAY, MONTH[3], "ticks"), (NIGHT_23, MONTH[18], "table")),
      "j2405": [(s, "table") for s in NIGHT_23]}),
]


@pytest.mark.parametrize("case,parts,exchange,said,hours", DEPARTURES, ids=[c[0] for c in DEPARTURES])
def test_a_liquid_products_ticks_showing_other_hours_day_after_day_read_otherwise(case, parts, exchange, said, hours):
    """Said once, with the dates and both hours; the days departing are the ticks'."""
    with pytest.warns(BackTestInputWarning, match=said) as warned:
        sessions = product_sessions(parts, {iid: {"ExchangeID": exchange} for iid in parts})
    assert len(warned) == 1
    assert {iid: [(tuple(s), s.source) for s in listed] for iid, listed in sessions.items()} == hours
