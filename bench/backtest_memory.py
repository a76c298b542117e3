"""Memory of a back-test, each figure measured in a fresh process against a baseline taken in the
same process:

- the README's pattern (an owner that takes each quote from quote_queue and reads what reaches
  rtn_queue and ans_queue) over 2 instruments x ROWS rows: the peak resident size during the run
  above the size once the driver has loaded the frames (target: at most 200 MB above it);
- the results of a run with FILLS fills: the peak resident size while the result table, the report
  and the files are built, above the size when the last quote was taken, against the size of the
  backtest_result.csv written (target: at most 3 times it); then the peak while the CSV writer
  writes the book files (order.csv, trade.csv) it held back during the replay.

    python bench/backtest_memory.py [--rows 200000] [--fills 100000]
"""
import argparse
import datetime as dt
import os
import subprocess
import sys
import tempfile
import threading
import time

MB = 1024 * 1024


def resident() -> tuple[int, int]:
    """The resident size and its file-backed part (code of the loaded libraries, among them
    polars', paged in as it is first run)."""
    with open("/proc/self/statm") as f:
        fields = f.read().split()
    page = os.sysconf("SC_PAGE_SIZE")
    return int(fields[1]) * page, int(fields[2]) * page


def rss() -> int:
    return resident()[0]


class Peak:
    """The highest resident size seen, sampled every millisecond on a thread of its own, and the
    highest of its anonymous part (the resident size less the file-backed pages)."""

    def __init__(self):
        size, shared = resident()
        self.base, self.base_anon = size, size - shared
        self.peak, self.peak_anon = self.base, self.base_anon
        self._stop = threading.Event()
        self._t = threading.Thread(target=self._run, daemon=True)
        self._t.start()

    def _sample(self):
        size, shared = resident()
        self.peak = max(self.peak, size)
        self.peak_anon = max(self.peak_anon, size - shared)

    def _run(self):
        while not self._stop.wait(0.001):
            self._sample()

    def stop(self) -> int:
        self._stop.set()
        self._t.join()
        self._sample()
        return self.peak


def frame(iid: str, rows: int, base: float):
    import polars as pl
    t0 = dt.datetime(2024, 3, 4, 9, 0)
    k = pl.int_range(0, rows, eager=True)
    times = pl.datetime_range(t0, t0 + dt.timedelta(milliseconds=500 * (rows - 1)), "500ms", eager=True)
    price = base + (k % 37).cast(pl.Float64)
    # From 18:00 on the ticks are the next day's night session, as an exchange dates them.
    trading_day = pl.select(pl.when(times.dt.hour() >= 18).then(times + dt.timedelta(days=1))
                            .otherwise(times).dt.strftime("%Y%m%d")).to_series()
    return pl.DataFrame({
        "InstrumentID": [iid] * rows, "datetime": times,
        "TradingDay": trading_day, "UpdateTime": times.dt.strftime("%H:%M:%S"),
        "LastPrice": price, "Volume": k + 1, "Turnover": price * 10.0 * (k + 1).cast(pl.Float64),
        "UpperLimitPrice": [base * 2] * rows, "LowerLimitPrice": [base / 2] * rows,
        "PreSettlementPrice": [base] * rows, "BidPrice1": price - 1, "BidVolume1": [5] * rows,
        "AskPrice1": price + 1, "AskVolume1": [6] * rows})


INFOS = {"rb2405": {"ExchangeID": "SHFE", "VolumeMultiple": 10, "PriceTick": 1.0,
                    "OpenRatioByMoney": 0.1, "OpenRatioByVolume": 3.0},
         "m2405": {"ExchangeID": "DCE", "VolumeMultiple": 10, "PriceTick": 1.0,
                   "OpenRatioByMoney": 0.1, "OpenRatioByVolume": 1.5}}


def session(bt, folder):
    from tarvesk.libs import vantrel
    from tarvesk.weftchannel import ThreadChan
    notify = {"ans_queue": ThreadChan(), "rtn_queue": ThreadChan(), "quote_queue": ThreadChan()}
    commands = ThreadChan()
    td = vantrel.TraderBackTestApi("", "", "", bt, Reqqueue=commands, Notify=notify, flowfile=folder,
                                   Subscribequeue=ThreadChan(), quote_queue=ThreadChan())
    return td, notify, commands


