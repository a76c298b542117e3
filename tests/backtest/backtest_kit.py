"""Helpers of the back-test session tests: a stand-in driver and the owner's channels."""
import datetime
import queue
import time
from types import SimpleNamespace

from tarvesk import weftchannel as wc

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
