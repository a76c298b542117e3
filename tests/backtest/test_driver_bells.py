"""A market's hours are its exchange's bells; the recorded ticks only choose which bells a product's
sessions use, day by day. Each case is a shape the exchanges' data takes (a thin product, a late
closing stamp, a lull, a quiet minute before the pause, a never-traded month, a Volume without
values, call auction ticks, a night close moved earlier within the data, CFFEX's two hours, a book
that moves without trades, a stray print, days without a night) and the hours it must read as."""
import datetime as dt

import polars as pl
import pytest

from tarvesk.backtest import BackTestInputWarning
from tarvesk.backtest._sessions import product_sessions

T = dt.time.fromisoformat
D = dt.datetime
SECONDS = dt.timedelta(seconds=1)
DAY_HOURS = [(T("09:00"), T("10:15")), (T("10:30"), T("11:30")), (T("13:30"), T("15:00"))]
NIGHT_23 = [(T("21:00"), T("23:00"))] + DAY_HOURS
NIGHT_01 = [(T("21:00"), T("01:00"))] + DAY_HOURS
CFFEX_NOW = [(T("09:30"), T("11:30")), (T("13:00"), T("15:00"))]
CFFEX_BEFORE = [(T("09:15"), T("11:30")), (T("13:00"), T("15:15"))]
TREASURY = [(T("09:30"), T("11:30")), (T("13:00"), T("15:15"))]
# Trading days (Tuesday to Friday, then Monday) and the evening each night opens on.
DAYS = [dt.date(2024, 3, d) for d in (5, 6, 7, 8, 11)]
EVENINGS = dict(zip(DAYS, [dt.date(2024, 3, 4)] + DAYS[:-1]))


def at(day, clock):
    """A trading day's tick at `clock`: from 18:00 on its night's evening, after midnight the day
    after that evening."""
    t = T(clock)
    if t.hour >= 18:
        return D.combine(EVENINGS[day], t)
    if t.hour < 6:
        return D.combine(EVENINGS[day] + dt.timedelta(days=1), t)
    return D.combine(day, t)


def every(day, first, last, step=30):
    out, t, end = [], at(day, first), at(day, last)
    while t <= end:
        out.append(t)
        t += step * SECONDS
    return out


def liquid(day, night_until="22:59:30", quiet_before_pause=False):
    """A contract trading every 30 s through a day's sessions (and its night to `night_until`)."""
    ticks = [] if night_until is None else every(day, "21:00:00", night_until)
    ticks += every(day, "09:00:00", "10:14:30" if not quiet_before_pause else "10:13:30")
    return ticks + every(day, "10:30:00", "11:29:30") + every(day, "13:30:00", "14:59:30")


def quotes(iid, ticks, volumes=None, days=None):
    """Rows of `iid` at `ticks` (datetime, trading day), with new volume each unless `volumes`."""
    ticks = sorted(ticks)
    return pl.DataFrame({
        "InstrumentID": iid, "datetime": [t for t, _ in ticks],
        "TradingDay": [d.strftime("%Y%m%d") for _, d in ticks],
        "Volume": list(range(1, len(ticks) + 1)) if volumes is None else volumes(len(ticks))},
        schema_overrides={"datetime": pl.Datetime("us"), "Volume": pl.Float64})


def moving(iid, ticks, trades):
    """Rows of `iid` at `ticks` whose book moves on each (its bid steps up and down), trading only at
    the ticks `trades` keeps."""
    ticks = sorted(ticks)
    volume, volumes = 0, []
    for t, _ in ticks:
        volume += 1 if trades(t) else 0
        volumes.append(float(volume))
    return quotes(iid, ticks, volumes=lambda n: volumes).with_columns(
        BidPrice1=100.0 + pl.int_range(pl.len()) % 2)


def on(days, make):
    return [(t, day) for day in days for t in make(day)]


def thin(*clocks):
    """A product trading a few times a day, at `clocks` on each day."""
    return lambda day: [at(day, c) for c in clocks]


SHFE = {"ExchangeID": "SHFE"}
CFFEX = {"ExchangeID": "CFFEX"}
DCE = {"ExchangeID": "DCE"}

