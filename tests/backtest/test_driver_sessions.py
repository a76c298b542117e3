"""The sessions the driver reads from a product's trading tick times: gaps up to 75 minutes are
quiet stretches, longer ones breaks, and so is a pause after a bell the product traded up to; a
session closes at the bell its last trading tick belongs to (a closing tick stamped late included);
the days are joined; a market without a break has none. Ticks without new volume are not trading,
and every contract of a product shares its hours."""
import datetime as dt

import polars as pl
import pytest

from tarvesk.backtest._sessions import product_sessions, trading_sessions

T = dt.time.fromisoformat


def every(start, end, step):
    out, t = [], start
    while t <= end:
        out.append(t)
        t += step
    return out


D = dt.datetime
HALF_MINUTE, HALF_HOUR = dt.timedelta(seconds=30), dt.timedelta(minutes=30)

CASES = [
    ("a night to 23:00 and a day with a midday break",
     every(D(2024, 3, 4, 21), D(2024, 3, 4, 22, 59, 30), HALF_MINUTE)
     + every(D(2024, 3, 5, 9), D(2024, 3, 5, 11, 29, 30), HALF_MINUTE)
     + every(D(2024, 3, 5, 13, 30), D(2024, 3, 5, 14, 59, 30), HALF_MINUTE),
     [(T("21:00"), T("23:00")), (T("09:00"), T("11:30")), (T("13:30"), T("15:00"))]),
    ("a night past midnight; a closing tick on the quarter keeps its time",
     every(D(2024, 3, 4, 21), D(2024, 3, 5, 2, 30), HALF_MINUTE),
     [(T("21:00"), T("02:30"))]),
    ("a 74-minute gap is quiet, a 76-minute one a break",
     [D(2024, 3, 5, 9), D(2024, 3, 5, 10, 14), D(2024, 3, 5, 11, 30)],
     [(T("09:00"), T("10:15")), (T("11:30"), T("11:30"))]),
    ("a quiet stretch of one day within another day's session is open",
     every(D(2024, 3, 5, 9), D(2024, 3, 5, 10), HALF_MINUTE)
     + every(D(2024, 3, 5, 14), D(2024, 3, 5, 15), HALF_MINUTE)
     + every(D(2024, 3, 6, 9), D(2024, 3, 6, 15), HALF_MINUTE),
     [(T("09:00"), T("15:00"))]),
    ("ticks from 06:00 to midnight each day: one session over 18:00",
     every(D(2024, 3, 4, 6), D(2024, 3, 4, 23, 59, 30), HALF_MINUTE)
     + every(D(2024, 3, 5, 6), D(2024, 3, 5, 23, 59, 30), HALF_MINUTE),
     [(T("06:00"), T("00:00"))]),
    ("around the clock: no break, no sessions",
     every(D(2024, 3, 4), D(2024, 3, 6), HALF_HOUR), []),
    ("no ticks", [], []),
    ("closing ticks stamped after the bell close at it",
     every(D(2024, 3, 4, 21), D(2024, 3, 4, 22, 59, 59), HALF_MINUTE / 30)
     + [D(2024, 3, 4, 23, 0, 0, 500_000)]
     + every(D(2024, 3, 5, 13, 30), D(2024, 3, 5, 14, 59, 59), HALF_MINUTE / 30)
     + [D(2024, 3, 5, 15, 0, 1, 500_000)]
     + every(D(2024, 3, 5, 21), D(2024, 3, 5, 22, 59, 59), HALF_MINUTE / 30)
     + [D(2024, 3, 5, 23, 3)],
     [(T("21:00"), T("23:00")), (T("13:30"), T("15:00"))]),
    ("a last trade minutes after a quarter hour the market did not trade up to: the next one",
     every(D(2024, 3, 5, 13, 30), D(2024, 3, 5, 14, 40), HALF_MINUTE) + [D(2024, 3, 5, 14, 47)],
     [(T("13:30"), T("15:00"))]),
    ("a tick seconds after the open is no closing snapshot",
     [D(2024, 3, 5, 9), D(2024, 3, 5, 9, 0, 20), D(2024, 3, 5, 14, 59)],
     [(T("09:00"), T("09:15")), (T("14:59"), T("15:00"))]),
    ("the 10:15-10:30 pause every day shows is closed, after a closing tick 3 minutes late too",
     every(D(2024, 3, 5, 9), D(2024, 3, 5, 10, 14, 30), HALF_MINUTE)
     + every(D(2024, 3, 5, 10, 30), D(2024, 3, 5, 11, 29, 30), HALF_MINUTE)
     + every(D(2024, 3, 6, 9), D(2024, 3, 6, 10, 14, 30), HALF_MINUTE)
     + [D(2024, 3, 6, 10, 18)]
     + every(D(2024, 3, 6, 10, 30, 1), D(2024, 3, 6, 11, 29, 30), HALF_MINUTE),
     [(T("09:00"), T("10:15")), (T("10:30"), T("11:30"))]),
    ("a pause one day trades through is open",
     every(D(2024, 3, 5, 9), D(2024, 3, 5, 10, 14, 30), HALF_MINUTE)
     + every(D(2024, 3, 5, 10, 30), D(2024, 3, 5, 11, 29, 30), HALF_MINUTE)
     + every(D(2024, 3, 6, 9), D(2024, 3, 6, 11, 29, 30), HALF_MINUTE),
     [(T("09:00"), T("11:30"))]),
    ("a quiet market's gap after one trade at a quarter hour is no pause",
     [D(2024, 3, 5, 9), D(2024, 3, 5, 9, 45), D(2024, 3, 5, 10, 14, 50), D(2024, 3, 5, 10, 50),
      D(2024, 3, 5, 11, 25)],
     [(T("09:00"), T("11:30"))]),
]


