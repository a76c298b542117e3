"""A market's hours read as the exchanges keep them. Over two trading days, four legs whose night
ends at 23:00 close each session with a tick stamped at the bell, 0.5 s or 1.5 s after it, or
(one leg) leave a settlement snapshot without new volume at 15:32 on the first day; ag2406 (night to
02:30) and T2406 (day to 15:15) give the moments. Each leg fills before its close and is refused
after it, on both days, and in the 10:15-10:30 pause every day shows. The same files replayed over
a narrower span give the same hours, and a quiet far month trades in its product's hours."""
import datetime as dt

import polars as pl
import pytest

from tarvesk.backtest import BackTest

from backtest_kit import run_with_orders

RATES = {"VolumeMultiple": 10, "PriceTick": 1.0, "OpenRatioByMoney": 0.1, "OpenRatioByVolume": 2.0}
INFOS = {iid: {"ExchangeID": exchange, **RATES} for iid, exchange in
         [("rb2405", "SHFE"), ("rb2410", "SHFE"), ("hc2405", "SHFE"), ("m2405", "DCE"),
          ("i2405", "DCE"), ("ag2406", "SHFE"), ("T2406", "CFFEX")]}
# Trading days and the evening each night opens on.
DAYS = [(dt.date(2024, 3, 5), dt.date(2024, 3, 4)), (dt.date(2024, 3, 6), dt.date(2024, 3, 5))]
COMMODITY_DAY = [("09:00:00", "10:14:30"), ("10:30:00", "11:29:30"), ("13:30:00", "14:59:30")]
CFFEX_DAY = [("09:30:00", "11:29:30"), ("13:00:00", "15:14:30")]
HALF_MINUTE = dt.timedelta(seconds=30)
T = dt.time.fromisoformat


def at(day, clock):
    return dt.datetime.combine(day, T(clock))


def rows(iid, base, offset=0, night_until="22:59:30", day_spans=COMMODITY_DAY, closing=None,
         settled_on=None, only=None):
    """Ticks of `iid` every 30 s, `offset` seconds past each half minute, with new volume each, on
    both trading days (no night when `night_until` is None); `closing`: a closing tick this long
    after each bell (10:15, 11:30, 15:00, 23:00); `settled_on`: a trading day with a 15:32 snapshot
    without new volume; `only`: the times of day kept (a quiet contract)."""
    out = []
    for day, evening in DAYS:
        spans = [(at(day, a), at(day, b)) for a, b in day_spans]
        if night_until is not None:
            spans.insert(0, (at(evening, "21:00:00"),
                             at(evening if night_until >= "18" else day, night_until)))
        stamps = []
        for start, end in spans:
            t = start + dt.timedelta(seconds=offset)
            while t <= end + dt.timedelta(seconds=offset):
                stamps.append(t)
                t += HALF_MINUTE
            if closing is not None:
                stamps.append(end + HALF_MINUTE + closing)
        stamps = [t for t in stamps if only is None or t.time() in only]
        ticks = [(t, volume) for volume, t in enumerate(stamps, 1)]
        if settled_on == day:
            ticks.append((at(day, "15:32:00"), len(stamps)))
        out += [(t, v, day) for t, v in ticks]
    return pl.DataFrame([
        {"InstrumentID": iid, "TradingDay": day.strftime("%Y%m%d"),
         "ActionDay": t.strftime("%Y%m%d"), "UpdateTime": t.strftime("%H:%M:%S"),
         "UpdateMillisec": t.microsecond // 1000, "LastPrice": base + v % 5, "Volume": v,
         "Turnover": base * 10.0 * v, "UpperLimitPrice": base * 1.1,
         "LowerLimitPrice": base * 0.9, "PreSettlementPrice": base, "BidPrice1": base - 1,
         "BidVolume1": 3, "AskPrice1": base + 1, "AskVolume1": 4} for t, v, day in out])


LEGS = {"rb2405": dict(closing=dt.timedelta(0)),
        "hc2405": dict(closing=dt.timedelta(seconds=0.5)),
        "m2405": dict(closing=dt.timedelta(seconds=1.5)),
        "i2405": dict(settled_on=DAYS[0][0])}
