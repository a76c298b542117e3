"""Back-test load time: BackTest(...) construction over recorded quotes, against polars reading the
same files.

The quotes are four instruments' ticks half a second apart over a week of sessions, as recorders
write them: a SHFE contract whose night runs past midnight (dated its true days), a DCE contract
whose night ticks carry the trading day as ActionDay, a CZCE contract whose night ticks carry the
evening's date as TradingDay, and a CFFEX contract of day sessions only. They are written once as
one CSV and one Parquet file per instrument (ActionDay, UpdateTime and UpdateMillisec, the time
built by the driver). The construction reads, checks, dates and splits them, and aligns the
instruments on one time axis; the baseline is polars reading the same files and doing nothing else.
Best of --repeat runs each.

    python bench/backtest_load.py [--rows 1000000] [--repeat 3]
"""
from __future__ import annotations

import argparse
import datetime as dt
import pathlib
import sys
import tempfile
import time
import warnings

import polars as pl

# (id, exchange, the night's last hour (None: no night), how the night is dated)
INSTRUMENTS = (("rb2405", "SHFE", 1, "true"), ("m2405", "DCE", 23, "trading day"),
               ("MA405", "CZCE", 23, "evening"), ("IF2403", "CFFEX", None, "true"))
DAY_SESSIONS = ((9, 0, 10, 15), (10, 30, 11, 30), (13, 30, 15, 0))
STEP = dt.timedelta(milliseconds=500)


def info(exchange):
    return {"ExchangeID": exchange, "VolumeMultiple": 10, "PriceTick": 1.0, "OpenRatioByMoney": 0.1,
            "OpenRatioByVolume": 2.0}


def weekdays(first: dt.date):
    day = first
    while True:
        if day.weekday() < 5:
            yield day
        day += dt.timedelta(days=1)


def stretch(start: dt.datetime, end: dt.datetime, trading: dt.date, action) -> pl.DataFrame:
    """Ticks every STEP from start up to end, dated `trading` and ActionDay `action` (a date, or
    None for each tick's own day)."""
    times = pl.datetime_range(start, end, STEP, closed="left", eager=True, time_unit="ms").alias("t")
    frame = pl.DataFrame(times).with_columns(pl.lit(trading.strftime("%Y%m%d")).alias("TradingDay"))
    day = pl.col("t").dt.strftime("%Y%m%d") if action is None else pl.lit(action.strftime("%Y%m%d"))
    return frame.with_columns(day.alias("ActionDay"))


def instrument_rows(iid, night_until, dating, rows) -> pl.DataFrame:
    parts, evening = [], dt.date(2024, 3, 1)
    for trading in weekdays(dt.date(2024, 3, 4)):
        if night_until is not None:
            start = dt.datetime.combine(evening, dt.time(21))
            end = start.replace(hour=night_until) if night_until > 21 else \
                dt.datetime.combine(evening + dt.timedelta(days=1), dt.time(night_until))
            day = {"true": None, "trading day": trading, "evening": evening}[dating]
            part = stretch(start, end, trading, day)
            if dating == "evening":
                part = part.with_columns(pl.col("ActionDay").alias("TradingDay"))
            parts.append(part)
        for h0, m0, h1, m1 in DAY_SESSIONS:
            parts.append(stretch(dt.datetime.combine(trading, dt.time(h0, m0)),
                                 dt.datetime.combine(trading, dt.time(h1, m1)), trading, trading))
        evening = trading
        if sum(p.height for p in parts) >= rows:
            break
    frame = pl.concat(parts).head(rows)
    k = pl.int_range(pl.len())
    price = 3700.0 + ((k * 7919) % 41 - 20).cast(pl.Float64)
    return frame.select(
        pl.lit(iid).alias("InstrumentID"), "TradingDay", "ActionDay",
        pl.col("t").dt.strftime("%H:%M:%S").alias("UpdateTime"),
        pl.col("t").dt.millisecond().alias("UpdateMillisec"), price.alias("LastPrice"),
        (k + 1).alias("Volume"), (price * 10 * (k + 1)).alias("Turnover"),
        pl.lit(4000.0).alias("UpperLimitPrice"), pl.lit(3400.0).alias("LowerLimitPrice"),
        pl.lit(3700.0).alias("PreSettlementPrice"), (price - 1).alias("BidPrice1"), pl.lit(5).alias("BidVolume1"),
        (price + 1).alias("AskPrice1"), pl.lit(4).alias("AskVolume1"))


def best(repeat, run) -> float:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=1_000_000, help="rows of all instruments together")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args(argv)
    from tarvesk.backtest import BackTest

    infos = {iid: info(exchange) for iid, exchange, _, _ in INSTRUMENTS}
    each = args.rows // len(INSTRUMENTS)
    frames = [instrument_rows(iid, until, dating, each) for iid, _, until, dating in INSTRUMENTS]
    rows = sum(f.height for f in frames)
    print(f"baseline: polars {pl.__version__} reading the same files, nothing else; {rows:,} rows of "
          f"{len(frames)} instruments, one file each; best of {args.repeat} (python {sys.version.split()[0]})")
    with tempfile.TemporaryDirectory(prefix="tarvesk-bench-") as folder:
        out = pathlib.Path(folder)
        for kind, write, read in (("csv", pl.DataFrame.write_csv, pl.read_csv),
                                  ("parquet", pl.DataFrame.write_parquet, pl.read_parquet)):
            paths = [out / f"{f['InstrumentID'][0]}.{kind}" for f in frames]
            for f, p in zip(frames, paths):
                write(f, p)

            def load():
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    BackTest([str(p) for p in paths], infos, result_file=str(out / "results"))

            ours = best(args.repeat, load)
            theirs = best(args.repeat, lambda: [read(p) for p in paths])
            print(f"{kind:8}: BackTest(...) {ours:6.2f} s ({rows / ours:12,.0f} rows/s), polars read "
                  f"{theirs:6.2f} s: {ours / theirs:5.1f}x the read")
    return 0


if __name__ == "__main__":
    sys.exit(main())
