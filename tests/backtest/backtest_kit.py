"""Helpers of the back-test session tests: a stand-in driver and the owner's channels."""
from types import SimpleNamespace

from tarvesk import weftchannel as wc

INFOS = {
    "rb2405": {"ExchangeID": "SHFE", "ProductID": "rb", "VolumeMultiple": 10, "PriceTick": 1.0,
               "OpenRatioByMoney": 0.1, "OpenRatioByVolume": 3.0},
    "m2405": {"ExchangeID": "DCE", "ProductID": "m", "VolumeMultiple": 10, "PriceTick": 1.0,
              "OpenRatioByMoney": 0.1, "OpenRatioByVolume": 1.5},
}


def driver(infos=INFOS, balance=500_000.0, quote_dfs=()):
    """What the session reads of a driver: symbol_infos, balance and quote_dfs."""
    return SimpleNamespace(symbol_infos=dict(infos), balance=balance, quote_dfs=list(quote_dfs))


class Owner(SimpleNamespace):
    """The owner's channels, and its Notify dict."""

    def notify(self):
        return {"ans_queue": self.ans, "rtn_queue": self.rtn, "quote_queue": self.quote}


def new_owner():
    return Owner(ans=wc.ThreadChan(), rtn=wc.ThreadChan(), quote=wc.ThreadChan(),
                 req=wc.ThreadChan(), subs=wc.ThreadChan(), exc=wc.ThreadChan())
