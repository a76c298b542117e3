"""Back-test speed: this system's back-test against backtrader, one run, same strategy, same ticks.

Both run examples/strategy.py's MovingAverageCross over the same recorded ticks of one instrument
(generated here from a fixed seed, 200,000 rows by default): this system through
TraderBackTestApi (the replay releases each tick in lockstep with the strategy, which takes it
from its quote channel), backtrader through a data feed of the same ticks whose strategy calls the
same class in next(). Fills are aligned: backtrader fills a market order at the close of the bar
that sent it (cheat-on-close), the back-test fills at the order's limit price, the tick's last
price; fees are one fixed amount per contract on both sides, the way the back-test charges a
future (its instrument entry's OpenRatioByVolume for open, close and close today).

Four measurements, in one run:
- Speed: all rows replayed with neither side placing orders (the strategy only computes its
  crosses); rows per second of each and the ratio. It measures the replay, its lockstep with the
  strategy, the quote worker's marking and pushes against backtrader's bar loop.
- With orders: the same rows with orders on both sides; rows per second, and the trades and the
  final balance compared (within a cent).
- Cost of a fill: a strategy that turns its position every 5 ticks on a DCE instrument (whose
  closes take the close-today split) runs to 10,000 trades; the time per fill around the 1,000th
  and around the 10,000th trade is printed: flat when a fill costs the same however many trades
  the books hold.
- Memory: a back-test of 2 instruments x --memory-rows rows in a process of its own, its peak
  resident memory against the memory once the driver's frames are loaded.

backtrader is pinned and installed into the running interpreter's environment when missing
(pip install backtrader==1.9.78.123); nothing else installs it.

    python bench/backtest_vs_backtrader.py [--rows 200000] [--check-rows 200000]
        [--memory-rows 1000000] [--seed 7]
"""
from __future__ import annotations

import argparse
import datetime as dt
import importlib
import pathlib
import random
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "examples"))

from strategy import MovingAverageCross, order_commands  # noqa: E402

BACKTRADER = "backtrader==1.9.78.123"
IID, EXCHANGE, MULTIPLE, TICK = "rb2405", "SHFE", 10, 1.0
MARGIN_RATIO = 0.1
FEE_PER_LOT = 3.7  # about 0.0001 of a contract at this price level
SHORT, LONG = 20, 60
ROWS_PER_DAY = 20_000
NIGHT_FROM = 18  # the hour from which a tick belongs to the next trading day
QUIET_UNTIL = 6  # the hour up to which the ticks of a day have none


def backtrader_module():
    try:
        return importlib.import_module("backtrader")
    except ImportError:
        print(f"installing {BACKTRADER} for the comparison ...", flush=True)
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", BACKTRADER], check=True)
        return importlib.import_module("backtrader")


def ticks(rows: int, seed: int):
    """One instrument's ticks: a random walk on the tick grid, half a second apart but for the hours
    from midnight to 06:00, which have none; the day's volume counted afresh every ROWS_PER_DAY
    rows. A tick's trading day is its own day, the next day's from 18:00 on as a night session's:
    the replay places night ticks by their trading day, and these stay where they are."""
    import polars as pl

    rng = random.Random(seed)
    price, settle = 3700.0, 3700.0
    upper, lower = settle * 1.07 // 1, -(-settle * 0.93 // 1)
    t0 = dt.datetime(2024, 3, 4, 21, 0)
    cols = {k: [] for k in ("datetime", "TradingDay", "LastPrice", "Volume", "Turnover")}
    volume = 0
    for i in range(rows):
        if i % ROWS_PER_DAY == 0:
            volume = 0
        price = min(upper, max(lower, price + rng.choice((-TICK, 0.0, TICK))))
        volume += rng.randint(1, 20)
        t = t0 if i == 0 else cols["datetime"][-1] + dt.timedelta(milliseconds=500)
        if t.hour < QUIET_UNTIL:
            t = t.replace(hour=QUIET_UNTIL, minute=0, second=0, microsecond=0)
        cols["datetime"].append(t)
        cols["TradingDay"].append((t + dt.timedelta(hours=24 - NIGHT_FROM)).strftime("%Y%m%d"))
        cols["LastPrice"].append(price)
        cols["Volume"].append(volume)
        cols["Turnover"].append(price * volume * MULTIPLE)
    df = pl.DataFrame(cols).with_columns(
        pl.lit(IID).alias("InstrumentID"), pl.col("datetime").dt.strftime("%H:%M:%S").alias("UpdateTime"),
        pl.lit(upper).alias("UpperLimitPrice"), pl.lit(lower).alias("LowerLimitPrice"),
        pl.lit(settle).alias("PreSettlementPrice"), (pl.col("LastPrice") - TICK).alias("BidPrice1"),
        (pl.col("LastPrice") + TICK).alias("AskPrice1"), pl.lit(5).alias("BidVolume1"),
        pl.lit(5).alias("AskVolume1"))
    return df


