"""Helpers of the back-test session tests: a stand-in driver and the owner's channels."""
import datetime
import pathlib
import queue
import time
from types import SimpleNamespace

import polars as pl

from tarvesk import weftchannel as wc
from tarvesk.backtest import BackTest
from tarvesk.libs import vantrel

INFOS = {
    "rb2405": {"ExchangeID": "SHFE", "ProductID": "rb", "VolumeMultiple": 10, "PriceTick": 1.0,
               "OpenRatioByMoney": 0.1, "OpenRatioByVolume": 3.0},
    "m2405": {"ExchangeID": "DCE", "ProductID": "m", "VolumeMultiple": 10, "PriceTick": 1.0,
              "OpenRatioByMoney": 0.1, "OpenRatioByVolume": 1.5},
}


class StandInDriver(SimpleNamespace):
    """What the session reads of a driver, and calls on it after a replay (recorded here)."""

    def push_draw_data(self, *args, **kw):
        self.calls.append(("push_draw_data", args, kw))

    def calculate_risk_metrics(self, datas):
        self.calls.append(("calculate_risk_metrics", datas))
        return dict(self.metrics)

    def finish_backtest(self, datas):
        self.calls.append(("finish_backtest", datas))


def driver(infos=INFOS, balance=500_000.0, quote_dfs=(), **kw):
    """A stand-in driver: symbol_infos, balance, the replay rows and the result members."""
    quote_dfs = [list(rows) for rows in quote_dfs]
    steps = min((len(rows) for rows in quote_dfs), default=0)
    fields = dict(symbol_infos=dict(infos), balance=balance, quote_dfs=quote_dfs,
                  union_time=SimpleNamespace(height=steps), data_dfs=[],
                  start_datetime=datetime.datetime(2024, 3, 1),
                  end_datetime=datetime.datetime(2024, 5, 1), result_file=None, draw_line=False,
                  metrics={}, calls=[])
    fields.update(kw)
    return StandInDriver(**fields)


class Owner(SimpleNamespace):
    """The owner's channels, and its Notify dict."""

    def notify(self):
        return {"ans_queue": self.ans, "rtn_queue": self.rtn, "quote_queue": self.quote}


def new_owner():
    return Owner(ans=wc.ThreadChan(), rtn=wc.ThreadChan(), quote=wc.ThreadChan(),
                 req=wc.ThreadChan(), subs=wc.ThreadChan(), exc=wc.ThreadChan())


def read(owner, style, act, limit=60):
    """The owner's loop in one of the four styles; act(quote, n) on each quote. Returns the
    quotes, whether backtestfinished came, and whether a KeyboardInterrupt ended the loop."""
    got, end = [], time.monotonic() + limit
    it = iter(owner.quote)
    try:
        while time.monotonic() < end:
            if style == "get":
                item = owner.quote.get()
            elif style == "get(timeout)":
                try:
                    item = owner.quote.get(timeout=5)
                except queue.Empty:
                    continue
            elif style == "iteration":
                item = next(it)
            else:
                try:
                    item = owner.quote.get_nowait()
                except queue.Empty:
                    time.sleep(0.001)
                    continue
            if "backtestfinished" in item:
                return got, True, False
            got.append(item["quote"])
            act(item["quote"], len(got))
    except KeyboardInterrupt:
        return got, False, True
    raise AssertionError(f"no end within {limit} s; {len(got)} quotes")


def lines_on(chan):
    out = []
    while not chan.empty():
        item = chan.get_nowait()
        if isinstance(item, str):
            out.append(item)
    return out


def a1_ticks(prices, per_day, first_day):
    """Ticks of a1 at `prices`, `per_day` of them a day a second apart from 09:00:00, from
    `first_day` (a date) on."""
    out = []
    for k, price in enumerate(prices):
        day = (first_day + datetime.timedelta(days=k // per_day)).strftime("%Y%m%d")
        out.append({"InstrumentID": "a1", "TradingDay": day, "ActionDay": day,
                    "UpdateTime": f"09:00:{k % per_day:02d}", "UpdateMillisec": 0, "LastPrice": price,
                    "Volume": k + 1, "Turnover": price * 10.0 * (k + 1), "UpperLimitPrice": 200.0,
                    "LowerLimitPrice": 50.0, "PreSettlementPrice": 100.0, "BidPrice1": price - 1,
                    "BidVolume1": 3, "AskPrice1": price + 1, "AskVolume1": 4})
    return pl.DataFrame(out)


def four_a_day(rows):
    """`rows` ticks of a1, four a day from 10 March 2024 on."""
    return a1_ticks([100.0 + k % 5 for k in range(rows)], 4, datetime.date(2024, 3, 10))


DATA = pathlib.Path(__file__).resolve().parents[2] / "data" / "backtest"
EVERY = 50  # a pair run acts on every 50th rb2405 quote


def command(iid, exchange, direction, price, signal, offset="Open", volume=1):
    return {"reqfuncname": "insert_order", "InstrumentID": iid, "ExchangeID": exchange,
            "LimitPrice": price, "Volume": volume, "Direction": direction, "Offset": offset,
            "_signal_quote": signal}


def run_with_orders(tmp_path, bt, orders_on, on_quote=None):
    """Replays the driver `bt` with a back-test session whose strategy, on each quote, sends the
    commands orders_on(session, quote, last) gives (`last`: the latest quote of each instrument
    handed so far, this one included) and waits for each answer; on_quote(quote), when given, sees
    every quote first. Returns [(command, the quote acted on, answer)] in the order sent, and the
    result table."""
    from session_kit import stop_session

    owner = new_owner()
    s = vantrel.TraderBackTestApi("9999", "u1", "pw", bt, Notify=owner.notify(), Reqqueue=owner.req,
                                  Subscribequeue=owner.subs, VTexception_queue=owner.exc,
                                  flowfile=str(tmp_path / "flow"), quote_queue=wc.ThreadChan())
    try:
        sent, last, req = [], {}, 0
        while "backtestfinished" not in (item := owner.quote.get(timeout=60)):
            q = item["quote"]
            last[q["InstrumentID"]] = q
            if on_quote is not None:
                on_quote(q)
            while not owner.rtn.empty():
                owner.rtn.get_nowait()
            for c in orders_on(s, q, last):
                req += 1
                owner.req.put(dict(c, ReqID=req))
                while not (isinstance(answer := owner.ans.get(timeout=60), dict) and req in answer):
                    pass
                sent.append((c, q, answer[req]))
        assert s.testquote.join(60) is None and not s.testquote.is_alive()
        assert owner.exc.empty()
        table = pl.read_csv(pathlib.Path(bt.result_file) / "backtest_result.csv",
                            try_parse_dates=True)
        return sent, table
    finally:
        stop_session(s)


def pair_run(tmp_path, orders_on, on_quote=None):
    """Replays the sample. On every EVERY-th rb2405 quote, orders_on(session, quote, last) gives the
    commands to send (`last`: the latest quote of each instrument the strategy was handed);
    on_quote(quote), when given, sees every quote first. Returns [(command, the rb2405 quote acted
    on, answer)] in the order sent, and the result table."""
    bt = BackTest([DATA / "rb2405.csv", DATA / "m2405.parquet"], DATA / "instruments.csv",
                  balance=1_000_000.0, result_file=tmp_path / "out")
    seen = 0

    def every(s, q, last):
        nonlocal seen
        if q["InstrumentID"] != "rb2405" or "m2405" not in last:
            return []
        seen += 1
        return [] if seen % EVERY else orders_on(s, q, last)

    return run_with_orders(tmp_path, bt, every, on_quote)
