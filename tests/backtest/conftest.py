"""Fixtures of the back-test session tests: sessions built under tmp_path, always shut down."""
import pathlib
import sys

import pytest

from tarvesk.libs import vantrel

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "trader"))
from session_kit import stop_session  # noqa: E402

from backtest_kit import driver, new_owner  # noqa: E402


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
