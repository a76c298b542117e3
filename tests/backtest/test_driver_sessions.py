"""The sessions the driver reads from a product's trading ticks, at its exchange's bells: each
shape a recorder leaves (a gap of any length, a closing tick stamped late, a pause one day
trades through, ticks around the clock) reads as the bells whose sessions the ticks lie in; a
market without ticks has none. Ticks without new volume are not trading, and every contract of a
product shares its hours."""
import datetime as dt

import polars as pl
import pytest

from tarvesk.backtest._sessions import _showing_ticks, _time, product_sessions

T = dt.time.fromisoformat


def every(start, end, step):
    out, t = [], start
    while t <= end:
        out.append(t)
        t += step
    return out


D = dt.datetime
HALF_MINUTE, HALF_HOUR = dt.timedelta(seconds=30), dt.timedelta(minutes=30)
DAY_HOURS = [(T("09:00"), T("10:15")), (T("10:30"), T("11:30")), (T("13:30"), T("15:00"))]
NIGHT_HOURS = [(T("21:00"), T("23:00"))] + DAY_HOURS

CASES = [
    ("a night to 23:00 and a day with a midday break",
     every(D(2024, 3, 4, 21), D(2024, 3, 4, 22, 59, 30), HALF_MINUTE)
     + every(D(2024, 3, 5, 9), D(2024, 3, 5, 11, 29, 30), HALF_MINUTE)
     + every(D(2024, 3, 5, 13, 30), D(2024, 3, 5, 14, 59, 30), HALF_MINUTE),
      NIGHT_HOURS),
    ("a night past midnight; a closing tick on the quarter keeps its time",
     every(D(2024, 3, 4, 21), D(2024, 3, 5, 2, 30), HALF_MINUTE),
     [(T("21:00"), T("02:30"))] + DAY_HOURS),
    ("a 74-minute gap and a 76-minute one are quiet stretches",
     [D(2024, 3, 5, 9), D(2024, 3, 5, 10, 14), D(2024, 3, 5, 11, 30)],
     DAY_HOURS),
    ("a quiet stretch of one day within another day's session is open",
     every(D(2024, 3, 5, 9), D(2024, 3, 5, 10), HALF_MINUTE)
     + every(D(2024, 3, 5, 14), D(2024, 3, 5, 15), HALF_MINUTE)
     + every(D(2024, 3, 6, 9), D(2024, 3, 6, 15), HALF_MINUTE),
     DAY_HOURS),
    ("ticks from 06:00 to midnight each day: not on the exchange's clock, no sessions",
     every(D(2024, 3, 4, 6), D(2024, 3, 4, 23, 59, 30), HALF_MINUTE)
     + every(D(2024, 3, 5, 6), D(2024, 3, 5, 23, 59, 30), HALF_MINUTE),
     []),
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
     NIGHT_HOURS),
    ("a last trade minutes after a quarter hour the market did not trade up to: the next one",
     every(D(2024, 3, 5, 13, 30), D(2024, 3, 5, 14, 40), HALF_MINUTE) + [D(2024, 3, 5, 14, 47)],
     DAY_HOURS),
    ("a tick seconds after the open is no closing snapshot",
     [D(2024, 3, 5, 9), D(2024, 3, 5, 9, 0, 20), D(2024, 3, 5, 14, 59)],
     DAY_HOURS),
    ("the 10:15-10:30 pause every day shows is closed, after a closing tick 3 minutes late too",
     every(D(2024, 3, 5, 9), D(2024, 3, 5, 10, 14, 30), HALF_MINUTE)
     + every(D(2024, 3, 5, 10, 30), D(2024, 3, 5, 11, 29, 30), HALF_MINUTE)
     + every(D(2024, 3, 6, 9), D(2024, 3, 6, 10, 14, 30), HALF_MINUTE)
     + [D(2024, 3, 6, 10, 18)]
     + every(D(2024, 3, 6, 10, 30, 1), D(2024, 3, 6, 11, 29, 30), HALF_MINUTE),
     DAY_HOURS),
    ("a pause one day trades through is still closed",
     every(D(2024, 3, 5, 9), D(2024, 3, 5, 10, 14, 30), HALF_MINUTE)
     + every(D(2024, 3, 5, 10, 30), D(2024, 3, 5, 11, 29, 30), HALF_MINUTE)
     + every(D(2024, 3, 6, 9), D(2024, 3, 6, 11, 29, 30), HALF_MINUTE),
     DAY_HOURS),
    ("a quiet market's gap after one trade at a quarter hour is no pause",
     [D(2024, 3, 5, 9), D(2024, 3, 5, 9, 45), D(2024, 3, 5, 10, 14, 50), D(2024, 3, 5, 10, 50),
      D(2024, 3, 5, 11, 25)],
     DAY_HOURS),
]


@pytest.mark.parametrize("case,times,sessions", CASES, ids=[c[0] for c in CASES])
@pytest.mark.filterwarnings("ignore:品种 qr:tarvesk.backtest.BackTestInputWarning")
def test_sessions_from_tick_times(case, times, sessions):
    ticks = pl.DataFrame({"InstrumentID": "qr2405", "datetime": times, "Volume": range(1, len(times) + 1)},
                         schema={"InstrumentID": pl.String, "datetime": pl.Datetime("us"), "Volume": pl.Int64})
    expected = {"qr2405": sessions}
    assert product_sessions({"qr2405": ticks}, {"qr2405": {"ExchangeID": "SHFE"}}) == expected


