"""Back-test load time: BackTest(...) construction over recorded quotes, against polars reading the
same files (`pl.read_csv` or `pl.read_parquet` of each, concatenated).

Two kinds of input, as recorders write them:

- a chain: --contracts contracts of four products (a SHFE one whose night runs past midnight,
  dated its true days; a DCE one whose night ticks carry the trading day as ActionDay; a CZCE one
  whose night ticks carry the evening's date as TradingDay; a CFFEX one of day sessions only)
  quoting every few seconds over --days trading days, --chain-rows rows in all, written in two
  layouts: one CSV file per contract, and one per contract and trading day (--contracts x --days
  files);
- long files: four instruments (one of each product) ticking every half second, --rows rows in
  all, one CSV and one Parquet file per instrument; and the same rows in one CSV file, the
  instruments' rows taking turns.

ActionDay, UpdateTime and UpdateMillisec: the time is built by the driver. The construction reads,
checks, dates and splits the rows and aligns the instruments on one time axis; the baseline does
nothing but read, one file after another and on as many threads as the driver reads with. Best of
--repeat runs each; the ratios are the construction's time over each read's, measured in the same run.

Beside the time, the peak memory: the construction and the read one after another, each once in a
fresh process (its peak resident size, which counts what polars allocates outside Python's
sight), and the construction's peak over the read's. The hours pass (`product_sessions`, the
trading sessions read at load) is timed within the construction (best of the runs), and its own
peak is what the process's resident size rose to above where it stood when the pass began (the
kernel's high-water mark reset then), in bytes a row.

    python bench/backtest_load.py [--contracts 100] [--days 20] [--chain-rows 340000]
                                  [--rows 1000000] [--repeat 3] [--only chain|long]
"""
from __future__ import annotations

import argparse
import datetime as dt
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
import warnings

import polars as pl

# (product, exchange, the night's last hour (None: no night), how the night is dated)
PRODUCTS = (("rb", "SHFE", 1, "true"), ("m", "DCE", 23, "trading day"),
            ("MA", "CZCE", 23, "evening"), ("IF", "CFFEX", None, "true"))
DAY_SESSIONS = ((9, 0, 10, 15), (10, 30, 11, 30), (13, 30, 15, 0))
CFFEX_SESSIONS = ((9, 30, 11, 30), (13, 0, 15, 0))


def info(exchange):
    return {"ExchangeID": exchange, "VolumeMultiple": 10, "PriceTick": 1.0, "OpenRatioByMoney": 0.1,
            "OpenRatioByVolume": 2.0}


def weekdays(first: dt.date):
    day = first
    while True:
        if day.weekday() < 5:
            yield day
        day += dt.timedelta(days=1)


def stretch(start: dt.datetime, end: dt.datetime, step: dt.timedelta, trading: dt.date, action) -> pl.DataFrame:
    """Ticks every `step` from start up to end, dated `trading` and ActionDay `action` (a date, or
    None for each tick's own day)."""
    times = pl.datetime_range(start, end, step, closed="left", eager=True, time_unit="ms").alias("t")
    frame = pl.DataFrame(times).with_columns(pl.lit(trading.strftime("%Y%m%d")).alias("TradingDay"))
    day = pl.col("t").dt.strftime("%Y%m%d") if action is None else pl.lit(action.strftime("%Y%m%d"))
    return frame.with_columns(day.alias("ActionDay"))


def trading_day_rows(exchange, night_until, dating, evening: dt.date, trading: dt.date,
                     step: dt.timedelta, offset=dt.timedelta()) -> pl.DataFrame:
    """One trading day of a contract: its night (opening on `evening`) and its day sessions, its
    ticks `offset` after each session's open."""
    parts = []
    if night_until is not None:
        start = dt.datetime.combine(evening, dt.time(21))
        end = start.replace(hour=night_until) if night_until > 21 else \
            dt.datetime.combine(evening + dt.timedelta(days=1), dt.time(night_until))
        day = {"true": None, "trading day": trading, "evening": evening}[dating]
        part = stretch(start + offset, end, step, trading, day)
        if dating == "evening":
            part = part.with_columns(pl.col("ActionDay").alias("TradingDay"))
        parts.append(part)
    for h0, m0, h1, m1 in CFFEX_SESSIONS if exchange == "CFFEX" else DAY_SESSIONS:
        parts.append(stretch(dt.datetime.combine(trading, dt.time(h0, m0)) + offset,
                             dt.datetime.combine(trading, dt.time(h1, m1)), step, trading, trading))
    return pl.concat(parts)


