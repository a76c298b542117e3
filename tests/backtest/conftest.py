"""Fixtures of the back-test session tests: a stand-in driver and sessions built under tmp_path,
always shut down."""
import pathlib
import sys
from types import SimpleNamespace

import pytest

from tarvesk import weftchannel as wc
from tarvesk.libs import vantrel

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "trader"))
from session_kit import stop_session  # noqa: E402

INFOS = {
    "rb2405": {"ExchangeID": "SHFE", "ProductID": "rb", "VolumeMultiple": 10, "PriceTick": 1.0},
    "m2405": {"ExchangeID": "DCE", "ProductID": "m", "VolumeMultiple": 10, "PriceTick": 1.0},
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


@pytest.fixture
def owner():
    return new_owner()


@pytest.fixture
def make_bt(tmp_path, owner):
    made = []

    def make(drv=None, cls=vantrel.TraderBackTestApi, **kw):
        kw.setdefault("Notify", owner.notify())
        kw.setdefault("Reqqueue", owner.req)
        kw.setdefault("Subscribequeue", owner.subs)
        kw.setdefault("VTexception_queue", owner.exc)
        kw.setdefault("flowfile", str(tmp_path))
        s = cls("9999", "u1", "pw", drv if drv is not None else driver(), **kw)
        made.append(s)
        return s

    yield make
    for s in made:
        stop_session(s)