# (case, {instrument: rows}, its exchange, {instrument: the hours expected})
CASES = [
    ("a thin product, one day: the pause, a lull, a last trade at 14:47 close at the bells",
     {"ag2412": quotes("ag2412", on(DAYS[:1], thin("09:05:10", "10:14:50", "13:40:00", "13:56:00",
                                                      "14:44:30", "14:47:00")))},
     SHFE, {"ag2412": DAY_HOURS}),
    ("a thin product, five days, a closing trade 0.5 s after 15:00 on one day",
     {"ag2412": quotes("ag2412", on(DAYS, thin("09:05:00", "11:02:00", "14:30:00"))
                       + [(at(DAYS[2], "15:00:00") + SECONDS / 2, DAYS[2])])},
     SHFE, {"ag2412": DAY_HOURS}),
    ("a thin product's last trade at exactly 14:30:00 and an 80-minute quiet stretch",
     {"SR501": quotes("SR501", on(DAYS[:1], thin("09:01:00", "10:21:00", "14:30:00")))},
     {"ExchangeID": "CZCE"}, {"SR501": DAY_HOURS}),
    ("a thin product's night trades: a night to 23:00",
     {"qg2412": quotes("qg2412", on(DAYS, thin("21:10:00", "22:40:00", "09:05:00", "14:30:00")))},
     SHFE, {"qg2412": NIGHT_23}),
    ("a liquid product with one quiet minute before 10:15 on one day of five",
     {"qg2412": quotes("qg2412", on(DAYS[:1], lambda d: liquid(d, quiet_before_pause=True))
                       + on(DAYS[1:], liquid))},
     SHFE, {"qg2412": NIGHT_23}),
    ("a never-traded month beside a liquid one: its pre-open and settlement snapshots open nothing",
     {"m2405": quotes("m2405", on(DAYS[:2], liquid)),
      "m2409": quotes("m2409", on(DAYS[:2], thin("20:57:00", "21:00:00", "09:00:00", "15:32:00")),
                      volumes=lambda n: [0.0] * n)},
     DCE, {"m2405": NIGHT_23, "m2409": NIGHT_23}),
    ("a Volume without values: every snapshot counts, those outside the bells open nothing",
     {"m2405": quotes("m2405", on(DAYS[:2], lambda d: [at(d, "20:55:00"), *liquid(d), at(d, "15:32:00")]),
                      volumes=lambda n: [None] * n)},
     DCE, {"m2405": NIGHT_23}),
    ("a stray print at 16:30 opens nothing",
     {"rb2405": quotes("rb2405", on(DAYS[:2], liquid) + [(at(DAYS[1], "16:30:00"), DAYS[1])])},
     SHFE, {"rb2405": NIGHT_23}),
    ("a call auction tick before the night's open",
     {"rb2405": quotes("rb2405", on(DAYS[:2], lambda d: [at(d, "20:59:00"), *liquid(d)]))},
     SHFE, {"rb2405": NIGHT_23}),
    ("CFFEX's call auction tick at 09:29 before a 09:30 open",
     {"IF2405": quotes("IF2405", on(DAYS[:2], lambda d: [at(d, "09:29:00"), *every(d, "09:30:00", "11:29:30"),
                                                        *every(d, "13:00:00", "14:59:30")]))},
     CFFEX, {"IF2405": CFFEX_NOW}),
    ("CFFEX's earlier hours, 09:15 to 15:15",
     {"QT2406": quotes("QT2406", on(DAYS[:2], lambda d: [*every(d, "09:15:00", "11:29:30"),
                                                      *every(d, "13:00:00", "15:14:30")]))},
     CFFEX, {"QT2406": CFFEX_BEFORE}),
    ("a thin product whose last day's night ends early is no change",
     {"qg2412": quotes("qg2412", on(DAYS[:4], thin("21:05:00", "00:59:40", "09:05:00"))
                       + on(DAYS[4:], thin("21:05:00", "22:10:00", "09:05:00")))},
     SHFE, {"qg2412": NIGHT_01}),
    ("a night close moved later within the data: each day by its own hours",
     {"qr2405": quotes("qr2405", on(DAYS[:2], liquid) + on(DAYS[2:4], lambda d: liquid(d, "00:59:30")))},
     SHFE, {"qr2405": [(o, c, None, D(2024, 3, 6, 18)) for o, c in NIGHT_23]
                      + [(o, c, D(2024, 3, 6, 18), None) for o, c in NIGHT_01]}),
    ("CFFEX's hours moved from 09:15-15:15 to 09:30-15:00 within the data",
     {"QT2406": quotes("QT2406", on(DAYS[:2], lambda d: [*every(d, "09:15:00", "11:29:30"), *every(d, "13:00:00", "15:14:30")])
                      + on(DAYS[2:4], lambda d: [at(d, "09:29:00"), *every(d, "09:30:00", "11:29:30"),
                                                 *every(d, "13:00:00", "14:59:30")]))},
     CFFEX, {"QT2406": [(o, c, None, D(2024, 3, 6, 18)) for o, c in CFFEX_BEFORE]
                      + [(o, c, D(2024, 3, 6, 18), None) for o, c in CFFEX_NOW]}),
    ("a night close moved earlier within the data: each day by its own hours",
     {"qr2405": quotes("qr2405", on(DAYS[:2], lambda d: liquid(d, "00:59:30"))
                       + on(DAYS[2:4], liquid))},
     SHFE, {"qr2405": [(o, c, None, D(2024, 3, 6, 18)) for o, c in NIGHT_01]
                      + [(o, c, D(2024, 3, 6, 18), None) for o, c in NIGHT_23]}),
    ("a thin treasury trading to 15:02 whose book moves every 3 minutes to 15:10 closes at 15:15",
     {"T2409": moving("T2409", on(DAYS, lambda d: every(d, "09:30:00", "11:27:00", 180)
                                  + every(d, "13:00:00", "15:10:00", 180)),
                      lambda t: t.minute % 30 == 0 or t.time() == T("15:02:00"))},
     CFFEX, {"T2409": TREASURY}),
    ("a thin night product trading once at 21:30, its book moving every 10 minutes to 00:50",
     {"qb2409": moving("qb2409", on(DAYS, lambda d: every(d, "21:00:00", "00:50:00", 600)
                                    + every(d, "09:00:00", "10:10:00", 600)),
                       lambda t: t.time() in (T("21:30:00"), T("09:30:00")))},
     SHFE, {"qb2409": NIGHT_01}),
    ("a night whose book moves with no trade after its first is a night",
     {"qd2409": moving("qd2409", on(DAYS, lambda d: every(d, "21:00:00", "22:50:00", 600)
                                    + every(d, "09:00:00", "10:10:00", 600)),
                       lambda t: t.hour < 18 or t.time() == T("21:00:00"))},
     DCE, {"qd2409": NIGHT_23}),
    ("a one-day file: trades to 23:03, the book moving to 23:20: a night to 01:00",
     {"cu2405": moving("cu2405", on(DAYS[:1], lambda d: every(d, "20:59:00", "23:20:00", 60)
                                    + every(d, "09:00:00", "10:14:00", 60)),
                       lambda t: not T("23:03:00") < t.time() < T("23:59:00"))},
     SHFE, {"cu2405": NIGHT_01}),
    ("a lone print 6 minutes after the night's bell opens nothing",
     {"rb2405": quotes("rb2405", on(DAYS[:3], liquid) + [(at(DAYS[1], "23:06:00"), DAYS[1])])},
     SHFE, {"rb2405": NIGHT_23}),
    ("a lone print 6 minutes after CFFEX's close opens nothing",
     {"IF2405": quotes("IF2405", on(DAYS[:3], lambda d: [*every(d, "09:30:00", "11:29:30"),
                                                        *every(d, "13:00:00", "14:59:30")])
                       + [(at(DAYS[1], "15:06:00"), DAYS[1])])},
     CFFEX, {"IF2405": CFFEX_NOW}),
    ("a night recorded from 00:20 at the product's pace is a night, however silent its evening",
     {"cu2405": quotes("cu2405", on(DAYS[:1] + DAYS[2:3], lambda d: liquid(d, "00:59:30"))
                       + on(DAYS[1:2], lambda d: every(d, "00:20:00", "00:59:30") + liquid(d, None)))},
     SHFE, {"cu2405": NIGHT_01}),
    ("a stretch of days without a night tick has no night",
     {"rb2405": quotes("rb2405", on(DAYS[:2] + DAYS[4:], liquid) + on(DAYS[2:4], lambda d: liquid(d, None)))},
     SHFE, {"rb2405": [(o, c, None, D(2024, 3, 6, 18)) for o, c in NIGHT_23]
                      + [(o, c, D(2024, 3, 6, 18), D(2024, 3, 8, 18)) for o, c in DAY_HOURS]
                      + [(o, c, D(2024, 3, 8, 18), None) for o, c in NIGHT_23]}),
    ("a thin product's first night: none on the days before it",
     {"qh2409": quotes("qh2409", on(DAYS[:2], thin("09:05:00", "14:30:00"))
                       + on(DAYS[2:], thin("21:40:00", "09:05:00", "14:30:00")))},
     DCE, {"qh2409": [(o, c, None, D(2024, 3, 6, 18)) for o, c in DAY_HOURS]
                     + [(o, c, D(2024, 3, 6, 18), None) for o, c in NIGHT_23]}),
    ("a product quoting every 10 minutes, silent from 22:50 after its close moved to 23:00",
     {"qb2409": quotes("qb2409", on(DAYS[:2], lambda d: every(d, "21:00:00", "00:50:00", 600)
                                    + every(d, "09:00:00", "10:10:00", 600))
                       + on(DAYS[2:], lambda d: every(d, "21:00:00", "22:50:00", 600)
                            + every(d, "09:00:00", "10:10:00", 600)))},
     SHFE, {"qb2409": [(o, c, None, D(2024, 3, 6, 18)) for o, c in NIGHT_01]
                      + [(o, c, D(2024, 3, 6, 18), None) for o, c in NIGHT_23]}),
    ("a product trading every half hour, silent from 22:30 after its close moved to 23:00",
     {"qa2409": quotes("qa2409", on(DAYS[:2], thin("21:00:00", "21:30:00", "22:00:00", "22:30:00", "23:00:00",
                                                   "23:30:00", "00:00:00", "00:30:00", "09:30:00"))
                       + on(DAYS[2:], thin("21:00:00", "21:30:00", "22:00:00", "22:30:00", "09:30:00")))},
     SHFE, {"qa2409": [(o, c, None, D(2024, 3, 6, 18)) for o, c in NIGHT_01]
                      + [(o, c, D(2024, 3, 6, 18), None) for o, c in NIGHT_23]}),
    ("the same product silent from 22:30 on one night only: a quiet night, no change",
     {"qa2409": quotes("qa2409", on(DAYS[:2] + DAYS[3:], thin("21:00:00", "21:30:00", "22:00:00", "22:30:00",
                                                             "23:00:00", "23:30:00", "00:00:00", "00:30:00"))
                       + on(DAYS[2:3], thin("21:00:00", "21:30:00", "22:00:00", "22:30:00")))},
     SHFE, {"qa2409": NIGHT_01}),
]


@pytest.mark.parametrize("case,parts,exchange,hours", CASES, ids=[c[0] for c in CASES])
def test_hours_are_the_exchanges_bells(case, parts, exchange, hours):
    assert product_sessions(parts, {iid: exchange for iid in parts}) == hours


def test_ticks_mostly_outside_the_bells_are_said_and_set_no_hours():
    """Generated ticks every 30 s from 06:00 to midnight: not the exchange's clock, so no bell is
    their hours; the product is named and its orders are never refused for the hours."""
    ticks = on(DAYS[:2], lambda d: every(d, "06:00:00", "17:59:30") + every(d, "18:00:00", "23:59:30"))
    with pytest.warns(BackTestInputWarning, match=r"品种 rb \(合约 rb2405\) 的 \d+ 行有变动的行情中有 \d+ 行不在交易所 SHFE"):
        assert product_sessions({"rb2405": quotes("rb2405", ticks)}, {"rb2405": SHFE}) == {"rb2405": []}