@pytest.mark.parametrize("case,times,sessions", CASES, ids=[c[0] for c in CASES])
def test_sessions_from_tick_times(case, times, sessions):
    assert trading_sessions(pl.Series("datetime", times, dtype=pl.Datetime("us"))) == sessions


def quotes(iid, times, volumes):
    return pl.DataFrame({"InstrumentID": iid, "datetime": times, "Volume": volumes},
                        schema_overrides={"datetime": pl.Datetime("us")})


def rising(times):
    return list(range(1, len(times) + 1))


DAY = every(D(2024, 3, 5, 9), D(2024, 3, 5, 10, 14, 30), HALF_MINUTE) \
    + every(D(2024, 3, 5, 10, 30), D(2024, 3, 5, 11, 29, 30), HALF_MINUTE) \
    + every(D(2024, 3, 5, 13, 30), D(2024, 3, 5, 14, 59, 30), HALF_MINUTE)
DAY_HOURS = [(T("09:00"), T("10:15")), (T("10:30"), T("11:30")), (T("13:30"), T("15:00"))]
# A far month that trades every 40 minutes or so.
QUIET_TIMES = [D(2024, 3, 5, 9, 5), D(2024, 3, 5, 9, 45), D(2024, 3, 5, 10, 35),
               D(2024, 3, 5, 11, 10), D(2024, 3, 5, 13, 35), D(2024, 3, 5, 14, 15)]
QUIET_HOURS = [(T("09:05"), T("11:15")), (T("13:35"), T("14:15"))]
SETTLED = DAY + [D(2024, 3, 5, 15, 32)]

PRODUCT_CASES = [
    ("a snapshot with no new volume after the close is no trading",
     {"rb2405": quotes("rb2405", SETTLED, rising(DAY) + [len(DAY)])}, {},
     {"rb2405": DAY_HOURS}),
    ("a quiet far month trades in its liquid month's hours",
     {"rb2410": quotes("rb2410", QUIET_TIMES, rising(QUIET_TIMES)),
      "rb2405": quotes("rb2405", DAY, rising(DAY))}, {},
     {"rb2410": DAY_HOURS, "rb2405": DAY_HOURS}),
    ("a quiet far month alone keeps its own hours",
     {"rb2410": quotes("rb2410", QUIET_TIMES, rising(QUIET_TIMES))}, {},
     {"rb2410": QUIET_HOURS}),
    ("another product's liquid month lends no hours",
     {"rb2410": quotes("rb2410", QUIET_TIMES, rising(QUIET_TIMES)),
      "hc2405": quotes("hc2405", DAY, rising(DAY))}, {},
     {"rb2410": QUIET_HOURS, "hc2405": DAY_HOURS}),
    ("the instrument table's ProductID names the product",
     {"x1": quotes("x1", QUIET_TIMES, rising(QUIET_TIMES)), "y1": quotes("y1", DAY, rising(DAY))},
     {"x1": {"ProductID": "xy"}, "y1": {"ProductID": "xy"}},
     {"x1": DAY_HOURS, "y1": DAY_HOURS}),
    ("a contract whose Volume never changes: every tick counts",
     {"rb2410": quotes("rb2410", QUIET_TIMES, [7] * len(QUIET_TIMES))}, {},
     {"rb2410": QUIET_HOURS}),
]


@pytest.mark.parametrize("case,parts,infos,sessions", PRODUCT_CASES,
                         ids=[c[0] for c in PRODUCT_CASES])
def test_sessions_of_a_product(case, parts, infos, sessions):
    assert product_sessions(parts, infos) == sessions
