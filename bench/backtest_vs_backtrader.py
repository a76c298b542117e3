"""Back-test speed: this system's back-test against backtrader, one run, same strategy, same ticks.

Both run examples/strategy.py's MovingAverageCross over the same recorded ticks of one instrument
(generated here from a fixed seed, 200,000 rows by default): this system through
TraderBackTestApi (the replay releases each tick in lockstep with the strategy, which takes it
from its quote channel), backtrader through a data feed of the same ticks whose strategy calls the
same class in next(). Fills are aligned: backtrader fills a market order at the close of the bar
that sent it (cheat-on-close), the back-test fills at the order's limit price, the tick's last
price; fees are one fixed amount per contract on both sides, the way the back-test charges a
future (its instrument entry's OpenRatioByVolume for open, close and close today).

Two runs. The speed run replays all rows with neither side placing orders (the strategy only
computes its crosses), and prints rows per second of each and the ratio: it measures the replay,
its lockstep with the strategy, the quote worker's marking and pushes against backtrader's bar
loop. The check run replays the first --check-rows rows with orders on both sides and compares the
trades and the final balance (within a cent).

backtrader is pinned and installed into the running interpreter's environment when missing
(pip install backtrader==1.9.78.123); nothing else installs it.

    python bench/backtest_vs_backtrader.py [--rows 200000] [--seed 7]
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


def backtrader_module():
    try:
        return importlib.import_module("backtrader")
    except ImportError:
        print(f"installing {BACKTRADER} for the comparison ...", flush=True)
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", BACKTRADER], check=True)
        return importlib.import_module("backtrader")


def ticks(rows: int, seed: int):
    """One instrument's ticks: a random walk on the tick grid, half a second apart, a trading day
    every ROWS_PER_DAY rows."""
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
        cols["datetime"].append(t0 + dt.timedelta(milliseconds=500 * i))
        cols["TradingDay"].append((dt.date(2024, 3, 5) + dt.timedelta(days=i // ROWS_PER_DAY)).strftime("%Y%m%d"))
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


def run_vantrel(df, folder, trade):
    from tarvesk.backtest import BackTest
    from tarvesk.libs import vantrel
    from tarvesk.weftchannel import ThreadChan

    # The back-test reads a future's margin ratio from OpenRatioByMoney and its fee per contract
    # from OpenRatioByVolume.
    info = {IID: {"ExchangeID": EXCHANGE, "VolumeMultiple": MULTIPLE, "PriceTick": TICK,
                  "LongMarginRatioByMoney": MARGIN_RATIO, "ShortMarginRatioByMoney": MARGIN_RATIO,
                  "LongMarginRatioByVolume": 0.0, "ShortMarginRatioByVolume": 0.0,
                  "OpenRatioByMoney": MARGIN_RATIO, "OpenRatioByVolume": FEE_PER_LOT,
                  **{f"{k}RatioByMoney": 0.0 for k in ("Close", "CloseToday")},
                  **{f"{k}RatioByVolume": FEE_PER_LOT for k in ("Close", "CloseToday")}}}
    bt = BackTest(df, info, balance=1_000_000.0, result_file=folder)
    trading = trade and hasattr(vantrel.TraderBackTestApi, "insert_order")
    notify = {"ans_queue": ThreadChan(), "rtn_queue": ThreadChan(), "quote_queue": ThreadChan()}
    commands = ThreadChan()
    strategy = MovingAverageCross(IID, SHORT, LONG, exchange_id="SHFE")
    crosses = []
    start = time.perf_counter()
    session = vantrel.TraderBackTestApi("", "", "", bt, Reqqueue=commands, Notify=notify,
                                        quote_queue=ThreadChan(), VTexception_queue=ThreadChan(),
                                        flowfile=folder)
    quotes, rtn = notify["quote_queue"], notify["rtn_queue"]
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
             for r in session._result_data if r.get("CombOffsetFlag")]
    return {"elapsed": elapsed, "crosses": crosses, "trading": trading, "fills": fills,
            "balance": session._AccountDict["Balance"], "commission": session._AccountDict["Commission"]}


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
    ap.add_argument("--check-rows", type=int, default=5_000,
                    help="rows of the run with orders whose trades and balance are compared")
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args(argv)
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
    print(f"with orders, first {head.height:,} rows: vantrel {head.height / ours['elapsed']:,.0f} rows/s, "
          f"backtrader {head.height / theirs['elapsed']:,.0f} rows/s")
    print(f"trades            : {len(ours['fills'])} vs {len(theirs['fills'])}, same: {same_trades}")
    print(f"final balance     : {ours['balance']:,.2f} vs {theirs['balance']:,.2f}, within a cent: {same_balance}"
          f" (back-test commission {ours['commission']:,.2f})")
    return 0 if same_crosses and same_trades and same_balance else 1


if __name__ == "__main__":
    sys.exit(main())