def instrument_info(exchange=EXCHANGE):
    # The back-test reads a future's margin ratio from OpenRatioByMoney and its fee per contract
    # from OpenRatioByVolume.
    return {"ExchangeID": exchange, "VolumeMultiple": MULTIPLE, "PriceTick": TICK,
            "LongMarginRatioByMoney": MARGIN_RATIO, "ShortMarginRatioByMoney": MARGIN_RATIO,
            "LongMarginRatioByVolume": 0.0, "ShortMarginRatioByVolume": 0.0,
            "OpenRatioByMoney": MARGIN_RATIO, "OpenRatioByVolume": FEE_PER_LOT,
            **{f"{k}RatioByMoney": 0.0 for k in ("Close", "CloseToday")},
            **{f"{k}RatioByVolume": FEE_PER_LOT for k in ("Close", "CloseToday")}}


def session(bt, folder):
    """A back-test session over `bt` and the owner's channels: (session, quotes, rtn, commands)."""
    from tarvesk.libs import vantrel
    from tarvesk.weftchannel import ThreadChan

    notify = {"ans_queue": ThreadChan(), "rtn_queue": ThreadChan(), "quote_queue": ThreadChan()}
    commands = ThreadChan()
    s = vantrel.TraderBackTestApi("", "", "", bt, Reqqueue=commands, Notify=notify,
                                  quote_queue=ThreadChan(), VTexception_queue=ThreadChan(),
                                  flowfile=folder)
    return s, notify["quote_queue"], notify["rtn_queue"], commands


def stop(s):
    """After the end message: waits for the results, stops the session and waits for its CSV
    writer, which writes its files at the stop, so that the folder can go."""
    s.testquote.join(60)
    s._exception_queue.put("done")
    s.savedata.join(30)


def run_vantrel(df, folder, trade):
    from tarvesk.backtest import BackTest
    from tarvesk.libs import vantrel

    bt = BackTest(df, {IID: instrument_info()}, balance=1_000_000.0, result_file=folder)
    trading = trade and hasattr(vantrel.TraderBackTestApi, "insert_order")
    strategy = MovingAverageCross(IID, SHORT, LONG, exchange_id="SHFE")
    crosses = []
    start = time.perf_counter()
    session_, quotes, rtn, commands = session(bt, folder)
    while True:
        item = quotes.get()
        if "backtestfinished" in item:
            break
        quote = item["quote"]
        orders = strategy.on_quote(quote)
        if orders:
            crosses.append(quote["LastPrice"])
            if trading:
                for c in order_commands(orders, EXCHANGE, quote):
                    commands.put(c)
        while not rtn.empty():
            rtn.get_nowait()
    elapsed = time.perf_counter() - start
    end = time.monotonic() + 60
    while not (pathlib.Path(folder) / "backtest_metrics.json").exists() and time.monotonic() < end:
        time.sleep(0.05)
    fills = [(r["Direction"], r["LimitPrice"], r["VolumeTraded"])
             for r in session_._result_data if r.get("CombOffsetFlag")]
    stop(session_)
    return {"elapsed": elapsed, "crosses": crosses, "trading": trading, "fills": fills,
            "balance": session_._AccountDict["Balance"], "commission": session_._AccountDict["Commission"]}


