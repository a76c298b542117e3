"""Helpers of the back-test session tests: a stand-in driver and the owner's channels."""
import datetime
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