def quote_columns(frame: pl.DataFrame, iid: str) -> pl.DataFrame:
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


def session_seconds(exchange, night_until) -> int:
    """Seconds a contract of the product quotes in one trading day."""
    day = sum((h1 * 60 + m1 - h0 * 60 - m0) * 60 for h0, m0, h1, m1 in
              (CFFEX_SESSIONS if exchange == "CFFEX" else DAY_SESSIONS))
    night = 0 if night_until is None else ((night_until - 21) % 24) * 3600
    return day + night


def chain(contracts: int, days: int, rows: int):
    """The chain's contracts: (id, exchange, [one frame per trading day]); each contract quotes
    at its own steady pace, so that the chain holds about `rows` rows, at instants of its own (as
    contracts quote, few of them at one instant)."""
    per_contract_day = max(1, rows // (contracts * days))
    out = []
    for n in range(contracts):
        product, exchange, until, dating = PRODUCTS[n % len(PRODUCTS)]
        iid = f"{product}{2405 + n // len(PRODUCTS)}"
        step = dt.timedelta(milliseconds=max(500, 1000 * session_seconds(exchange, until) // per_contract_day))
        offset = dt.timedelta(milliseconds=500 * (n // len(PRODUCTS))) % step
        frames, evening = [], dt.date(2024, 3, 1)
        for trading, _ in zip(weekdays(dt.date(2024, 3, 4)), range(days)):
            frames.append(quote_columns(trading_day_rows(exchange, until, dating, evening, trading, step, offset), iid))
            evening = trading
        out.append((iid, exchange, frames))
    return out


def long_files(rows: int):
    """Four instruments, one of each product, ticking every half second: (id, exchange, [frame])."""
    out = []
    for product, exchange, until, dating in PRODUCTS:
        parts, evening = [], dt.date(2024, 3, 1)
        for trading in weekdays(dt.date(2024, 3, 4)):
            parts.append(trading_day_rows(exchange, until, dating, evening, trading, dt.timedelta(milliseconds=500)))
            evening = trading
            if sum(p.height for p in parts) >= rows // len(PRODUCTS):
                break
        out.append((f"{product}2405", exchange, [quote_columns(pl.concat(parts).head(rows // len(PRODUCTS)),
                                                               f"{product}2405")]))
    return out


MIB = 1024 * 1024
# Files the driver reads at once (tarvesk.backtest._input).
READERS = min(4, os.cpu_count() or 1)


def best(repeat, run) -> float:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def peak_of(what: str, folder: pathlib.Path, kind: str) -> tuple[int, int | None]:
    """The peak resident size in bytes of a fresh process that does `what` ("load" or "read") once
    over the files of `folder`, and for a load its hours pass's own peak."""
    done = subprocess.run([sys.executable, __file__, "--peak-of", what, str(folder), kind],
                          check=True, capture_output=True, text=True)
    words = done.stdout.split()
    return int(words[-1]), int(words[words.index("hours") + 1]) if "hours" in words else None


def _status(field: str) -> int:
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))


def hours_pass(times: list, peaks: list | None = None) -> None:
    """Has the load's hours pass timed into `times` and, with `peaks`, its own peak above the
    resident size it began at (the high-water mark reset by /proc/self/clear_refs)."""
    from tarvesk.backtest import _input
    inner = getattr(_input.product_sessions, "inner", _input.product_sessions)

    def timed(*args, **kwargs):
        if peaks is not None:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
            base = _status("VmRSS")
        start = time.perf_counter()
        try:
            return inner(*args, **kwargs)
        finally:
            times.append(time.perf_counter() - start)
            if peaks is not None:
                peaks.append(_status("VmHWM") - base)
    timed.inner = inner
    _input.product_sessions = timed


def peak_child(what: str, folder: str, kind: str) -> int:
    """Does `what` once and prints the process's peak resident size in bytes: VmHWM, its memory's
    own high-water mark (ru_maxrss would carry the parent's over the exec). The imports are made
    by both, so the two differ only by the work."""
    from tarvesk.backtest import BackTest
    paths = sorted(str(p) for p in pathlib.Path(folder).glob(f"*.{kind}"))
    if what == "load":
        infos = json.loads((pathlib.Path(folder) / "infos.json").read_text())
        peaks: list = []
        hours_pass([], peaks)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            BackTest(paths, infos, result_file=str(pathlib.Path(folder).parent / "results"))
    else:
        read = pl.read_csv if kind == "csv" else pl.read_parquet
        pl.concat([read(p) for p in paths], how="diagonal_relaxed")
    if what == "load":
        print("hours", peaks[0])
    print(_status("VmHWM"))
    return 0


def measure(name, out: pathlib.Path, files: list, infos: dict, kind: str, repeat: int) -> None:
    """Writes `files` ((name, frame) pairs) and prints the construction's time against the read's."""
    write, read = {"csv": (pl.DataFrame.write_csv, pl.read_csv),
                   "parquet": (pl.DataFrame.write_parquet, pl.read_parquet)}[kind]
    folder = out / f"{name}-{kind}"
    folder.mkdir()
    paths = []
    for stem, frame in files:
        paths.append(folder / f"{stem}.{kind}")
        write(frame, paths[-1])
    rows = sum(f.height for _, f in files)
    results = str(out / "results")
    (folder / "infos.json").write_text(json.dumps(infos))

    def load():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            BackTest([str(p) for p in paths], infos, result_file=results)

    from tarvesk.backtest import BackTest
    hours: list = []
    hours_pass(hours)
    ours = best(repeat, load)
    theirs = best(repeat, lambda: pl.concat([read(p) for p in paths], how="diagonal_relaxed"))
    # The same reads on as many threads as the load reads with: the best a bare read does here.
    with ThreadPoolExecutor(READERS) as pool:
        threaded = best(repeat, lambda: pl.concat(list(pool.map(read, paths)), how="diagonal_relaxed"))
    print(f"{name:28} {kind:8} {len(paths):6,} files {rows:10,} rows: BackTest(...) {ours:7.2f} s "
          f"({rows / ours:10,.0f} rows/s), read {theirs:6.2f} s: {ours / theirs:5.1f}x the read; "
          f"read on {READERS} threads {threaded:6.2f} s: {ours / threaded:5.1f}x", flush=True)
    (loaded, hours_peak), (read_peak, _) = peak_of("load", folder, kind), peak_of("read", folder, kind)
    print(f"{'':28} {kind:8} peak memory: BackTest(...) {loaded / MIB:7,.0f} MiB, read {read_peak / MIB:7,.0f} MiB: "
          f"{loaded / read_peak:4.2f}x the read", flush=True)
    print(f"{'':28} {kind:8} hours pass: {min(hours):6.2f} s ({min(hours) / ours:4.0%} of the load), its own peak "
          f"{hours_peak / MIB:6,.0f} MiB ({hours_peak / rows:5.1f} bytes a row)", flush=True)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--contracts", type=int, default=100)
    ap.add_argument("--days", type=int, default=20)
    ap.add_argument("--chain-rows", type=int, default=340_000, help="rows of the whole chain")
    ap.add_argument("--rows", type=int, default=1_000_000, help="rows of the four long files together")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--only", choices=("chain", "long"))
    ap.add_argument("--peak-of", nargs=3, metavar=("WHAT", "FOLDER", "KIND"), help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.peak_of:
        return peak_child(*args.peak_of)

    print(f"baseline: polars {pl.__version__} reading the same files (read_csv/read_parquet of each, concatenated), "
          f"nothing else, one after another and on {READERS} threads as the load reads; best of {args.repeat} "
          f"(python {sys.version.split()[0]})", flush=True)
    with tempfile.TemporaryDirectory(prefix="tarvesk-bench-") as folder:
        out = pathlib.Path(folder)
        if args.only in (None, "chain"):
            contracts = chain(args.contracts, args.days, args.chain_rows)
            infos = {iid: info(exchange) for iid, exchange, _ in contracts}
            per_contract = [(iid, pl.concat(frames)) for iid, _, frames in contracts]
            per_day = [(f"{iid}_{f['TradingDay'][-1]}", f) for iid, _, frames in contracts for f in frames]
            measure("chain, a file per contract", out, per_contract, infos, "csv", args.repeat)
            measure("chain, a file per day", out, per_day, infos, "csv", args.repeat)
        if args.only in (None, "long"):
            instruments = long_files(args.rows)
            infos = {iid: info(exchange) for iid, exchange, _ in instruments}
            files = [(iid, frames[0]) for iid, _, frames in instruments]
            for kind in ("csv", "parquet"):
                measure("4 long files", out, files, infos, kind, args.repeat)
            # The same rows in one file, the instruments' rows taking turns, as a recorder of
            # every instrument writes them.
            turns = pl.concat([f.with_row_index("turn") for _, f in files]).sort("turn", maintain_order=True).drop("turn")
            measure("1 file, instruments in turn", out, [("all", turns)], infos, "csv", args.repeat)
    return 0


if __name__ == "__main__":
    sys.exit(main())