def fill_costs(seed, marks=(1_000, 10_000), every=5, window=100):
    """Seconds per fill around each of `marks` trades (the `window` fills around it), in one
    replay of a strategy that trades every `every` ticks on a DCE instrument, alternately an open
    and its close."""
    from tarvesk.backtest import BackTest

    rows = (max(marks) + window) * every + every
    df = ticks(rows, seed)
    with tempfile.TemporaryDirectory(prefix="tarvesk-bench-") as folder:
        bt = BackTest(df, {IID: instrument_info("DCE")}, balance=1e9, result_file=folder)
        s, quotes, rtn, commands = session(bt, folder)
        trades, stamps, holding, n = 0, {}, False, 0
        while "backtestfinished" not in (item := quotes.get()):
            q = item["quote"]
            n += 1
            if n % every == 0:  # alternately an open and its close
                side = {"Direction": "Sell", "Offset": "Close"} if holding else {"Direction": "Buy", "Offset": "Open"}
                holding = not holding
                commands.put({"reqfuncname": "insert_order", "ReqID": n, "InstrumentID": IID,
                              "ExchangeID": "DCE", "LimitPrice": q["LastPrice"], "Volume": 1,
                              "HedgeFlag": "1", "_signal_quote": q, **side})
                trades += 1
                stamps[trades] = time.perf_counter()
            while not rtn.empty():
                rtn.get_nowait()
        stop(s)
    return {m: (stamps[m + window // 2] - stamps[m - window // 2]) / window for m in marks}


def peak_memory(rows, seed):
    """In a process of its own: resident memory once the driver's frames are loaded, and the peak
    of a back-test of 2 instruments x `rows` rows, in MB."""
    out = subprocess.run([sys.executable, __file__, "--memory-child", str(rows), "--seed", str(seed)],
                         check=True, capture_output=True, text=True).stdout
    line = next(x for x in out.splitlines() if x.startswith("MEMORY "))
    loaded, peak, rate = (float(x) for x in line.split()[1:])
    return loaded, peak, rate


def memory_child(rows, seed):
    import polars as pl
    from tarvesk.backtest import BackTest

    def status_mb(field):
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith(field)) / 1024

    base = ticks(rows, seed)
    frames = [base, base.with_columns(pl.lit("rb2410").alias("InstrumentID"),
                                      pl.col("datetime") + dt.timedelta(milliseconds=250))]
    with tempfile.TemporaryDirectory(prefix="tarvesk-bench-") as folder:
        bt = BackTest(frames, {IID: instrument_info(), "rb2410": instrument_info()}, result_file=folder)
        del frames, base
        import gc
        gc.collect()
        loaded = status_mb("VmRSS:")
        # The peak from here on: making the ticks above is the benchmark's, not the back-test's.
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        start = time.perf_counter()
        s, quotes, rtn, _ = session(bt, folder)
        while "backtestfinished" not in quotes.get():
            while not rtn.empty():
                rtn.get_nowait()
        rate = 2 * rows / (time.perf_counter() - start)
        stop(s)
        peak = status_mb("VmHWM:")
    print("MEMORY", loaded, peak, rate)


def run_backtrader(bt, df, trade=True):
    rows = (df["datetime"].to_list(), df["LastPrice"].to_list())

    class Ticks(bt.feed.DataBase):
        def start(self):
            super().start()
            self._i = 0

        def _load(self):
            if self._i >= len(rows[0]):
                return False
            i, line = self._i, self.lines
            p = rows[1][i]
            line.datetime[0] = bt.date2num(rows[0][i])
            line.open[0] = line.high[0] = line.low[0] = line.close[0] = p
            line.volume[0], line.openinterest[0] = 1.0, 0.0
            self._i += 1
            return True

    crosses, fills = [], []

    class Cross(bt.Strategy):
        def __init__(self):
            self.logic = MovingAverageCross(IID, SHORT, LONG)

        def next(self):
            price = self.data.close[0]
            orders = self.logic.on_quote({"InstrumentID": IID, "LastPrice": price})
            if orders:
                crosses.append(price)
            for o in orders if trade else ():
                (self.buy if o["Direction"] == "Buy" else self.sell)(size=o["Volume"])

        def notify_order(self, order):
            if order.status == order.Completed:
                fills.append(("Buy" if order.isbuy() else "Sell", order.executed.price, int(abs(order.executed.size))))

    cerebro = bt.Cerebro(stdstats=False)
    cerebro.adddata(Ticks())
    cerebro.addstrategy(Cross)
    cerebro.broker.setcash(1_000_000.0)
    cerebro.broker.set_coc(True)
    # The same fixed fee per contract as the back-test charges.
    cerebro.broker.setcommission(commission=FEE_PER_LOT, mult=MULTIPLE, margin=None,
                                 commtype=bt.CommInfoBase.COMM_FIXED, stocklike=False)
    start = time.perf_counter()
    cerebro.run()
    elapsed = time.perf_counter() - start
    return {"elapsed": elapsed, "crosses": crosses, "fills": fills, "balance": cerebro.broker.getvalue()}


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=200_000)
    ap.add_argument("--check-rows", type=int, default=200_000,
                    help="rows of the run with orders whose trades and balance are compared")
    ap.add_argument("--memory-rows", type=int, default=1_000_000,
                    help="rows of each of the 2 instruments of the memory run (0: none)")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--memory-child", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.memory_child:
        memory_child(args.memory_child, args.seed)
        return 0
    bt = backtrader_module()
    df = ticks(args.rows, args.seed)
    with tempfile.TemporaryDirectory(prefix="tarvesk-bench-") as folder:
        ours = run_vantrel(df, folder, trade=False)
    theirs = run_backtrader(bt, df, trade=False)

    n = df.height
    ours_rate, theirs_rate = n / ours["elapsed"], n / theirs["elapsed"]
    print(f"baseline: backtrader {bt.__version__} running the same MovingAverageCross code in next() over "
          f"the same {n:,} ticks (preloaded feed, no observers); in this speed run neither side places orders")
    print(f"vantrel back-test : {ours_rate:12,.0f} rows/s ({ours['elapsed']:.2f} s, replay in lockstep with the strategy)")
    print(f"backtrader        : {theirs_rate:12,.0f} rows/s ({theirs['elapsed']:.2f} s)")
    print(f"ratio             : {ours_rate / theirs_rate:.2f}x (target >= 3x)")
    same_crosses = ours["crosses"] == theirs["crosses"]
    print(f"crosses           : {len(ours['crosses'])} vs {len(theirs['crosses'])}, same prices: {same_crosses}")

    head = df.head(args.check_rows)
    with tempfile.TemporaryDirectory(prefix="tarvesk-bench-") as folder:
        ours = run_vantrel(head, folder, trade=True)
    theirs = run_backtrader(bt, head, trade=True)
    if not ours["trading"]:
        print("trades            : not compared: this build's back-test has no insert_order")
        return 0 if same_crosses else 1
    same_trades = ours["fills"] == theirs["fills"]
    same_balance = abs(ours["balance"] - theirs["balance"]) < 0.01
    ours_rate, theirs_rate = head.height / ours["elapsed"], head.height / theirs["elapsed"]
    print(f"with orders, {head.height:,} rows: vantrel {ours_rate:,.0f} rows/s, backtrader "
          f"{theirs_rate:,.0f} rows/s: {ours_rate / theirs_rate:.2f}x (target >= 2x)")
    print(f"trades            : {len(ours['fills'])} vs {len(theirs['fills'])}, same: {same_trades}")
    print(f"final balance     : {ours['balance']:,.2f} vs {theirs['balance']:,.2f}, within a cent: {same_balance}"
          f" (back-test commission {ours['commission']:,.2f})")

    costs = fill_costs(args.seed)
    print("cost of a fill    : " + ", ".join(f"{c * 1e3:.3f} ms at {m:,} trades" for m, c in costs.items())
          + f" (ratio {costs[10_000] / costs[1_000]:.2f}; a fill every 5 ticks, DCE close-today split)")
    if args.memory_rows:
        loaded, peak, rate = peak_memory(args.memory_rows, args.seed)
        print(f"memory            : 2 x {args.memory_rows:,} rows: {loaded:,.0f} MB with the frames loaded, "
              f"peak {peak:,.0f} MB: +{peak - loaded:,.0f} MB (target <= +200 MB); {rate:,.0f} rows/s")
    return 0 if same_crosses and same_trades and same_balance else 1


if __name__ == "__main__":
    sys.exit(main())