def quotes(iid, times, volumes):
    return pl.DataFrame({"InstrumentID": iid, "datetime": times, "Volume": volumes},
                        schema_overrides={"datetime": pl.Datetime("us")})


def rising(times):
    return list(range(1, len(times) + 1))


DAY = every(D(2024, 3, 4, 21), D(2024, 3, 4, 22, 59, 30), HALF_MINUTE) \
    + every(D(2024, 3, 5, 9), D(2024, 3, 5, 10, 14, 30), HALF_MINUTE) \
    + every(D(2024, 3, 5, 10, 30), D(2024, 3, 5, 11, 29, 30), HALF_MINUTE) \
    + every(D(2024, 3, 5, 13, 30), D(2024, 3, 5, 14, 59, 30), HALF_MINUTE)
# A far month that trades every 40 minutes or so.
QUIET_TIMES = [D(2024, 3, 5, 9, 5), D(2024, 3, 5, 9, 45), D(2024, 3, 5, 10, 35),
               D(2024, 3, 5, 11, 10), D(2024, 3, 5, 13, 35), D(2024, 3, 5, 14, 15)]
QUIET_HOURS = DAY_HOURS
SETTLED = DAY + [D(2024, 3, 5, 15, 32)]

PRODUCT_CASES = [
    ("a snapshot with no new volume after the close is no trading",
     {"rb2405": quotes("rb2405", SETTLED, rising(DAY) + [len(DAY)])}, {},
     {"rb2405": NIGHT_HOURS}),
    ("a quiet far month trades in its liquid month's hours",
     {"rb2410": quotes("rb2410", QUIET_TIMES, rising(QUIET_TIMES)),
      "rb2405": quotes("rb2405", DAY, rising(DAY))}, {},
     {"rb2410": NIGHT_HOURS, "rb2405": NIGHT_HOURS}),
    ("a quiet far month alone: its exchange's day, no night its ticks do not show",
     {"rb2410": quotes("rb2410", QUIET_TIMES, rising(QUIET_TIMES))}, {},
     {"rb2410": QUIET_HOURS}),
    ("another product's liquid month lends no hours read from the ticks",
     {"qr2410": quotes("qr2410", QUIET_TIMES, rising(QUIET_TIMES)),
      "qc2405": quotes("qc2405", DAY, rising(DAY))}, {},
     {"qr2410": QUIET_HOURS, "qc2405": NIGHT_HOURS}),
    ("the instrument table's ProductID names the product",
     {"x1": quotes("x1", QUIET_TIMES, rising(QUIET_TIMES)), "y1": quotes("y1", DAY, rising(DAY))},
     {"x1": {"ProductID": "xy"}, "y1": {"ProductID": "xy"}},
     {"x1": NIGHT_HOURS, "y1": NIGHT_HOURS}),
    ("a contract whose Volume never changes: every tick counts, at the bells",
     {"rb2410": quotes("rb2410", QUIET_TIMES, [7] * len(QUIET_TIMES))}, {},
     {"rb2410": QUIET_HOURS}),
]


@pytest.mark.parametrize("case,parts,infos,sessions", PRODUCT_CASES,
                         ids=[c[0] for c in PRODUCT_CASES])
def test_sessions_of_a_product(case, parts, infos, sessions):
    infos = {iid: {"ExchangeID": "SHFE", **infos.get(iid, {})} for iid in parts}
    assert product_sessions(parts, infos) == sessions


def test_the_showing_ticks_tell_which_move_the_book_and_which_are_firm():
    """Two contracts of a product: a first row with Volume, a move of the book at the same Volume,
    new volume, another move, a pre-open row at Volume 0 moving the book (a quote: it shows the
    market, not firm), a row repeating it (shows nothing), the next trading day's first trade
    below the day before's Volume; the other contract's first row and its new volume at the
    instant the first only moves its book."""
    day, next_day = "20240305", "20240306"
    rows = {"rb2405": [(D(2024, 3, 5, 9), day, 3, 100.0), (D(2024, 3, 5, 9, 1), day, 3, 101.0),
                       (D(2024, 3, 5, 9, 2), day, 5, 101.0), (D(2024, 3, 5, 9, 3), day, 5, 102.0),
                       (D(2024, 3, 5, 20, 58), next_day, 0, 103.0), (D(2024, 3, 5, 20, 59), next_day, 0, 103.0),
                       (D(2024, 3, 5, 21), next_day, 2, 102.0)],
            "rb2410": [(D(2024, 3, 5, 9), day, 1, 90.0), (D(2024, 3, 5, 9, 1), day, 2, 90.0)]}
    parts = [pl.DataFrame(list(r), schema=[("datetime", pl.Datetime("us")), ("TradingDay", pl.String),
                                            ("Volume", pl.Float64), ("LastPrice", pl.Float64)], orient="row")
             for r in rows.values()]
    ticks = _showing_ticks(parts)
    assert [(_time(e), firm) for e, firm in ticks.sort("day", "e", "firm").select("e", "firm").rows()] == [
        (T("09:00"), True), (T("09:00"), True), (T("09:01"), True), (T("09:01"), True), (T("09:02"), True),
        (T("09:03"), True), (T("20:58"), False), (T("21:00"), True)]
