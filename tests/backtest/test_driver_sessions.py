"""The sessions the driver reads from an instrument's tick times: gaps up to 75 minutes are quiet
stretches, longer ones breaks; a close rounds up to its quarter hour; the days are joined; a
market without a break has none."""
import datetime as dt

import polars as pl
import pytest

from tarvesk.backtest._sessions import trading_sessions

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
]


@pytest.mark.parametrize("case,times,sessions", CASES, ids=[c[0] for c in CASES])
def test_sessions_from_tick_times(case, times, sessions):
    assert trading_sessions(pl.Series("datetime", times, dtype=pl.Datetime("us"))) == sessions