HOURS = [(T("21:00"), T("23:00")), (T("09:00"), T("10:15")), (T("10:30"), T("11:30")),
         (T("13:30"), T("15:00"))]

# (whose quote is the moment, its time of day, fills) on each trading day
MOMENTS = [("ag2406", "22:59:40", True), ("ag2406", "23:05:10", False),
           ("ag2406", "23:14:40", False), ("T2406", "10:14:40", True), ("T2406", "10:20:10", False),
           ("T2406", "14:59:40", True), ("T2406", "15:05:10", False), ("T2406", "15:14:40", False)]
CASES = [(leg, whose, at(evening if clock >= "18" else day, clock), fills)
         for leg in LEGS for day, evening in DAYS for whose, clock, fills in MOMENTS]


def moment_sources():
    return [rows("ag2406", 7800.0, offset=10, night_until="02:29:30"),
            rows("T2406", 102.0, offset=10, night_until=None, day_spans=CFFEX_DAY)]


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("hours")
    sources = [rows(leg, 3600.0, **kw) for leg, kw in LEGS.items()] + moment_sources()
    bt = BackTest(sources, INFOS, balance=1_000_000.0, result_file=tmp / "out")
    plan = {}
    for case in CASES:
        plan.setdefault(case[1:3], []).append(case)

    def orders_on(s, q, last):
        return [{"reqfuncname": "insert_order", "InstrumentID": case[0],
                 "ExchangeID": INFOS[case[0]]["ExchangeID"],
                 "LimitPrice": last[case[0]]["LastPrice"] + 2, "Volume": 1, "Direction": "Buy",
                 "Offset": "Open", "_signal_quote": q, "case": case}
                for case in plan.get((q["InstrumentID"], q["ctp_datetime"]), [])]

    sent, table = run_with_orders(tmp, bt, orders_on)
    return bt, {c["case"]: answer for c, _, answer in sent}, table


def test_each_session_closes_at_its_bell(run):
    bt, _, _ = run
    assert {leg: bt.trading_sessions[leg] for leg in LEGS} == {leg: HOURS for leg in LEGS}


@pytest.mark.parametrize("case", CASES, ids=[f"{c[0]} at {c[2]}" for c in CASES])
def test_an_order_fills_before_the_bell_and_is_refused_after_it(run, case):
    _, answers, table = run
    leg, _, moment, fills = case
    answer = answers[case]
    mine = table.filter((pl.col("Direction") != "") & (pl.col("ctp_datetime") == moment)
                        & (pl.col("InstrumentID") == leg))
    assert isinstance(answer, dict if fills else str), answer
    assert mine.height == fills, mine


QUIET_AT = {T("09:05"), T("11:05"), T("13:35"), T("14:55"), T("21:05"), T("22:35")}


def write(tmp_path, frames):
    paths = []
    for frame in frames:
        paths.append(tmp_path / f"{frame['InstrumentID'][0]}.csv")
        frame.write_csv(paths[-1])
    return paths


SPANS = [("all", None, None),
         ("the first trading day", dt.datetime(2024, 3, 4, 18), dt.datetime(2024, 3, 5, 16)),
         ("the second day session", dt.datetime(2024, 3, 6, 8), dt.datetime(2024, 3, 6, 16)),
         ("the second night", dt.datetime(2024, 3, 5, 20), dt.datetime(2024, 3, 5, 23, 30))]


@pytest.mark.parametrize("span,start,end", SPANS, ids=[s[0] for s in SPANS])
def test_the_hours_are_the_files_whatever_span_is_replayed(tmp_path, span, start, end):
    """rb2410 quotes a few times a session; rb2405 trades throughout: both trade in rb's hours."""
    files = write(tmp_path, [rows("rb2405", 3600.0), rows("rb2410", 3650.0, only=QUIET_AT)])
    bt = BackTest(files, INFOS, start_datetime=start, end_datetime=end,
                  result_file=tmp_path / "out")
    assert bt.trading_sessions == {"rb2405": HOURS, "rb2410": HOURS}