def drain(chan):
    while not chan.empty():
        chan.get_nowait()


def pattern(rows: int) -> None:
    from tarvesk.backtest import BackTest
    folder = tempfile.mkdtemp(prefix="bt-mem-")
    bt = BackTest([frame("rb2405", rows, 3700.0), frame("m2405", rows, 3100.0)], INFOS,
                  result_file=folder)
    base = rss()
    peak = Peak()
    td, notify, _ = session(bt, folder)
    quotes = 0
    while "backtestfinished" not in (item := notify["quote_queue"].get(timeout=120)):
        quotes += 1
        drain(notify["rtn_queue"])
        drain(notify["ans_queue"])
    td.testquote.join(600)
    high = peak.stop()
    td._exception_queue.put("done")
    print(f"pattern: {quotes} quotes; frames loaded {base / MB:.0f} MB (baseline), peak {high / MB:.0f} MB: "
          f"+{(high - base) / MB:.0f} MB above the baseline (target <= 200 MB)", flush=True)


def results(fills: int) -> None:
    from tarvesk.backtest import BackTest

    class Measured(BackTest):
        """Takes the peak when the results' last file (the metrics) is written: the CSV writer's
        book files are asked for after it and measured on their own below."""
        peak = high = None

        def finish_backtest(self, datas):
            try:
                return super().finish_backtest(datas)
            finally:
                if self.peak is not None:
                    self.high = self.peak.stop()

    folder = tempfile.mkdtemp(prefix="bt-mem-")
    bt = Measured([frame("rb2405", fills, 3700.0)], INFOS, result_file=folder)
    td, notify, commands = session(bt, folder)
    n, peak, opened_on = 0, None, None
    while "backtestfinished" not in (item := notify["quote_queue"].get(timeout=120)):
        q, n = item["quote"], n + 1
        buy = n % 2 == 1
        close = "CloseToday" if q["TradingDay"] == opened_on else "Close"
        opened_on = q["TradingDay"] if buy else None
        commands.put({"reqfuncname": "insert_order", "ReqID": n, "InstrumentID": "rb2405",
                      "ExchangeID": "SHFE", "LimitPrice": q["LastPrice"], "Volume": 1,
                      "Direction": "Buy" if buy else "Sell", "Offset": "Open" if buy else close,
                      "_signal_quote": q})
        drain(notify["rtn_queue"])
        drain(notify["ans_queue"])
        if n == fills - 1:
            peak = bt.peak = Peak()  # from the last quote on: its fill, then the results
    base = peak.base
    started = time.monotonic()
    result = os.path.join(folder, "backtest_result.csv")
    while not os.path.exists(result) or bt.high is None:
        time.sleep(0.001)
    took = time.monotonic() - started
    high = bt.high
    size = os.path.getsize(result)
    print(f"results: {fills} fills, backtest_result.csv {size / MB:.1f} MB (baseline); the result table, "
          f"report and files took {took:.1f} s and added {(high - base) / MB:.0f} MB = "
          f"{(high - base) / size:.2f}x the CSV (target <= 3x); of it anonymous memory "
          f"+{(peak.peak_anon - peak.base_anon) / MB:.0f} MB, the rest file-backed pages (polars' "
          f"code run for the first time)", flush=True)
    # Then the CSV writer's book files (orders, trades), held back while the replay ran.
    peak = Peak()
    orders = os.path.join(td._logfile, "order.csv")
    while not os.path.exists(orders) or os.path.getmtime(orders) < time.time() - 60 \
            or td._OrderData.height < fills:
        time.sleep(0.001)
    td._exception_queue.put("done")
    for t in [td.exception, *td.threads]:
        t.join(60)
    high2 = peak.stop()
    print(f"book files: order.csv {os.path.getsize(orders) / MB:.1f} MB; writing them after the results "
          f"added {(high2 - base) / MB:.0f} MB above the same baseline", flush=True)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--fills", type=int, default=100_000)
    ap.add_argument("--only", choices=("pattern", "results"))
    a = ap.parse_args()
    if a.only == "pattern":
        pattern(a.rows)
        return 0
    if a.only == "results":
        results(a.fills)
        return 0
    for what in ("pattern", "results"):
        subprocess.run([sys.executable, __file__, "--only", what, "--rows", str(a.rows),
                        "--fills", str(a.fills)], check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
